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
// dictionary holds what the tools read (__signature__, __doc__, __name__,
// __qualname__, __module__). `_publish(func, bind=False)` gives a
// `function`, the same for static methods and module functions: it never
// binds.
//
// Both are immutable once made and hold no state beyond `func` and their
// dictionary, so any thread may use them.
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
    PyObject* dict;
    vectorcallfunc vectorcall;
};

Published* as_published(PyObject* self) { return reinterpret_cast<Published*>(self); }

PyObject* published_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(as_published(self)->func, args, nargsf, kwnames);
}

PyObject* published_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* func = nullptr;
    static const char* keywords[] = {"func", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:published", const_cast<char**>(keywords), &func))
        return nullptr;
    if (!PyCallable_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "func must be callable");
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Published* p = as_published(self);
    p->func = Py_NewRef(func);
    p->dict = nullptr;
    p->vectorcall = published_vectorcall;
    return self;
}

int published_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_published(self)->func);
    Py_VISIT(as_published(self)->dict);
    return 0;
}

int published_clear(PyObject* self) {
    Py_CLEAR(as_published(self)->func);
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

// "<method FITS.read(self, ...)>", from the dictionary; the type's name if it
// holds no qualified name yet.
PyObject* published_repr(PyObject* self) {
    PyObject* dict = as_published(self)->dict;
    PyObject* name = dict ? PyDict_GetItemString(dict, "__qualname__") : nullptr;  // borrowed
    if (name == nullptr) return PyUnicode_FromFormat("<%s object>", Py_TYPE(self)->tp_name);
    PyObject* signature = PyDict_GetItemString(dict, "__signature__");  // borrowed
    const char* kind = Py_TYPE(self)->tp_descr_get == method_descr_get ? "method" : "function";
    if (signature == nullptr) return PyUnicode_FromFormat("<%s %S>", kind, name);
    return PyUnicode_FromFormat("<%s %S%S>", kind, name, signature);
}

PyMemberDef published_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Published, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Published, dict), READONLY, nullptr},
    {"_func", T_OBJECT_EX, offsetof(Published, func), READONLY, "The engine callable this one calls."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef published_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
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
        [method = make_type(&method_spec), function = make_type(&function_spec)](nb::handle func, bool bind) {
            return (bind ? method : function)(func);
        },
        nb::arg("func"), nb::arg("bind"),
        "`func` behind a `method` (bind=True) or a `function` (bind=False), with an empty dictionary.");
}
