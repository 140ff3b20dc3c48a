// The writable configuration of one role: the configuration model whose save hooks write.
//
// A save is debounced on the event loop and goes out as a write order to the host's file writer
// (with the rescue system's reduced copy as a second order when the rescue file exists). The
// process's own file work, the backup copy and the shutdown write, runs in the loop's default
// executor and replaces its file atomically, so that a power cut or a killed process leaves the old
// file or the new one, never a part of either.
//
// Module-level names (asyncio, SettingsView, RescueMirrorSanitizer, RescueResources, WriteToFile,
// FileWritingMode, Config itself, ...) are looked up when the code runs, as a Python module's
// globals would be.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "support/atomic_file.hpp"
#include "support/coroutine.hpp"
#include "support/fast_paths.hpp"
#include "support/json_text.hpp"
#include "support/log.hpp"
#include "support/module.hpp"
#include "support/regular_file.hpp"

namespace {

using support::callMethod;
using support::isTrue;
using support::steal;
namespace log = support::log;

struct Names {
    // instance attributes
    PyObject *loop, *configSaveHandle, *rescueMirrorSanitizer, *configSaveDeadline, *configChanged,
        *localConfig, *configFilePath, *backupFilePath, *configLog, *router;
    // module namespace
    PyObject *gAsyncio, *gJson, *gSettingsView, *gRescueMirrorSanitizer, *gRescueResources, *gWriteToFile,
        *gFileWritingMode, *gConfig;
    // other names
    PyObject *getRunningLoop, *init, *checkConfig, *writeConfig, *scheduleConfigSave, *saveDelay,
        *saveMaxDelay, *backupDelay, *cancel, *callLater, *time, *writeTextOverride, *send, *getConfigFilePath,
        *isFile, *generate, *hasChanged, *validate, *updateCache, *sleep, *runInExecutor, *copyWrapperFunction,
        *shutdownConfigWrite, *loads, *error, *warning, *excInfo, *roleKeyword, *orderKeywords;
    // log texts
    PyObject *logSend, *logUpdateRescue, *logSendRescue, *logBackup, *logBackupSkipped, *logRescueFailed,
        *logTimedWriteFailed;
};

Names n;

// The timer's callback: runs the write through the instance and logs what it raises, since an
// error of a callback would otherwise reach only the loop's exception handler. Created once per
// module execution and intentionally kept for the life of the process.
PyObject* timerCallback = nullptr;

using support::borrow;
using support::getAttr;
using support::setAttr;

void debug(PyObject* self, PyObject* text) { log::write(getAttr(self, n.configLog), log::DEBUG, text); }

// `logger.<level>(format, error, exc_info=error)` on the instance logger.
void logFailure(PyObject* self, PyObject* method, PyObject* format, PyObject* error) {
    py::object logger = getAttr(self, n.configLog);
    PyObject* args[] = {nullptr, format, error, error};
    py::object kwnames = steal(PyTuple_Pack(1, n.excInfo));
    py::object bound = getAttr(logger.ptr(), method);
    steal(PyObject_Vectorcall(bound.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

// The text form of the written files: json.dumps(document, indent=4, sort_keys=True).
py::object serialise(PyObject* document) { return support::json_text::dumps(document); }

// WriteToFile(path=..., data=..., mode=FileWritingMode.WRITE_TEXT_OVERRIDE)
py::object writeOrder(PyObject* globals, PyObject* path, PyObject* text) {
    py::object mode = getAttr(support::lookupGlobal(globals, n.gFileWritingMode).ptr(), n.writeTextOverride);
    py::object type = support::lookupGlobal(globals, n.gWriteToFile);
    PyObject* args[] = {nullptr, path, text, mode.ptr()};
    return steal(PyObject_Vectorcall(type.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, n.orderKeywords));
}

void clearDeadline(PyObject* self) { setAttr(self, n.configSaveDeadline, Py_None); }

// ----- files -------------------------------------------------------------------------------------

// Runs a system call without the GIL; `errno` is kept for the error raised afterwards.
template <class Call>
auto blocking(Call&& call) {
    decltype(call()) result;
    int saved = 0;
    Py_BEGIN_ALLOW_THREADS
    result = call();
    saved = errno;
    Py_END_ALLOW_THREADS
    errno = saved;
    return result;
}

using support::FsPath;

// The whole content of a regular file and its permission bits. Opened without blocking: a FIFO or
// a device in place of the local file ends the copy with an error instead of holding the executor.
std::string readWhole(const FsPath& path, mode_t& mode) {
    std::string content;
    int error = 0;
    bool special = false, directory = false;
    blocking([&] {
        const support::OpenedForReading opened = support::openRegularForReading(path.bytes.c_str());
        if (opened.fd < 0) {
            error = opened.error;
            special = opened.special;
            directory = opened.directory;
            return 0;
        }
        struct stat st;
        if (::fstat(opened.fd, &st) == 0) {
            mode = st.st_mode & 07777;
            char buffer[16384];
            for (;;) {
                ssize_t got = ::read(opened.fd, buffer, sizeof buffer);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    error = errno;
                    break;
                }
                if (got == 0) break;
                content.append(buffer, static_cast<size_t>(got));
            }
        } else {
            error = errno;
        }
        ::close(opened.fd);
        return 0;
    });
    if (special) {
        py::object failure = support::notRegularFileError(path.text.ptr(), directory);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
        support::throwPythonError();
    }
    if (error != 0) support::raiseOSError(error, path.text.ptr());
    return content;
}

// ----- the hooks ---------------------------------------------------------------------------------

// The rescue system's copy as a second order. Its faults (no readable schema, a validator error,
// ...) are logged and never stop the main save, which has already gone out.
void writeRescueCopy(PyObject* globals, PyObject* self, PyObject* local) {
    try {
        py::object resources = support::lookupGlobal(globals, n.gRescueResources);
        py::object rescuePath = callMethod(resources.ptr(), n.getConfigFilePath);
        if (!isTrue(callMethod(rescuePath.ptr(), n.isFile).ptr())) return;
        py::object sanitizer = getAttr(self, n.rescueMirrorSanitizer);
        if (!isTrue(sanitizer.ptr())) {
            sanitizer = support::call(support::lookupGlobal(globals, n.gRescueMirrorSanitizer).ptr());
            setAttr(self, n.rescueMirrorSanitizer, sanitizer.ptr());
        }
        py::object copy = callMethod(sanitizer.ptr(), n.generate, local);
        if (!isTrue(callMethod(sanitizer.ptr(), n.hasChanged, copy.ptr()).ptr())) return;
        if (!isTrue(callMethod(sanitizer.ptr(), n.validate, copy.ptr()).ptr())) return;
        py::object text = serialise(copy.ptr());
        py::object destination = callMethod(resources.ptr(), n.getConfigFilePath);
        py::object order = writeOrder(globals, destination.ptr(), text.ptr());
        debug(self, n.logUpdateRescue);
        debug(self, n.logSendRescue);
        callMethod(getAttr(self, n.router).ptr(), n.send, order.ptr());
        // Remembered only once the order is out: a copy that was never sent is offered again.
        callMethod(sanitizer.ptr(), n.updateCache, copy.ptr());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        logFailure(self, n.error, n.logRescueFailed, error.value().ptr());
    }
}

PyObject* writeConfig(PyObject* globals, PyObject* const* a) {
    PyObject* self = a[0];
    py::object changed = getAttr(self, n.configChanged);
    if (changed.ptr() == Py_False) {
        clearDeadline(self);
        Py_RETURN_FALSE;
    }
    py::object local = getAttr(self, n.localConfig);
    py::object text = serialise(local.ptr());
    py::object order = writeOrder(globals, getAttr(self, n.configFilePath).ptr(), text.ptr());
    debug(self, n.logSend);
    callMethod(getAttr(self, n.router).ptr(), n.send, order.ptr());
    writeRescueCopy(globals, self, local.ptr());
    setAttr(self, n.configSaveHandle, Py_None);
    clearDeadline(self);
    Py_RETURN_TRUE;
}

PyObject* timedWrite(PyObject*, PyObject* const* a) {
    PyObject* self = a[0];
    try {
        // This attempt ends the current debounce window, whatever its outcome.
        clearDeadline(self);
        callMethod(self, n.writeConfig);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        logFailure(self, n.error, n.logTimedWriteFailed, error.value().ptr());
    }
    Py_RETURN_NONE;
}

double asSeconds(PyObject* value) {
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) support::throwPythonError();
    return d;
}

PyObject* scheduleConfigSave(PyObject* globals, PyObject* const* a) {
    PyObject* self = a[0];
    py::object handle = getAttr(self, n.configSaveHandle);
    if (isTrue(handle.ptr())) callMethod(handle.ptr(), n.cancel);
    py::object loop = getAttr(self, n.loop);
    py::object cls = support::lookupGlobal(globals, n.gConfig);
    py::object delay = getAttr(cls.ptr(), n.saveDelay);
    // The debounce has an upper bound: the write goes out at the latest SAVE_MAX_DELAY_S after the
    // first request of the current window, however often requests come.
    const double now = asSeconds(callMethod(loop.ptr(), n.time).ptr());
    py::object deadline = support::fast_paths::optionalAttr(self, n.configSaveDeadline);
    if (!deadline) deadline = py::none();
    if (deadline.is_none()) {
        const double maxDelay = asSeconds(getAttr(cls.ptr(), n.saveMaxDelay).ptr());
        deadline = steal(PyFloat_FromDouble(now + maxDelay));
        setAttr(self, n.configSaveDeadline, deadline.ptr());
    }
    const double remaining = asSeconds(deadline.ptr()) - now;
    if (asSeconds(delay.ptr()) > remaining) delay = steal(PyFloat_FromDouble(remaining > 0 ? remaining : 0.0));
    py::object fresh = callMethod(loop.ptr(), n.callLater, delay.ptr(), timerCallback, self);
    setAttr(self, n.configSaveHandle, fresh.ptr());
    Py_RETURN_NONE;
}

PyObject* checkConfig(PyObject* globals, PyObject* const* a) {
    PyObject* self = a[0];
    py::object base = getAttr(support::lookupGlobal(globals, n.gSettingsView).ptr(), n.checkConfig);
    support::call(base.ptr(), self);
    callMethod(self, n.writeConfig);
    Py_RETURN_NONE;
}

PyObject* init(PyObject* globals, PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* role = a[1];
    py::object loop = callMethod(support::lookupGlobal(globals, n.gAsyncio).ptr(), n.getRunningLoop);
    setAttr(self, n.loop, loop.ptr());
    setAttr(self, n.configSaveHandle, Py_None);
    setAttr(self, n.rescueMirrorSanitizer, Py_None);
    setAttr(self, n.configSaveDeadline, Py_None);
    py::object base = getAttr(support::lookupGlobal(globals, n.gSettingsView).ptr(), n.init);
    PyObject* args[] = {nullptr, self, role};
    steal(PyObject_Vectorcall(base.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.roleKeyword));
    callMethod(self, n.scheduleConfigSave);
    Py_RETURN_NONE;
}

// ----- executor jobs -----------------------------------------------------------------------------

PyObject* copyWrapperFunction(PyObject* globals, PyObject* const* a) {
    PyObject* self = a[0];
    debug(self, n.logBackup);
    const FsPath source = support::fsPath(getAttr(self, n.configFilePath).ptr());
    const FsPath destination = support::fsPath(getAttr(self, n.backupFilePath).ptr());
    mode_t mode = 0;
    const std::string content = readWhole(source, mode);
    // A good backup is never replaced by a file that would not load: the local file is copied only
    // when it parses as a JSON object.
    py::object reason;
    try {
        py::object bytes = steal(PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size())));
        py::object parsed = callMethod(support::lookupGlobal(globals, n.gJson).ptr(), n.loads, bytes.ptr());
        if (!PyDict_Check(parsed.ptr()))
            reason = steal(PyUnicode_FromFormat("it holds %.100s", Py_TYPE(parsed.ptr())->tp_name));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        reason = error.value();
    }
    if (reason) {
        py::object logger = getAttr(self, n.configLog);
        log::write(logger, log::WARNING, n.logBackupSkipped, source.text.ptr(), reason.ptr());
        Py_RETURN_NONE;
    }
    // The permission bits of the local file, as a copy with shutil.copy would give them.
    support::atomic_file::replaceFile(destination, content.data(), content.size(), static_cast<int>(mode));
    Py_RETURN_NONE;
}

