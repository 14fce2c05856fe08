/*
 * Writes and appends rows of tables with variable-length columns. Each attempt reads the header
 * facts, then acquire_vla_rows checks the input, encodes the descriptors and gives each cell its
 * place in the heap without copying cell data yet. resize_and_write then encodes the heap, takes
 * the mutation lock, confirms that the header is still the one read, and runs the resize with the
 * row and heap writes. VlaInput keeps the input buffers and text objects alive throughout, because
 * the encoding works on raw pointers and may run with the interpreter lock released.
 */
#include "hdu_table/vla_write_py.h"

#include <nanobind/stl/string.h>

#include <cstring>
#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "hdu/data_extent.h"
#include "common/keywords.h"
#include "common/text.h"
#include "hdu/header_pin.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_table/header_facts.h"
#include "hdu_table/descriptor.h"
#include "hdu_table/numpy_types_py.h"
#include "hdu_table/row_writer.h"
#include "hdu_table/text_check.h"
#include "hdu_table/table_write_py.h"
#include "hdu_table/write_input_py.h"
#include "header/builders.h"
#include "header/cards.h"
#include "header/data_resize.h"
#include "header/transaction.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_table::write_vla {

namespace {

using columns::Column;
using write_setup::WriteTransform;
using Kind = WriteTransform::Kind;

// The static handle does not own what it points to, so a reference is taken here and kept for the
// life of the process.
nb::handle ndarray_type() {
    static nb::handle t = read::numpy_api().numpy.attr("ndarray").inc_ref();
    return t;
}

std::string cell_prefix(const Column& c, uint64_t row) {
    return "column '" + c.name + "' row " + std::to_string(row) + ": ";
}

// numpy kind and itemsize a VLA cell of `inner` must have.
std::pair<char, uint64_t> vla_cell_expected_dtype(char inner) {
    switch (inner) {
        case 'L': case 'X': return {'b', 1};
        case 'B': return {'u', 1};
        case 'I': return {'i', 2};
        case 'J': return {'i', 4};
        case 'K': return {'i', 8};
        case 'E': return {'f', 4};
        case 'D': return {'f', 8};
        case 'C': return {'c', 8};
        case 'M': return {'c', 16};
        default:
            throw common::InternalError(
                std::string("internal error: entered unreachable code: vla_cell_expected_dtype called with "
                            "unsupported inner '") +
                inner + "'");
    }
}

// The numpy kind of a buffer-protocol format ('i', '>i', 'Zf', ...), and
// whether its elements are stored big-endian; kind 0 when unknown.
std::pair<char, bool> format_kind(const char* fmt) {
    // '>' and '!' alone set this. A format without a prefix, or with '=' or '@', is in host order
    // and reported as not big-endian, which makes check_array_cell swap its bytes.
    bool big = false;
    if (*fmt == '>' || *fmt == '!') big = true;
    if (*fmt == '<' || *fmt == '>' || *fmt == '!' || *fmt == '=' || *fmt == '@') ++fmt;
    char k = 0;
    // Width is left out on purpose of the result: 'l' and 'q' are both kind 'i', and
    // check_array_cell compares the item size separately.
    switch (*fmt) {
        case '?': k = 'b'; break;
        case 'B': case 'H': case 'I': case 'L': case 'Q': k = 'u'; break;
        case 'b': case 'h': case 'i': case 'l': case 'q': k = 'i'; break;
        case 'e': case 'f': case 'd': k = 'f'; break;
        case 'Z': k = 'c'; break;
        default: return {0, false};
    }
    // The format must end right after its code. "i" is tested at index 1 and "Zf" at index 2, so a
    // format with more than one item, such as "ii", gives kind 0 and is refused.
    return {fmt[k == 'c' ? 2 : 1] == '\0' ? k : 0, big};
}

// The refusal of a cell the fast check did not accept, by numpy's own
// attributes (the order and messages of the cell rules).
[[noreturn]] void refuse_cell(nb::handle cell, const Column& c, uint64_t row) {
    const std::string pre = cell_prefix(c, row);
    // PyObject_IsInstance gives -1 when the check itself raised; that Python error is passed on
    // instead of being reported as a wrong type.
    if (PyObject_IsInstance(cell.ptr(), ndarray_type().ptr()) != 1) {
        if (PyErr_Occurred()) throw nb::python_error();
        throw common::ValueError(pre + "VLA cell must be a numpy ndarray");
    }
    std::vector<uint64_t> shape;
    for (nb::handle d : nb::tuple(cell.attr("shape"))) shape.push_back(nb::cast<uint64_t>(d));
    if (shape.size() != 1) throw common::ValueError(pre + "VLA cell must be 1-D, got shape " + common::list_text(shape));
    nb::object dtype = cell.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    const uint64_t itemsize = nb::cast<uint64_t>(dtype.attr("itemsize"));
    const auto [ek, es] = vla_cell_expected_dtype(c.letter);
    if (kind.size() != 1 || kind[0] != ek || itemsize != es)
        throw common::ValueError(pre + "VLA cell dtype kind '" + kind + "' itemsize " + std::to_string(itemsize) +
                                 " does not match expected inner type '" + std::string(1, c.letter) + "' (kind '" +
                                 std::string(1, ek) + "' itemsize " + std::to_string(es) + ")");
    // Contiguity is not asked of an empty array, in line with check_array_cell, which accepts one
    // before it tests the layout.
    if (shape[0] > 0 && !nb::cast<bool>(cell.attr("flags").attr("c_contiguous")))
        throw common::ValueError(pre + "VLA cell ndarray must be C-contiguous");
    // The last resort, when numpy's attributes satisfy each rule but the buffer request or its
    // format did not. The function must end in a throw, because check_array_cell goes on as if the
    // cell were good after calling it.
    throw common::ValueError(pre + "VLA cell buffer cannot be read");
}

// A checked cell: where its input lies, how it is encoded, its element
// count and encoded bytes (0 for an empty cell, whose input is not kept).
struct CheckedCell {
    // Stays null for an empty array cell, so users test `bytes` before they read from it.
    const uint8_t* src = nullptr;
    WriteTransform transform;
    uint64_t count = 0;
    uint64_t bytes = 0;
};

// Checks one A cell (its text must stay alive while `src` is used).
CheckedCell check_string_cell(nb::handle cell, const Column& c, uint64_t row) {
    const char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_Check(cell.ptr())) {
        data = PyBytes_AS_STRING(cell.ptr());
        len = PyBytes_GET_SIZE(cell.ptr());
    } else if (PyUnicode_Check(cell.ptr())) {
        // The UTF-8 text is cached inside the str object, so the pointer stays valid as long as
        // the cell itself is alive. A non-ASCII character shows up as the first byte of its UTF-8
        // form: "é" is reported as byte 0xC3.
        data = PyUnicode_AsUTF8AndSize(cell.ptr(), &len);
        if (!data) throw nb::python_error();
    } else {
        throw common::ValueError(cell_prefix(c, row) + "VLA string cell must be a Python str (ASCII) or bytes; got " +
                                 pyargs::py_type_name(cell));
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (auto bad = text::first_unprintable(bytes, static_cast<uint64_t>(len), 1)) {
        char hex[8];
        // The check ran on single bytes, so the value is at most 0xFF and two digits are enough.
        std::snprintf(hex, sizeof hex, "%02X", bad->value);
        throw common::ValueError(cell_prefix(c, row) + "VLA string cell contains " + text::kind_of(bad->value) +
                                 " byte 0x" + hex + " at position " + std::to_string(bad->index) +
                                 "; A cells hold printable ASCII (0x20-0x7E), NUL only as padding after the text");
    }
    const uint64_t n = static_cast<uint64_t>(len);
    // NUL padding at the end is part of the cell: b"ab\0" is stored as 3 elements.
    return CheckedCell{bytes, WriteTransform{Kind::CopyBytes, 1, n}, n, n};
}

// A buffer view of a cell, released when the guard goes unless kept
// (calls Python: only with no engine lock held).
struct BufferView {
    Py_buffer& view;
    bool held = false;
    bool keep = false;
    ~BufferView() {
        if (held && !keep) PyBuffer_Release(&view);
    }
};

// Checks one numeric, logical or bit cell, its view acquired into `b`.
CheckedCell check_array_cell(nb::handle cell, const Column& c, uint64_t row, BufferView& b) {
    if (PyObject_IsInstance(cell.ptr(), ndarray_type().ptr()) != 1) refuse_cell(cell, c, row);
    // This request asks for strides and format but not for contiguous or writable memory, so
    // sliced and read-only arrays get past it and the layout is judged below. A failure's Python
    // error is dropped in favour of the ValueError from refuse_cell.
    if (PyObject_GetBuffer(cell.ptr(), &b.view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        refuse_cell(cell, c, row);
    }
    // Set once the view is really acquired: from here on each throw releases it through the guard,
    // and a failed request releases nothing.
    b.held = true;
    const auto [ek, es] = vla_cell_expected_dtype(c.letter);
    // The buffer protocol lets the format be null, which stands for unsigned bytes.
    const auto [kind, big] = format_kind(b.view.format ? b.view.format : "B");
    if (b.view.ndim != 1 || kind != ek || static_cast<uint64_t>(b.view.itemsize) != es) refuse_cell(cell, c, row);
    const uint64_t n = static_cast<uint64_t>(b.view.shape[0]);
    // Comes after the dtype test, so an empty array of the wrong type is still refused. The
    // default cell has no input pointer, and the view need not be kept.
    if (n == 0) return CheckedCell{};
    if (!PyBuffer_IsContiguous(&b.view, 'C')) refuse_cell(cell, c, row);
    uint64_t bytes;
    WriteTransform t;
    if (c.letter == 'X') {
        // Here the count is in bits while `bytes` is the packed size; the descriptor gets the
        // count and the heap cursor advances by the bytes.
        bytes = columns::bit_bytes(n);
        t = {Kind::BitsPackMsb, 1, n};
    } else {
        bytes = common::checked_mul(n, es, "VLA cell size");
        // The heap holds big-endian values, so input that is already big-endian, or one byte wide,
        // is copied as it is.
        if (c.letter == 'L') t = {Kind::BoolToTF, 1, n};
        else if (c.letter == 'B' || big) t = {Kind::CopyBytes, 1, bytes};
        else {
            const uint8_t unit = static_cast<uint8_t>(columns::byteswap_unit(c.letter));
            // The last number counts swap units, not elements: 24 bytes with a unit of 4 are 6
            // swaps.
            t = {Kind::ByteSwap, unit, bytes / unit};
        }
    }
    // The encoder will read input_bytes() from this view later without looking at its length
    // again, so a shorter buffer has to be stopped here.
    if (static_cast<uint64_t>(b.view.len) < t.input_bytes())
        throw common::ValueError("VLA cell buffer length " + std::to_string(b.view.len) + " smaller than expected " +
                                 std::to_string(t.input_bytes()));
    return CheckedCell{static_cast<const uint8_t*>(b.view.buf), t, n, bytes};
}

// Encodes one checked cell (the numeric kinds and copies cannot fail).
void encode_checked(const CheckedCell& k, uint8_t* dst, const std::string& column, uint64_t row) {
    // An empty cell may have a null source, so the encoder is not called for it.
    if (k.bytes > 0) write_fixed::encode_cells(k.transform, k.src, 0, dst, 0, 1, column, row);
}

// A zero-dimensional input counts as 0 rows, so the row check in acquire_vla_rows refuses it
// unless 0 rows are expected.
uint64_t first_axis(nb::handle obj) {
    nb::tuple shape(obj.attr("shape"));
    return shape.size() == 0 ? 0 : nb::cast<uint64_t>(shape[0]);
}

}  // namespace

// Fills everything the write needs except the heap bytes. Fixed columns point at their input
// buffers and variable ones at their encoded descriptors, so the row writer can treat both as
// plain cell sources. The row counts of all columns are compared before any cell is looked at, and
// nothing is written to the file here, so a refusal leaves the table as it was.
void acquire_vla_rows(VlaInput& in, nb::handle data, nb::handle names, const std::vector<Column>& cols, uint64_t nrows,
                      uint64_t heap_start, const std::string& count_name) {
    std::vector<nb::object> inputs = write_fixed::extract_per_column_inputs(data, names, cols);
    for (size_t i = 0; i < cols.size(); ++i) {
        const uint64_t n = first_axis(inputs[i]);
        if (n != nrows)
            throw common::ValueError("column '" + cols[i].name + "': input has " + std::to_string(n) + " rows but " +
                                     count_name + "=" + std::to_string(nrows));
    }
    in.descriptors.resize(cols.size());
    in.max_count.assign(cols.size(), 0);
    // This keeps a pointer to the caller's vector, which must outlive `in`: encode_heap reads the
    // column names through it.
    in.rows.columns = &cols;
    in.rows.transforms.resize(cols.size());
    in.rows.sources.resize(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].is_var()) continue;
        auto a = write_fixed::acquire_per_column_array(inputs[i], cols[i], nrows, in.buffers);
        const common::RawBuffer& b = in.buffers[a.buffer_index];
        in.rows.transforms[i] = a.transform;
        in.rows.sources[i] = write_fixed::ColumnSource{b.data(), b.size(), 0, a.cell_bytes, a.cell_bytes};
    }
    // Sized in full before the loop below, which fills the slots by offset; the row sources later
    // keep the addresses of these buffers, so they must not grow afterwards.
    for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i].is_var())
            in.descriptors[i].resize(static_cast<size_t>(common::checked_mul(nrows, cols[i].width, "descriptors")));
    // Row-major: row 0 with every VLA column in column order, then row 1, ...
    uint64_t cursor = heap_start;
    // Descriptors count from the start of the whole heap, but the cells are placed relative to
    // heap_start. With heap_start 100 and two cells of 8 and 4 bytes, the descriptors hold offsets
    // 100 and 108, the cells lie at 0 and 8 of in.heap, and heap_end is 112.
    for (uint64_t r = 0; r < nrows; ++r) {
        nb::int_ index(r);
        for (size_t i = 0; i < cols.size(); ++i) {
            const Column& c = cols[i];
            if (!c.is_var()) continue;
            nb::object cell = inputs[i][index];
            // An empty cell adds no bytes: its descriptor gets count 0 and the current cursor, and
            // the next cell starts at the same offset.
            const auto [n, bytes] = in.cells.add(cell, c, i, r, cursor - heap_start);
            const char kind = *c.var_kind;
            std::span<uint8_t> slot(in.descriptors[i].data() + r * c.width, static_cast<size_t>(c.width));
            descriptor::encode(kind, n, cursor, slot);  // refuses P values above 2^31 - 1
            // Kept per column in elements, for the maximum declared in its TFORM card.
            in.max_count[i] = std::max(in.max_count[i], n);
            auto next = common::add_u64(cursor, bytes);
            if (!next) throw common::ValueError("heap size overflow");
            cursor = *next;
        }
    }
    in.heap_start = heap_start;
    in.heap_end = cursor;
    for (size_t i = 0; i < cols.size(); ++i) {
        if (!cols[i].is_var()) continue;
        const uint64_t w = cols[i].width;
        // The descriptors are already in their stored form, so the row writer copies them
        // unchanged, one of w bytes per row.
        in.rows.transforms[i] = WriteTransform{Kind::CopyBytes, 1, w};
        in.rows.sources[i] = write_fixed::ColumnSource{in.descriptors[i].data(), in.descriptors[i].size(), 0, w, w};
    }
}


