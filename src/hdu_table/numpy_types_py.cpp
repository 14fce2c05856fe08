/*
 * Makes the numpy objects that table reads fill and describes their memory layout. Column codes
 * become a structured dtype, new_array allocates from it, numpy_field_layout tells where each
 * field sits in a record, and acquire_exact exposes the array's bytes for writing. wrap_masked
 * then adds the null mask if one is wanted. The numpy functions come from one process-wide set of
 * handles, loaded on first use.
 */
#include "hdu_table/numpy_types_py.h"

#include <nanobind/stl/string.h>

#include <atomic>
#include <memory>

#include "common/errors.h"

namespace nb = nanobind;

namespace hdu_table::read {

const NumpyApi& numpy_api() {
    // Published through an atomic pointer rather than a function-local
    // static: the import runs Python code, and a thread waiting on a C++
    // static-initialisation guard while holding the interpreter lock would
    // deadlock with it. Two first calls may both import; one result is kept
    // for the life of the process and the other is released.
    static std::atomic<const NumpyApi*> cached{nullptr};
    // The acquire load pairs with the release in the exchange below, so a thread that sees the
    // pointer also sees the filled-in handles.
    if (const NumpyApi* p = cached.load(std::memory_order_acquire)) return *p;
    auto fresh = std::make_unique<NumpyApi>();
    nb::object np = nb::module_::import_("numpy");
    nb::object ma = nb::module_::import_("numpy.ma");
    // release() hands the reference over to the plain handle; otherwise the temporary object would
    // drop it at the end of the statement.
    fresh->empty = nb::getattr(np, "empty").release();
    fresh->zeros = nb::getattr(np, "zeros").release();
    fresh->dtype = nb::getattr(np, "dtype").release();
    fresh->masked_array = nb::getattr(ma, "MaskedArray").release();
    fresh->nomask = nb::getattr(ma, "nomask").release();
    fresh->numpy = np.release();
    const NumpyApi* expected = nullptr;
    // On success the cache owns the struct, so the unique_ptr must let go of it. On failure the
    // exchange has stored the winner's pointer in `expected`, which is returned below.
    if (cached.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    // Handles do not count references, so deleting the losing struct would not release them; each
    // is dropped by hand.
    for (nb::handle h : {fresh->numpy, fresh->empty, fresh->zeros, fresh->dtype, fresh->masked_array, fresh->nomask})
        h.dec_ref();
    return *expected;
}

nb::object numpy_dtype(const std::string& code) { return numpy_api().dtype(nb::str(code.c_str(), code.size())); }

namespace {

nb::tuple shape_tuple(const std::vector<uint64_t>& shape) {
    nb::list l;
    for (uint64_t d : shape) l.append(nb::int_(d));
    return nb::tuple(l);
}

}  // namespace

// Columns and codes are paired by index, so there must be a code for each column. A scalar field
// omits the shape, as in ('x', 'f4'), while an array field carries it, as in ('a', 'f4', (3, 2)).
nb::object build_numpy_dtype_from_codes(const std::vector<columns::Column>& cols, const std::vector<FieldCode>& codes) {
    nb::list fields;
    for (size_t i = 0; i < cols.size(); ++i) {
        nb::str name(cols[i].name.c_str(), cols[i].name.size());
        nb::str code(codes[i].code.c_str(), codes[i].code.size());
        if (codes[i].shape.empty()) fields.append(nb::make_tuple(name, code));
        else fields.append(nb::make_tuple(name, code, shape_tuple(codes[i].shape)));
    }
    return numpy_api().dtype(fields);
}

nb::object build_numpy_dtype(const std::vector<columns::Column>& cols, bool scale) {
    std::vector<FieldCode> codes;
    codes.reserve(cols.size());
    for (const auto& c : cols) codes.push_back(field_dtype_and_shape(c, scale));
    return build_numpy_dtype_from_codes(cols, codes);
}

// With numpy.empty the memory starts uninitialised, so the caller has to write the whole array
// before handing it out; numpy.zeros suits reads that may leave cells untouched.
nb::object new_array(nb::handle func, const std::vector<uint64_t>& shape, nb::handle dtype) {
    return func(shape_tuple(shape), dtype);
}

std::vector<std::pair<uint64_t, uint64_t>> numpy_field_layout(nb::handle dtype, const std::vector<columns::Column>& cols) {
    std::vector<std::string> names;
    names.reserve(cols.size());
    for (const auto& c : cols) names.push_back(c.name);
    return numpy_field_layout(dtype, names);
}

// Results follow the order of `names`. The size covers a whole cell, subarray included: a packed
// record of 'i2' and then 'f8' with shape (2,) gives (0, 2) and (2, 16).
std::vector<std::pair<uint64_t, uint64_t>> numpy_field_layout(nb::handle dtype, const std::vector<std::string>& names) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    out.reserve(names.size());
    nb::object fields = nb::getattr(dtype, "fields");
    for (const auto& name : names) {
        nb::object entry = fields[nb::str(name.c_str(), name.size())];
        uint64_t offset = nb::cast<uint64_t>(entry[1]);
        uint64_t size = nb::cast<uint64_t>(nb::getattr(entry[0], "itemsize"));
        out.emplace_back(offset, size);
    }
    return out;
}

nb::object wrap_masked(nb::handle array, std::optional<nb::handle> mask) {
    const NumpyApi& np = numpy_api();
    return np.masked_array(array, mask ? *mask : np.nomask);
}

common::RawBuffer acquire_exact(nb::handle array, uint64_t expected) {
    auto buf = common::RawBuffer::acquire_writable(array.ptr());
    // Readers compute write positions from the row count and item size, so the buffer must match
    // exactly: 10 records of 18 bytes need 180.
    if (buf.size() != expected)
        throw common::ValueError("numpy buffer size " + std::to_string(buf.size()) + " != expected " +
                                 std::to_string(expected));
    return buf;
}

// For a structured dtype this is the full record size, padding included, and so the distance
// between consecutive rows.
uint64_t dtype_itemsize(nb::handle dtype) { return nb::cast<uint64_t>(nb::getattr(dtype, "itemsize")); }

}  // namespace hdu_table::read
