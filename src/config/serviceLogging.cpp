// The logging set-up of the service scripts: the root logger writes to a size-rotating file in the
// work directory's "log" directory and to standard output.
//
// The scripts run as root, and the log directory may be writable by the service user. So the log
// file is only ever opened, at the set-up and after every rollover, without following a symbolic
// link, as a regular file, without blocking on a FIFO, and its owner is changed on the opened
// descriptor: whatever is planted at the file's path is refused with an OSError and never written
// to or given away. The handler is the interpreter's size-rotating file handler with only its
// opening replaced; its rollover renames and removes directory entries, which follows no link.
//
// Module-level names (the constants, `os`, `sys`, `logging`, `Path`, `_ServiceLogFileHandler`) are
// looked up when the code runs, so that rebinding one of them takes effect.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/descriptor.hpp"
#include "support/module.hpp"
#include "support/thread_state.hpp"

namespace {

using support::steal;

// Names bound in the module namespace, looked up when the code runs.
struct ModuleNames {
    PyObject* LOGFILE_OWNER_UID;
    PyObject* LOGFILE_OWNER_GID;
    PyObject* LOG_FOLDER;
    PyObject* DEFAULT_LOG_PATH;
    PyObject* os;
    PyObject* sys;
    PyObject* logging;
    PyObject* Path;
    PyObject* ServiceLogFileHandler;
    PyObject* moduleName;  // __name__
};

// Attributes and methods of `os`, `sys`, `logging`, paths and the handlers.
struct AttributeNames {
    PyObject* environ;
    PyObject* exists;
    PyObject* mkdir;
    PyObject* setLevel;
    PyObject* StreamHandler;
    PyObject* stdoutName;  // sys.stdout
    PyObject* basicConfig;
    PyObject* close;
    PyObject* baseFilename;
    PyObject* encoding;
    PyObject* errors;
    PyObject* INFO;
    PyObject* DEBUG;
};

struct Texts {
    PyObject* workDirVariable;
    PyObject* recordFormat;
    PyObject* appendMode;
};

// Keyword names of the calls made with keywords.
struct KeywordTuples {
    PyObject* open;         // ("encoding", "errors", "opener"): io.open(path, "a", ...)
    PyObject* fileHandler;  // ("maxBytes", "backupCount"): _ServiceLogFileHandler(path, ...)
    PyObject* basicConfig;  // ("level", "format", "handlers"): logging.basicConfig(...)
};

support::NameTable<ModuleNames> moduleNames;
support::NameTable<AttributeNames> attributeNames;
support::NameTable<Texts> texts;
support::NameTable<KeywordTuples> keywordTuples;
// io.open, held for reopening the file after a rollover late in the life of the process.
PyObject* ioOpen;

void fillNames() {
    using support::intern;
    moduleNames.fill([](ModuleNames& n) {
        n.LOGFILE_OWNER_UID = intern("LOGFILE_OWNER_UID");
        n.LOGFILE_OWNER_GID = intern("LOGFILE_OWNER_GID");
        n.LOG_FOLDER = intern("LOG_FOLDER");
        n.DEFAULT_LOG_PATH = intern("DEFAULT_LOG_PATH");
        n.os = intern("os");
        n.sys = intern("sys");
        n.logging = intern("logging");
        n.Path = intern("Path");
        n.ServiceLogFileHandler = intern("_ServiceLogFileHandler");
        n.moduleName = intern("__name__");
    });
    attributeNames.fill([](AttributeNames& n) {
        n.environ = intern("environ");
        n.exists = intern("exists");
        n.mkdir = intern("mkdir");
        n.setLevel = intern("setLevel");
        n.StreamHandler = intern("StreamHandler");
        n.stdoutName = intern("stdout");
        n.basicConfig = intern("basicConfig");
        n.close = intern("close");
        n.baseFilename = intern("baseFilename");
        n.encoding = intern("encoding");
        n.errors = intern("errors");
        n.INFO = intern("INFO");
        n.DEBUG = intern("DEBUG");
    });
    texts.fill([](Texts& n) {
        n.workDirVariable = intern("WEK_WORK_FILES_DIR");
        n.recordFormat = intern("%(asctime)s [%(levelname)s] %(message)s");
        n.appendMode = intern("a");
    });
    keywordTuples.fill([](KeywordTuples& n) {
        n.open = support::internTuple({"encoding", "errors", "opener"});
        n.fileHandler = support::internTuple({"maxBytes", "backupCount"});
        n.basicConfig = support::internTuple({"level", "format", "handlers"});
    });
}

// A user or group id as os.fchown takes it: an integer, -1 for "unchanged".
uid_t ownerId(PyObject* value) {
    py::object index = steal(PyNumber_Index(value));
    long long id = PyLong_AsLongLong(index.ptr());
    if (id == -1 && PyErr_Occurred()) support::throwPythonError();
    if (id == -1) return static_cast<uid_t>(-1);
    if (id < 0 || static_cast<unsigned long long>(id) >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) {
        PyErr_SetString(PyExc_OverflowError, "user or group id is out of range");
        support::throwPythonError();
    }
    return static_cast<uid_t>(id);
}

[[noreturn]] void raiseErrno(int error, PyObject* path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    support::throwPythonError();
}

[[noreturn]] void raiseRefused(int error, const char* reason, PyObject* path) {
    py::object args = py::make_tuple(error, py::str(reason), py::handle(path));
    PyErr_SetObject(PyExc_OSError, args.ptr());
    support::throwPythonError();
}

// Opens (creating it if missing) the log file for appending, as a regular file reached without a
// symbolic link in its last component, and gives it to the service user on the descriptor.
int openLogFile(PyObject* globals, PyObject* path) {
    PyObject* encodedPath = nullptr;
    if (!PyUnicode_FSConverter(path, &encodedPath)) support::throwPythonError();
    py::object encoded = steal(encodedPath);
    const char* name = PyBytes_AS_STRING(encoded.ptr());

    // Closed when the opening fails half-way; the Python error stays pending.
    support::Descriptor file;
    for (;;) {
        file.fd = support::withThreadStateReleased(
            [name] { return ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666); });
        const int error = errno;
        if (file.fd >= 0) break;
        if (error != EINTR) raiseErrno(error, path);
        if (PyErr_CheckSignals() < 0) support::throwPythonError();
    }
    struct stat status;
    if (::fstat(file.fd, &status) < 0) raiseErrno(errno, path);
    if (!S_ISREG(status.st_mode)) raiseRefused(EINVAL, "Log file is not a regular file", path);