// Does both steps in a row for callers that need the heap bytes at once. The attempts below call
// acquire_vla_rows alone and leave the encoding to resize_and_write.
void prepare_vla_rows(VlaInput& in, nb::handle data, nb::handle names, const std::vector<Column>& cols, uint64_t nrows,
                      uint64_t heap_start, const std::string& count_name) {
    acquire_vla_rows(in, data, names, cols, nrows, heap_start, count_name);
    encode_heap(in);
}

// Appends one cell to `heap` and returns its element count; the byte count is the growth of the
// vector. A cell refused by the checks throws before the heap grows. The view is released on
// return, so the bytes must be encoded before then.
uint64_t encode_vla_cell(nb::handle cell, const Column& c, uint64_t row, std::vector<uint8_t>& heap) {
    Py_buffer view{};
    BufferView b{view};
    const CheckedCell k = c.letter == 'A' ? check_string_cell(cell, c, row) : check_array_cell(cell, c, row, b);
    const size_t at = heap.size();
    heap.resize(at + static_cast<size_t>(k.bytes));
    encode_checked(k, heap.data() + at, c.name, row);
    return k.count;
}

// Every entry still in views_ is an acquired view, because add removes the ones it does not keep.
// Releasing them calls Python, so the interpreter lock must be held here.
HeapCells::~HeapCells() {
    for (Py_buffer& v : views_) PyBuffer_Release(&v);
}

