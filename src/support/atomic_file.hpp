// The one writer of the files the package replaces itself (the upgrade's whole-file write, the
// backup copy, the shutdown write): a reader sees the old file or the new one, never a part.
//
// - The text goes into a temporary file beside the file, is synced and renamed over it; then the
//   directory is synced so that the rename itself survives a power cut. A file system that cannot
//   sync directories (or a directory that cannot be opened) leaves that to the file system.
// - A symbolic link is followed and stays a link: the file written is the link's target, replaced
//   in the target's directory.
// - A replaced file keeps its owner (where the process may set it) and its mode, unless the caller
//   gives the mode; a new file gets the mode a plain create gives (0666 less the umask).
// - A device or a FIFO is written through, as a plain write would: renaming over it would put a
//   regular file in its place. A FIFO without a reader fails (ENXIO) instead of blocking.
// - Temporary files that an earlier, killed write of the same file left are removed. A write holds
//   a lock on its temporary file for as long as it exists, so only abandoned ones are taken. This
//   is best effort: a directory that cannot be read (further) keeps what it holds (from there on),
//   and the write goes on.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "support/os_path.hpp"
#include "support/thread_state.hpp"

namespace support::atomic_file {

// Where a failed replacement stopped: `error` is the errno value; `directory` names the directory
// when its sync failed (the file itself has been replaced then).
struct Failure {
    int error = 0;
    std::string directory;
};

namespace detail {

inline std::atomic<unsigned>& temporaryCounter() {
    static std::atomic<unsigned> counter{0};
    return counter;
}

inline int retryOnInterrupt(int (*op)(int), int fd) {
    int r;
    do {
        r = op(fd);
    } while (r < 0 && errno == EINTR);
    return r;
}

// The file a write through `path` lands in: symbolic links are followed as opening the path for
// writing would follow them (a dangling link names the file it would create). 0 or an errno value.
inline int resolveLinks(std::string& path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) < 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), &target[0], target.size());
        if (n < 0) return errno;
        if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;  // changed meanwhile
        target.resize(static_cast<size_t>(n));
        path = (!target.empty() && target[0] == '/') ? target : directoryOf(path) + "/" + target;
    }
    return ELOOP;
}

inline int writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const size_t chunk = size < (size_t{1} << 30) ? size : (size_t{1} << 30);
        const ssize_t n = ::write(fd, data, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

inline int writeThrough(const std::string& target, const char* data, size_t size) {
    int fd;
    do {
        fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // Not blocking was for the open only; the data goes out as a plain write sends it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int error = writeAll(fd, data, size);
    if (::close(fd) < 0 && error == 0 && errno != EINTR) error = errno;
    return error;
}

// The temporary files of `base` are named "." + base (at most 200 characters of it, to stay
// within the name length limit) + "." + digits and dots (process and serial) + ".tmp".
inline std::string temporaryPrefix(const std::string& base) { return "." + base.substr(0, 200) + "."; }

inline bool isTemporaryOf(const char* name, const std::string& prefix) {
    static const char suffix[] = ".tmp";
    const std::string n(name);
    if (n.size() <= prefix.size() + 4 || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - 4, 4, suffix) != 0)
        return false;
    bool digit = false;
    for (size_t i = prefix.size(); i < n.size() - 4; ++i) {
        if (n[i] >= '0' && n[i] <= '9') digit = true;
        else if (n[i] != '.') return false;
    }
    return digit;
}

inline bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary files of `base` in `dir` that no running write holds. Best effort: a
// file that cannot be examined or removed is left alone, and a listing that cannot be read
// further ends the search there. Returns 0 once the whole directory has been read, else the errno
// of the failed open or read.
inline int removeAbandonedTemporaries(const std::string& dir, const std::string& base) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return errno;
    const std::string prefix = temporaryPrefix(base);
    int error = 0;
    for (;;) {
        // readdir gives NULL both at the end and on an error; only errno tells them apart.
        errno = 0;
        const struct dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        if (!isTemporaryOf(entry->d_name, prefix)) continue;
        const std::string path = dir + "/" + entry->d_name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened, named;
        // A write in progress holds the lock; taking it means the writer is gone. The name must
        // still lead to the file locked, or another write has just taken it over.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && sameFile(opened, named))
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(listing);
    return error;
}

// Creates and locks a new temporary file for `base` in `dir`. Returns the descriptor or -1 with
// `error` set.
inline int createTemporary(const std::string& dir, const std::string& base, std::string& temporary, int& error) {
    const std::string prefix = dir + "/" + temporaryPrefix(base) + std::to_string(static_cast<long>(::getpid())) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = prefix + std::to_string(temporaryCounter()++) + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            error = errno;
            return -1;
        }
        // The lock marks the file as in use for removeAbandonedTemporaries. A file system without
        // locks gets no marker, and its abandoned files are never taken either.
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked < 0 && errno == EINTR);
        struct stat opened, named;
        if (locked < 0 || (::fstat(fd, &opened) == 0 && ::lstat(temporary.c_str(), &named) == 0 &&
                           sameFile(opened, named)))
            return fd;
        // Taken for an abandoned file between its creation and the lock: start anew.
        ::close(fd);
    }
    error = EEXIST;
    return -1;
}

}  // namespace detail

