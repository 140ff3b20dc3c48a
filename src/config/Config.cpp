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
#include <new>
#include <string>

#include "support/atomic_file.hpp"
#include "support/coroutine.hpp"
#include "support/fast_paths.hpp"
#include "support/json_text.hpp"
#include "support/log.hpp"
#include "support/module.hpp"
#include "support/descriptor.hpp"
#include "support/regular_file.hpp"
#include "support/thread_state.hpp"

namespace {

using support::callMethod;
using support::isTrue;
using support::steal;
namespace log = support::log;

// The instance's own state, read and written as attributes, so that a subclass or another module
// sees the same values.
struct InstanceAttributes {
    PyObject* loop;
    PyObject* configSaveHandle;
    PyObject* rescueMirrorSanitizer;
    PyObject* configSaveDeadline;
    PyObject* configChanged;
    PyObject* localConfig;
    PyObject* configFilePath;
    PyObject* backupFilePath;
    PyObject* configLog;
    PyObject* router;
};

// The class's hooks and constants, looked up through the instance or the class at every use, so
// that an override takes effect.
struct ClassMembers {
    PyObject* init;
    PyObject* checkConfig;
    PyObject* writeConfig;
    PyObject* scheduleConfigSave;
    PyObject* copyWrapperFunction;
    PyObject* shutdownConfigWrite;
    PyObject* saveDelay;
    PyObject* saveMaxDelay;
    PyObject* backupDelay;
};

// Module-namespace entries, looked up when the code runs.
struct ModuleNames {
    PyObject* asyncio;
    PyObject* json;
    PyObject* SettingsView;
    PyObject* RescueMirrorSanitizer;
    PyObject* RescueResources;
    PyObject* WriteToFile;
    PyObject* FileWritingMode;
    PyObject* Config;
};

// Attributes and methods of the objects the class works with: the event loop and its timer
// handles, asyncio, json, the router, the rescue resources and sanitizer, the write mode, the
// logger.
struct PeerMembers {
    PyObject* getRunningLoop;
    PyObject* sleep;
    PyObject* time;
    PyObject* callLater;
    PyObject* runInExecutor;
    PyObject* cancel;
    PyObject* loads;
    PyObject* send;
    PyObject* getConfigFilePath;
    PyObject* isFile;
    PyObject* generate;
    PyObject* hasChanged;
    PyObject* validate;
    PyObject* updateCache;
    PyObject* writeTextOverride;
    PyObject* error;
};

// Keyword names of the calls made with keywords.
struct KeywordTuples {
    PyObject* role;        // ("role",): SettingsView.__init__(self, role=role)
    PyObject* writeOrder;  // ("path", "data", "mode"): WriteToFile(...)
    PyObject* excInfo;     // ("exc_info",): logger.error(..., exc_info=error)
};

struct LogTexts {
    PyObject* send;
    PyObject* updateRescue;
    PyObject* sendRescue;
    PyObject* backup;
    PyObject* backupSkipped;
    PyObject* rescueFailed;
    PyObject* timedWriteFailed;
};

support::NameTable<InstanceAttributes> instanceAttributes;
support::NameTable<ClassMembers> classMembers;
support::NameTable<ModuleNames> moduleNames;
support::NameTable<PeerMembers> peerMembers;
support::NameTable<KeywordTuples> keywordTuples;
support::NameTable<LogTexts> logTexts;

// The timer's callback: runs the write through the instance and logs what it raises, since an
// error of a callback would otherwise reach only the loop's exception handler. Created once per
// module execution and intentionally kept for the life of the process.
PyObject* timerCallback = nullptr;

using support::borrow;
using support::getAttr;
using support::setAttr;

void debug(PyObject* self, PyObject* text) {
    log::write(getAttr(self, instanceAttributes.configLog), log::DEBUG, text);
}

// `logger.<level>(format, error, exc_info=error)` on the instance logger.
void logFailure(PyObject* self, PyObject* method, PyObject* format, PyObject* error) {
    py::object logger = getAttr(self, instanceAttributes.configLog);
    support::callMethodWithKeywords(logger.ptr(), method, keywordTuples.excInfo, format, error, error);
}

// The text form of the written files: json.dumps(document, indent=4, sort_keys=True).
py::object serialise(PyObject* document) { return support::json_text::dumps(document); }

// WriteToFile(path=..., data=..., mode=FileWritingMode.WRITE_TEXT_OVERRIDE)
py::object writeOrder(PyObject* globals, PyObject* path, PyObject* text) {
    py::object modes = support::lookupGlobal(globals, moduleNames.FileWritingMode);
    py::object mode = getAttr(modes.ptr(), peerMembers.writeTextOverride);
    py::object type = support::lookupGlobal(globals, moduleNames.WriteToFile);
    return support::callWithKeywords(type.ptr(), keywordTuples.writeOrder, path, text, mode.ptr());
}

void clearDeadline(PyObject* self) { setAttr(self, instanceAttributes.configSaveDeadline, Py_None); }

// ----- files -------------------------------------------------------------------------------------

using support::FsPath;

// The whole content of a regular file and its permission bits, read with the thread state
// released. Opened without blocking: a FIFO or a device in place of the local file ends the copy
// with an error instead of holding the executor. A content too large for memory raises
// MemoryError.
std::string readWhole(const FsPath& path, mode_t& mode) {
    std::string content;
    // What kept the file from being opened, or the errno of a failed read.
    support::OpenedForReading failed;
    support::withThreadStateReleased([&] {
        const support::OpenedForReading opened = support::openRegularForReading(path.bytes.c_str());
        if (opened.fd < 0) {
            failed = opened;
            return;
        }
        const support::Descriptor file(opened.fd);
        struct stat st;
        if (::fstat(file.fd, &st) != 0) {
            failed.error = errno;
            return;
        }
        mode = st.st_mode & 07777;
        char buffer[16384];
        for (;;) {
            ssize_t got = ::read(file.fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                failed.error = errno;
                return;
            }
            if (got == 0) return;
            // Past the longest string (2 GiB on a 32-bit board) the file is too large for memory.
            if (static_cast<size_t>(got) > content.max_size() - content.size()) throw std::bad_alloc();
            content.append(buffer, static_cast<size_t>(got));
        }
    });
    if (failed.special || failed.error != 0) support::raiseNotOpened(failed, path.text.ptr());
    return content;
}

// ----- the hooks ---------------------------------------------------------------------------------

// The rescue system's copy as a second order. Its faults (no readable schema, a validator error,
// ...) are logged and never stop the main save, which has already gone out.
void writeRescueCopy(PyObject* globals, PyObject* self, PyObject* local) {
    try {
        py::object resources = support::lookupGlobal(globals, moduleNames.RescueResources);
        py::object rescuePath = callMethod(resources.ptr(), peerMembers.getConfigFilePath);
        if (!isTrue(callMethod(rescuePath.ptr(), peerMembers.isFile).ptr())) return;
        py::object sanitizer = getAttr(self, instanceAttributes.rescueMirrorSanitizer);
        if (!isTrue(sanitizer.ptr())) {
            sanitizer = support::call(support::lookupGlobal(globals, moduleNames.RescueMirrorSanitizer).ptr());
            setAttr(self, instanceAttributes.rescueMirrorSanitizer, sanitizer.ptr());
        }
        py::object copy = callMethod(sanitizer.ptr(), peerMembers.generate, local);
        if (!isTrue(callMethod(sanitizer.ptr(), peerMembers.hasChanged, copy.ptr()).ptr())) return;
        if (!isTrue(callMethod(sanitizer.ptr(), peerMembers.validate, copy.ptr()).ptr())) return;
        py::object text = serialise(copy.ptr());
        py::object destination = callMethod(resources.ptr(), peerMembers.getConfigFilePath);
        py::object order = writeOrder(globals, destination.ptr(), text.ptr());
        debug(self, logTexts.updateRescue);
        debug(self, logTexts.sendRescue);
        callMethod(getAttr(self, instanceAttributes.router).ptr(), peerMembers.send, order.ptr());
        // Remembered only once the order is out: a copy that was never sent is offered again.
        callMethod(sanitizer.ptr(), peerMembers.updateCache, copy.ptr());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        logFailure(self, peerMembers.error, logTexts.rescueFailed, error.value().ptr());
    }
}

PyObject* writeConfig(PyObject* globals, PyObject* self) {
    py::object changed = getAttr(self, instanceAttributes.configChanged);
    if (changed.ptr() == Py_False) {
        clearDeadline(self);
        Py_RETURN_FALSE;
    }
    py::object local = getAttr(self, instanceAttributes.localConfig);
    py::object text = serialise(local.ptr());
    py::object order = writeOrder(globals, getAttr(self, instanceAttributes.configFilePath).ptr(), text.ptr());
    debug(self, logTexts.send);
    callMethod(getAttr(self, instanceAttributes.router).ptr(), peerMembers.send, order.ptr());
    writeRescueCopy(globals, self, local.ptr());
    setAttr(self, instanceAttributes.configSaveHandle, Py_None);
    clearDeadline(self);
    Py_RETURN_TRUE;
}

void timedWrite(PyObject*, PyObject* self) {
    try {
        // This attempt ends the current debounce window, whatever its outcome.
        clearDeadline(self);
        callMethod(self, classMembers.writeConfig);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        logFailure(self, peerMembers.error, logTexts.timedWriteFailed, error.value().ptr());
    }
}

double asSeconds(PyObject* value) {
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) support::throwPythonError();
    return d;
}

