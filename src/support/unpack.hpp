// Tuple unpacking with the interpreter's own rules and messages, and walks over `items()` of
// mappings whose `items` may be overridden.
#pragma once

#include <utility>
#include <vector>

#include "support/python.hpp"

namespace support {

// A member of a mapping held by strong references, for walks that call back into Python.
struct Pair {
    py::object key;
    py::object value;
};

// `a, b, ... = sequence` for `count` targets: exact tuples and lists are read in place, anything
// else through its iterator, with the interpreter's messages for the wrong number of items.
inline void unpackInto(PyObject* sequence, py::object* out, int count) {
    if ((PyTuple_CheckExact(sequence) || PyList_CheckExact(sequence)) && PySequence_Fast_GET_SIZE(sequence) == count) {
        for (int i = 0; i < count; ++i)
            out[i] = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(sequence, i));
        return;
    }
    PyObject* it = PyObject_GetIter(sequence);
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(sequence)->tp_iter == nullptr &&
            !PySequence_Check(sequence))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(sequence)->tp_name);
        throwPythonError();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    for (int i = 0; i < count; ++i) {
        PyObject* next = PyIter_Next(it);
        if (next == nullptr) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", count, i);
            throwPythonError();
        }
        out[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", count);
        throwPythonError();
    }
    if (PyErr_Occurred()) throwPythonError();
}

inline void unpackPair(PyObject* pair, py::object& first, py::object& second) {
    py::object parts[2];
    unpackInto(pair, parts, 2);
    first = std::move(parts[0]);
    second = std::move(parts[1]);
}

inline std::pair<py::object, py::object> unpackPair(PyObject* pair) {
    py::object parts[2];
    unpackInto(pair, parts, 2);
    return {std::move(parts[0]), std::move(parts[1])};
}

// The items of a mapping as `for key, value in mapping.items()` sees them, taken as a snapshot
// of strong references first, so that code run while they are used cannot invalidate the walk.
// An exact dict is read directly; anything else through its own `items()`.
inline void itemsOf(PyObject* mapping, std::vector<Pair>& out) {
    if (PyDict_CheckExact(mapping)) {
        out.reserve(static_cast<size_t>(PyDict_GET_SIZE(mapping)));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping, &pos, &k, &v))
            out.push_back({py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v)});
        return;
    }
    py::object view = callMethod(mapping, supportNames.items);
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

// `for key, value in mapping.items(): fn(key, value)`. An exact dict is read in place: each pair is
// held by strong references before `fn` runs, and a change of the dict's size ends the walk with
// the error the dict's own iterator gives, so code run by `fn` never leaves the walk on a stale
// entry. Anything else is iterated through its own items(), each item unpacked into two.
template <class Fn>
void forEachItem(PyObject* mapping, Fn&& fn) {
    if (PyDict_CheckExact(mapping)) {
        py::object hold = py::reinterpret_borrow<py::object>(mapping);
        const Py_ssize_t size = PyDict_GET_SIZE(mapping);
        Py_ssize_t pos = 0;
        PyObject* k;
        PyObject* v;
        while (PyDict_Next(mapping, &pos, &k, &v)) {
            py::object key = py::reinterpret_borrow<py::object>(k);
            py::object value = py::reinterpret_borrow<py::object>(v);
            fn(key.ptr(), value.ptr());
            if (PyDict_GET_SIZE(mapping) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throwPythonError();
            }
        }
        return;
    }
    py::object view = callMethod(mapping, supportNames.items);
    py::object iterator = steal(PyObject_GetIter(view.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(next);
        py::object key, value;
        unpackPair(item.ptr(), key, value);
        fn(key.ptr(), value.ptr());
    }
    if (PyErr_Occurred()) throwPythonError();
}

}  // namespace support