// The direct write at shutdown. The text comes serialised from the loop thread; called without
// it (directly, not by the shutdown coroutine), the job serialises the configuration itself.
PyObject* shutdownWriteJob(PyObject*, PyObject* const* a) {
    PyObject* self = a[0];
    py::object text = borrow(a[1]);
    if (text.is_none()) text = serialise(getAttr(self, n.localConfig).ptr());
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) support::throwPythonError();
    support::atomic_file::replaceFile(getAttr(self, n.configFilePath).ptr(), data, static_cast<size_t>(size));
    Py_RETURN_NONE;
}

// ----- coroutines --------------------------------------------------------------------------------

class SelfBody : public support::CoroutineBody {
public:
    SelfBody(PyObject* globals, PyObject* self) : globals_(borrow(globals)), self_(borrow(self)) {}
    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(globals_.ptr());
        Py_VISIT(self_.ptr());
        return 0;
    }
    void clear() override {
        globals_ = py::object();
        self_ = py::object();
    }

protected:
    py::object globals_;
    py::object self_;
    int state_ = 0;
};

class BackupBody : public SelfBody {
public:
    using SelfBody::SelfBody;
    support::Step resume(PyObject* sent) override {
        if (sent == nullptr) support::throwPythonError();  // cancelled during the wait, or the copy failed
        switch (state_++) {
            case 0: {
                py::object delay = getAttr(support::lookupGlobal(globals_.ptr(), n.gConfig).ptr(), n.backupDelay);
                py::object sleep = getAttr(support::lookupGlobal(globals_.ptr(), n.gAsyncio).ptr(), n.sleep);
                return support::Step::await(support::call(sleep.ptr(), delay.ptr()));
            }
            case 1: {
                py::object loop = getAttr(self_.ptr(), n.loop);
                py::object job = getAttr(self_.ptr(), n.copyWrapperFunction);
                return support::Step::await(callMethod(loop.ptr(), n.runInExecutor, Py_None, job.ptr()));
            }
            default: return support::Step::finish(py::none());
        }
    }
};