void scheduleConfigSave(PyObject* globals, PyObject* self) {
    py::object handle = getAttr(self, instanceAttributes.configSaveHandle);
    if (isTrue(handle.ptr())) callMethod(handle.ptr(), peerMembers.cancel);
    py::object loop = getAttr(self, instanceAttributes.loop);
    py::object cls = support::lookupGlobal(globals, moduleNames.Config);
    py::object delay = getAttr(cls.ptr(), classMembers.saveDelay);
    // The debounce has an upper bound: the write goes out at the latest SAVE_MAX_DELAY_S after the
    // first request of the current window, however often requests come.
    const double now = asSeconds(callMethod(loop.ptr(), peerMembers.time).ptr());
    py::object deadline = support::fast_paths::optionalAttr(self, instanceAttributes.configSaveDeadline);
    if (!deadline) deadline = py::none();
    if (deadline.is_none()) {
        const double maxDelay = asSeconds(getAttr(cls.ptr(), classMembers.saveMaxDelay).ptr());
        deadline = steal(PyFloat_FromDouble(now + maxDelay));
        setAttr(self, instanceAttributes.configSaveDeadline, deadline.ptr());
    }
    const double remaining = asSeconds(deadline.ptr()) - now;
    if (asSeconds(delay.ptr()) > remaining) delay = steal(PyFloat_FromDouble(remaining > 0 ? remaining : 0.0));
    py::object fresh = callMethod(loop.ptr(), peerMembers.callLater, delay.ptr(), timerCallback, self);
    setAttr(self, instanceAttributes.configSaveHandle, fresh.ptr());
}