    const uid_t uid = ownerId(support::lookupGlobal(globals, moduleNames.LOGFILE_OWNER_UID).ptr());
    const gid_t gid = ownerId(support::lookupGlobal(globals, moduleNames.LOGFILE_OWNER_GID).ptr());
    if (status.st_uid != uid || status.st_gid != gid) {
        // A second name of the file may be anyone's file, linked here to be given away.
        if (status.st_nlink > 1) raiseRefused(EMLINK, "Log file has further hard links; its owner is not changed", path);
        if (::fchown(file.fd, uid, gid) < 0) raiseErrno(errno, path);
    }
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) < 0) raiseErrno(errno, path);
    return file.release();
}

// The opener that io.open calls for the log file: the descriptor of openLogFile. io.open checks
// its arguments before it calls the opener and owns the descriptor once the opener has returned,
// so a failure of any later layer closes it again.
py::object openerOfLogFile(PyObject* globals, PyObject* path, PyObject*) {
    const int fd = openLogFile(globals, path);
    PyObject* number = PyLong_FromLong(fd);
    if (number == nullptr) {
        ::close(fd);
        support::throwPythonError();
    }
    return steal(number);
}

// _ServiceLogFileHandler._open: the stream the handler writes to, at its creation and after
// every rollover.
py::object openHandlerStream(PyObject* globals, PyObject* self) {
    // A path only: io.open would take a number for a descriptor and never call the opener.
    py::object path = steal(PyOS_FSPath(support::getAttr(self, attributeNames.baseFilename).ptr()));
    py::object encoding = support::getAttr(self, attributeNames.encoding);
    py::object errors = support::getAttr(self, attributeNames.errors);
    py::object opener = support::makeFunction(support::declare<openerOfLogFile>("opener", {"path", "flags"}),
                                              globals, support::lookupGlobal(globals, moduleNames.moduleName).ptr(),
                                              "_ServiceLogFileHandler._open.<locals>.opener");
    return support::callWithKeywords(ioOpen, keywordTuples.open, path.ptr(), texts.appendMode, encoding.ptr(),
                                     errors.ptr(), opener.ptr());
}

