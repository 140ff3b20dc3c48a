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
    support::call(lookupGlobal(globals, n.logToWarnings).ptr(), text.ptr());
    support::call(lookupGlobal(globals, n.print).ptr(), text.ptr());
}

// The notification function of one call, made anew for every call as a nested function would be.
py::object makeNotification(PyObject* globals) {
    return support::makeFunction(support::declare<configChangeNotification>("_configChangeNotification", {"msg"}),
                                 globals, lookupGlobal(globals, n.moduleName).ptr(),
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

    py::object setValue(PyObject* path, PyObject* value) { return callMethod(config, n.setValue, path, value); }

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

    py::object deviceTypeMember(PyObject* member) { return attributeOf(globals, n.DeviceType, member); }
    py::object viewMember(PyObject* member) { return attributeOf(globals, n.UITypes, member); }

    bool uiPackagePresent() {
        py::object path = attributeOf(globals, n.os, n.path);
        return isTrue(callMethod(path.ptr(), n.exists, n.uiPackage).ptr());
    }
};

// Rule 2: an OCPP authorisation master needs OCPP; the master goes back to its default.
void ocppAuthorisation(Check& check, PyObject* ocppEnabled, PyObject* authorizationMaster) {
    if (isTrue(ocppEnabled) || !support::equal(authorizationMaster, n.ocpp)) return;
    check.notify(py::str("OCPP Authentication configured but OCPP not enabled set back to default"));
    callMethod(check.config, n.setDefault, n.authorizationMasterPath);
    check.configChanged = true;
}

// A secure central-system address must name a host. One that has none at all (nothing between the
// scheme and the path) cannot be connected to: OCPP is switched off and the master restored. An
// address that cannot be parsed is left to the OCPP client.
void secureAddress(Check& check, PyObject* ocppEnabled) {
    if (!isTrue(ocppEnabled)) return;
    py::object address = getValue(check.config, n.csAddressPath);
    if (!isTrue(callMethod(address.ptr(), n.startswith, n.securePrefixes).ptr())) return;
    PyObject* parts = PyObject_CallOneArg(lookupGlobal(check.globals, n.urlsplit).ptr(), address.ptr());
    if (parts == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) support::throwPythonError();
        PyErr_Clear();
        return;
    }
    py::object hostname = support::getAttr(support::steal(parts).ptr(), n.hostname);
    if (isTrue(hostname.ptr())) return;
    callMethod(check.config, n.setDefault, n.authorizationMasterPath);
    check.configChanged = true;
    py::object result = check.setValue(n.ocppEnablePath, Py_False);
    py::str report("!!Secure socket OCPP connection is not supported due to: missing hostname in "
                   "OCPP/ConnectionParameters/CsAddress , set to NOCPP");
    check.repaired(n.ocppEnablePath, ocppEnabled, result, report);
}

// Steps a and b of the device rules: no UI package makes the device a DRV device; a view that the
// family does not show is replaced by the family's own.
void noUiPackage(Check& check, PyObject* deviceType, const char* report) {
    if (check.uiPackagePresent()) return;
    py::object dravelo = check.deviceTypeMember(n.DRAVELO);
    py::object result = check.setValue(n.deviceTypePath, dravelo.ptr());
    check.repaired(n.deviceTypePath, deviceType, result, py::str(report));
}

// Step c: the configured plugs that the family has, in their order; the others are removed. The
// KOVR family falls back to Plug0 alone when none is left.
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
    if (plug0Fallback && PyList_GET_SIZE(validPlugs.ptr()) == 0) validPlugs.append(borrow(n.plug0));
    py::object result = check.setValue(n.configuredPlugsPath, validPlugs.ptr());
    check.repaired(n.configuredPlugsPath, configuredPlugs, result,
                   message("Invalid plug configured for ", family, " Device ", invalidPlugs, " ,set to ", validPlugs));
    check.triggerMalfunctionMode = true;
}

void kovrFamily(Check& check, PyObject* deviceType, PyObject* viewType, PyObject* configuredPlugs) {
    noUiPackage(check, deviceType, "KOVR40/KOVR75XA Device configured but no QX package, set do DRV device");
    py::object custom10 = check.viewMember(n.UI_VIEW_CUSTOM_10);
    if (notEqual(viewType, custom10.ptr())) {
        py::object result = check.setValue(n.deviceViewPath, custom10.ptr());
        check.repaired(n.deviceViewPath, viewType, result,
                       py::str("KOVR40/KOVR75XA Device configured but UI not set to custom10, set UI to custom10"));
    }
    plugsOfFamily(check, configuredPlugs, n.kovrPlugs, true, "KOVR40/KOVR75XA");
}