std::pair<uint64_t, uint64_t> HeapCells::add(nb::handle cell, const Column& c, size_t column_index, uint64_t row,
                                             uint64_t at) {
    CheckedCell k;
    if (c.letter == 'A') {
        k = check_string_cell(cell, c, row);
        // The cell's source points into the Python object, so a reference is held until the heap
        // has been encoded.
        if (k.bytes > 0) texts_.push_back(nb::borrow(cell));
    } else {
        // The view goes into the list, and stays there only when kept.
        bool kept = false;
        struct PopUnlessKept {
            std::deque<Py_buffer>& views;
            const bool& kept;
            ~PopUnlessKept() {
                if (!kept) views.pop_back();
            }
        };
        // A deque does not move its existing entries when it grows at the end, so this reference
        // and the earlier views keep their addresses.
        Py_buffer& view = views_.emplace_back();
        PopUnlessKept pop{views_, kept};
        // Declared after `pop` and therefore destroyed before it: a view that is not kept is
        // released first, and then its entry is removed.
        BufferView b{view};
        k = check_array_cell(cell, c, row, b);
        // Both flags change together. If they differed, the view would be released twice, or
        // dropped from the list without being released.
        b.keep = kept = k.bytes > 0;
    }
    // Empty cells are not recorded, so encode_heap meets no null source.
    if (k.bytes > 0) cells_.push_back(Cell{k.src, at, k.transform, column_index, row});
    return {k.count, k.bytes};
}

