// What the files of the conversion to the sectioned layout share: the interned names, the entry
// points' bodies and the rules for calling one entry point from another.
//
// Every function works on the caller's own Python objects with the interpreter's operations
// (items(), setdefault, item assignment, startswith, split, format), so that member order, object
// identity and errors are Python's. Exact dicts with exact text keys, the common case, are read
// and written in place without a Python call (bench figure 8, the conversion of an old-layout
// charge box configuration to the sectioned layout, measures these paths).
#pragma once

#include "support/depth_guard.hpp"
#include "support/message.hpp"
#include "support/module.hpp"
#include "support/unpack.hpp"

namespace yrb {

// The tables below are filled by initNames() (support/names.hpp).

// Module-level names, looked up in the namespace whenever they are used.
struct ModuleNames {
    PyObject* createFlatConfiguration;
    PyObject* updateDeep;
    PyObject* createNestedKeysFromFlat;
    PyObject* renameKeys;
    PyObject* getDataForRootPath;
    PyObject* remapConfigKeys;
    PyObject* gatherConfiguredPowerUnits;
    PyObject* CHARGEBOX_KEY_MAP;
    PyObject* POWERSINK_KEY_MAP;
    PyObject* AC_PLUGS;
    PyObject* POWER_STACK_DEVICES;
    PyObject* POWER_SINK_CONFIG;
    PyObject* DEVICE_DETAILS;
    PyObject* SYSTEM;
    PyObject* DISPENSER;
    PyObject* POWER_STACK;
    PyObject* CONTROL_HUB;
    PyObject* OCPP;
    PyObject* WekResources;
    PyObject* json;
    PyObject* logging;
    PyObject* Path;
};
inline support::NameTable<ModuleNames> moduleNames;

// Methods called by name.
struct MethodNames {
    PyObject* items;
    PyObject* keys;
    PyObject* setdefault;
    PyObject* split;
    PyObject* startswith;
    PyObject* replace;
    PyObject* getConfigDir;
    PyObject* load;
    PyObject* getLogger;
};
inline support::NameTable<MethodNames> methodNames;

// Keys, paths and other texts of the conversion.
struct Texts {
    PyObject* slash;
    PyObject* comma;
    PyObject* empty;
    PyObject* versionKey;            // "_version"
    PyObject* newVersion;            // "2.0.0"
    PyObject* configuredPowerUnits;  // "ConfiguredPowerUnits"
    PyObject* configuredPlugs;       // "Plugs/ConfiguredPlugs"
    PyObject* deviceType;            // "Device/Type"
    PyObject* deviceSerial;          // "Device/Serial"
    PyObject* deviceSerialMember;    // "Device/Serial/Serial": lands at "DeviceDetails/Serial"
    PyObject* migration;             // "Migration", the logger's name
};
inline support::NameTable<Texts> texts;

// The conversion's log messages.
struct LogTexts {
    PyObject* skipMessage;         // the tail of the message for a missing power sink file
    PyObject* plainSerialMessage;  // with "%s", the plain value found at "Device/Serial"
};
inline support::NameTable<LogTexts> logTexts;

// Arguments passed in calls.
struct CallValues {
    PyObject* zero;            // the index of a pair's key
    PyObject* one;             // the count argument of replace(old, new, 1)
    PyObject* absent;          // a private marker for a missing member
    PyObject* renameKeywords;  // ("keyPrefixToRename", "newKeyPrefix"), renameKeys's keywords
};
inline support::NameTable<CallValues> callValues;

void initNames();

// --- the entry points' bodies (the six key helpers in keys.cpp, nest.cpp and remap.cpp; the
// --- conversion in conversion.cpp) ------------------------------------------------------------

py::object createFlatConfiguration(PyObject* globals, PyObject* configData);
py::object updateDeep(PyObject* globals, PyObject* destination, PyObject* source);
py::object createNestedKeysFromFlat(PyObject* globals, PyObject* flatConfigData);
py::object renameKeys(PyObject* globals, PyObject* configData, PyObject* keyPrefixToRename, PyObject* newKeyPrefix);
py::object getDataForRootPath(PyObject* globals, PyObject* rootKey, PyObject* configData);
py::object remapConfigKeys(PyObject* globals, PyObject* previousConfig, PyObject* newConfig, PyObject* keyMap);
py::object gatherConfiguredPowerUnits(PyObject* globals, PyObject* flagConfigData);
py::object migrateChargeboxConfigToYrb(PyObject* globals, PyObject* previousConfig);

// The module's constants and key maps (keymaps.cpp), bound in the order of loading.
void addConstants(support::ModuleBuilder& m);

// The merge of updateDeep. A watch, given by remapConfigKeys, records whether the merge may have run
// Python code or written into one of the watched objects, after which what remapConfigKeys read
// beforehand may be stale.
struct MergeWatch {
    PyObject* previousConfig;
    PyObject* keyMap;
    bool touched = false;
};

py::object mergeDeep(PyObject* globals, PyObject* destination, PyObject* source, MergeWatch* watch);

// --- calls between entry points ---------------------------------------------------------------

using support::callModuleFunction;
using support::ModuleFunction;

// --- small pieces of Python semantics ----------------------------------------------------------

// A value of the built-in kinds that a parsed document holds, an empty exact dict included: testing
// its kind, storing it and merging it run no Python code.
inline bool isBuiltinLeaf(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return v == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           t == &PyList_Type || t == &PyTuple_Type || (t == &PyDict_Type && PyDict_GET_SIZE(v) == 0);
}

using support::setItem;

// d.setdefault(key, {}): the member's value, a new empty dict stored under the key when absent.
inline py::object setDefaultDict(PyObject* d, PyObject* key) {
    if (PyDict_CheckExact(d)) {
        if (PyUnicode_CheckExact(key)) {  // a text key runs no Python code: look up, then store
            PyObject* found = PyDict_GetItemWithError(d, key);
            if (found != nullptr) return support::borrow(found);
            if (PyErr_Occurred()) support::throwPythonError();
            py::object fresh = support::steal(PyDict_New());
            setItem(d, key, fresh.ptr());
            return fresh;
        }
        py::object fresh = support::steal(PyDict_New());
        PyObject* found = PyDict_SetDefault(d, key, fresh.ptr());
        if (found == nullptr) support::throwPythonError();
        return support::borrow(found);
    }
    py::object fresh = support::steal(PyDict_New());
    return support::callMethod(d, methodNames.setdefault, key, fresh.ptr());
}

// `text.startswith(prefix)` as a truth value; `prefix` may be a text or a tuple of texts.
inline bool startsWith(PyObject* text, PyObject* prefix) {
    if (PyUnicode_CheckExact(text) && PyUnicode_CheckExact(prefix)) {
        Py_ssize_t r = PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) support::throwPythonError();
        return r != 0;
    }
    return support::isTrue(support::callMethod(text, methodNames.startswith, prefix).ptr());
}

// text[start:end] of an exact text.
inline py::object substring(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    return support::steal(PyUnicode_Substring(text, start, end));
}

inline py::object concat(PyObject* a, PyObject* b) { return support::steal(PyUnicode_Concat(a, b)); }

// The index of the next "/" at or after `from` in an exact text, or -1.
inline Py_ssize_t findSlash(PyObject* text, Py_ssize_t from) {
    Py_ssize_t at = PyUnicode_FindChar(text, '/', from, PyUnicode_GET_LENGTH(text), 1);
    if (at == -2) support::throwPythonError();
    return at;
}

}  // namespace yrb
