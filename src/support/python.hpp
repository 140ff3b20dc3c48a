// Common include of every module: the CPython API and pybind11's header-only object API.
// Nothing of pybind11's function dispatch is used; entry points are plain CPython callables.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX >= 0x030C0000
// pybind11 (3.1 and earlier) takes and raises errors through PyErr_Fetch, PyErr_Restore and
// PyErr_NormalizeException on every version; from 3.12 those are deprecated. Its headers are
// compiled with them routed to these forms over PyErr_GetRaisedException and
// PyErr_SetRaisedException, which do the same for the triples pybind11 passes: each comes from a
// fetch, and from 3.12 a fetched triple is normalised (type(exception), exception, its traceback).
namespace support::raised_triple {

inline void fetch(PyObject** type, PyObject** value, PyObject** traceback) {
    PyObject* raised = PyErr_GetRaisedException();
    *type = raised != nullptr ? Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised))) : nullptr;
    *value = raised;
    *traceback = raised != nullptr ? PyException_GetTraceback(raised) : nullptr;
}

// Steals the three references, as PyErr_Restore does.
inline void restore(PyObject* type, PyObject* value, PyObject* traceback) {
    if (type != nullptr && value != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(value)) == type) {
        if (PyException_SetTraceback(value, traceback != nullptr ? traceback : Py_None) == 0) {
            PyErr_SetRaisedException(value);
            value = nullptr;
        }
    } else if (type != nullptr) {
        PyErr_SetObject(type, value);  // not a fetched triple: raised as `raise type(value)` would
    } else {
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

inline void normalize(PyObject** type, PyObject** value, PyObject** traceback) {
    if (*type == nullptr || (*value != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(*value)) == *type)) return;
    restore(*type, *value, *traceback);
    fetch(type, value, traceback);
}

}  // namespace support::raised_triple

#define PyErr_Fetch support::raised_triple::fetch
#define PyErr_Restore support::raised_triple::restore
#define PyErr_NormalizeException support::raised_triple::normalize
#include <pybind11/pybind11.h>
#undef PyErr_Fetch
#undef PyErr_Restore
#undef PyErr_NormalizeException
#else
#include <pybind11/pybind11.h>
#endif

#include <cstddef>
#include <initializer_list>
#include <stdexcept>

#include "support/names.hpp"

namespace py = pybind11;

namespace support {

// Raised where a Python error is already pending; the error boundary restores it unchanged.
[[noreturn]] inline void throwPythonError() { throw py::error_already_set(); }

// Takes ownership of a new reference returned by the C API, turning NULL into the pending error.
inline py::object steal(PyObject* result) {
    if (result == nullptr) throwPythonError();
    return py::reinterpret_steal<py::object>(result);
}

// An interned text that lives for the rest of the process. Used for attribute and key names on
// hot paths, created once at module init; intentionally never released.
inline PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throwPythonError();
    return s;
}

// The same text as an owned object, for a value bound in a namespace or a class.
inline py::object internedText(const char* text) { return py::reinterpret_steal<py::object>(intern(text)); }

// A tuple of interned texts (the keyword names of a call, the prefixes of a startswith) that lives
// for the rest of the process, as `intern` does.
inline PyObject* internTuple(std::initializer_list<const char*> texts) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(texts.size()));
    if (tuple == nullptr) throwPythonError();
    Py_ssize_t i = 0;
    for (const char* text : texts) {
        PyObject* item = PyUnicode_InternFromString(text);
        if (item == nullptr) {
            Py_DECREF(tuple);
            throwPythonError();
        }
        PyTuple_SET_ITEM(tuple, i++, item);
    }
    return tuple;
}

// The names that the support layer passes on its own calls, filled when a module's execution
// begins (support/module.hpp).
struct SupportNames {
    PyObject* get;           // mapping.get(key)
    PyObject* items;         // mapping.items()
    PyObject* throwMethod;   // "throw", of an awaited object
    PyObject* close;         // of an awaited object
    PyObject* empty;         // "": the join of message pieces, the empty format of an f-string field
    PyObject* isEnabledFor;  // logger.isEnabledFor(level)
    PyObject* debug;         // the logger methods by level
    PyObject* info;
    PyObject* warning;
    PyObject* error;
    PyObject* disabled;      // logger.disabled
    PyObject* levelCache;    // logger._cache
    PyObject* dunderDict;    // "__dict__", the lookup that gives a type its version tag
    PyObject* dunderClass;   // of a value in an encoder's error
    PyObject* dunderName;
    PyObject* readText;      // path.read_text()
    PyObject* read;          // file.read()
    PyObject* encodingKeyword;            // ("encoding",)
    PyObject* openerKeyword;              // ("opener",)
    PyObject* openerAndEncodingKeywords;  // ("opener", "encoding")
};
inline NameTable<SupportNames> supportNames;

inline void fillSupportNames(SupportNames& n) {
    n.get = intern("get");
    n.items = intern("items");
    n.throwMethod = intern("throw");
    n.close = intern("close");
    n.empty = intern("");
    n.isEnabledFor = intern("isEnabledFor");
    n.debug = intern("debug");
    n.info = intern("info");
    n.warning = intern("warning");
    n.error = intern("error");
    n.disabled = intern("disabled");
    n.levelCache = intern("_cache");
    n.dunderDict = intern("__dict__");
    n.dunderClass = intern("__class__");
    n.dunderName = intern("__name__");
    n.readText = intern("read_text");
    n.read = intern("read");
    n.encodingKeyword = internTuple({"encoding"});
    n.openerKeyword = internTuple({"opener"});
    n.openerAndEncodingKeywords = internTuple({"opener", "encoding"});
}

// Calls into Python, all through vectorcall with borrowed arguments; each raises the callee's error
// as py::error_already_set.

