// Docstrings that the table classes (TableHDU, AsciiTableHDU,
// CompressedTableHDU) publish alike, kept once here so that the three
// bindings cannot drift apart. Texts that differ between the classes stay
// at their bindings.
#pragma once

namespace hdu_table::docs {

// This text and the four below spell out the same two errors, so a change in what the getters
// raise has to be made in all five. Adjacent literals are joined without a separator, so a piece
// that continues a sentence ends with its own space.
inline constexpr const char* kNcols =
    "The number of columns (TFIELDS) as an int. Raises ValueError for a malformed schema, OSError when the file "
    "is tainted.";
inline constexpr const char* kNrows =
    "The number of rows (NAXIS2) as an int. Raises ValueError for a malformed schema, OSError when the file is "
    "tainted.";
inline constexpr const char* kShape =
    "The 1-tuple (nrows,). Raises ValueError for a malformed schema, OSError when the file is tainted.";
// Matches methods::units_of, which stores None for a column without a unit and fills the dict in
// column order.
inline constexpr const char* kUnits =
    "A new dict {column name: TUNIT string or None}, in column order. Raises ValueError for a malformed schema, "
    "OSError when the file is tainted.";
inline constexpr const char* kColnames =
    "The column names (TTYPEn) as a tuple of str, in column order. Raises ValueError for a malformed schema, "
    "OSError when the file is tainted.";
// The batch figures restate kRowModeBytes in table_iter_py.h and the division in make_table_iter,
// so these must change together. The row count is fixed because make_table_iter takes len(hdu)
// once.
inline constexpr const char* kIter =
    "A new TableIter over the rows (each a numpy.void record) or, with `chunksize`, over structured arrays of up "
    "to `chunksize` rows. `columns`: names to read (None: all); `scale` as for read(). It covers the rows the "
    "table had when it was made and reads them through read() as it advances: with `chunksize`, one chunk per "
    "step; without, a batch of up to 8 MiB of rows at a time (8,388,608 bytes over the HDU's dtype.itemsize, "
    "the size of a whole row whatever `columns` says, and at least one row: 524,288 rows of 16 bytes), ahead "
    "of the row it yields, so a change made to rows already read, through any object of the file (this one "
    "included), is not seen. Raises ValueError for a chunksize of 0, OverflowError for a negative one, "
    "TypeError for arguments of the wrong type; the reads' errors are raised as the iterator advances.";
// Fits only a class whose append() writes directly, since the text promises that; a class that
// buffers needs its own docstring.
inline constexpr const char* kNoopAppending =
    "A context manager that yields this HDU, so code written for compressed tables (whose appending() buffers "
    "append() calls) runs unchanged; append() writes at once here. Entering it raises OSError in a process "
    "forked from the one that opened the file, as append() would.";
// Points to append() instead of listing arguments and errors, so it stays right when append()
// changes.
inline constexpr const char* kExtendAlias =
    "The same as append(): appends the rows of `data`; takes the same arguments and raises the same errors.";

}  // namespace hdu_table::docs