// Works on raw pointers and column names without calling Python, which allows it to run with the
// interpreter lock released. The cells fill the buffer without gaps, since each one starts where
// the one before it ended.
void encode_heap(VlaInput& in) {
    in.heap.resize(static_cast<size_t>(in.heap_end - in.heap_start));
    const std::vector<Column>& cols = *in.rows.columns;
    for (const HeapCells::Cell& cell : in.cells.cells())
        write_fixed::encode_cells(cell.transform, cell.src, 0, in.heap.data() + cell.at, 0, 1, cols[cell.column].name,
                                  cell.row);
}

namespace {

// The cards the new heap and rows need: PCOUNT, NAXIS2, THEAP kept at the
// end of the rows, the declared maxima of the VLA TFORMs.
void edit_cards(hdu::Cards& cards, const std::vector<Column>& columns, std::optional<int64_t> theap,
                uint64_t row_width, const VlaInput& in, uint64_t total_rows, bool whole_write) {
    // A whole write keeps the row count, so NAXIS2 is touched for an append alone.
    if (!whole_write) {
        auto at = header::find_card_for_key(cards, "NAXIS2");
        if (!at) throw common::ValueError("header missing NAXIS2");
        cards[at->index] =
            common::strip_trailing_blanks(
                header::card_int("NAXIS2", static_cast<int64_t>(total_rows), "number of rows in table"));
    }
    // heap_end counts the old heap too when appending: 100 old bytes and 12 new ones give PCOUNT
    // 112.
    write_fixed::set_pcount_in_cards(cards, in.heap_end);
    // An absent or zero THEAP is left alone. A positive one was at the end of the rows and must
    // follow it: after growing to 12 rows of 16 bytes it becomes 192.
    if (theap && *theap > 0) {
        if (auto t = header::find_card_for_key(cards, "THEAP"))
            cards[t->index] = common::strip_trailing_blanks(
                header::card_uint("THEAP", total_rows * row_width, "offset of the heap"));
    }
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column& c = columns[i];
        if (!c.is_var()) continue;
        // TFORM numbers start at 1, hence i + 1.
        write_fixed::raise_vla_tform_max_in_cards(cards, i + 1, *c.var_kind, c.letter, in.max_count[i],
                                                  whole_write && c.letter == 'X');
    }
}