class ShutdownBody : public SelfBody {
public:
    using SelfBody::SelfBody;
    support::Step resume(PyObject* sent) override {
        if (sent == nullptr) support::throwPythonError();
        if (state_++ > 0) return support::Step::finish(py::none());
        py::object handle = getAttr(self_.ptr(), n.configSaveHandle);
        const bool pending = isTrue(handle.ptr());
        // Written also after a save that sent its order: the router may have stopped before the
        // order reached the file writer. Only an unchanged configuration with no save requested
        // since its last order is left alone.
        if (!pending && getAttr(self_.ptr(), n.configChanged).ptr() == Py_False) return support::Step::finish(py::none());
        if (pending) callMethod(handle.ptr(), n.cancel);
        // Serialised here, on the loop thread, where nothing changes the configuration meanwhile.
        py::object text = serialise(getAttr(self_.ptr(), n.localConfig).ptr());
        py::object loop = callMethod(support::lookupGlobal(globals_.ptr(), n.gAsyncio).ptr(), n.getRunningLoop);
        py::object job = getAttr(self_.ptr(), n.shutdownConfigWrite);
        return support::Step::await(callMethod(loop.ptr(), n.runInExecutor, Py_None, job.ptr(), text.ptr()));
    }
};

PyObject* createConfigBackup(PyObject* globals, PyObject* const* a) {
    return support::makeCoroutine(std::make_unique<BackupBody>(globals, a[0]), py::str("createConfigBackup"),
                                  py::str("Config.createConfigBackup"))
        .release()
        .ptr();
}

