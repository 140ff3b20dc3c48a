// The plausibility check: repairs of setting combinations that the station cannot run with, each
// made through the configuration's own writes (validated, announced, saved by its delayed save)
// and reported on the shared warning log and on standard output; then the time-zone comparison.
#include "checks.hpp"

namespace settings_checks {

using support::borrow;
using support::callMethod;
using support::isTrue;
using support::lookupGlobal;
using support::message;

namespace {

// `_configChangeNotification(msg)`: one report, first to the shared warning log, then printed.
void configChangeNotification(PyObject* globals, PyObject* msg) {
    py::str text = message("Config plausibility check: ", msg);
    support::call(lookupGlobal(globals, moduleNames.logToWarnings).ptr(), text.ptr());
    support::call(lookupGlobal(globals, moduleNames.print).ptr(), text.ptr());
}

// The notification function of one call, made anew for every call as a nested function would be.
py::object makeNotification(PyObject* globals) {
    return support::makeFunction(support::declare<configChangeNotification>("_configChangeNotification", {"msg"}),
                                 globals, lookupGlobal(globals, moduleNames.moduleName).ptr(),
                                 "checkConfigPlausibility.<locals>._configChangeNotification");
}

// One call of the check: the configuration, the report function and the two result flags.
struct Check {
    PyObject* globals;
    PyObject* config;
    py::object notification;
    bool configChanged = false;
    bool triggerMalfunctionMode = false;

    void notify(const py::str& text) { support::call(notification.ptr(), text.ptr()); }

    py::object setValue(PyObject* path, PyObject* value) {
        return callMethod(config, attributeNames.setValue, path, value);
    }

    // Reports a repair written with setValue. A write that the configuration refused answers with
    // the value as it was; then the repair is reported as refused and counts as no change.
    void repaired(PyObject* path, PyObject* previous, const py::object& result, const py::str& report) {
        if (support::equal(result.ptr(), previous)) {
            notify(message(report, ": refused by the configuration, ", path, " stays ", result));
            return;
        }
        notify(report);
        configChanged = true;
    }

    py::object deviceTypeMember(PyObject* member) { return attributeOf(globals, moduleNames.DeviceType, member); }
    py::object viewMember(PyObject* member) { return attributeOf(globals, moduleNames.UITypes, member); }

