/*
 * Writes an array, or a box of one, into the pixels of an existing image in two phases.
 * prepare_stored_write does the Python work: it checks shapes, start and byte order, takes a view
 * of the array's buffer and plans the strips. execute_stored_write then takes the storage lock and
 * sends those strips out without touching Python. write_image_data joins the two and, between
 * them, confirms that the header the plan was built on is still current.
 */
#include "hdu_image/write_py.h"

#include <algorithm>
#include <span>
#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "hdu_image/assign_py.h"
#include "hdu_image/image_meta.h"
#include "hdu_image/input_py.h"
#include "hdu_image/pixel_io.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_image {

namespace {

std::vector<uint64_t> shape_of(nb::handle array) {
    std::vector<uint64_t> shape;
    for (nb::handle d : nb::tuple(array.attr("shape"))) shape.push_back(nb::cast<uint64_t>(d));
    return shape;
}

using pyargs::py_type_name;

}  // namespace

std::optional<std::vector<int64_t>> extract_start(nb::handle start) {
    if (start.is_none()) return std::nullopt;
    // A str is itself a sequence, so PySequence_Fast would accept it and the error would come
    // later, from its characters.
    if (PyUnicode_Check(start.ptr())) throw common::TypeError("Can't extract `str` to `Vec`");
    // Gives back a list or tuple as it is and copies any other iterable into a list; seq owns that
    // result, and the items read from it are borrowed.
    nb::object seq = nb::steal(PySequence_Fast(start.ptr(), ""));
    if (!seq.is_valid()) {
        PyErr_Clear();
        throw common::TypeError("argument 'start': '" + py_type_name(start) +
                                "' object cannot be converted to 'Sequence'");
    }
    std::vector<int64_t> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object idx = nb::steal(pyargs::number_index(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
        if (!idx.is_valid()) throw nb::python_error();
        long long v = PyLong_AsLongLong(idx.ptr());
        // -1 is both a valid value and the error mark, so the error state decides. Negative starts
        // pass here and are refused by prepare_stored_write.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        out.push_back(v);
    }
    return out;
}

PreparedWrite prepare_stored_write(int32_t bitpix, std::vector<uint64_t> hdu_shape, nb::handle stored,
                                   const std::optional<std::vector<int64_t>>& start, uint64_t data_start) {
    PreparedWrite w;
    w.elem = bitpix_to_numpy_kind(bitpix).size;
    const size_t ndim = hdu_shape.size();
    w.data_shape = shape_of(stored);
    if (w.data_shape.size() != ndim)
        throw common::ValueError("data has " + std::to_string(w.data_shape.size()) + " axes, HDU has " +
                                 std::to_string(ndim));
    w.start.assign(ndim, 0);
    if (start) {
        if (start->size() != ndim)
            throw common::ValueError("start has " + std::to_string(start->size()) + " components, expected " +
                                     std::to_string(ndim));
        for (size_t a = 0; a < ndim; ++a) {
            if ((*start)[a] < 0)
                throw common::ValueError("start[" + std::to_string(a) + "] must be >= 0, got " +
                                         std::to_string((*start)[a]));
            w.start[a] = static_cast<uint64_t>((*start)[a]);
        }
    }
    for (size_t a = 0; a < ndim; ++a) {
        // The sum is absent when it overflows 64 bits. On an axis of 10, start 7 with length 3
        // ends at 10 and fits; length 4 ends at 11 and is refused.
        auto end = common::add_u64(w.start[a], w.data_shape[a]);
        if (!end || *end > hdu_shape[a])
            throw common::ValueError("axis " + std::to_string(a) + ": start (" + std::to_string(w.start[a]) +
                                     ") + data shape (" + std::to_string(w.data_shape[a]) + ") exceeds HDU dim (" +
                                     std::to_string(hdu_shape[a]) + ")");
    }
    // Leaves view empty and hdu_shape and layout unset; execute_stored_write returns at once on an
    // empty view, so they are not read.
    if (std::find(w.data_shape.begin(), w.data_shape.end(), 0) != w.data_shape.end()) return w;

    // One-byte pixels have no byte order. For wider ones numpy spells native order as '<' or '>',
    // and '<' needs a swap because FITS stores big-endian.
    if (w.elem > 1) {
        std::string dstr = nb::cast<std::string>(stored.attr("dtype").attr("str"));
        char order = dstr.empty() ? '\0' : dstr[0];
        if (order == '<') w.swap = true;
        else if (order != '>' && order != '|')
            throw common::ValueError("unrecognized dtype byteorder in '" + dstr + "'");
    }
    try {
        w.view.emplace(common::RawBuffer::acquire_readonly(stored.ptr()));
    } catch (nb::python_error& e) {
        throw common::ValueError("data must be a C-contiguous numpy array (try np.ascontiguousarray): " +
                                 nb::cast<std::string>(e.type().attr("__name__")) + ": " +
                                 nb::cast<std::string>(nb::str(e.value())));
    }
    if (static_cast<size_t>(w.view->view()->itemsize) != w.elem)
        throw common::ValueError("buffer itemsize disagrees with dtype.itemsize");
    // Every offset lies inside the HDU, whose bytes must be addressable.
    const uint64_t hdu_bytes = common::checked_mul(shape_product(hdu_shape), w.elem, "image data size");
    // Called for its overflow check; the sum is not kept, since the data start may differ by the
    // time of the write.
    common::checked_add(data_start, hdu_bytes, "image data end");
    // Each data length is non-zero here and at most the HDU's, so this product cannot overflow
    // once the HDU's own has passed.
    if (w.view->size() != shape_product(w.data_shape) * w.elem)
        throw common::ValueError("buffer length disagrees with data shape");
    // For an HDU of 100 x 50 and data of 10 x 20 at (20, 5), axis 1 stops the walk: split 1 and
    // ten strips of 20 elements. Data of 10 x 50 at (20, 0) is one strip of 500.
    w.layout = compute_strip_layout(hdu_shape, w.data_shape, w.start);
    w.hdu_shape = std::move(hdu_shape);
    return w;
}

void execute_stored_write(const PreparedWrite& w, const common::SharedStorage& storage,
                          const common::HduOffsets& offsets) {
    if (!w.view) return;
    std::vector<uint8_t> scratch;
    // The swap buffer is capped at one chunk however long the strip is, and is allocated before
    // the lock is taken.
    if (w.swap)
        scratch.resize(static_cast<size_t>(std::min<uint64_t>(w.layout.strip_len * w.elem, common::kChunkSize)));
    auto access = common::lock_file(storage);
    common::Storage& st = common::open_storage(access);
    const uint64_t data_start = offsets.ds();
    // Asks for the end of the whole HDU, not of the box, and does so before the first strip goes
    // out.
    st.require_extent(common::checked_add(data_start,
                                          common::checked_mul(shape_product(w.hdu_shape), w.elem, "image data size"),
                                          "image data end"),
                      kImageDataUnit);
    write_box_strips(st, data_start, w.hdu_shape, w.data_shape, w.start, w.layout, w.elem,
                     std::span<const uint8_t>(w.view->data(), w.view->size()), w.swap, scratch);
}

bool write_image_data(const Cards& cards, const common::HduOffsets& offsets, const common::SharedStorage& storage,
                      nb::handle data, const std::optional<std::vector<int64_t>>& start, const hdu::HeaderPin& pin) {
    auto [bitpix, hdu_shape] = parse_image_hdu_shape(cards);
    nb::object stored = prepare_input_pixels(
        is_value_sequence(data) ? stored_array_from_sequence(data, cards, bitpix) : nb::borrow(data), cards);
    PreparedWrite w = prepare_stored_write(bitpix, std::move(hdu_shape), stored, start, offsets.ds());
    // Declaration order matters: at return, hold is dropped first, then the interpreter lock comes
    // back, and then w releases its buffer view, which needs the interpreter.
    lib::ByteWorkUnlocked unlocked(w.view && w.view->size() >= lib::kUnlockMinBytes);
    hdu::PinnedRead hold(pin);
    // Tested under the hold, so the header cannot pass this check and then change before the
    // strips are written.
    if (!hold.current()) return false;
    execute_stored_write(w, storage, offsets);
    return true;
}

}  // namespace hdu_image
