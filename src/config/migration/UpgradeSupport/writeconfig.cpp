// writeConfigFile: a configuration document as JSON text (indent 2, keys in document order),
// replacing its file atomically.
//
// The upgrade service writes the only copy of a device's settings with this function, so a power
// cut or a full disk must never leave a truncated file: the text goes into a temporary file in the
// same directory, which is synced and then renamed over the target. Until the rename, the old file
// is untouched; on any failure the temporary file is removed and the error reaches the caller.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/migration/UpgradeSupport/common.hpp"
#include "support/json_text.hpp"

namespace upgrade_support {
namespace {

std::atomic<unsigned> temporaryCounter{0};

int retryOnInterrupt(int (*op)(int), int fd) {
    int r;
    do {
        r = op(fd);
    } while (r < 0 && errno == EINTR);
    return r;
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file a write through `path` lands in: symbolic links are followed (as opening the path for
// writing would), so a linked configuration file stays linked. Returns 0 or an errno value.
int resolveLinks(std::string& path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) < 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = readlink(path.c_str(), &target[0], target.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) >= target.size()) return ENAMETOOLONG;  // changed meanwhile
        target.resize(static_cast<std::size_t>(n));
        path = (!target.empty() && target[0] == '/') ? target : directoryOf(path) + "/" + target;
    }
    return ELOOP;
}

int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const std::size_t chunk = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
        const ssize_t n = write(fd, data, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int writeThrough(const std::string& target, const char* data, std::size_t size) {
    int fd;
    do {
        fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int error = writeAll(fd, data, size);
    if (close(fd) < 0 && error == 0 && errno != EINTR) error = errno;
    return error;
}

// Writes `size` bytes of `data` to `target` by way of a synced temporary file that is renamed
// over it. Runs without the GIL and touches no Python object. Returns 0 or an errno value.
int replaceFile(const char* targetPath, const char* data, std::size_t size) {
    std::string target(targetPath);
    if (int e = resolveLinks(target)) return e;
    const std::string dir = directoryOf(target);
    const std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    if (base.empty()) return EISDIR;

    struct stat old;
    bool replacing = stat(target.c_str(), &old) == 0;
    if (!replacing && errno != ENOENT) return errno;
    if (replacing && S_ISDIR(old.st_mode)) return EISDIR;
    // A device or pipe is written through, as a plain write would: renaming over it would put a
    // regular file in place of the device.
    if (replacing && !S_ISREG(old.st_mode)) return writeThrough(target, data, size);

    // A new file gets the mode a plain create would give it (0666 less the umask).
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%ld.%u.tmp", static_cast<long>(getpid()), temporaryCounter++);
        temporary = dir + "/." + base.substr(0, 200) + suffix;
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return errno;
    }
    if (fd < 0) return EEXIST;

    int error = 0;
    if (replacing) {
        // The owner first (it may clear set-id bits), and only where the process may; then the mode.
        struct stat now;
        if (fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
            if (fchown(fd, old.st_uid, old.st_gid) < 0) (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        }
        if (fchmod(fd, old.st_mode & 07777) < 0 && errno != EPERM && errno != ENOTSUP) error = errno;
    }
    if (error == 0) error = writeAll(fd, data, size);
    if (error == 0 && retryOnInterrupt(fsync, fd) < 0) error = errno;
    // On Linux the descriptor is gone even when close reports EINTR; the data is synced already.
    if (close(fd) < 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && rename(temporary.c_str(), target.c_str()) < 0) error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        return error;
    }

    // Make the rename itself durable. A directory that cannot be opened is left to the full sync
    // that follows; a file system that cannot sync directories says EINVAL.
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        if (retryOnInterrupt(fsync, dirFd) < 0 && errno != EINVAL) error = errno;
        close(dirFd);
    }
    return error;
}

PyObject* standardDumps = nullptr;

}  // namespace

void rememberStandardDumps(PyObject* function) {
    // Never released: the address must not be reused by another object while it is compared.
    Py_INCREF(function);
    standardDumps = function;
}

PyObject* writeConfigFile(PyObject* g, PyObject* const* a) {
    PyObject* outfilePath = a[0];
    // `dumps(config, indent=2)`: the package's encoder gives json.dumps's text and errors; a
    // function rebound in its place is called.
    py::object dumps = lookupGlobal(g, names.dumps);
    py::object text;
    if (dumps.ptr() == standardDumps) {
        text = support::json_text::dumps(a[1], support::json_text::documentOrder);
    } else {
        PyObject* args[] = {a[1], names.two};
        text = support::steal(PyObject_Vectorcall(dumps.ptr(), args, 1, names.indentKw));
    }

    // The file is named by a path object, as before: a plain text is refused with the
    // AttributeError it always gave.
    support::getAttr(outfilePath, names.writeText);
    py::object fsPath = support::steal(PyOS_FSPath(outfilePath));
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(fsPath.ptr(), &encoded)) support::throwPythonError();
    py::object encodedPath = py::reinterpret_steal<py::object>(encoded);

    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "data must be str, not %.100s", Py_TYPE(text.ptr())->tp_name);
        support::throwPythonError();
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) support::throwPythonError();

    PyThreadState* thread = PyEval_SaveThread();
    const int error = replaceFile(PyBytes_AS_STRING(encodedPath.ptr()), data, static_cast<std::size_t>(size));
    PyEval_RestoreThread(thread);
    if (error != 0) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fsPath.ptr());
        support::throwPythonError();
    }

    support::call(lookupGlobal(g, names.sync).ptr());
    Py_RETURN_NONE;
}

}  // namespace upgrade_support