PyObject* shutdownConfigWrite(PyObject* globals, PyObject* const* a) {
    // The shutdown notice is accepted and never read.
    return support::makeCoroutine(std::make_unique<ShutdownBody>(globals, a[0]), py::str("shutdownConfigWrite"),
                                  py::str("Config.shutdownConfigWrite"))
        .release()
        .ptr();
}

void body(support::ModuleBuilder& m) {
    using support::intern;
    n.loop = intern("_loop");
    n.configSaveHandle = intern("_configSaveHandle");
    n.rescueMirrorSanitizer = intern("_rescueMirrorSanitizer");
    n.configSaveDeadline = intern("_configSaveDeadline");
    n.configChanged = intern("_configChanged");
    n.localConfig = intern("_localConfig");
    n.configFilePath = intern("_configFilePath");
    n.backupFilePath = intern("_backupFilePath");
    n.configLog = intern("_configLog");
    n.router = intern("_router");
    n.gAsyncio = intern("asyncio");
    n.gJson = intern("json");
    n.gSettingsView = intern("SettingsView");
    n.gRescueMirrorSanitizer = intern("RescueMirrorSanitizer");
    n.gRescueResources = intern("RescueResources");
    n.gWriteToFile = intern("WriteToFile");
    n.gFileWritingMode = intern("FileWritingMode");
    n.gConfig = intern("Config");
    n.getRunningLoop = intern("get_running_loop");
    n.init = intern("__init__");
    n.checkConfig = intern("_checkConfig");
    n.writeConfig = intern("_writeConfig");
    n.scheduleConfigSave = intern("_scheduleConfigSave");
    n.saveDelay = intern("SAVE_DELAY_S");
    n.saveMaxDelay = intern("SAVE_MAX_DELAY_S");
    n.backupDelay = intern("BACKUP_DELAY_S");
    n.cancel = intern("cancel");
    n.callLater = intern("call_later");
    n.time = intern("time");
    n.writeTextOverride = intern("WRITE_TEXT_OVERRIDE");
    n.send = intern("send");
    n.getConfigFilePath = intern("getConfigFilePath");
    n.isFile = intern("is_file");
    n.generate = intern("generate");
    n.hasChanged = intern("hasChanged");
    n.validate = intern("validate");
    n.updateCache = intern("updateCache");
    n.sleep = intern("sleep");
    n.runInExecutor = intern("run_in_executor");
    n.copyWrapperFunction = intern("_copyWrapperFunction");
    n.shutdownConfigWrite = intern("_shutdownConfigWrite");
    n.loads = intern("loads");
    n.error = intern("error");
    n.warning = intern("warning");
    n.excInfo = intern("exc_info");
    n.roleKeyword = steal(PyTuple_Pack(1, intern("role"))).release().ptr();
    n.orderKeywords = steal(PyTuple_Pack(3, intern("path"), intern("data"), intern("mode"))).release().ptr();
    n.logSend = intern("Send WriteToFile router message from writeConfig");
    n.logUpdateRescue = intern("Update Rescue Config");
    n.logSendRescue = intern("Send WriteToFile router message from writeConfig-Rescue");
    n.logBackup = intern("Automatic backup of config file");
    n.logBackupSkipped = intern("Automatic backup of config file skipped: %s is no JSON object (%s)");
    n.logRescueFailed = intern("Rescue config not written: %s");
    n.logTimedWriteFailed = intern("Saving the config failed: %s");

    m.add("asyncio", support::importModule("asyncio"));
    m.add("json", support::importModule("json"));
    m.add("shutil", support::importModule("shutil"));
    m.importNames("config.SettingsView", {"SettingsView"});
    m.importNames("config.RescueMirror", {"RescueMirrorSanitizer"});
    m.importNames("config.migration.UpgradeSupport", {"RescueResources"});
    m.importNames("messaging.messages.Application", {"ShutdownExecutionNotificationMsg", "WriteToFile"});
    m.importNames("utils.io.FileWritingMode", {"FileWritingMode"});
    m.importNames("config.data.Role", {"Role"});

    timerCallback = support::makeFunction({"_writeConfigFromTimer", {"self"}, timedWrite}, m.globals().ptr(),
                                          m.name().ptr(), "Config._writeConfigFromTimer")
                        .release()
                        .ptr();

    py::object SettingsView = m.globals()["SettingsView"];
    support::ClassBuilder cls(m, "Config");
    cls.attr("SAVE_DELAY_S", py::int_(10))
        .attr("BACKUP_DELAY_S", py::int_(300))
        .attr("SAVE_MAX_DELAY_S", py::int_(60));
    py::object initFunction = cls.makeMethod({"__init__", {"self", "role"}, init});
    support::setAnnotations(initFunction, {{"role", "Role"}});
    cls.attr("__init__", initFunction);
    py::object shutdown =
        cls.makeMethod({"shutdownConfigWrite", {"self", "message"}, shutdownConfigWrite}, py::make_tuple(py::none()));
    support::setAnnotations(shutdown, {{"message", "ShutdownExecutionNotificationMsg"}});
    cls.attr("shutdownConfigWrite", shutdown);
    cls.method({"_checkConfig", {"self"}, checkConfig});
    py::object write = cls.makeMethod({"_writeConfig", {"self"}, writeConfig});
    support::setAnnotations(write, {{"return", "bool"}});
    cls.attr("_writeConfig", write);
    cls.method({"_copyWrapperFunction", {"self"}, copyWrapperFunction});
    cls.method({"createConfigBackup", {"self"}, createConfigBackup});
    cls.method({"_scheduleConfigSave", {"self"}, scheduleConfigSave});
    cls.method({"_shutdownConfigWrite", {"self", "data"}, shutdownWriteJob}, py::make_tuple(py::none()));
    py::object metaclass = borrow(reinterpret_cast<PyObject*>(Py_TYPE(SettingsView.ptr())));
    cls.build(metaclass, py::make_tuple(SettingsView));
}

}  // namespace

CONFIG_MODULE(Config, body)