py::object logDirectory(PyObject* globals) {
    py::object os = support::lookupGlobal(globals, moduleNames.os);
    py::object environ = support::getAttr(os.ptr(), attributeNames.environ);
    py::object Path = support::lookupGlobal(globals, moduleNames.Path);
    if (!support::contains(environ.ptr(), texts.workDirVariable))
        return support::call(Path.ptr(), support::lookupGlobal(globals, moduleNames.DEFAULT_LOG_PATH).ptr());
    py::object workDir = steal(PyObject_GetItem(environ.ptr(), texts.workDirVariable));
    py::object logFolder = support::lookupGlobal(globals, moduleNames.LOG_FOLDER);
    py::object text = steal(PyNumber_Add(workDir.ptr(), logFolder.ptr()));
    return support::call(Path.ptr(), text.ptr());
}

void setupLogging(PyObject* globals, PyObject* logfileName) {
    py::object directory = logDirectory(globals);
    if (!support::isTrue(support::callMethod(directory.ptr(), attributeNames.exists).ptr())) {
        // Another process may create it at the same moment: that is no error.
        try {
            support::callMethod(directory.ptr(), attributeNames.mkdir);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_FileExistsError)) throw;
        }
    }
    py::object logFile = steal(PyNumber_TrueDivide(directory.ptr(), logfileName));

    py::object logging = support::lookupGlobal(globals, moduleNames.logging);
    py::object handlerClass = support::lookupGlobal(globals, moduleNames.ServiceLogFileHandler);
    py::object fileHandler = support::callWithKeywords(handlerClass.ptr(), keywordTuples.fileHandler, logFile.ptr(),
                                                       py::int_(64000).ptr(), py::int_(2).ptr());
    try {
        py::object infoLevel = support::getAttr(logging.ptr(), attributeNames.INFO);
        support::callMethod(fileHandler.ptr(), attributeNames.setLevel, infoLevel.ptr());
        py::object sys = support::lookupGlobal(globals, moduleNames.sys);
        py::object output = support::getAttr(sys.ptr(), attributeNames.stdoutName);
        py::object streamHandler = support::getAttr(logging.ptr(), attributeNames.StreamHandler);
        py::object outputHandler = support::call(streamHandler.ptr(), output.ptr());
        py::object debugLevel = support::getAttr(logging.ptr(), attributeNames.DEBUG);
        support::callMethod(outputHandler.ptr(), attributeNames.setLevel, debugLevel.ptr());
        py::list handlers;
        handlers.append(fileHandler);
        handlers.append(outputHandler);
        py::object basicConfig = support::getAttr(logging.ptr(), attributeNames.basicConfig);
        py::object level = support::getAttr(logging.ptr(), attributeNames.DEBUG);
        support::callWithKeywords(basicConfig.ptr(), keywordTuples.basicConfig, level.ptr(), texts.recordFormat,
                                  handlers.ptr());
    } catch (py::error_already_set&) {
        // The file handler was not handed to the root logger: close its file again.
        try {
            support::callMethod(fileHandler.ptr(), attributeNames.close);
        } catch (py::error_already_set&) {
            // The error that ends the set-up is the one raised.
        }
        throw;
    }
}

void body(support::ModuleBuilder& m) {
    fillNames();
    ioOpen = support::importFrom("io", "open").release().ptr();

    m.add("logging", support::importModule("logging"));
    m.add("os", support::importModule("os"));
    m.add("sys", support::importModule("sys"));
    m.importNames("logging.handlers", {"RotatingFileHandler"});
    m.importNames("pathlib", {"Path"});

    m.add("LOGFILE_OWNER_UID", py::int_(1000));
    m.add("LOGFILE_OWNER_GID", py::int_(1000));
    m.add("LOG_FOLDER", py::str("/log/"));
    m.add("DEFAULT_LOG_PATH", py::str("/mnt/persistent-data/sarvo-wek-data/log/"));

    support::ClassBuilder handler(m, "_ServiceLogFileHandler");
    handler.doc(
        "Size-rotating file handler whose file is opened, at its creation and after every rollover, without "
        "following a symbolic link, only as a regular file, and given to the service user.");
    handler.method(support::declare<openHandlerStream>("_open", {"self"}));
    handler.build(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)), py::make_tuple(m.globals()["RotatingFileHandler"]));

    m.function(support::declare<setupLogging>("setupLogging", {"logfileName"},
        "Log to the rotating file logfileName in the service log directory and to standard output."));
}

}  // namespace

CONFIG_MODULE(serviceLogging, body)
