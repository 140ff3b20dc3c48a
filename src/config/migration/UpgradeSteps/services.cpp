// Services and OCPP: the services that display and power-sink controllers do not run, the highest
// charging-profile stack level, and how the stored OCPP authorization key is to be read.
#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {
namespace {

// The attributes that describe a failed decoding, and the encoding of the key.
struct ServiceNames {
    PyObject* moduleName;
    PyObject* qualifiedName;
    PyObject* reason;
    PyObject* args;
    PyObject* encode;
};

support::NameTable<ServiceNames> names;

void fillNames(ServiceNames& n) {
    n.moduleName = support::intern("__module__");
    n.qualifiedName = support::intern("__qualname__");
    n.reason = support::intern("reason");
    n.args = support::intern("args");
    n.encode = support::intern("encode");
}

// The roles whose OCPP connection, meter control and cluster master are switched off.
py::list rolesWithoutServices() { return texts({"RemoteDisplay1", "RemoteHMI1", "RemoteHMI2", "PowerSinkControl"}); }

py::list clusterMasterModes() { return texts({"MasterLocal", "Master3", "Master10", "MasterFull"}); }

void migrateServicesTo4_0(PyObject* globals, PyObject* previousConfig) {
    py::object previousDevice = get(previousConfig, "Device");
    if (isAbsent(previousDevice.ptr())) return;
    py::object role = get(previousDevice.ptr(), "Role");
    if (isAmong(role.ptr(), py::list(py::make_tuple(py::none(), py::str(""))))) return;
    // The role decides first: the sections of a role that keeps its services are not read.
    if (!isAmong(role.ptr(), rolesWithoutServices())) return;

    py::dict noOCPP;
    py::object previousOCPP = get(previousConfig, "OCPP", noOCPP.ptr());
    py::object previousOCPPEnable = get(previousOCPP.ptr(), "Enable", Py_False);
    py::object previousMeterControl = get(previousDevice.ptr(), "MeterControl");
    py::object masterMode = get(previousDevice.ptr(), "HalvorMaster");

    if (support::isTrue(previousOCPPEnable.ptr())) {
        logInfo(globals, support::message("Disable OCPP for ", role));
        setValue(globals, previousOCPP.ptr(), "Enable", Py_False);
    }
    if (support::isTrue(previousMeterControl.ptr())) {
        logInfo(globals, support::message("Disable MeterControl for ", role));
        setValue(globals, previousDevice.ptr(), "MeterControl", Py_False);
    }
    if (isAmong(masterMode.ptr(), clusterMasterModes())) {
        logInfo(globals, support::message("Disable QLMControl for ", role));
        setValue(globals, previousDevice.ptr(), "HalvorMaster", py::str("MasterDisabled").ptr());
    }
}

void migrateMaxStackLevel(PyObject* globals, PyObject* previousConfig) {
    py::object ocpp = get(previousConfig, "OCPP");
    if (!support::isTrue(ocpp.ptr())) return;
    py::object params = get(ocpp.ptr(), "ConfigurationParameters");
    if (!support::isTrue(params.ptr())) return;
    py::object level = get(params.ptr(), "ChargeProfileMaxStackLevel");
    if (level.is_none()) return;
    py::int_ maxLevel(10);
    if (support::equal(level.ptr(), maxLevel.ptr())) return;
    setValue(globals, params.ptr(), "ChargeProfileMaxStackLevel", maxLevel.ptr());
}

// What went wrong, for the log: the kind of the error and its reason. A codec error's text quotes
// the character it stopped at, so only its `reason` is used; the hexadecimal decoder's errors carry
// their reason as their only argument. Nothing of the key itself is ever part of it.
py::str failureDescription(PyObject* error) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
    py::object kind = support::getAttr(type, names.qualifiedName);
    py::object module = support::getAttr(type, names.moduleName);
    if (!support::equal(module.ptr(), py::str("builtins").ptr())) kind = support::message(module, ".", kind);

    py::object reason;
    if (PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(PyExc_UnicodeError))) {
        if (PyObject_HasAttr(error, names.reason)) {
            py::object value = support::getAttr(error, names.reason);
            if (PyUnicode_Check(value.ptr())) reason = value;
        }
    } else {
        py::object args = support::getAttr(error, names.args);
        if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
            PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)))
            reason = support::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    }
    return reason ? support::message(kind, ": ", reason) : support::message(kind);
}

void migrateOcppKeyInterpretation_4_5_x(PyObject* globals, PyObject* previousConfig) {
    py::dict noOCPP, noConfigParams, noSecurityParams;
    py::str noKey("");
    py::object previousOCPP = get(previousConfig, "OCPP", noOCPP.ptr());
    py::object previousOCPPEnable = get(previousOCPP.ptr(), "Enable", Py_False);
    py::object previousConfigParams = get(previousOCPP.ptr(), "ConfigurationParameters", noConfigParams.ptr());
    py::object previousSecurityParams =
        get(previousConfigParams.ptr(), "SecurityParameters", noSecurityParams.ptr());
    py::object previousAuthorizationKey = get(previousSecurityParams.ptr(), "AuthorizationKey", noKey.ptr());
    if (!support::isTrue(previousOCPPEnable.ptr()) || !support::isTrue(previousAuthorizationKey.ptr())) return;

    // The strict decoder: pairs of ASCII hexadecimal digits and nothing else. Its own error is a
    // ValueError, as is the one for a text outside ASCII; a key that is no text raises TypeError,
    // which is not caught.
    py::object unhexlify = support::importFrom("binascii", "unhexlify");
    py::object hexFailure;
    try {
        support::call(unhexlify.ptr(), previousAuthorizationKey.ptr());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        hexFailure = error.value();
    }
    if (!hexFailure) {
        setValue(globals, previousSecurityParams.ptr(), "KeyInterpretation", py::str("hexadecimal").ptr());
        logInfo(globals, py::str("Interpreting as hexadecimal"));
        return;
    }

    py::object encodeFailure;
    try {
        support::callMethod(previousAuthorizationKey.ptr(), names.encode, py::str("utf-8").ptr());
    } catch (py::error_already_set& error) {
        // UnicodeError is a ValueError.
        if (!error.matches(PyExc_ValueError)) throw;
        encodeFailure = error.value();
    }
    if (!encodeFailure) {
        setValue(globals, previousSecurityParams.ptr(), "KeyInterpretation", py::str("utf-8").ptr());
        logInfo(globals, py::str("Failed with %s. Interpreting as utf-8"), failureDescription(hexFailure.ptr()).ptr());
        return;
    }
    logWarning(globals, py::str("Unicode interpretation failed %s."), failureDescription(encodeFailure.ptr()).ptr());
}

}  // namespace

Steps serviceSteps() {
    names.fill(fillNames);
    return {
        support::declare<migrateServicesTo4_0>("migrateServicesTo4_0", {"previousConfig"},
            "Switch off OCPP, meter control and the cluster master for display and power-sink-control roles."),
        support::declare<migrateMaxStackLevel>("migrateMaxStackLevel", {"previousConfig"},
            "Set ChargeProfileMaxStackLevel of the OCPP configuration parameters to 10 where it is set."),
        support::declare<migrateOcppKeyInterpretation_4_5_x>("migrateOcppKeyInterpretation_4_5_x",
                                                            {"previousConfig"},
            "Record how the stored OCPP authorization key is to be read."),
    };
}

}  // namespace upgrade_steps
