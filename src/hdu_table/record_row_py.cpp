#include "hdu_table/record_row_py.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/raw_buffer_py.h"
#include "hdu_table/numpy_types_py.h"
#include "hdu_table/row_writer.h"
#include "hdu_table/setitem_keys_py.h"
#include "hdu_table/write_input_py.h"

namespace nb = nanobind;

namespace hdu_table::setitem {

namespace {

using assign::TableLayout;
using field_writes::FieldWrite;

// The numpy scalar types taken here and the attribute names read per call,
// looked up once per process (published like read::numpy_api: no C++
// static guard around Python work).
struct RecordNames {
    PyTypeObject* void_type = nullptr;
    PyTypeObject* record_type = nullptr;
    nb::handle dtype;  // interned "dtype"
    nb::handle names;  // interned "names"
};

const RecordNames& record_names() {
    static std::atomic<const RecordNames*> cached{nullptr};
    if (const RecordNames* p = cached.load(std::memory_order_acquire)) return *p;
    auto fresh = std::make_unique<RecordNames>();
    nb::handle np = read::numpy_api().numpy;
    fresh->void_type = reinterpret_cast<PyTypeObject*>(nb::getattr(np, "void").release().ptr());
    fresh->record_type = reinterpret_cast<PyTypeObject*>(nb::getattr(np, "record").release().ptr());
    fresh->dtype = PyUnicode_InternFromString("dtype");
    fresh->names = PyUnicode_InternFromString("names");
    if (!fresh->dtype || !fresh->names) throw nb::python_error();
    const RecordNames* expected = nullptr;
    if (cached.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    // Another thread published first; its references are kept, ours are
    // dropped (they are the same objects).
    Py_DECREF(reinterpret_cast<PyObject*>(fresh->void_type));
    Py_DECREF(reinterpret_cast<PyObject*>(fresh->record_type));
    fresh->dtype.dec_ref();
    fresh->names.dec_ref();
    return *expected;
}

// One record type checked against one schema: what the general path's
// preparation concluded for it.
struct RecordCodec {
    SharedMeta meta;
    nb::object dtype;
    nb::object names;
    uint64_t itemsize = 0;
    std::vector<write_fixed::WriteTransform> transforms;   // one per column
    std::vector<write_fixed::ColumnSourceMeta> fields;     // one per column, offsets within the record
    bool layout_matches = false;
};
using SharedCodec = std::shared_ptr<const RecordCodec>;

// A few entries are enough: a program assigns records of one or two types
// to one or two tables at a time.
constexpr size_t kCacheEntries = 8;

struct CodecCache {
    std::mutex mu;
    std::array<SharedCodec, kCacheEntries> entries;
    size_t next = 0;
};

// Never destroyed: its entries hold Python references, which must not be
// dropped after the interpreter has gone.
CodecCache& codec_cache() {
    static CodecCache* cache = new CodecCache;
    return *cache;
}

SharedCodec find_codec(const TableLayout& l, nb::handle dtype, nb::handle names) {
    CodecCache& c = codec_cache();
    std::lock_guard<std::mutex> hold(c.mu);
    for (const SharedCodec& e : c.entries)
        if (e && e->meta == l.meta && e->dtype.ptr() == dtype.ptr() && e->names.ptr() == names.ptr()) return e;
    return nullptr;
}

void keep_codec(SharedCodec codec) {
    CodecCache& c = codec_cache();
    {
        std::lock_guard<std::mutex> hold(c.mu);
        std::swap(c.entries[c.next], codec);
        c.next = (c.next + 1) % kCacheEntries;
    }
    // `codec` now holds the entry put out, released here, after the lock.
}

// The record type of `value` checked against the schema by the general
// path's own steps (so their refusals are raised unchanged); nothing for a
// type not in native byte order, which the general path copies first.
SharedCodec make_codec(const TableLayout& l, nb::handle value, nb::handle dtype, nb::handle names) {
    nb::object record = coerce_to_len1_record(value, "TableHDU");
    nb::object record_dtype = record.attr("dtype");
    if (!write_fixed::native_byte_order(record_dtype)) return nullptr;
    write_fixed::BufferList buffers;
    const write_fixed::PreparedInput p =
        write_fixed::prepare_structured_input(record, l.columns, 1, l.row_width, buffers);
    auto codec = std::make_shared<RecordCodec>();
    codec->meta = l.meta;
    codec->dtype = nb::borrow(dtype);
    codec->names = nb::borrow(names);
    codec->itemsize = nb::cast<uint64_t>(record_dtype.attr("itemsize"));
    codec->transforms = p.transforms;
    codec->fields = p.sources;
    codec->layout_matches = p.layout_matches;
    return codec;
}

}  // namespace

std::optional<int64_t> plain_row_key(nb::handle key) {
    if (!PyLong_CheckExact(key.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<int64_t>(v);
}

std::optional<FieldWrite> encode_record_row(const TableLayout& l, nb::handle value, uint64_t row) {
    const RecordNames& rn = record_names();
    if (Py_TYPE(value.ptr()) != rn.void_type && Py_TYPE(value.ptr()) != rn.record_type) return std::nullopt;
    nb::object dtype = nb::steal(PyObject_GetAttr(value.ptr(), rn.dtype.ptr()));
    if (!dtype.is_valid()) throw nb::python_error();
    nb::object names = nb::steal(PyObject_GetAttr(dtype.ptr(), rn.names.ptr()));
    if (!names.is_valid()) throw nb::python_error();

    SharedCodec codec = find_codec(l, dtype, names);
    if (!codec) {
        codec = make_codec(l, value, dtype, names);
        if (!codec) return std::nullopt;
        keep_codec(codec);
    }
    const common::RawBuffer buffer = common::RawBuffer::acquire_readonly(value.ptr());
    if (buffer.size() < codec->itemsize) return std::nullopt;

    write_fixed::RowInput in;
    in.columns = &l.columns;
    in.transforms = codec->transforms;
    in.layout_matches = codec->layout_matches;
    in.sources.reserve(codec->fields.size());
    for (const write_fixed::ColumnSourceMeta& f : codec->fields)
        in.sources.emplace_back(buffer.data(), buffer.size(), f.base_offset, f.row_stride, f.cell_bytes);

    FieldWrite w;
    w.rows.assign(1, row);
    if (auto fault = write_fixed::first_text_fault(in, 1, l.row_width, &w.rows)) throw common::ValueError(*fault);
    w.length = l.row_width;
    w.text.assign(static_cast<size_t>(l.row_width), 0);
    write_fixed::encode_rows(in, w.text.data(), 0, 1, l.row_width);
    return w;
}

}  // namespace hdu_table::setitem