void checkConfig(PyObject* globals, PyObject* self) {
    py::object base = getAttr(support::lookupGlobal(globals, moduleNames.SettingsView).ptr(), classMembers.checkConfig);
    support::call(base.ptr(), self);
    callMethod(self, classMembers.writeConfig);
}

void init(PyObject* globals, PyObject* self, PyObject* role) {
    py::object loop = callMethod(support::lookupGlobal(globals, moduleNames.asyncio).ptr(), peerMembers.getRunningLoop);
    setAttr(self, instanceAttributes.loop, loop.ptr());
    setAttr(self, instanceAttributes.configSaveHandle, Py_None);
    setAttr(self, instanceAttributes.rescueMirrorSanitizer, Py_None);
    setAttr(self, instanceAttributes.configSaveDeadline, Py_None);
    py::object base = getAttr(support::lookupGlobal(globals, moduleNames.SettingsView).ptr(), classMembers.init);
    support::callWithKeywords(base.ptr(), keywordTuples.role, self, role);
    callMethod(self, classMembers.scheduleConfigSave);
}

// ----- executor jobs -----------------------------------------------------------------------------

void copyWrapperFunction(PyObject* globals, PyObject* self) {
    debug(self, logTexts.backup);
    const FsPath source = support::fsPath(getAttr(self, instanceAttributes.configFilePath).ptr());
    const FsPath destination = support::fsPath(getAttr(self, instanceAttributes.backupFilePath).ptr());
    mode_t mode = 0;
    const std::string content = readWhole(source, mode);
    // A good backup is never replaced by a file that would not load: the local file is copied only
    // when it parses as a JSON object.
    py::object reason;
    try {
        py::object bytes = steal(PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size())));
        py::object json = support::lookupGlobal(globals, moduleNames.json);
        py::object parsed = callMethod(json.ptr(), peerMembers.loads, bytes.ptr());
        if (!PyDict_Check(parsed.ptr()))
            reason = steal(PyUnicode_FromFormat("it holds %.100s", Py_TYPE(parsed.ptr())->tp_name));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        reason = error.value();
    }
    if (reason) {
        py::object logger = getAttr(self, instanceAttributes.configLog);
        log::write(logger, log::WARNING, logTexts.backupSkipped, source.text.ptr(), reason.ptr());
        return;
    }
    // The permission bits of the local file, as a copy with shutil.copy would give them.
    support::atomic_file::replaceFile(destination, content.data(), content.size(), static_cast<int>(mode));
}