// Replaces the file at `path` by `size` bytes of `data` by the rules above. `mode` is the
// permission bits to give the file, or -1 to keep those of the replaced file. Runs without the
// GIL: touches no Python object.
inline Failure replace(const std::string& path, const char* data, size_t size, int mode = -1) {
    std::string target(path);
    if (int e = detail::resolveLinks(target)) return {e, {}};
    const std::string dir = directoryOf(target);
    const std::string base = baseNameOf(target);
    if (base.empty()) return {EISDIR, {}};

    struct stat old;
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    if (!replacing && errno != ENOENT) return {errno, {}};
    if (replacing && S_ISDIR(old.st_mode)) return {EISDIR, {}};
    if (replacing && !S_ISREG(old.st_mode)) return {detail::writeThrough(target, data, size), {}};

    // Best effort: the write goes on whatever the search for abandoned files met.
    (void)detail::removeAbandonedTemporaries(dir, base);
    std::string temporary;
    int error = 0;
    const int fd = detail::createTemporary(dir, base, temporary, error);
    if (fd < 0) return {error, {}};

    if (replacing) {
        // The owner first (setting it may clear set-id bits), and only where the process may.
        struct stat now;
        if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
            if (::fchown(fd, old.st_uid, old.st_gid) < 0) (void)!::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        }
    }
    const int bits = mode >= 0 ? mode : (replacing ? static_cast<int>(old.st_mode & 07777) : -1);
    if (bits >= 0 && ::fchmod(fd, static_cast<mode_t>(bits)) < 0 && errno != EPERM && errno != ENOTSUP) error = errno;
    if (error == 0) error = detail::writeAll(fd, data, size);
    if (error == 0 && detail::retryOnInterrupt(::fsync, fd) < 0) error = errno;
    // Renamed while the lock is held, so that no other write takes the file for abandoned.
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) < 0) error = errno;
    if (error != 0) ::unlink(temporary.c_str());
    // On Linux the descriptor is gone even when close reports EINTR; the data is synced already.
    ::close(fd);
    if (error != 0) return {error, {}};

    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        if (detail::retryOnInterrupt(::fsync, dirFd) < 0 && errno != EINVAL && errno != ENOTSUP) error = errno;
        ::close(dirFd);
    }
    return {error, error != 0 ? dir : std::string()};
}

// The same for a path object, with the thread state released while the file system works. A
// failure raises the OSError of its errno, naming the file (or the directory whose sync failed).
inline void replaceFile(const FsPath& target, const char* data, size_t size, int mode = -1) {
    const Failure failure = withThreadStateReleased([&] { return replace(target.bytes, data, size, mode); });
    if (failure.error == 0) return;
    if (!failure.directory.empty()) {
        const std::string& dir = failure.directory;
        py::object name = steal(PyUnicode_DecodeFSDefaultAndSize(dir.data(), static_cast<Py_ssize_t>(dir.size())));
        raiseOSError(failure.error, name.ptr());
    }
    raiseOSError(failure.error, target.text.ptr());
}

inline void replaceFile(PyObject* path, const char* data, size_t size, int mode = -1) {
    replaceFile(fsPath(path), data, size, mode);
}

}  // namespace support::atomic_file
