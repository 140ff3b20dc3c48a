// Logging through Python's `logging`, with the arguments passed apart from the format text so that
// records carry them as `args`, exactly as `logger.info("... %s", value)` in Python would.
#pragma once

#include "support/python.hpp"

namespace support::log {

enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

inline PyObject* methodName(Level level) {
    static PyObject* names[4] = {intern("debug"), intern("info"), intern("warning"), intern("error")};
    return names[level / 10 - 1];
}

// Logger.isEnabledFor without a Python call in the common case: a logger answers from its
// per-level cache, which the logging module clears whenever levels or `logging.disable` change.
inline bool isEnabledFor(PyObject* logger, Level level) {
    static PyObject* disabledName = intern("disabled");
    static PyObject* cacheName = intern("_cache");
    static PyObject* isEnabledForName = intern("isEnabledFor");
    PyObject* levelObject = PyLong_FromLong(level);  // small ints are cached; no allocation
    py::object guard = py::reinterpret_steal<py::object>(levelObject);
    PyObject* dict = PyObject_GenericGetDict(logger, nullptr);
    if (dict != nullptr) {
        py::object d = py::reinterpret_steal<py::object>(dict);
        PyObject* disabled = PyDict_GetItemWithError(dict, disabledName);
        PyObject* cache = PyDict_GetItemWithError(dict, cacheName);
        if (disabled != nullptr && cache != nullptr && PyDict_CheckExact(cache)) {
            if (isTrue(disabled)) return false;
            PyObject* cached = PyDict_GetItemWithError(cache, levelObject);
            if (cached != nullptr) return isTrue(cached);
        }
        if (PyErr_Occurred()) throwPythonError();
    } else {
        PyErr_Clear();
    }
    return isTrue(callMethod(logger, isEnabledForName, levelObject).ptr());
}

// logger.<level>(format, args...) with borrowed argument objects.
template <class... Args>
void write(PyObject* logger, Level level, PyObject* format, Args... args) {
    if (!isEnabledFor(logger, level)) return;
    callMethod(logger, methodName(level), format, static_cast<PyObject*>(args)...);
}

template <class... Args>
void write(py::handle logger, Level level, PyObject* format, Args... args) {
    write(logger.ptr(), level, format, args...);
}

// For messages that are formatted before logging: the text is the only argument.
inline void text(py::handle logger, Level level, const py::str& message) {
    write(logger.ptr(), level, message.ptr());
}

}  // namespace support::log
