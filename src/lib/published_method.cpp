// The callables under which python/skyloom/_signatures.py publishes the
// engine's methods and functions, so that inspect.signature and help() read
// them on the class, on the module and on an instance alike.
//
// The engine's own callables carry their signature only as text, have no
// attribute dictionary and hand out their own bound-method type, which
// inspect and pydoc do not know. `_publish(func, bind=True)` gives a
// `method` that wraps one method: calls go
// straight to `func` through vectorcall, and it is a method descriptor, so
// `obj.name(...)` calls `func(obj, ...)` without making a bound object at
// all, as for the engine's own methods. Looked up on an instance without a
// call it gives a standard bound method (types.MethodType), which inspect
// strips of its first parameter and pydoc documents as a method. Its
// dictionary holds what the tools read (__doc__, __name__, __qualname__,
// __module__). `_publish(func, bind=False)` gives a `function`, the same for
// static methods and module functions: it never binds.
//
// `__signature__` is made when first asked for, by `signature_of(func)`, and
// kept in the dictionary: reading the engine's signature texts is work for
// the tools that show them, not for every import of the package.
//
// Both are immutable once made and hold no state beyond `func`,
// `signature_of` and their dictionary, so any thread may use them (two
// threads asking for the first time may both make the signature; the
// dictionary keeps one).
#include <Python.h>
#include <structmember.h>

#include <cstddef>

#include <nanobind/nanobind.h>

#include "lib/binders.h"

namespace nb = nanobind;

namespace {

struct Published {
    PyObject_HEAD
    PyObject* func;
    PyObject* signature_of;  // None, or called with `func` to make __signature__
    PyObject* dict;
    vectorcallfunc vectorcall;
};

Published* as_published(PyObject* self) { return reinterpret_cast<Published*>(self); }

PyObject* published_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(as_published(self)->func, args, nargsf, kwnames);
}

PyObject* published_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* func = nullptr;
    PyObject* signature_of = Py_None;
    static const char* keywords[] = {"func", "signature_of", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:published", const_cast<char**>(keywords), &func,
                                     &signature_of))
        return nullptr;
    if (!PyCallable_Check(func) || (signature_of != Py_None && !PyCallable_Check(signature_of))) {
        PyErr_SetString(PyExc_TypeError, "func and signature_of must be callable");
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Published* p = as_published(self);
    p->func = Py_NewRef(func);
    p->signature_of = Py_NewRef(signature_of);
    p->dict = nullptr;
    p->vectorcall = published_vectorcall;
    return self;
}

int published_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_published(self)->func);
    Py_VISIT(as_published(self)->signature_of);
    Py_VISIT(as_published(self)->dict);
    return 0;
}

int published_clear(PyObject* self) {
    Py_CLEAR(as_published(self)->func);
    Py_CLEAR(as_published(self)->signature_of);
    Py_CLEAR(as_published(self)->dict);
    return 0;
}

void published_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    published_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// A method binds to an instance as types.MethodType; on the class it is itself.
PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// A static method or function is itself wherever it is looked up.
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

// The dictionary, made empty on first use; a new reference, or null with an
// exception set.
PyObject* dict_of(PyObject* self) {
    Published* p = as_published(self);
    if (p->dict == nullptr) {
        p->dict = PyDict_New();
        if (p->dict == nullptr) return nullptr;
    }
    return Py_NewRef(p->dict);
}

// The interned "__signature__", made once and kept for the process.
PyObject* signature_key() {
    static PyObject* const key = PyUnicode_InternFromString("__signature__");
    return key;
}

