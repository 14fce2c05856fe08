#include "hdu_image/assign_py.h"

#include <cmath>
#include <cstring>
#include <span>

#include "common/byteswap.h"
#include "common/checked.h"
#include "common/errors.h"
#include "common/raw_buffer_py.h"
#include "hdu/header_pin.h"
#include "hdu_image/input_py.h"
#include "hdu_image/pixel_io.h"
#include "hdu_image/selection.h"
#include "hdu_image/slice_key_py.h"
#include "hdu_image/write_py.h"
#include "common/text.h"
#include "lib/interpreter_lock_py.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace hdu_image {

namespace {

[[noreturn]] void raise_overflow() {
    throw common::OverflowError("out of range integral type conversion attempted");
}

// The value as an integer of the stored range [lo, hi] (the interpreter's
// integer protocol, a numpy bool taken as a bool; its TypeError
// propagates).
long long stored_int(nb::handle value, long long lo, long long hi) {
    nb::object idx = nb::steal(pyargs::number_index(value.ptr()));
    if (!idx.is_valid()) throw nb::python_error();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < lo || v > hi) raise_overflow();
    return v;
}

template <class T>
std::vector<uint8_t> be_bytes(T v) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &v, sizeof(T));
    common::byteswap_in_place(out.data(), out.size(), sizeof(T));
    return out;
}

// BLANK as one stored element; OverflowError when it does not fit.
std::vector<uint8_t> stored_blank_be_bytes(int64_t blank, int32_t bitpix) {
    if (!blank_in_stored_range(blank, bitpix)) raise_overflow();
    switch (bitpix) {
        case 8: return {static_cast<uint8_t>(blank)};
        case 16: return be_bytes(static_cast<int16_t>(blank));
        case 32: return be_bytes(static_cast<int32_t>(blank));
        case 64: return be_bytes(blank);
    }
    throw common::InternalError("internal error: BLANK on float BITPIX " + std::to_string(bitpix));
}

// What a scalar is, decided here and not by numpy's casts (whose results,
// warnings and errors differ between numpy versions).
enum class ScalarKind { Integer, Real, Complex, Other };

ScalarKind scalar_kind(PyObject* o) {
    if (pyargs::is_bool_like(o) || pyargs::is_numpy_bool(o)) return ScalarKind::Integer;
    if (PyComplex_Check(o) || std::strncmp(Py_TYPE(o)->tp_name, "numpy.complex", 13) == 0 ||
        std::strcmp(Py_TYPE(o)->tp_name, "numpy.clongdouble") == 0)
        return ScalarKind::Complex;
    if (PyFloat_Check(o)) return ScalarKind::Real;
    if (PyLong_Check(o) || pyargs::index_check(o)) return ScalarKind::Integer;
    const PyNumberMethods* num = Py_TYPE(o)->tp_as_number;
    if (num && num->nb_float) return ScalarKind::Real;  // numpy floats other than float64, Decimal, ...
    return ScalarKind::Other;
}

[[noreturn]] void refuse_complex(nb::handle value) {
    throw common::TypeError("a complex value cannot be stored in a real image: " +
                            nb::cast<std::string>(nb::repr(value)));
}

double real_value(nb::handle value) {
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// The physical value of a scalar under the unsigned convention (BZERO
// -128, 2^15, 2^31 or 2^63) as the stored integer: OverflowError outside
// the physical range, ValueError "value {} cannot be stored exactly in the
// scaled dtype '{}'" for a NaN or a real with a fraction; TypeError for a
// complex value or a non-number.
std::vector<uint8_t> unsigned_convention_be_bytes(nb::handle value, int32_t bitpix) {
    // Physical range [lo, lo + 2^bits) and the offset that gives the stored value.
    const int bits = bitpix;
    const __int128 lo = bitpix == 8 ? -128 : 0;
    const __int128 span = static_cast<__int128>(1) << bits;
    const __int128 offset = bitpix == 8 ? 128 : -(static_cast<__int128>(1) << (bits - 1));
    __int128 v = 0;
    switch (scalar_kind(value.ptr())) {
        case ScalarKind::Complex: refuse_complex(value);
        case ScalarKind::Real: {
            const double d = real_value(value);
            if (std::isnan(d) || (d >= static_cast<double>(lo) && d < static_cast<double>(lo + span) && d != std::floor(d)))
                throw common::ValueError("value " + nb::cast<std::string>(nb::repr(value)) +
                                         " cannot be stored exactly in the scaled dtype '" +
                                         scaled_image_dtype(bitpix) + "'");
            if (!(d >= static_cast<double>(lo) && d < static_cast<double>(lo + span))) raise_overflow();
            v = static_cast<__int128>(d);
            break;
        }
        case ScalarKind::Integer:
        case ScalarKind::Other: {
            nb::object idx = nb::steal(pyargs::number_index(value.ptr()));
            if (!idx.is_valid()) throw nb::python_error();
            int overflow = 0;
            const long long s = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
            if (s == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow < 0) raise_overflow();
            if (overflow > 0) {
                const unsigned long long u = PyLong_AsUnsignedLongLong(idx.ptr());
                if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                    PyErr_Clear();
                    raise_overflow();
                }
                v = u;
            } else {
                v = s;
            }
            if (v < lo || v >= lo + span) raise_overflow();
            break;
        }
    }
    const __int128 stored = v + offset;
    switch (bitpix) {
        case 8: return {static_cast<uint8_t>(stored)};
        case 16: return be_bytes(static_cast<int16_t>(stored));
        case 32: return be_bytes(static_cast<int32_t>(stored));
        case 64: return be_bytes(static_cast<int64_t>(stored));
    }
    throw common::InternalError("internal error: unsigned convention on BITPIX " + std::to_string(bitpix));
}

}  // namespace

