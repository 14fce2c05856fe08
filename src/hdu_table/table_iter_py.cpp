/*
 * Walks a table through its own Python `read`, either handing out chunks directly or fetching
 * batches and handing out their rows singly. `pos` counts rows fetched, not rows yielded, so in
 * row mode it runs ahead by what is left in the buffer.
 */
#include "hdu_table/table_iter_py.h"

#include "common/errors.h"

namespace nb = nanobind;

namespace hdu_table::iter {

nb::object TableIter::read_slice(uint64_t lo, uint64_t hi) const {
    nb::object read = nb::getattr(hdu, "read");
    nb::dict kwargs;
    kwargs["rows"] = nb::steal(PySlice_New(nb::int_(lo).ptr(), nb::int_(hi).ptr(), nb::int_(1).ptr()));
    // Left out when not given, so that `read` applies its own default.
    if (columns) kwargs["columns"] = *columns;
    kwargs["scale"] = nb::bool_(scale);
    return read(**kwargs);
}

nb::object TableIter::next() {
    if (chunked) {
        if (pos >= nrows) throw nb::stop_iteration();
        // The last chunk is cut at nrows: 10 rows in chunks of 4 give 0-4, 4-8 and 8-10. The sum
        // cannot wrap, as a chunk size of nrows or more finishes in the first step from pos 0.
        const uint64_t hi = std::min(pos + chunksize, nrows);
        nb::object chunk = read_slice(pos, hi);
        pos = hi;
        return chunk;
    }
    if (buf_idx >= buf_len) {
        if (pos >= nrows) throw nb::stop_iteration();
        const uint64_t hi = std::min(pos + batch, nrows);
        // Held in a local until the read has succeeded, so an exception leaves the buffer and its
        // counters matching.
        nb::object fresh = read_slice(pos, hi);
        buffer = std::move(fresh);
        buf_len = hi - pos;
        buf_idx = 0;
        pos = hi;
    }
    nb::object item = buffer[nb::int_(buf_idx)];
    ++buf_idx;
    return item;
}

uint64_t TableIter::remaining() const {
    const uint64_t r = pos < nrows ? nrows - pos : 0;
    // Rounds up by the remainder, since adding chunksize - 1 first could wrap for a huge chunk
    // size; 10 rows by 4 give 2 + 1.
    if (chunked) return r / chunksize + (r % chunksize != 0 ? 1 : 0);
    return r + (buf_len > buf_idx ? buf_len - buf_idx : 0);
}

std::unique_ptr<TableIter> make_table_iter(nb::handle hdu, std::optional<uint64_t> chunksize,
                                           std::optional<nb::object> columns, bool scale) {
    if (chunksize && *chunksize == 0)
        throw common::ValueError(
            "chunksize must be a positive integer; omit chunksize (or pass None) to iterate one row at a time");
    auto it = std::make_unique<TableIter>();
    it->hdu = nb::borrow(hdu);
    Py_ssize_t n = PyObject_Length(hdu.ptr());
    if (n < 0) throw nb::python_error();
    it->nrows = static_cast<uint64_t>(n);
    if (chunksize) {
        it->chunked = true;
        it->chunksize = *chunksize;
        it->batch = *chunksize;
    } else {
        uint64_t itemsize = nb::cast<uint64_t>(nb::getattr(nb::getattr(hdu, "dtype"), "itemsize"));
        // The inner max avoids dividing by zero for zero-byte rows; the outer one keeps a row
        // wider than the budget from giving a batch of 0, which would never advance.
        it->batch = std::max<uint64_t>(1, kRowModeBytes / std::max<uint64_t>(1, itemsize));
    }
    it->columns = std::move(columns);
    it->scale = scale;
    it->buffer = nb::none();
    return it;
}

nb::object into_pyobject(std::unique_ptr<TableIter> it) {
    return nb::cast(it.release(), nb::rv_policy::take_ownership);
}

}  // namespace hdu_table::iter
