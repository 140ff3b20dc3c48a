// Shared pieces of the resource and key-path module: the names used on every call and small
// helpers with the interpreter's own semantics for dictionaries and their duck-typed stand-ins.
#pragma once

#include <utility>
#include <vector>

#include "support/module.hpp"

namespace upgrade_support {

// Texts used on hot paths, interned once at the first module initialisation and kept for the life
// of the process (they are never released, so no static destructor touches the interpreter).
struct Names {
    PyObject* get;
    PyObject* items;
    PyObject* split;
    PyObject* value;        // "Value", the base node's value member
    PyObject* configValue;  // "ConfigValue", the node's current value
    PyObject* slash;        // "/", the key-path delimiter
    PyObject* empty;
    PyObject* underscore;
    PyObject* environ;
    PyObject* readText;
    PyObject* writeText;
    PyObject* encodingKw;  // ("encoding",)
    PyObject* utf8;
    PyObject* indentKw;  // ("indent",)
    PyObject* two;
    PyObject* chargebox;
    PyObject* valueAttr;  // "value", the enumeration member's value
    // Module-level names looked up in the namespace at every call.
    PyObject* os;
    PyObject* dumps;
    PyObject* loads;
    PyObject* sync;
    PyObject* Path;
    PyObject* Role;
    PyObject* getRoleTag;
};

inline Names names{};

void initNames();

void addResources(support::ModuleBuilder& m);
void addKeyPathFunctions(support::ModuleBuilder& m);

// Body of writeConfigFile (file writeconfig.cpp).
PyObject* writeConfigFile(PyObject* globals, PyObject* const* argv);

using support::lookupGlobal;

inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// isinstance(obj, dict). The built-in value types of a document are answered without asking, so
// the common leaves cost no attribute lookup; anything else goes through the interpreter's test
// (which honours a faked __class__).
inline bool isDict(PyObject* obj) {
    if (PyDict_Check(obj)) return true;
    PyTypeObject* t = Py_TYPE(obj);
    if (obj == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
        t == &PyList_Type || t == &PyTuple_Type)
        return false;
    return support::isInstance(obj, reinterpret_cast<PyObject*>(&PyDict_Type));
}

// d.get(key, None); exact dicts directly, anything else through its own get method.
inline py::object getOrNone(PyObject* d, PyObject* key) {
    if (PyDict_CheckExact(d)) {
        PyObject* v = PyDict_GetItemWithError(d, key);
        if (v == nullptr) {
            if (PyErr_Occurred()) support::throwPythonError();
            return py::none();
        }
        return borrow(v);
    }
    return support::callMethod(d, names.get, key, Py_None);
}

// d.get(key), the one-argument form.
inline py::object getOne(PyObject* d, PyObject* key) {
    if (PyDict_CheckExact(d)) {
        PyObject* v = PyDict_GetItemWithError(d, key);
        if (v == nullptr) {
            if (PyErr_Occurred()) support::throwPythonError();
            return py::none();
        }
        return borrow(v);
    }
    return support::callMethod(d, names.get, key);
}

// d[key] = value
inline void setItem(PyObject* d, PyObject* key, PyObject* value) {
    int r = PyDict_CheckExact(d) ? PyDict_SetItem(d, key, value) : PyObject_SetItem(d, key, value);
    if (r < 0) support::throwPythonError();
}

// `a, b = obj` with the interpreter's errors for anything that is not exactly two items.
inline std::pair<py::object, py::object> unpack2(PyObject* obj) {
    if ((PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2))
        return {borrow(PyTuple_GET_ITEM(obj, 0)), borrow(PyTuple_GET_ITEM(obj, 1))};
    if (PyList_CheckExact(obj) && PyList_GET_SIZE(obj) == 2)
        return {borrow(PyList_GET_ITEM(obj, 0)), borrow(PyList_GET_ITEM(obj, 1))};
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        support::throwPythonError();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it);
        if (item == nullptr) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            support::throwPythonError();
        }
        got[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        support::throwPythonError();
    }
    if (PyErr_Occurred()) support::throwPythonError();
    return {std::move(got[0]), std::move(got[1])};
}

// `for key, value in d.items(): fn(key, value)`. An exact dict is read in place: each pair is held
// by strong references before any Python code can run, and a change of the dict's size ends the
// loop with the error the items iterator gives, so code run by `fn` can never leave the loop on
// a stale entry. Anything else is iterated through its own items().
template <class Fn>
void forEachItem(PyObject* d, Fn&& fn) {
    if (PyDict_CheckExact(d)) {
        py::object hold = borrow(d);
        const Py_ssize_t size = PyDict_GET_SIZE(d);
        Py_ssize_t pos = 0;
        PyObject* k;
        PyObject* v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            py::object key = borrow(k);
            py::object value = borrow(v);
            fn(key.ptr(), value.ptr());
            if (PyDict_GET_SIZE(d) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                support::throwPythonError();
            }
        }
        return;
    }
    py::object view = support::callMethod(d, names.items);
    py::object iter = support::steal(PyObject_GetIter(view.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        auto pair = unpack2(item.ptr());
        fn(pair.first.ptr(), pair.second.ptr());
    }
    if (PyErr_Occurred()) support::throwPythonError();
}

}  // namespace upgrade_support