    bool uiPackagePresent() {
        py::object path = attributeOf(globals, moduleNames.os, attributeNames.path);
        return isTrue(callMethod(path.ptr(), attributeNames.exists, constants.uiPackage).ptr());
    }
};

// An OCPP authorisation master needs OCPP; without it the master goes back to its default.
void ocppAuthorisation(Check& check, PyObject* ocppEnabled, PyObject* authorizationMaster) {
    if (isTrue(ocppEnabled) || !support::equal(authorizationMaster, constants.ocpp)) return;
    check.notify(py::str("OCPP Authentication configured but OCPP not enabled set back to default"));
    callMethod(check.config, attributeNames.setDefault, settingPaths.authorizationMaster);
    check.configChanged = true;
}

// The central-system address as a text, or an empty object when there is none to examine: the
// parameter is missing from the base, has no value (both a ValueError of getValue), holds a value
// getValue refuses (TypeError) or one that is no text.
py::object centralSystemAddress(PyObject* config) {
    PyObject* address = PyObject_CallMethodOneArg(config, attributeNames.getValue, settingPaths.csAddress);
    if (address == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            support::throwPythonError();
        PyErr_Clear();
        return py::object();
    }
    py::object value = support::steal(address);
    if (!PyUnicode_Check(value.ptr())) return py::object();
    return value;
}

// A secure central-system address must name a host. One that has none at all (nothing between the
// scheme and the path) cannot be connected to: OCPP is switched off and the master restored. An
// address that cannot be parsed is left to the OCPP client. The check is optional: an address
// that cannot be examined leaves it out, and the later rules run as they would without it.
void secureAddress(Check& check, PyObject* ocppEnabled) {
    if (!isTrue(ocppEnabled)) return;
    py::object address = centralSystemAddress(check.config);
    if (!address) return;
    if (!isTrue(callMethod(address.ptr(), attributeNames.startswith, constants.securePrefixes).ptr())) return;
    py::object parts;
    try {
        parts = support::call(lookupGlobal(check.globals, moduleNames.urlsplit).ptr(), address.ptr());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return;
    }
    py::object hostname = support::getAttr(parts.ptr(), attributeNames.hostname);
    if (isTrue(hostname.ptr())) return;
    callMethod(check.config, attributeNames.setDefault, settingPaths.authorizationMaster);
    check.configChanged = true;
    py::object result = check.setValue(settingPaths.ocppEnable, Py_False);
    py::str report("!!Secure socket OCPP connection is not supported due to: missing hostname in "
                   "OCPP/ConnectionParameters/CsAddress , set to NOCPP");
    check.repaired(settingPaths.ocppEnable, ocppEnabled, result, report);
}

// A device of the KOVR or QX family without the UI package on the station becomes a DRV device.
void noUiPackage(Check& check, PyObject* deviceType, const char* report) {
    if (check.uiPackagePresent()) return;
    py::object dravelo = check.deviceTypeMember(attributeNames.DRAVELO);
    py::object result = check.setValue(settingPaths.deviceType, dravelo.ptr());
    check.repaired(settingPaths.deviceType, deviceType, result, py::str(report));
}

// Keeps the configured plugs that the family has, in their order, and removes the others; the KOVR
// family falls back to Plug0 alone when none is left.
void plugsOfFamily(Check& check, PyObject* configuredPlugs, PyObject* allowed, bool plug0Fallback,
                   const char* family) {
    py::list validPlugs, invalidPlugs;
    py::object iterator = support::steal(PyObject_GetIter(configuredPlugs));
    for (;;) {
        PyObject* next = PyIter_Next(iterator.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) support::throwPythonError();
            break;
        }
        py::object plug = support::steal(next);
        (support::contains(allowed, plug.ptr()) ? validPlugs : invalidPlugs).append(plug);
    }
    if (PyList_GET_SIZE(invalidPlugs.ptr()) == 0) return;
    if (plug0Fallback && PyList_GET_SIZE(validPlugs.ptr()) == 0) validPlugs.append(borrow(constants.plug0));
    py::object result = check.setValue(settingPaths.configuredPlugs, validPlugs.ptr());
    check.repaired(settingPaths.configuredPlugs, configuredPlugs, result,
                   message("Invalid plug configured for ", family, " Device ", invalidPlugs, " ,set to ", validPlugs));
    check.triggerMalfunctionMode = true;
}

// Each of the three repairs runs whatever the others did: the UI package, a view the family does
// not show replaced by the family's own, the plugs.
void kovrFamily(Check& check, PyObject* deviceType, PyObject* viewType, PyObject* configuredPlugs) {
    noUiPackage(check, deviceType, "KOVR40/KOVR75XA Device configured but no QX package, set do DRV device");
    py::object custom10 = check.viewMember(attributeNames.UI_VIEW_CUSTOM_10);
    if (notEqual(viewType, custom10.ptr())) {
        py::object result = check.setValue(settingPaths.deviceView, custom10.ptr());
        check.repaired(settingPaths.deviceView, viewType, result,
                       py::str("KOVR40/KOVR75XA Device configured but UI not set to custom10, set UI to custom10"));
    }
    plugsOfFamily(check, configuredPlugs, constants.kovrPlugs, true, "KOVR40/KOVR75XA");
}

void quexHub(Check& check, PyObject* deviceType, PyObject* viewType, PyObject* configuredPlugs) {
    noUiPackage(check, deviceType, "QX Device configured but no QX package, set do DRV device");
    if (notEqual(viewType, check.viewMember(attributeNames.UI_VIEW_CUSTOM_10).ptr()) &&
        notEqual(viewType, check.viewMember(attributeNames.UI_VIEW_QX).ptr())) {
        py::object qx = check.viewMember(attributeNames.UI_VIEW_QX);
        py::object result = check.setValue(settingPaths.deviceView, qx.ptr());
        check.repaired(settingPaths.deviceView, viewType, result,
                       py::str("QX Device configured but UI not set to qx, set UI to qx"));
    }
    plugsOfFamily(check, configuredPlugs, constants.quexPlugs, false, "QX");
}

bool isKovr(Check& check, PyObject* deviceType) {
    return support::equal(deviceType, check.deviceTypeMember(attributeNames.KOVR40).ptr()) ||
           support::equal(deviceType, check.deviceTypeMember(attributeNames.KOVR75XA).ptr());
}

bool isQuexHub(Check& check, PyObject* deviceType) {
    return support::equal(deviceType, check.deviceTypeMember(attributeNames.QUEX_HUB).ptr());
}

// The QX and custom10 views belong to the QX and KOVR devices; any other device gets "drv".
void viewOfAnotherDevice(Check& check, PyObject* deviceType, PyObject* viewType) {
    const bool familyView = support::equal(viewType, check.viewMember(attributeNames.UI_VIEW_CUSTOM_10).ptr()) ||
                            support::equal(viewType, check.viewMember(attributeNames.UI_VIEW_QX).ptr());
    if (!familyView || isQuexHub(check, deviceType) || isKovr(check, deviceType)) return;
    py::object result = check.setValue(settingPaths.deviceView, constants.drv);
    check.repaired(settingPaths.deviceView, viewType, result,
                   py::str("uiqx configured on a non QX/KOVR device, set ui to drv"));
}

}  // namespace

