// Logging through Python's `logging`, with the arguments passed apart from the format text so that
// records carry them as `args`, exactly as `logger.info("... %s", value)` in Python would.
#pragma once

#include "support/fast_paths.hpp"
#include "support/python.hpp"

namespace support::log {

enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

// The logger method that writes at `level`.
inline PyObject* methodName(Level level) {
    switch (level) {
        case DEBUG: return supportNames.debug;
        case INFO: return supportNames.info;
        case WARNING: return supportNames.warning;
        case ERROR: return supportNames.error;
    }
    return supportNames.error;
}

// The logger's own `isEnabledFor(level)`, so that a logger class, `logging.disable` and every
// level change answer as they do for Python code.
inline bool isEnabledFor(PyObject* logger, Level level) {
    py::object levelObject = steal(PyLong_FromLong(level));
    const int cached = fast_paths::cachedLoggerLevel(logger, levelObject.ptr());
    if (cached >= 0) return cached == 1;
    return isTrue(callMethod(logger, supportNames.isEnabledFor, levelObject.ptr()).ptr());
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

// logger.<level>(format, args...) on whatever object the logger is, its own method deciding what
// is written; only a call that a standard logger would end at once is left out (bench figure 9,
// the upgrade).
template <class... Args>
void callLevelMethod(PyObject* logger, Level level, PyObject* format, Args... args) {
    py::object levelObject = steal(PyLong_FromLong(level));
    if (fast_paths::loggerCallIsIdle(logger, methodName(level), levelObject.ptr())) return;
    callMethod(logger, methodName(level), format, static_cast<PyObject*>(args)...);
}

// For messages that are formatted before logging: the text is the only argument.
inline void text(py::handle logger, Level level, const py::str& message) {
    write(logger.ptr(), level, message.ptr());
}

}  // namespace support::log
