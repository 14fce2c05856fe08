#include "header/convert_py.h"

#include "common/errors.h"
#include "header/live_header.h"
#include "header/set_card.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;

namespace header {

namespace {

// Clears a pending TypeError (the object does not support that
// conversion); any other pending error is raised.
void clear_type_error_or_raise() {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return;
    }
    nb::raise_python_error();
}

// The UTF-8 text of a str (a lone surrogate raises UnicodeEncodeError).
std::string utf8_of(nb::handle str) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
    if (!p) nb::raise_python_error();
    return std::string(p, static_cast<size_t>(n));
}

// The integer protocol: absent when the object does not support it.
std::optional<HeaderValue> integer_from_py(PyObject* o) {
    if (!PyLong_Check(o) && !pyargs::index_check(o)) return std::nullopt;
    nb::object index = nb::steal(pyargs::number_index(o));
    if (!index.is_valid()) {
        clear_type_error_or_raise();
        return std::nullopt;
    }
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) nb::raise_python_error();
    if (overflow == 0) return HeaderValue(static_cast<int64_t>(x));
    // Beyond 64 bits: the exact decimal digits.
    nb::object text = nb::steal(PyObject_Str(index.ptr()));
    if (!text.is_valid()) nb::raise_python_error();
    auto v = make_integer_value(utf8_of(text));
    if (!v) throw common::InternalError("integer text of an int did not parse");
    return v;
}

}  // namespace

nb::object text_to_py(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!s) nb::raise_python_error();
    return nb::steal(s);
}

nb::list texts_to_py(const std::vector<std::string>& texts) {
    nb::list out;
    for (const auto& t : texts) out.append(text_to_py(t));
    return out;
}

nb::object value_to_py(const HeaderValue& value) {
    struct Visit {
        nb::object operator()(std::monostate) const { return nb::none(); }
        nb::object operator()(bool b) const { return nb::bool_(b); }
        nb::object operator()(int64_t i) const { return nb::int_(i); }
        nb::object operator()(const BigInt& b) const {
            PyObject* o = PyLong_FromString(b.digits.c_str(), nullptr, 10);
            if (!o) nb::raise_python_error();
            return nb::steal(o);
        }
        nb::object operator()(double d) const { return nb::float_(d); }
        nb::object operator()(const Complex& c) const {
            PyObject* o = PyComplex_FromDoubles(c.re, c.im);
            if (!o) nb::raise_python_error();
            return nb::steal(o);
        }
        nb::object operator()(const std::string& s) const { return text_to_py(s); }
        nb::object operator()(Unsupported) const { return nb::none(); }
    };
    return std::visit(Visit{}, value);
}

nb::object item_to_py(const ItemValue& item) {
    if (item.texts) return texts_to_py(*item.texts);
    return value_to_py(item.value);
}

namespace {

// True for an instance of numpy.complexfloating. numpy is looked up among
// the loaded modules only: when it is not loaded, no such scalar exists.
bool is_numpy_complex_scalar(PyObject* o) {
    if (PyComplex_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o)) return false;
    PyObject* numpy = PyImport_GetModule(nb::str("numpy").ptr());
    if (!numpy) {
        if (PyErr_Occurred()) nb::raise_python_error();
        return false;
    }
    nb::object np = nb::steal(numpy);
    PyObject* kind = PyObject_GetAttrString(np.ptr(), "complexfloating");
    if (!kind) nb::raise_python_error();
    nb::object k = nb::steal(kind);
    const int r = PyObject_IsInstance(o, k.ptr());
    if (r < 0) nb::raise_python_error();
    return r == 1;
}

}  // namespace

HeaderValue value_from_py(nb::handle value) {
    PyObject* o = value.ptr();
    if (PyBool_Check(o)) return HeaderValue(o == Py_True);
    if (pyargs::is_numpy_bool(value)) return HeaderValue(PyObject_IsTrue(o) == 1);
    if (auto i = integer_from_py(o)) return std::move(*i);
    // A complex instance, or a numpy complex scalar (numpy.complex64 does
    // not derive from complex, and its float conversion would drop the
    // imaginary part): written as a complex pair, never cut.
    if (PyComplex_Check(o) || is_numpy_complex_scalar(o)) {
        Py_complex c = PyComplex_AsCComplex(o);
        if (c.real == -1.0 && PyErr_Occurred()) nb::raise_python_error();
        return HeaderValue(Complex{c.real, c.imag});
    }
    if (!PyUnicode_Check(o)) {
        const double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            clear_type_error_or_raise();
        } else {
            return HeaderValue(d);
        }
    }
    if (PyUnicode_Check(o)) return HeaderValue(utf8_of(value));
    return HeaderValue(Unsupported{});
}

AssignedValue parse_setitem_value(nb::handle value) {
    if (!PyTuple_Check(value.ptr())) return AssignedValue{value_from_py(value), std::nullopt};
    if (PyTuple_GET_SIZE(value.ptr()) != 2) throw common::ValueError(kTupleWrongLength);
    nb::handle v = PyTuple_GET_ITEM(value.ptr(), 0);
    nb::handle c = PyTuple_GET_ITEM(value.ptr(), 1);
    if (!PyUnicode_Check(c.ptr())) throw common::ValueError(kTupleCommentNotStr);
    return AssignedValue{value_from_py(v), utf8_of(c)};
}

namespace {

UpdateAction action_from_pair(nb::handle item) {
    if (!PyTuple_Check(item.ptr())) throw common::ValueError(kUpdateNonTuple);
    if (PyTuple_GET_SIZE(item.ptr()) != 2) throw common::ValueError(kUpdateWrongLength);
    std::string key = pyargs::str_arg(PyTuple_GET_ITEM(item.ptr(), 0), "key");
    check_update_key(key);
    AssignedValue v = parse_setitem_value(PyTuple_GET_ITEM(item.ptr(), 1));
    return UpdateSet{std::move(key), std::move(v.value), std::move(v.comment)};
}

}  // namespace

std::vector<UpdateAction> collect_update_actions(nb::handle other, bool copy_commentary) {
    if (nb::isinstance<FITSHeader>(other))
        return update_actions_from_cards(nb::cast<const FITSHeader&>(other).snapshot()->cards(), copy_commentary);

    // Anything else is read through its items(); an object without a
    // working items() (a list of pairs included) is not a mapping.
    PyObject* items = PyObject_CallMethod(other.ptr(), "items", nullptr);
    if (!items) {
        PyErr_Clear();
        throw common::ValueError(kUpdateNotMapping);
    }
    nb::object pairs = nb::steal(items);
    std::vector<UpdateAction> actions;
    nb::object it = nb::steal(PyObject_GetIter(pairs.ptr()));
    if (!it.is_valid()) nb::raise_python_error();
    while (true) {
        nb::object item = nb::steal(PyIter_Next(it.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred()) nb::raise_python_error();
            break;
        }
        actions.push_back(action_from_pair(item));
    }
    return actions;
}

}  // namespace header
