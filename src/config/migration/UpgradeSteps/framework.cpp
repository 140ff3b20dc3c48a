// The step framework: the upgrade logger, the wrapper every registered step goes through and the
// logged setters.
#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {

support::NameTable<FrameworkNames> frameworkNames;

namespace {

void fillFrameworkNames(FrameworkNames& n) {
    n.logger = support::intern("_logger");
    n.name = support::intern("__name__");
    n.setValue = support::intern("setValue");
    n.setValueIfNotSet = support::intern("setValueIfNotSet");
    n.emptyDocument = support::intern(": Config empty nothing to be done");
    n.callingStep = support::intern("Call config mutator ");
    n.setTo = support::intern(" set to ");
    n.deepcopy = support::intern("deepcopy");
    n.updateWrapper = support::intern("update_wrapper");
}

// f"{a}{b}" with one of the two an interned literal.
py::str concatenated(PyObject* a, PyObject* b) {
    return py::reinterpret_steal<py::str>(support::steal(PyUnicode_Concat(a, b)).release());
}

// `setLogger(logger)`: `global _logger; _logger = logger`, whatever it is.
void setLogger(PyObject* globals, PyObject* logger) {
    if (PyDict_SetItem(globals, frameworkNames.logger, logger) < 0) support::throwPythonError();
}

// The wrapper's context: the module namespace (for `_logger`) and the wrapped step.
struct WrapperContext {
    py::object globals;
    py::object step;

    explicit WrapperContext(PyObject* context)
        : globals(support::borrow(PyTuple_GET_ITEM(context, 0))),
          step(support::borrow(PyTuple_GET_ITEM(context, 1))) {}
};

// `wrapper_config_mutator(*args, **kwargs)`: the step runs on the document (the first positional
// argument) unless it is absent; the document itself is the result, whatever the step returns.
PyObject* wrapperConfigMutator(PyObject* context, const support::CallArguments& arguments) {
    const WrapperContext wrapper(context);
    if (arguments.positionalCount() == 0) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");  // args[0]
        return nullptr;
    }
    py::object document = support::borrow(arguments.positional(0));
    PyObject* globals = wrapper.globals.ptr();
    if (isAbsent(document.ptr())) {
        if (py::object logger = currentLogger(globals)) {
            py::object name = support::getAttr(wrapper.step.ptr(), frameworkNames.name);
            logThrough(logger, support::log::INFO,
                       concatenated(support::formatted(name.ptr()).ptr(), frameworkNames.emptyDocument));
        }
        return document.release().ptr();
    }
    if (py::object logger = currentLogger(globals)) {
        py::object name = support::getAttr(wrapper.step.ptr(), frameworkNames.name);
        logThrough(logger, support::log::INFO,
                   concatenated(frameworkNames.callingStep, support::formatted(name.ptr()).ptr()));
    }
    support::call(wrapper.step.ptr(), document.ptr());
    return document.release().ptr();
}

// `configMutator(func)`: the wrapper, dressed by functools.update_wrapper as functools.wraps
// dresses a Python wrapper: func's name, qualified name, module, doc and annotations, its
// attribute dictionary taken over, and `__wrapped__`.
py::object configMutator(PyObject* globals, PyObject* func) {
    static const std::string qualname = "configMutator.<locals>.wrapper_config_mutator";
    py::object context = py::make_tuple(support::borrow(globals), support::borrow(func));
    py::object moduleName = support::mappingGet(globals, frameworkNames.name);
    py::object wrapper = support::makeVariadicFunction("wrapper_config_mutator", wrapperConfigMutator, context.ptr(),
                                                       moduleName.ptr(), qualname);
    py::object functools = support::importModule("functools");
    return support::callMethod(functools.ptr(), frameworkNames.updateWrapper, wrapper.ptr(), func);
}

// `setValue(objDict, key, value)`: stores, then logs "{key} set to {value}".
void setValueBody(PyObject* globals, PyObject* objDict, PyObject* key, PyObject* value) {
    if (PyObject_SetItem(objDict, key, value) < 0) support::throwPythonError();
    if (py::object logger = currentLogger(globals)) {
        py::str head = concatenated(support::formatted(key).ptr(), frameworkNames.setTo);
        logThrough(logger, support::log::INFO, concatenated(head.ptr(), support::formatted(value).ptr()));
    }
}

// `setValueIfNotSet(objDict, key, value)`: `setValue` only for a key that is not there (a key
// holding None is there).
void setValueIfNotSetBody(PyObject* globals, PyObject* objDict, PyObject* key, PyObject* value) {
    if (!support::contains(objDict, key)) setValue(globals, objDict, key, value);
}

}  // namespace

void addFramework(support::ModuleBuilder& module) {
    frameworkNames.fill(fillFrameworkNames);
    py::str logName("Migration");
    module.add("MIGRATION_LOG_NAME", logName);
    module.add("_logger", support::importFrom("logging", "getLogger")(logName));
    module.add("NEW_TEMP_CONTROL_KEY", py::str("ExtensionTemp"));
    module.function(support::declare<setLogger>("setLogger", {"logger"},
        "Make logger the logger of the upgrade steps; a false value silences them."));
    module.function(support::declare<configMutator>("configMutator", {"func"},
        "Wrap an upgrade step: it runs on a document that is not absent, logs its call and returns the document."));
    module.function(support::declare<setValueBody>("setValue", {"objDict", "key", "value"},
                                                   "Store value under key in objDict and log it."));
    module.function(support::declare<setValueIfNotSetBody>("setValueIfNotSet", {"objDict", "key", "value"},
        "Store value under key in objDict, logged, unless the key is there."));
}

py::object wrapStep(PyObject* globals, py::handle step) { return configMutator(globals, step.ptr()); }

}  // namespace upgrade_steps
