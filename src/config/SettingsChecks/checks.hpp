// Shared pieces of the plausibility and start-up checks: the interned names of the module and the
// few operations every check uses on the caller's objects.
#pragma once

#include "support/message.hpp"
#include "support/module.hpp"

namespace settings_checks {

// Names bound in the module namespace, looked up when a check runs.
struct ModuleNames {
    PyObject *os, *urlsplit, *DeviceType, *HBQ_PLUG_COLLECTION, *HbqPlugType, *UITypes, *FeatureFlags,
        *logToWarnings, *REGEX_SPI_DEVICE, *timeZoneValidator, *updateSuccessMarker, *firmwareRequestMarker,
        *checkTimeZoneMatchesConfigured, *print, *moduleName;
};

// Methods and attributes of the caller's and the host's objects.
struct AttributeNames {
    PyObject *getValue, *setValue, *setDefault, *KOVR40, *KOVR75XA, *QUEX_HUB, *DRAVELO, *UI_VIEW_CUSTOM_10,
        *UI_VIEW_QX, *DOCKER, *path, *exists, *remove, *environ, *get, *startswith, *hostname, *replace, *sort,
        *values, *name, *type, *AC, *search, *group, *foundEnergyMeters, *statistics, *isWekVersionFirstRun;
};

// The parameter paths the checks read and write.
struct SettingPaths {
    PyObject *configuredPlugs, *deviceType, *deviceView, *ocppEnable, *authorizationMaster, *csAddress, *timeZone;
};

// Texts and other constant values.
struct Constants {
    PyObject *ocpp, *uiPackage, *drv, *tz, *plugWord, *empty, *spidev, *plug0, *one, *zero;
    PyObject *securePrefixes;  // ("https", "wss")
    PyObject *kovrPlugs;       // ("Plug0", "Plug1", "Plug4", "Plug3")
    PyObject *quexPlugs;       // ("Plug0", "Plug1")
    PyObject *keyKeyword;      // ("key",)
    PyObject *plugNumber;      // the sort key of a plug name
};

extern support::NameTable<ModuleNames> moduleNames;
extern support::NameTable<AttributeNames> attributeNames;
extern support::NameTable<SettingPaths> settingPaths;
extern support::NameTable<Constants> constants;

void fillNames();

// The bodies of the module's functions.
py::object checkConfigPlausibility(PyObject* globals, PyObject* config);
void checkTimeZoneMatchesConfigured(PyObject* globals, PyObject* config, PyObject* logFn);
py::object autoConnectorIdAssignment(PyObject* globals, PyObject* config);
py::object validateACEnergyMeters(PyObject* globals, PyObject* config, PyObject* initInfo);
void checkUpdateForConfigCompatibility(PyObject* globals, PyObject* config, PyObject* environment);

// `config.getValue(path)`
inline py::object getValue(PyObject* config, PyObject* path) {
    return support::callMethod(config, attributeNames.getValue, path);
}

// `owner.name`, for a module-level name looked up at the moment of use.
inline py::object attributeOf(PyObject* globals, PyObject* global, PyObject* name) {
    return support::getAttr(support::lookupGlobal(globals, global).ptr(), name);
}

// Python's `a != b`.
inline bool notEqual(PyObject* a, PyObject* b) {
    return support::isTrue(support::steal(PyObject_RichCompare(a, b, Py_NE)).ptr());
}

}  // namespace settings_checks