void edit_cards(hdu::Cards& cards, const TableHeaderFacts& s, const VlaInput& in, uint64_t total_rows,
                bool whole_write) {
    edit_cards(cards, s.columns, s.theap, s.row_width, in, total_rows, whole_write);
}

void write_heap(const common::SharedStorage& storage, uint64_t at, const std::vector<uint8_t>& heap) {
    // Nothing to write, so the file lock is not taken at all.
    if (heap.empty()) return;
    auto access = common::lock_file(storage);
    try {
        common::open_storage(access).write_all_at(at, heap);
    } catch (const common::OsError& e) {
        // Thrown again as an OsError, so callers can still catch it by type, with the failed step
        // named in the message.
        throw common::OsError(std::string("write error during VLA heap write: ") + e.what());
    }
}

// The data unit goes from `old_main` bytes of rows and the old heap to
// `new_main` bytes of rows and the heap up to in.heap_end ("table size" on
// overflow). With the interpreter lock released when that is large: the
// new heap encoded (encode_heap), then under the file's mutation lock: the
// header still the one the input was prepared against, the old data unit
// in the file, then the resize transaction with the new rows and cells as
// its write (they fill the whole new data unit). False, with nothing changed, when a header change
// was committed since `generation` (taken before the snapshot): the call
// then starts again from the new header.
template <class Edit, class Write>
bool resize_and_write(const TableHDU& hdu, const TableHeaderFacts& s, VlaInput& in, uint64_t generation,
                      const char* op, uint64_t old_main, uint64_t new_main, Edit&& edit, Write&& write) {
    // Both sizes are rows plus heap, without block padding. They are computed with overflow
    // checks, and the padded size is tried as well, before any lock is taken or byte changed.
    const uint64_t old_size = common::checked_add(old_main, s.pcount, "table size");
    const uint64_t new_size = common::checked_add(new_main, in.heap_end, "table size");
    common::padded_to_block(new_size, "table size");

    // Declared before `mutation`, so the mutation lock is released first on the way out and is not
    // held while this thread waits for the interpreter lock.
    lib::ByteWorkUnlocked unlocked(hdu::resize_worth_unlocking(hdu, new_size));
    // Done before the mutation lock is taken, so that other writers do not wait for the encoding.
    // If the attempt then returns false, this heap is thrown away and the next attempt prepares a
    // new one.
    encode_heap(in);
    header::MutationGuard mutation = header::lock_mutation(hdu.files());
    // Compared under the lock, when no further change can slip in before the resize. Descriptors
    // and offsets prepared from an older header could be wrong for the new one.
    if (hdu.generation() != generation) return false;
    require_unchanged(hdu, s, op, "data");
    hdu::require_room_for(hdu, old_size, new_size, "table");
    header::DataResize plan;
    plan.old_size = old_size;
    plan.new_size = new_size;
    plan.writes_cover = new_size;
    plan.edit_cards = std::forward<Edit>(edit);
    plan.write = std::forward<Write>(write);
    header::resize_data_unit(header::HeaderHandles::of(hdu), mutation, plan);
    return true;
}

