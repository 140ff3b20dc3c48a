// Opening a file for reading that may be anything in the file system: a FIFO, a device or a socket
// in place of a configuration file must never block the caller, and only a regular file is read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/os_path.hpp"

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

}  // namespace support
