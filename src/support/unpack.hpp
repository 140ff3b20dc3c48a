// `key, value = pair` with the interpreter's own unpacking rules and messages, for walks over
// `items()` of mappings whose `items` may be overridden.
#pragma once

#include <utility>
#include <vector>

#include "support/python.hpp"

namespace support {

inline void unpackPair(PyObject* pair, py::object& first, py::object& second) {
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        first = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0));
        second = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1));
        return;
    }
    if (PyList_CheckExact(pair) && PyList_GET_SIZE(pair) == 2) {
        first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pair, 0));
        second = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pair, 1));
        return;
    }
    PyObject* it = PyObject_GetIter(pair);
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair)->tp_iter == nullptr && !PySequence_Check(pair))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair)->tp_name);
        throwPythonError();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    py::object parts[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* next = PyIter_Next(it);
        if (next == nullptr) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throwPythonError();
        }
        parts[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throwPythonError();
    }
    if (PyErr_Occurred()) throwPythonError();
    first = std::move(parts[0]);
    second = std::move(parts[1]);
}

// The items of a mapping as `for key, value in mapping.items()` sees them, taken as a snapshot
// of strong references first, so that code run while they are used cannot invalidate the walk.
// An exact dict is read directly; anything else through its own `items()`.
template <class Pair>
void itemsOf(PyObject* mapping, std::vector<Pair>& out) {
    if (PyDict_CheckExact(mapping)) {
        out.reserve(static_cast<size_t>(PyDict_GET_SIZE(mapping)));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping, &pos, &k, &v))
            out.push_back({py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v)});
        return;
    }
    static PyObject* itemsName = intern("items");
    py::object view = callMethod(mapping, itemsName);
    py::object iterator = steal(PyObject_GetIter(view.ptr()));
    for (;;) {
        PyObject* next = PyIter_Next(iterator.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throwPythonError();
            return;
        }
        py::object pair = py::reinterpret_steal<py::object>(next);
        out.push_back({py::object(), py::object()});
        unpackPair(pair.ptr(), out.back().key, out.back().value);
    }
}

}  // namespace support