std::vector<uint8_t> scalar_to_be_bytes(nb::handle given, const Cards& cards, int32_t bitpix) {
    // A 0-d array stands for its one element.
    nb::object value = nb::borrow(given);
    if (std::strcmp(Py_TYPE(given.ptr())->tp_name, "numpy.ndarray") == 0) value = given[nb::tuple()];
    auto [bscale, bzero] = parse_bscale_bzero(cards);
    const ImageScalingKind kind = image_scaling_kind(bitpix, bscale, bzero);
    if (kind == ImageScalingKind::None) {
        switch (bitpix) {
            case 8: return {static_cast<uint8_t>(stored_int(value, 0, 255))};
            case 16: return be_bytes(static_cast<int16_t>(stored_int(value, INT16_MIN, INT16_MAX)));
            case 32: return be_bytes(static_cast<int32_t>(stored_int(value, INT32_MIN, INT32_MAX)));
            case 64: return be_bytes(static_cast<int64_t>(stored_int(value, INT64_MIN, INT64_MAX)));
            case -32:
            case -64: {
                if (scalar_kind(value.ptr()) == ScalarKind::Complex) refuse_complex(value);
                const double d = real_value(value);
                if (bitpix == -32) return be_bytes(static_cast<float>(d));
                return be_bytes(d);
            }
        }
        throw common::ValueError("unsupported BITPIX " + std::to_string(bitpix));
    }
    if (kind == ImageScalingKind::UnsignedTrick) return unsigned_convention_be_bytes(value, bitpix);
    // General scaling: the value as a float64, then the reverse transform
    // and its range checks.
    double d = 0.0;
    switch (scalar_kind(value.ptr())) {
        case ScalarKind::Complex: refuse_complex(value);
        case ScalarKind::Integer: {
            nb::object idx = nb::steal(pyargs::number_index(value.ptr()));
            if (!idx.is_valid()) throw nb::python_error();
            d = PyLong_AsDouble(idx.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
            break;
        }
        case ScalarKind::Real: d = real_value(value); break;
        case ScalarKind::Other:
            throw common::TypeError("image values must be int, float or bool, not " +
                                    nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())))
                                                              .attr("__name__")));
    }
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("asarray")(d, nb::arg("dtype") = "f8");
    nb::object stored = normalize_input_dtype(cards, arr);
    if (bitpix_element_size(bitpix) > 1) stored = stored.attr("byteswap")();
    nb::bytes b = nb::borrow<nb::bytes>(stored.attr("tobytes")());
    const auto* p = static_cast<const uint8_t*>(b.data());
    return std::vector<uint8_t>(p, p + b.size());
}

bool is_value_sequence(nb::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

nb::object stored_array_from_sequence(nb::handle value, const Cards& cards, int32_t bitpix) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object items = np.attr("array")(value, nb::arg("dtype") = "O");
    const size_t elem = bitpix_element_size(bitpix);
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(nb::cast<uint64_t>(items.attr("size"))) * elem);
    for (nb::handle x : items.attr("flat")) {
        const std::vector<uint8_t> one = scalar_to_be_bytes(x, cards, bitpix);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    const std::string dtype = (elem > 1 ? ">" : "|") + std::string(bitpix_to_native_dtype(bitpix));
    nb::object flat = np.attr("frombuffer")(nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                            nb::arg("dtype") = nb::str(dtype.c_str()));
    return flat.attr("reshape")(items.attr("shape"));
}