// `callable(args...)`.
template <class... Args>
py::object call(PyObject* callable, Args... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return steal(PyObject_Vectorcall(callable, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr));
}

// `obj.name(args...)` with an interned method name, without building a bound method.
template <class... Args>
py::object callMethod(PyObject* obj, PyObject* name, Args... args) {
    PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
    return steal(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

namespace detail {

// The number of positional arguments in front of one value per keyword name.
template <std::size_t ArgumentCount>
size_t positionalCount(PyObject* keywordNames) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(keywordNames);
    if (keywords > static_cast<Py_ssize_t>(ArgumentCount)) throw std::logic_error("more keyword names than arguments");
    return ArgumentCount - static_cast<size_t>(keywords);
}

}  // namespace detail

// `callable(positional..., name=value, ...)`: `args` are the positional arguments followed by one
// value per name of `keywordNames`, a tuple of interned texts (internTuple) in the same order.
template <class... Args>
py::object callWithKeywords(PyObject* callable, PyObject* keywordNames, Args... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    const size_t positional = detail::positionalCount<sizeof...(Args)>(keywordNames);
    return steal(PyObject_Vectorcall(callable, argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keywordNames));
}

// `obj.name(positional..., name=value, ...)`, with the arguments as for callWithKeywords.
template <class... Args>
py::object callMethodWithKeywords(PyObject* obj, PyObject* name, PyObject* keywordNames, Args... args) {
    PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
    const size_t positional = 1 + detail::positionalCount<sizeof...(Args)>(keywordNames);
    return steal(PyObject_VectorcallMethod(name, argv, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keywordNames));
}

inline py::object getAttr(PyObject* obj, PyObject* name) { return steal(PyObject_GetAttr(obj, name)); }

// A module-level name as a function body sees it at the moment of use: the module namespace, then
// the builtins. Looking it up per call lets a rebound module attribute take effect, as it does for
// a Python module's global.
inline py::object lookupGlobal(PyObject* globals, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (v == nullptr) {
        if (PyErr_Occurred()) throwPythonError();
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins != nullptr) {
            v = PyDict_GetItemWithError(builtins, name);
            if (v == nullptr && PyErr_Occurred()) throwPythonError();
        }
        if (v == nullptr) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throwPythonError();
        }
    }
    return py::reinterpret_borrow<py::object>(v);
}

inline py::object borrow(PyObject* obj) { return py::reinterpret_borrow<py::object>(obj); }

inline void setAttr(PyObject* obj, PyObject* name, PyObject* value) {
    if (PyObject_SetAttr(obj, name, value) < 0) throwPythonError();
}

inline bool isTrue(PyObject* obj) {
    int r = PyObject_IsTrue(obj);
    if (r < 0) throwPythonError();
    return r != 0;
}

// Python's `bool(a == b)`: the rich comparison even for the very same object (a NaN, or an object
// whose __eq__ says otherwise, is not equal to itself), except for the built-in kinds whose
// equality is reflexive, where the answer is known without the call.
inline bool equal(PyObject* a, PyObject* b) {
    if (a == b && (PyUnicode_CheckExact(a) || PyLong_CheckExact(a) || PyBool_Check(a) || a == Py_None)) return true;
    PyObject* result = PyObject_RichCompare(a, b, Py_EQ);
    if (result == nullptr) throwPythonError();
    if (result == Py_True || result == Py_False) {
        const bool answer = result == Py_True;
        Py_DECREF(result);
        return answer;
    }
    const int r = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (r < 0) throwPythonError();
    return r != 0;
}

// Python's `item in container`.
inline bool contains(PyObject* container, PyObject* item) {
    int r = PySequence_Contains(container, item);
    if (r < 0) throwPythonError();
    return r != 0;
}

inline bool isInstance(PyObject* obj, PyObject* cls) {
    int r = PyObject_IsInstance(obj, cls);
    if (r < 0) throwPythonError();
    return r != 0;
}

// isinstance(obj, dict), answered without a lookup for the built-in leaf types of a document.
inline bool isDict(PyObject* obj) {
    if (PyDict_Check(obj)) return true;
    PyTypeObject* t = Py_TYPE(obj);
    if (obj == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
        t == &PyList_Type || t == &PyTuple_Type)
        return false;
    return isInstance(obj, reinterpret_cast<PyObject*>(&PyDict_Type));
}

// `mapping.get(key)` and `mapping.get(key, fallback)`: an exact dict is read without a call, any
// other object through its own `get` method, called with the same arguments as Python code would.
// Inlined at every use, not left to the compiler's choice (bench figure 1, getValue).
__attribute__((always_inline)) inline py::object mappingGet(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v == nullptr && PyErr_Occurred()) throwPythonError();
        return borrow(v ? v : Py_None);
    }
    return callMethod(mapping, supportNames.get, key);
}

inline py::object mappingGet(PyObject* mapping, PyObject* key, PyObject* fallback) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v == nullptr && PyErr_Occurred()) throwPythonError();
        return borrow(v ? v : fallback);
    }
    return callMethod(mapping, supportNames.get, key, fallback);
}

// The next item of an iterator, or an empty object at its end.
inline py::object nextItem(PyObject* iterator) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr && PyErr_Occurred()) throwPythonError();
    return py::reinterpret_steal<py::object>(item);
}

// `mapping[key] = value`: an exact dict is written without a call, anything else through its
// own __setitem__.
inline void setItem(PyObject* mapping, PyObject* key, PyObject* value) {
    const int r = PyDict_CheckExact(mapping) ? PyDict_SetItem(mapping, key, value) : PyObject_SetItem(mapping, key, value);
    if (r < 0) throwPythonError();
}

}  // namespace support
