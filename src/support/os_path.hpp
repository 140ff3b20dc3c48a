// File-system paths of Python path objects, and OSError raised as the interpreter raises it.
#pragma once

#include <cerrno>
#include <string>

#include "support/python.hpp"

namespace support {

// A path-like object in both forms: its text (os.fspath(), for error messages) and the bytes
// the system calls take (os.fsencode()).
struct FsPath {
    py::object text;
    std::string bytes;
};

inline FsPath fsPath(PyObject* path) {
    FsPath p;
    p.text = steal(PyOS_FSPath(path));
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(p.text.ptr(), &encoded)) throwPythonError();
    py::object guard = steal(encoded);
    p.bytes.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    return p;
}

// The OSError subclass for `error` (FileNotFoundError, PermissionError, ...) naming `filename`.
[[noreturn]] inline void raiseOSError(int error, PyObject* filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    throwPythonError();
}

// The directory part of a path ("." for a bare name, "/" for a name in the root).
inline std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

inline std::string baseNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace support