namespace {

// One attempt of assign_image_selection: false, with nothing written, when
// the header changed before the runs were written (hdu/header_pin.h).
bool try_assign_image_selection(const ImageHDU& hdu, nb::handle key, nb::handle value) {
    const hdu::HeaderPin pin = hdu::pin_header(hdu);
    const Cards cards = hdu.header_snapshot();
    auto [bitpix, shape] = parse_image_hdu_shape(cards);
    const std::vector<AxisSlice> sel = normalize_slice_key(key, shape);
    const uint64_t data_start = hdu.offsets()->ds();
    const size_t elem = bitpix_to_numpy_kind(bitpix).size;
    UnwrappedInput in = is_value_sequence(value)
                            ? UnwrappedInput{stored_array_from_sequence(value, cards, bitpix), nb::none()}
                            : unwrap_masked_input(value, cards, false);
    const std::vector<uint64_t> out_shape = selection_output_shape(sel);
    const uint64_t count = selection_element_count(sel);
    if (count == 0) return true;
    const SelectionRuns plan = plan_selection_runs(sel, shape);
    const uint64_t data_bytes = common::checked_mul(shape_product(shape), elem, "image data size");
    common::checked_add(data_start, data_bytes, "image data end");
    {
        // Before the source is built: its size follows the header, which
        // only the file's length vouches for.
        auto access = common::lock_file(hdu.files().storage);
        const uint64_t ds = hdu.offsets()->ds();
        common::open_storage(access).require_extent(common::checked_add(ds, data_bytes, "image data end"),
                                                    kImageDataUnit);
    }
    const size_t run_bytes = static_cast<size_t>(plan.run_len) * elem;

    // The source: one run of the repeated scalar, or the whole value.
    std::vector<uint8_t> source;
    const bool scalar = nb::cast<int64_t>(nb::module_::import_("numpy").attr("ndim")(in.array)) == 0;
    if (scalar) {
        // A masked scalar on an integer image means BLANK: it goes to disk
        // as it is, not through the value conversion of the scalar's type
        // (under general scaling the fill is only a stand-in).
        std::vector<uint8_t> one = in.filled_blank ? stored_blank_be_bytes(in.blank, bitpix)
                                                   : scalar_to_be_bytes(in.array, cards, bitpix);
        source.resize(run_bytes);
        for (size_t i = 0; i < run_bytes; i += elem) std::memcpy(source.data() + i, one.data(), elem);
    } else {
        std::vector<uint64_t> rhs_shape;
        for (nb::handle d : nb::tuple(in.array.attr("shape"))) rhs_shape.push_back(nb::cast<uint64_t>(d));
        if (rhs_shape != out_shape)
            throw common::ValueError("RHS shape " + common::list_text(rhs_shape) + " does not match indexed output shape " +
                                     common::list_text(out_shape));
        nb::object stored = apply_stored_blank(in, normalize_input_dtype(cards, in.array));
        bool swap = false;
        if (elem > 1) {
            std::string dstr = nb::cast<std::string>(stored.attr("dtype").attr("str"));
            char order = dstr.empty() ? '\0' : dstr[0];
            if (order == '<') swap = true;
            else if (order != '>' && order != '|')
                throw common::ValueError("unrecognized dtype byteorder in '" + dstr + "'");
        }
        std::optional<common::RawBuffer> view;
        try {
            view.emplace(common::RawBuffer::acquire_readonly(stored.ptr()));
        } catch (nb::python_error& e) {
            throw common::ValueError("RHS must be a C-contiguous numpy array (try np.ascontiguousarray): " +
                                     nb::cast<std::string>(e.type().attr("__name__")) + ": " +
                                     nb::cast<std::string>(nb::str(e.value())));
        }
        if (view->size() != count * elem) throw common::ValueError("buffer length disagrees with data shape");
        source.assign(view->data(), view->data() + view->size());
        if (swap) common::byteswap_in_place(source.data(), source.size(), elem);
    }

    // The runs go to disk with the interpreter lock released, under a shared
    // hold of the mutation lock: no compound change of the file lands
    // between them.
    lib::ByteWorkUnlocked unlocked(common::sat_mul(count, elem) >= lib::kUnlockMinBytes);
    hdu::PinnedRead hold(pin);
    if (!hold.current()) return false;
    auto access = common::lock_file(hdu.files().storage);
    common::Storage& st = common::open_storage(access);
    // Read again under the lock: an earlier HDU's growth may have moved it.
    const uint64_t at = hdu.offsets()->ds();
    st.require_extent(common::checked_add(at, data_bytes, "image data end"), kImageDataUnit);
    // A storage that refuses every write (opened read-only) fails here,
    // having changed nothing: no taint. Past this point a failure may
    // leave some runs written, and taints the file.
    uint64_t first_run = plan.base;
    for (size_t a = 0; a < plan.split; ++a) first_run += sel[a].start * plan.strides[a];
    common::probe_writable(st, at + first_run * elem);
    common::TaintOnFailure taint(hdu.files().taint);
    taint.arm();
    size_t pos = 0;
    for_each_run(plan, sel, [&](uint64_t off) {
        st.write_all_at(at + off * elem, std::span<const uint8_t>(source.data() + pos, run_bytes));
        if (!scalar) pos += run_bytes;
    });
    taint.disarm();
    return true;
}

}  // namespace

void assign_image_selection(const ImageHDU& hdu, nb::handle key, nb::handle value) {
    hdu::until_current("ImageHDU.__setitem__", [&] { return try_assign_image_selection(hdu, key, value); });
}

}  // namespace hdu_image