// One attempt of write_vla_aware (see resize_and_write for false).
bool try_write(const TableHDU& hdu, nb::handle data, nb::handle names) {
    constexpr const char* op = "TableHDU.write";
    // Read before the header facts: a change committed between the two lines then shows up as a
    // different generation and leads to a new attempt. In the other order it would go unnoticed.
    const uint64_t generation = hdu.generation();
    const TableHeaderFacts s = read_header_facts(hdu);
    const uint64_t main = common::checked_mul(s.nrows, s.row_width, "table size");
    refuse_moved_heap(s.theap, main, op);
    VlaInput in;  // its buffers outlive the released scope of resize_and_write
    // The heap starts again at 0, because a whole write replaces every cell. The rows keep their
    // size, while the heap and with it the data unit may grow or shrink.
    acquire_vla_rows(in, data, names, s.columns, s.nrows, 0, "table NAXIS2");
    // Text in fixed columns is checked here, while nothing has changed; text in variable cells was
    // already checked as each cell was added.
    if (auto fault = write_fixed::first_text_fault(in.rows, s.nrows, s.row_width)) throw common::ValueError(*fault);
    return resize_and_write(
        hdu, s, in, generation, op, main, main,
        [&](hdu::Cards& cards) { edit_cards(cards, s, in, s.nrows, true); },
        [&](const common::SharedStorage& storage, uint64_t data_start) {
            write_fixed::write_table_data(in.rows, storage, data_start, s.nrows, s.row_width, hdu.files().taint);
            write_heap(storage, data_start + main, in.heap);
        });
}

