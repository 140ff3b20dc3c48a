// What the upgrade steps share: the groups of steps that make up the module, the absence test,
// the logging rule and the logged setters.
//
// A step is a body `void step(PyObject* globals, PyObject* previousConfig)` that changes the whole
// document in place with the interpreter's own operations (get, item assignment, containment,
// equality, truth, format, copy.deepcopy), so that errors, member order and identities are
// Python's. It is declared with `support::declare<step>("stepName", {"previousConfig"})` in its
// group's list; module.cpp binds every function in the module's order and wraps the steps.
#pragma once

#include <initializer_list>
#include <vector>

#include "support/log.hpp"
#include "support/message.hpp"
#include "support/module.hpp"
#include "support/unpack.hpp"

namespace upgrade_steps {

using Steps = std::vector<support::FunctionDecl>;

// One list per group of steps, each in its own file.
Steps pricingSteps();          // pricing.cpp
Steps paymentSteps();          // payment.cpp: payment terminal and token reader
Steps networkSteps();          // network.cpp: network and modem
Steps serviceSteps();          // services.cpp: services and OCPP
Steps extensionBoardSteps();   // extension_board.cpp: outputs and inputs
Steps diodeControlSteps();     // diode_control.cpp
Steps plugSteps();             // plugs.cpp
Steps powerUnitSteps();        // power_units.cpp: power units and controller board
Steps meterAndDeviceSteps();   // meters_device.cpp: meter control and device

// The names of the framework (framework.cpp), filled by addFramework.
struct FrameworkNames {
    // `_logger` and the logged setters in the module namespace; `__name__` of the module and of a step.
    PyObject* logger;
    PyObject* name;
    PyObject* setValue;
    PyObject* setValueIfNotSet;
    // Literal pieces of the framework's messages.
    PyObject* emptyDocument;
    PyObject* callingStep;
    PyObject* setTo;
    // copy.deepcopy, functools.update_wrapper
    PyObject* deepcopy;
    PyObject* updateWrapper;
};
extern support::NameTable<FrameworkNames> frameworkNames;

// The framework's part of the module namespace (framework.cpp): constants, `_logger`,
// `setLogger`, `configMutator`, `setValue`, `setValueIfNotSet`.
void addFramework(support::ModuleBuilder& module);

// `configMutator(func)`: the wrapped form under which a step is reachable.
py::object wrapStep(PyObject* globals, py::handle step);

// `member.get(key)`: a missing member reads as None; a value that is not an object raises the
// AttributeError of the failed lookup, as Python code would.
inline py::object get(PyObject* object, const char* key) {
    return support::mappingGet(object, py::str(key).ptr());
}

inline py::object get(PyObject* object, const char* key, PyObject* fallback) {
    return support::mappingGet(object, py::str(key).ptr(), fallback);
}

// `key in container`
inline bool has(PyObject* container, const char* key) { return support::contains(container, py::str(key).ptr()); }

// `value in candidates`, by the interpreter's equality.
inline bool isAmong(PyObject* value, const py::list& candidates) { return support::contains(candidates.ptr(), value); }

// The absence test: `value in [None, {}]`. None, an exact dict and the other exact leaf types of a
// document answer without running Python code and without the list (bench figure 9, the
// upgrade); any other object is asked through a fresh list.
inline bool isAbsent(PyObject* value) {
    if (value == Py_None) return true;
    if (PyDict_CheckExact(value)) return PyDict_GET_SIZE(value) == 0;
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
        type == &PyList_Type)
        return false;
    return isAmong(value, py::list(py::make_tuple(py::none(), py::dict())));
}

// The logging rule: every record goes through the module global `_logger` as it is at the moment
// of the call, and only while it tests true.
inline py::object currentLogger(PyObject* globals) {
    py::object logger = support::lookupGlobal(globals, frameworkNames.logger);
    return support::isTrue(logger.ptr()) ? logger : py::object();
}

// `logger.<level>(text, args...)`, on whatever object `_logger` is: its own method decides.
template <class... Args>
void logThrough(const py::object& logger, support::log::Level level, const py::str& text, Args... args) {
    support::log::callLevelMethod(logger.ptr(), level, text.ptr(), static_cast<PyObject*>(args)...);
}

template <class... Args>
void logAt(PyObject* globals, support::log::Level level, const py::str& text, Args... args) {
    if (py::object logger = currentLogger(globals)) logThrough(logger, level, text, args...);
}

template <class... Args>
void logInfo(PyObject* globals, const py::str& text, Args... args) { logAt(globals, support::log::INFO, text, args...); }
template <class... Args>
void logWarning(PyObject* globals, const py::str& text, Args... args) {
    logAt(globals, support::log::WARNING, text, args...);
}
template <class... Args>
void logError(PyObject* globals, const py::str& text, Args... args) {
    logAt(globals, support::log::ERROR, text, args...);
}

// The module's logged setters, looked up as module globals at the moment of the call.
inline void setValue(PyObject* globals, PyObject* object, PyObject* key, PyObject* value) {
    support::call(support::lookupGlobal(globals, frameworkNames.setValue).ptr(), object, key, value);
}

inline void setValueIfNotSet(PyObject* globals, PyObject* object, PyObject* key, PyObject* value) {
    support::call(support::lookupGlobal(globals, frameworkNames.setValueIfNotSet).ptr(), object, key, value);
}

// The same setters for a key given as a literal.
inline void setValue(PyObject* globals, PyObject* object, const char* key, PyObject* value) {
    setValue(globals, object, py::str(key).ptr(), value);
}

inline void setValueIfNotSet(PyObject* globals, PyObject* object, const char* key, PyObject* value) {
    setValueIfNotSet(globals, object, py::str(key).ptr(), value);
}

// `copy.deepcopy(value)`.
inline py::object deepCopy(PyObject* value) {
    return support::call(support::getAttr(support::importModule("copy").ptr(), frameworkNames.deepcopy).ptr(), value);
}

// A new list of texts, for the fixed lists that `isAmong` compares with.
inline py::list texts(std::initializer_list<const char*> items) {
    py::list list;
    for (const char* item : items) list.append(py::str(item));
    return list;
}

}  // namespace upgrade_steps
