// A test-only module that runs the atomic file writer over a directory listing that fails on
// command: this module's own readdir hands out a given number of entries and then fails with a
// given errno, as the 32-bit call does on an entry whose inode number or offset does not fit. Only
// the writer compiled into this module sees it (the definition is hidden); the interpreter and the
// package's modules keep the system's.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "support/atomic_file.hpp"
#include "support/module.hpp"

static_assert(sizeof(off_t) == 8, "the module is built with the 64-bit file interface");

namespace {

using ReaddirFunction = struct dirent* (*)(DIR*);

struct ListingFault {
    long entriesLeft = -1;  // entries to hand out before failing; -1: never fails
    int error = 0;
    std::vector<std::string> handedOut;
};

ListingFault s_fault;

ReaddirFunction systemReaddir() {
    // The name the 64-bit interface gives readdir on every architecture.
    static const auto next = reinterpret_cast<ReaddirFunction>(::dlsym(RTLD_NEXT, "readdir64"));
    return next;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) struct dirent* readdir(DIR* listing) {
    if (s_fault.entriesLeft == 0) {
        errno = s_fault.error;
        return nullptr;
    }
    const ReaddirFunction next = systemReaddir();
    if (next == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    struct dirent* entry = next(listing);
    if (entry != nullptr) {
        s_fault.handedOut.emplace_back(entry->d_name);
        if (s_fault.entriesLeft > 0) --s_fault.entriesLeft;
    }
    return entry;
}

namespace {

// Arms the fault for one call: `entries` entries (None: all of them), then `error`.
void arm(PyObject* entries, PyObject* error) {
    long count = -1;
    if (entries != Py_None) {
        count = PyLong_AsLong(entries);
        if (count == -1 && PyErr_Occurred()) support::throwPythonError();
        if (count < 0) throw py::value_error("entries must be None or at least 0");
    }
    const long number = PyLong_AsLong(error);
    if (number == -1 && PyErr_Occurred()) support::throwPythonError();
    if (number < 0 || number > INT_MAX) throw py::value_error("error must be an errno value");
    s_fault = ListingFault{count, static_cast<int>(number), {}};
}

py::list handedOut() {
    py::list names;
    for (const std::string& name : s_fault.handedOut)
        names.append(support::steal(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
    s_fault = ListingFault{};
    return names;
}

// replace(path, data, entries, error) -> names listed: the atomic write of `data` (bytes) at
// `path` over the failing listing. A failed write raises its OSError.
PyObject* replace(PyObject*, PyObject* const* a) {
    if (!PyBytes_Check(a[1])) throw py::type_error("data must be bytes");
    const support::FsPath path = support::fsPath(a[0]);
    arm(a[2], a[3]);
    try {
        support::atomic_file::replaceFile(path, PyBytes_AS_STRING(a[1]), static_cast<size_t>(PyBytes_GET_SIZE(a[1])));
    } catch (...) {
        s_fault = ListingFault{};
        throw;
    }
    return handedOut().release().ptr();
}

// removeAbandoned(directory, base, entries, error) -> (errno or 0, names listed): the search for
// abandoned temporary files of `base` alone.
PyObject* removeAbandoned(PyObject*, PyObject* const* a) {
    const support::FsPath directory = support::fsPath(a[0]);
    const support::FsPath base = support::fsPath(a[1]);
    arm(a[2], a[3]);
    const int error = support::atomic_file::detail::removeAbandonedTemporaries(directory.bytes, base.bytes);
    return py::make_tuple(error, handedOut()).release().ptr();
}

void body(support::ModuleBuilder& m) {
    m.function({"replace", {"path", "data", "entries", "error"}, replace});
    m.function({"removeAbandoned", {"directory", "base", "entries", "error"}, removeAbandoned});
}

}  // namespace

CONFIG_MODULE(_atomic_file_probe, body)