void quexHub(Check& check, PyObject* deviceType, PyObject* viewType, PyObject* configuredPlugs) {
    noUiPackage(check, deviceType, "QX Device configured but no QX package, set do DRV device");
    if (notEqual(viewType, check.viewMember(n.UI_VIEW_CUSTOM_10).ptr()) &&
        notEqual(viewType, check.viewMember(n.UI_VIEW_QX).ptr())) {
        py::object qx = check.viewMember(n.UI_VIEW_QX);
        py::object result = check.setValue(n.deviceViewPath, qx.ptr());
        check.repaired(n.deviceViewPath, viewType, result,
                       py::str("QX Device configured but UI not set to qx, set UI to qx"));
    }
    plugsOfFamily(check, configuredPlugs, n.quexPlugs, false, "QX");
}

bool isKovr(Check& check, PyObject* deviceType) {
    return support::equal(deviceType, check.deviceTypeMember(n.KOVR40).ptr()) ||
           support::equal(deviceType, check.deviceTypeMember(n.KOVR75XA).ptr());
}

bool isQuexHub(Check& check, PyObject* deviceType) {
    return support::equal(deviceType, check.deviceTypeMember(n.QUEX_HUB).ptr());
}

// Rule 5: the QX and custom10 views belong to the QX and KOVR devices; any other device gets "drv".
void viewOfAnotherDevice(Check& check, PyObject* deviceType, PyObject* viewType) {
    const bool familyView = support::equal(viewType, check.viewMember(n.UI_VIEW_CUSTOM_10).ptr()) ||
                            support::equal(viewType, check.viewMember(n.UI_VIEW_QX).ptr());
    if (!familyView || isQuexHub(check, deviceType) || isKovr(check, deviceType)) return;
    py::object result = check.setValue(n.deviceViewPath, n.drv);
    check.repaired(n.deviceViewPath, viewType, result,
                   py::str("uiqx configured on a non QX/KOVR device, set ui to drv"));
}

}  // namespace

py::object checkConfigPlausibility(PyObject* globals, PyObject* config) {
    Check check{globals, config, makeNotification(globals)};
    // Every rule works with the values as they were at the start of the call.
    py::object configuredPlugs = getValue(config, n.configuredPlugsPath);
    py::object deviceType = getValue(config, n.deviceTypePath);
    py::object viewType = getValue(config, n.deviceViewPath);
    py::object ocppEnabled = getValue(config, n.ocppEnablePath);
    py::object authorizationMaster = getValue(config, n.authorizationMasterPath);

    ocppAuthorisation(check, ocppEnabled.ptr(), authorizationMaster.ptr());
    secureAddress(check, ocppEnabled.ptr());
    if (isKovr(check, deviceType.ptr()))
        kovrFamily(check, deviceType.ptr(), viewType.ptr(), configuredPlugs.ptr());
    else if (isQuexHub(check, deviceType.ptr()))
        quexHub(check, deviceType.ptr(), viewType.ptr(), configuredPlugs.ptr());
    viewOfAnotherDevice(check, deviceType.ptr(), viewType.ptr());

    if (!isTrue(attributeOf(globals, n.FeatureFlags, n.DOCKER).ptr()))
        support::call(lookupGlobal(globals, n.checkTimeZoneMatchesConfigured).ptr(), config, check.notification.ptr());
    return support::steal(PyTuple_Pack(2, check.configChanged ? Py_True : Py_False,
                                       check.triggerMalfunctionMode ? Py_True : Py_False));
}

// Reports a configured time zone that is missing or unknown, and one that differs from the zone of
// the process (`TZ`); repairs nothing.
void checkTimeZoneMatchesConfigured(PyObject* globals, PyObject* config, PyObject* logFn) {
    py::object configuredTZ = getValue(config, n.timeZonePath);
    py::object environ = attributeOf(globals, n.os, n.environ);
    py::object envTZ = callMethod(environ.ptr(), n.get, n.tz);
    if (!isTrue(configuredTZ.ptr()) ||
        !isTrue(support::call(lookupGlobal(globals, n.timeZoneValidator).ptr(), configuredTZ.ptr()).ptr()))
        support::call(logFn, message("No time zone found for key ", configuredTZ, " from config").ptr());
    if (notEqual(configuredTZ.ptr(), envTZ.ptr()))
        support::call(logFn, message("time zone mismatch, active:", envTZ, ", configured:", configuredTZ).ptr());
}

}  // namespace settings_checks