// __signature__: the one the dictionary holds, else made by `signature_of`
// and kept there. A new reference, or null with an exception set.
PyObject* published_get_signature(PyObject* self, void*) {
    PyObject* key = signature_key();
    PyObject* dict = key ? dict_of(self) : nullptr;
    if (dict == nullptr) return nullptr;
    PyObject* result = PyDict_GetItemWithError(dict, key);  // borrowed
    if (result != nullptr || PyErr_Occurred()) {
        Py_DECREF(dict);
        return Py_XNewRef(result);
    }
    Published* p = as_published(self);
    if (p->signature_of == Py_None) {
        Py_DECREF(dict);
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    PyObject* made = PyObject_CallOneArg(p->signature_of, p->func);
    if (made != nullptr) {
        result = Py_XNewRef(PyDict_SetDefault(dict, key, made));  // the first one kept
        Py_DECREF(made);
    }
    Py_DECREF(dict);
    return result;
}

int published_set_signature(PyObject* self, PyObject* value, void*) {
    PyObject* key = signature_key();
    PyObject* dict = key ? dict_of(self) : nullptr;
    if (dict == nullptr) return -1;
    const int rc = value ? PyDict_SetItem(dict, key, value) : PyDict_DelItem(dict, key);
    Py_DECREF(dict);
    return rc;
}

// "<method FITS.read(self, ...)>", from the dictionary; the type's name if it
// holds no qualified name yet.
PyObject* published_repr(PyObject* self) {
    PyObject* dict = as_published(self)->dict;
    PyObject* name = dict ? PyDict_GetItemString(dict, "__qualname__") : nullptr;  // borrowed
    if (name == nullptr) return PyUnicode_FromFormat("<%s object>", Py_TYPE(self)->tp_name);
    Py_INCREF(name);
    const char* kind = Py_TYPE(self)->tp_descr_get == method_descr_get ? "method" : "function";
    PyObject* signature = published_get_signature(self, nullptr);
    PyObject* repr = nullptr;
    if (signature == nullptr || signature == Py_None) {
        PyErr_Clear();
        repr = PyUnicode_FromFormat("<%s %S>", kind, name);
    } else {
        repr = PyUnicode_FromFormat("<%s %S%S>", kind, name, signature);
    }
    Py_XDECREF(signature);
    Py_DECREF(name);
    return repr;
}

PyMemberDef published_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Published, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Published, dict), READONLY, nullptr},
    {"_func", T_OBJECT_EX, offsetof(Published, func), READONLY, "The engine callable this one calls."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef published_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", published_get_signature, published_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <descrgetfunc DescrGet>
PyType_Slot published_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(published_new)},
    {Py_tp_traverse, reinterpret_cast<void*>(published_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(published_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(published_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(DescrGet)},
    {Py_tp_repr, reinterpret_cast<void*>(published_repr)},
    {Py_tp_members, published_members},
    {Py_tp_getset, published_getset},
    {0, nullptr},
};

constexpr unsigned long kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL
#ifdef Py_TPFLAGS_IMMUTABLETYPE
                                 | Py_TPFLAGS_IMMUTABLETYPE
#endif
    ;

// Py_TPFLAGS_METHOD_DESCRIPTOR promises that descr(obj, *args) is
// descr.__get__(obj, type(obj))(*args): true of a method, not of a function.
PyType_Spec method_spec = {"skyloom._engine.method", sizeof(Published), 0,
                           static_cast<unsigned int>(kFlags | Py_TPFLAGS_METHOD_DESCRIPTOR),
                           published_slots<method_descr_get>};
PyType_Spec function_spec = {"skyloom._engine.function", sizeof(Published), 0, static_cast<unsigned int>(kFlags),
                             published_slots<function_descr_get>};

}  // namespace

void bind_published_callables(nb::module_& m) {
    // Reached through `_publish` alone, so the module's own classes stay the
    // published ones.
    auto make_type = [](PyType_Spec* spec) {
        PyObject* type = PyType_FromSpec(spec);
        if (type == nullptr) throw nb::python_error();
        return nb::steal(type);
    };
    m.def(
        "_publish",
        [method = make_type(&method_spec), function = make_type(&function_spec)](nb::handle func, bool bind, nb::handle signature_of) {
            return (bind ? method : function)(func, signature_of);
        },
        nb::arg("func"), nb::arg("bind"), nb::arg("signature_of").none() = nb::none(),
        "`func` behind a `method` (bind=True) or a `function` (bind=False), with an empty dictionary; its "
        "__signature__ is `signature_of(func)`, made when first asked for.");
}