// The direct write at shutdown. The text comes serialised from the loop thread; called without
// it (directly, not by the shutdown coroutine), the job serialises the configuration itself.
void shutdownWriteJob(PyObject*, PyObject* self, PyObject* data) {
    py::object text = borrow(data);
    if (text.is_none()) text = serialise(getAttr(self, instanceAttributes.localConfig).ptr());
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (bytes == nullptr) support::throwPythonError();
    support::atomic_file::replaceFile(getAttr(self, instanceAttributes.configFilePath).ptr(), bytes,
                                      static_cast<size_t>(size));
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
                py::object cls = support::lookupGlobal(globals_.ptr(), moduleNames.Config);
                py::object delay = getAttr(cls.ptr(), classMembers.backupDelay);
                py::object asyncio = support::lookupGlobal(globals_.ptr(), moduleNames.asyncio);
                py::object sleep = getAttr(asyncio.ptr(), peerMembers.sleep);
                return support::Step::await(support::call(sleep.ptr(), delay.ptr()));
            }
            case 1: {
                py::object loop = getAttr(self_.ptr(), instanceAttributes.loop);
                py::object job = getAttr(self_.ptr(), classMembers.copyWrapperFunction);
                return support::Step::await(callMethod(loop.ptr(), peerMembers.runInExecutor, Py_None, job.ptr()));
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
        py::object handle = getAttr(self_.ptr(), instanceAttributes.configSaveHandle);
        const bool pending = isTrue(handle.ptr());
        // Written also after a save that sent its order: the router may have stopped before the
        // order reached the file writer. Only an unchanged configuration with no save requested
        // since its last order is left alone.
        if (!pending && getAttr(self_.ptr(), instanceAttributes.configChanged).ptr() == Py_False)
            return support::Step::finish(py::none());
        if (pending) callMethod(handle.ptr(), peerMembers.cancel);
        // Serialised here, on the loop thread, where nothing changes the configuration meanwhile.
        py::object text = serialise(getAttr(self_.ptr(), instanceAttributes.localConfig).ptr());
        py::object asyncio = support::lookupGlobal(globals_.ptr(), moduleNames.asyncio);
        py::object loop = callMethod(asyncio.ptr(), peerMembers.getRunningLoop);
        py::object job = getAttr(self_.ptr(), classMembers.shutdownConfigWrite);
        return support::Step::await(callMethod(loop.ptr(), peerMembers.runInExecutor, Py_None, job.ptr(), text.ptr()));
    }
};

py::object createConfigBackup(PyObject* globals, PyObject* self) {
    return support::makeCoroutine(std::make_unique<BackupBody>(globals, self), py::str("createConfigBackup"),
                                  py::str("Config.createConfigBackup"));
}

// The shutdown notice is accepted and never read.
py::object shutdownConfigWrite(PyObject* globals, PyObject* self, PyObject* /*message*/) {
    return support::makeCoroutine(std::make_unique<ShutdownBody>(globals, self), py::str("shutdownConfigWrite"),
                                  py::str("Config.shutdownConfigWrite"));
}