// One attempt of append_vla_aware (see resize_and_write for false).
bool try_append(const TableHDU& hdu, nb::handle data, nb::handle names) {
    constexpr const char* op = "TableHDU.append";
    const uint64_t generation = hdu.generation();
    const TableHeaderFacts s = read_header_facts(hdu);
    const uint64_t old_main = common::checked_mul(s.nrows, s.row_width, "table size");
    refuse_moved_heap(s.theap, old_main, op);
    const uint64_t new_rows = write_fixed::determine_input_nrows(data, names);
    VlaInput in;  // its buffers outlive the released scope of resize_and_write
    // New cells are numbered from the end of the old heap, so the descriptors of the existing rows
    // stay valid when the whole heap moves: their offsets count from the heap's start.
    acquire_vla_rows(in, data, names, s.columns, new_rows, s.pcount, "append_nrows");
    if (auto fault = write_fixed::first_text_fault(in.rows, new_rows, s.row_width)) throw common::ValueError(*fault);
    // Placed after the input checks, so bad input is refused even when it has no rows, and before
    // anything that would touch the file.
    if (new_rows == 0) return true;
    if (!header::find_card_for_key(s.cards, "NAXIS2")) throw common::ValueError("header missing NAXIS2");
    const uint64_t total = common::checked_add(s.nrows, new_rows, "table row count");
    // The total is stored in NAXIS2 as a signed 64-bit integer, so it must fit one even though the
    // sum fits 64 unsigned bits.
    if (total > static_cast<uint64_t>(INT64_MAX))
        throw common::ValueError(std::string(op) + ": " + std::to_string(total) + " rows do not fit a header integer");
    const uint64_t new_main = common::checked_mul(total, s.row_width, "table size");
    return resize_and_write(
        hdu, s, in, generation, op, old_main, new_main,
        [&](hdu::Cards& cards) { edit_cards(cards, s, in, total, false); },
        [&](const common::SharedStorage& storage, uint64_t data_start) {
            // The old heap first moves up past the new rows, then the rows go
            // where it was, then the new cells after it.
            write_fixed::move_bytes_up(storage, data_start + old_main, data_start + new_main, s.pcount);
            // With 10 rows of 16 bytes, 2 new rows and an old heap of 100 bytes, the heap has just
            // moved from 160 to 192. The new rows now fill bytes 160 to 191, and the new cells go
            // to 192 + 100 = 292.
            write_fixed::write_table_data(in.rows, storage, data_start + old_main, new_rows, s.row_width,
                                          hdu.files().taint);
            write_heap(storage, data_start + new_main + s.pcount, in.heap);
        });
}

}  // namespace

// Edits the cards as for a whole write, which leaves NAXIS2 untouched, so the cards must already
// carry the row count.
void set_new_table_cards(hdu::Cards& cards, const std::vector<Column>& columns, const VlaInput& in,
                         uint64_t nrows, uint64_t row_width) {
    edit_cards(cards, columns, common::parse_keyword(cards, "THEAP"), row_width, in, nrows, true);
}

// The heap must have been encoded by now: write_heap takes an empty vector to mean that there is
// nothing to write and reports no error.
void write_new_table_data(const VlaInput& in, const common::SharedStorage& storage, uint64_t data_start,
                          uint64_t nrows, uint64_t row_width, const common::Taint& taint) {
    write_fixed::write_table_data(in.rows, storage, data_start, nrows, row_width, taint);
    write_heap(storage, data_start + common::checked_mul(nrows, row_width, "table size"), in.heap);
}

// An absent or zero THEAP passes. For 10 rows of 16 bytes a THEAP of 160 passes too, while 200 is
// refused: the writers place the heap directly behind the rows, which would not match the card.
void refuse_moved_heap(std::optional<int64_t> theap, uint64_t main, const char* op) {
    if (theap && *theap > 0 && static_cast<uint64_t>(*theap) != main)
        throw common::ValueError(std::string(op) + ": the table has THEAP = " + std::to_string(*theap) +
                                 " but its rows end at " + std::to_string(main) +
                                 "; tables whose heap does not follow the rows cannot be written");
}

bool any_var_column(const std::vector<Column>& columns) {
    for (const Column& c : columns)
        if (c.is_var()) return true;
    return false;
}

// The attempt may run several times with the same arguments, so `names` must be readable more than
// once; write_rows sees to that with pyargs::reusable before it gets here.
void write_vla_aware(const TableHDU& hdu, nb::handle data, nb::handle names) {
    hdu::until_current("TableHDU.write", [&] { return try_write(hdu, data, names); });
}

void append_vla_aware(const TableHDU& hdu, nb::handle data, nb::handle names) {
    hdu::until_current("TableHDU.append", [&] { return try_append(hdu, data, names); });
}

}  // namespace hdu_table::write_vla
