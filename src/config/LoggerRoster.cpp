// The roster of the loggers that every process of the application announces through the router:
// per announcing process the list it announced last, and the union of all of them on request.
//
// An announcement comes from another process, so its content is checked before it is kept: only a
// list of texts is stored, so that the union can always be built. `Router`,
// `UpdateAvailableLoggersMsg` and `logging` are looked up in the module namespace when they are
// used, so that rebinding one of them takes effect.
#include "support/log.hpp"
#include "support/module.hpp"

namespace {

using support::steal;

// Names bound in the module namespace, looked up when a method runs.
struct ModuleNames {
    PyObject* Router;
    PyObject* UpdateAvailableLoggersMsg;
    PyObject* logging;
    PyObject* moduleName;  // __name__
};

// Attributes and methods of the roster, the router, the announcement and `logging`.
struct AttributeNames {
    PyObject* loggersPerPID;
    PyObject* router;
    PyObject* handleAvailableLoggers;
    PyObject* registerHandler;
    PyObject* availableLoggers;
    PyObject* processPid;
    PyObject* values;
    PyObject* getLogger;
};

struct LogTexts {
    PyObject* refusedAnnouncement;
};

support::NameTable<ModuleNames> moduleNames;
support::NameTable<AttributeNames> attributeNames;
support::NameTable<LogTexts> logTexts;

void fillNames() {
    using support::intern;
    moduleNames.fill([](ModuleNames& n) {
        n.Router = intern("Router");
        n.UpdateAvailableLoggersMsg = intern("UpdateAvailableLoggersMsg");
        n.logging = intern("logging");
        n.moduleName = intern("__name__");
    });
    attributeNames.fill([](AttributeNames& n) {
        n.loggersPerPID = intern("_loggersPerPID");
        n.router = intern("_router");
        n.handleAvailableLoggers = intern("_handleAvailableLoggers");
        n.registerHandler = intern("register");
        n.availableLoggers = intern("availableLoggers");
        n.processPid = intern("processPid");
        n.values = intern("values");
        n.getLogger = intern("getLogger");
    });
    logTexts.fill([](LogTexts& n) {
        n.refusedAnnouncement =
            intern("Refused the logger announcement of process %s: not a list of texts: %r");
    });
}

// An announcement keeps only an exact list of exact texts: nothing of another process's message
// can then run code, or fail, while the union is built.
bool isListOfTexts(PyObject* loggers) {
    if (!PyList_CheckExact(loggers)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(loggers); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(loggers, i))) return false;
    return true;
}

void init(PyObject* globals, PyObject* self) {
    support::setAttr(self, attributeNames.loggersPerPID, py::dict().ptr());
    py::object router = support::call(support::lookupGlobal(globals, moduleNames.Router).ptr());
    support::setAttr(self, attributeNames.router, router.ptr());
    py::object handler = support::getAttr(self, attributeNames.handleAvailableLoggers);
    py::object messageType = support::lookupGlobal(globals, moduleNames.UpdateAvailableLoggersMsg);
    support::callMethod(router.ptr(), attributeNames.registerHandler, messageType.ptr(), handler.ptr());
}

py::object getAvailableLoggers(PyObject*, PyObject* self) {
    py::object perPid = support::getAttr(self, attributeNames.loggersPerPID);
    // A snapshot of the stored lists, in the object's order, held by strong references.
    py::object lists = PyDict_CheckExact(perPid.ptr())
                           ? steal(PyDict_Values(perPid.ptr()))
                           : steal(PySequence_List(support::callMethod(perPid.ptr(), attributeNames.values).ptr()));
    py::object names = steal(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lists.ptr()); ++i) {
        py::object iterator = steal(PyObject_GetIter(PyList_GET_ITEM(lists.ptr(), i)));
        while (PyObject* name = PyIter_Next(iterator.ptr())) {
            py::object held = steal(name);
            if (PySet_Add(names.ptr(), name) < 0) support::throwPythonError();
        }
        if (PyErr_Occurred()) support::throwPythonError();
    }
    return steal(PySequence_List(names.ptr()));
}

void handleAvailableLoggers(PyObject* globals, PyObject* self, PyObject* msg) {
    py::object loggers = support::getAttr(msg, attributeNames.availableLoggers);
    py::object perPid = support::getAttr(self, attributeNames.loggersPerPID);
    py::object pid = support::getAttr(msg, attributeNames.processPid);
    if (!isListOfTexts(loggers.ptr())) {
        py::object logging = support::lookupGlobal(globals, moduleNames.logging);
        py::object moduleName = support::lookupGlobal(globals, moduleNames.moduleName);
        py::object logger = support::callMethod(logging.ptr(), attributeNames.getLogger, moduleName.ptr());
        support::log::write(logger, support::log::WARNING, logTexts.refusedAnnouncement, pid.ptr(), loggers.ptr());
        return;
    }
    if (PyObject_SetItem(perPid.ptr(), pid.ptr(), loggers.ptr()) < 0) support::throwPythonError();
}

void body(support::ModuleBuilder& m) {
    fillNames();

    m.add("logging", support::importModule("logging"));
    m.importNames("messaging.Router", {"Router"});
    m.importNames("messaging.messages.Application", {"UpdateAvailableLoggersMsg"});

    support::ClassBuilder cls(m, "LoggerRoster");
    cls.doc("Collector of all loggers available on the system over multiple processes.");
    cls.method(support::declare<init>("__init__", {"self"},
        "Start an empty roster and register its handler of logger announcements with the router."));
    cls.method(support::declare<getAvailableLoggers>("getAvailableLoggers", {"self"},
        "Return the union of the logger names that the processes announced last, each once."));
    cls.method(support::declare<handleAvailableLoggers>("_handleAvailableLoggers", {"self", "msg"}));
    cls.build();
}

}  // namespace

CONFIG_MODULE(LoggerRoster, body)
