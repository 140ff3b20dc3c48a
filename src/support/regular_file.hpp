// Opening a file for reading that may be anything in the file system: a FIFO, a device or a socket
// in place of a configuration file must never block the caller, and only a regular file is read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/descriptor.hpp"
#include "support/function.hpp"
#include "support/os_path.hpp"
#include "support/thread_state.hpp"

namespace support {

struct OpenedForReading {
    int fd = -1;             // open on a regular file, else -1
    int error = 0;           // errno of a failed open
    bool special = false;    // something other than a regular file (not opened)
    bool directory = false;  // ... namely a directory
};

// Opens `path` for reading without blocking (opening a FIFO waits for a writer otherwise) and
// keeps the descriptor only for a regular file. Touches no Python object: may run without the GIL.
inline OpenedForReading openRegularForReading(const char* path) {
    OpenedForReading r;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A socket cannot be opened at all.
        if (errno == ENXIO) r.special = true;
        else r.error = errno;
        return r;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        r.error = errno;
        ::close(fd);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.special = true;
        r.directory = S_ISDIR(st.st_mode);
        ::close(fd);
        return r;
    }
    // Reads of a regular file never block; the flag is cleared all the same so that the
    // descriptor behaves as a plainly opened one.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    r.fd = fd;
    return r;
}

// The error that stands for a file that is not a regular file: IsADirectoryError for a directory,
// else an OSError "Not a regular file", both naming the file.
inline py::object notRegularFileError(PyObject* filename, bool directory) {
    const int error = directory ? EISDIR : EINVAL;
    py::object number = steal(PyLong_FromLong(error));
    py::object text = directory ? steal(PyUnicode_FromString(std::strerror(EISDIR)))
                                : steal(PyUnicode_FromString("Not a regular file"));
    // OSError(errno, text, filename) gives the subclass of the errno, as the interpreter's own.
    return call(PyExc_OSError, number.ptr(), text.ptr(), filename);
}

// openRegularForReading with the thread state released around the system calls.
inline OpenedForReading openRegularReleasingThreads(const char* path) {
    return withThreadStateReleased([path] { return openRegularForReading(path); });
}

// Raises what keeps an opening from giving a descriptor: notRegularFileError for something other
// than a regular file, else the OSError of the failed open, both naming `filename`.
[[noreturn]] inline void raiseNotOpened(const OpenedForReading& opened, PyObject* filename) {
    if (!opened.special) raiseOSError(opened.error, filename);
    py::object failure = notRegularFileError(filename, opened.directory);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
    throwPythonError();
}

namespace detail {

// The opener that io.open calls: a duplicate of the descriptor held as the opener's context, for
// reading only whatever the flags. io.open owns the duplicate once the opener has returned, so a
// failure of a later layer (an unknown encoding) closes it again.
inline py::object openerOfDescriptor(PyObject* descriptor, PyObject*, PyObject*) {
    const int fd = ::fcntl(static_cast<int>(PyLong_AsLong(descriptor)), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throwPythonError();
    }
    PyObject* number = PyLong_FromLong(fd);
    if (number == nullptr) {
        ::close(fd);
        throwPythonError();
    }
    return steal(number);
}

// `module.name`, imported at the first use and kept in `slot` for the life of the process. Two
// first uses at once (the import may let another thread run) each store the same object; one
// reference is leaked.
inline PyObject* keptModuleAttribute(PyObject*& slot, const char* module, const char* name) {
    if (slot == nullptr) {
        py::object imported = steal(PyImport_ImportModule(module));
        slot = steal(PyObject_GetAttrString(imported.ptr(), name)).release().ptr();
    }
    return slot;
}

inline PyObject* ioOpen() {
    static PyObject* open = nullptr;
    return keptModuleAttribute(open, "io", "open");
}

inline PyObject* pathType() {
    static PyObject* path = nullptr;
    return keptModuleAttribute(path, "pathlib", "Path");
}

inline py::object textFileOfDescriptor(int fd, PyObject* name, PyObject* encoding) {
    py::object descriptor = steal(PyLong_FromLong(fd));
    py::object opener = makeFunction(declare<openerOfDescriptor>("opener", {"path", "flags"}), descriptor.ptr(),
                                     nullptr, "textFileOfRegular.<locals>.opener");
    if (encoding == nullptr) return callWithKeywords(ioOpen(), supportNames.openerKeyword, name, opener.ptr());
    return callWithKeywords(ioOpen(), supportNames.openerAndEncodingKeywords, name, opener.ptr(), encoding);
}

}  // namespace detail

// `open(name, encoding=encoding)` (the default text encoding for a null `encoding`) on the
// descriptor of an opening that found a regular file, so that what was tested is what is read.
// Takes the descriptor over: it is closed whatever the outcome, the file object reading from a
// duplicate. `name` (a text) names the file in the object and in its errors.
inline py::object textFileOfRegular(const OpenedForReading& opened, PyObject* name, PyObject* encoding) {
    const Descriptor owned(opened.fd);
    return detail::textFileOfDescriptor(owned.fd, name, encoding);
}

// `open(path, encoding=encoding)` of a regular file: opened without blocking and kept only when
// the open descriptor is a regular file; anything else raises the OSError of raiseNotOpened.
inline py::object openRegularText(PyObject* path, PyObject* encoding) {
    const FsPath file = fsPath(path);
    const OpenedForReading opened = openRegularReleasingThreads(file.bytes.c_str());
    if (opened.fd < 0) raiseNotOpened(opened, file.text.ptr());
    return textFileOfRegular(opened, file.text.ptr(), encoding);
}

// `use(file)` with the file object closed afterwards whatever it gave, as `with` does.
template <class Use>
py::object closingAfter(PyObject* file, Use&& use) {
    py::object result;
    try {
        result = use(file);
    } catch (py::error_already_set&) {
        callMethod(file, supportNames.close);
        throw;
    }
    callMethod(file, supportNames.close);
    return result;
}

// `path.read_text(encoding=encoding)` (no argument for a null `encoding`). A path whose read_text
// is that of pathlib.Path is read through openRegularText, so that a FIFO, a device or a
// directory at the path is an OSError instead of a read that blocks or never ends; an object with
// a read_text of its own is asked for its text.
inline py::object readText(PyObject* path, PyObject* encoding) {
    py::object reader = getAttr(path, supportNames.readText);
    py::object pathReader = getAttr(detail::pathType(), supportNames.readText);
    if (PyMethod_Check(reader.ptr()) && PyMethod_GET_FUNCTION(reader.ptr()) == pathReader.ptr()) {
        py::object file = openRegularText(path, encoding);
        return closingAfter(file.ptr(), [](PyObject* f) { return callMethod(f, supportNames.read); });
    }
    if (encoding == nullptr) return call(reader.ptr());
    return callWithKeywords(reader.ptr(), supportNames.encodingKeyword, encoding);
}

}  // namespace support