void body(support::ModuleBuilder& m) {
    using support::intern;
    instanceAttributes.fill([](InstanceAttributes& n) {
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
    });

    classMembers.fill([](ClassMembers& n) {
        n.init = intern("__init__");
        n.checkConfig = intern("_checkConfig");
        n.writeConfig = intern("_writeConfig");
        n.scheduleConfigSave = intern("_scheduleConfigSave");
        n.copyWrapperFunction = intern("_copyWrapperFunction");
        n.shutdownConfigWrite = intern("_shutdownConfigWrite");
        n.saveDelay = intern("SAVE_DELAY_S");
        n.saveMaxDelay = intern("SAVE_MAX_DELAY_S");
        n.backupDelay = intern("BACKUP_DELAY_S");
    });

    moduleNames.fill([](ModuleNames& n) {
        n.asyncio = intern("asyncio");
        n.json = intern("json");
        n.SettingsView = intern("SettingsView");
        n.RescueMirrorSanitizer = intern("RescueMirrorSanitizer");
        n.RescueResources = intern("RescueResources");
        n.WriteToFile = intern("WriteToFile");
        n.FileWritingMode = intern("FileWritingMode");
        n.Config = intern("Config");
    });

    peerMembers.fill([](PeerMembers& n) {
        n.getRunningLoop = intern("get_running_loop");
        n.sleep = intern("sleep");
        n.time = intern("time");
        n.callLater = intern("call_later");
        n.runInExecutor = intern("run_in_executor");
        n.cancel = intern("cancel");
        n.loads = intern("loads");
        n.send = intern("send");
        n.getConfigFilePath = intern("getConfigFilePath");
        n.isFile = intern("is_file");
        n.generate = intern("generate");
        n.hasChanged = intern("hasChanged");
        n.validate = intern("validate");
        n.updateCache = intern("updateCache");
        n.writeTextOverride = intern("WRITE_TEXT_OVERRIDE");
        n.error = intern("error");
    });

    keywordTuples.fill([](KeywordTuples& n) {
        n.role = support::internTuple({"role"});
        n.writeOrder = support::internTuple({"path", "data", "mode"});
        n.excInfo = support::internTuple({"exc_info"});
    });

    logTexts.fill([](LogTexts& n) {
        n.send = intern("Send WriteToFile router message from writeConfig");
        n.updateRescue = intern("Update Rescue Config");
        n.sendRescue = intern("Send WriteToFile router message from writeConfig-Rescue");
        n.backup = intern("Automatic backup of config file");
        n.backupSkipped = intern("Automatic backup of config file skipped: %s is no JSON object (%s)");
        n.rescueFailed = intern("Rescue config not written: %s");
        n.timedWriteFailed = intern("Saving the config failed: %s");
    });

    m.add("asyncio", support::importModule("asyncio"));
    m.add("json", support::importModule("json"));
    m.add("shutil", support::importModule("shutil"));
    const std::string package = m.package();
    m.importNames((package + ".SettingsView").c_str(), {"SettingsView"});
    m.importNames((package + ".RescueMirror").c_str(), {"RescueMirrorSanitizer"});
    m.importNames((package + ".migration.UpgradeSupport").c_str(), {"RescueResources"});
    m.importNames("messaging.messages.Application", {"ShutdownExecutionNotificationMsg", "WriteToFile"});
    m.importNames("utils.io.FileWritingMode", {"FileWritingMode"});
    m.importNames((package + ".data.Role").c_str(), {"Role"});

    timerCallback = support::makeFunction(support::declare<timedWrite>("_writeConfigFromTimer", {"self"}),
                                          m.globals().ptr(), m.name().ptr(), "Config._writeConfigFromTimer")
                        .release()
                        .ptr();

    py::object SettingsView = m.globals()["SettingsView"];
    support::ClassBuilder cls(m, "Config");
    cls.doc("The writable configuration of one role: debounced saves through write orders, backup, shutdown write.");
    cls.attr("SAVE_DELAY_S", py::int_(10))
        .attr("BACKUP_DELAY_S", py::int_(300))
        .attr("SAVE_MAX_DELAY_S", py::int_(60));
    py::object initFunction = cls.makeMethod(support::declare<init>("__init__", {"self", "role"},
        "Load the configuration of role on the running event loop and request its first save."));
    support::setAnnotations(initFunction, {{"role", "Role"}});
    cls.attr("__init__", initFunction);
    py::object shutdown = cls.makeMethod(
        support::declare<shutdownConfigWrite>("shutdownConfigWrite", {"self", "message"},
            "Write the configuration directly to the local file at shutdown, in place of a pending save (coroutine)."),
        py::make_tuple(py::none()));
    support::setAnnotations(shutdown, {{"message", "ShutdownExecutionNotificationMsg"}});
    cls.attr("shutdownConfigWrite", shutdown);
    cls.method(support::declare<checkConfig>("_checkConfig", {"self"}));
    py::object write = cls.makeMethod(support::declare<writeConfig>("_writeConfig", {"self"}));
    support::setAnnotations(write, {{"return", "bool"}});
    cls.attr("_writeConfig", write);
    cls.method(support::declare<copyWrapperFunction>("_copyWrapperFunction", {"self"}));
    cls.method(support::declare<createConfigBackup>("createConfigBackup", {"self"},
        "Copy the local file to the backup file once, BACKUP_DELAY_S seconds after the start (coroutine)."));
    cls.method(support::declare<scheduleConfigSave>("_scheduleConfigSave", {"self"}));
    cls.method(support::declare<shutdownWriteJob>("_shutdownConfigWrite", {"self", "data"}),
               py::make_tuple(py::none()));
    py::object metaclass = borrow(reinterpret_cast<PyObject*>(Py_TYPE(SettingsView.ptr())));
    cls.build(metaclass, py::make_tuple(SettingsView));
}

}  // namespace

CONFIG_MODULE(Config, body)