py::object checkConfigPlausibility(PyObject* globals, PyObject* config) {
    Check check{globals, config, makeNotification(globals)};
    // Every repair works with the values as they were at the start of the call.
    py::object configuredPlugs = getValue(config, settingPaths.configuredPlugs);
    py::object deviceType = getValue(config, settingPaths.deviceType);
    py::object viewType = getValue(config, settingPaths.deviceView);
    py::object ocppEnabled = getValue(config, settingPaths.ocppEnable);
    py::object authorizationMaster = getValue(config, settingPaths.authorizationMaster);

    ocppAuthorisation(check, ocppEnabled.ptr(), authorizationMaster.ptr());
    secureAddress(check, ocppEnabled.ptr());
    if (isKovr(check, deviceType.ptr()))
        kovrFamily(check, deviceType.ptr(), viewType.ptr(), configuredPlugs.ptr());
    else if (isQuexHub(check, deviceType.ptr()))
        quexHub(check, deviceType.ptr(), viewType.ptr(), configuredPlugs.ptr());
    viewOfAnotherDevice(check, deviceType.ptr(), viewType.ptr());

    if (!isTrue(attributeOf(globals, moduleNames.FeatureFlags, attributeNames.DOCKER).ptr()))
        support::call(lookupGlobal(globals, moduleNames.checkTimeZoneMatchesConfigured).ptr(), config,
                      check.notification.ptr());
    return support::steal(PyTuple_Pack(2, check.configChanged ? Py_True : Py_False,
                                       check.triggerMalfunctionMode ? Py_True : Py_False));
}

// Reports a configured time zone that is missing or unknown, and one that differs from the zone of
// the process (`TZ`); repairs nothing.
void checkTimeZoneMatchesConfigured(PyObject* globals, PyObject* config, PyObject* logFn) {
    py::object configuredTZ = getValue(config, settingPaths.timeZone);
    py::object environ = attributeOf(globals, moduleNames.os, attributeNames.environ);
    py::object envTZ = callMethod(environ.ptr(), attributeNames.get, constants.tz);
    if (!isTrue(configuredTZ.ptr()) ||
        !isTrue(support::call(lookupGlobal(globals, moduleNames.timeZoneValidator).ptr(), configuredTZ.ptr()).ptr()))
        support::call(logFn, message("No time zone found for key ", configuredTZ, " from config").ptr());
    if (notEqual(configuredTZ.ptr(), envTZ.ptr()))
        support::call(logFn, message("time zone mismatch, active:", envTZ, ", configured:", configuredTZ).ptr());
}

}  // namespace settings_checks
