// Diode-control steps: the diode temperature limits of Device/DiodeControl carried to the plug and
// combined power-unit settings, then to the cooling and derating of every temperature sensor, and
// sensors 2 and 3 switched off for the orvane device type.
#include <vector>

#include "config/migration/UpgradeSteps/steps.hpp"
#include "support/unpack.hpp"

namespace upgrade_steps {
namespace {

struct DiodeNames {
    // Members of the document.
    PyObject* device;
    PyObject* diodeControl;
    PyObject* diodeDerating;
    PyObject* diodeShutdown;
    PyObject* plugDerating;
    PyObject* plugShutdown;
    PyObject* combinedDerating;
    PyObject* combinedShutdown;
    PyObject* enable;
    PyObject* startCooling;
    PyObject* cooling;
    PyObject* derating;
    PyObject* startTemp;
    PyObject* maxTemp;
    PyObject* shutdownTemp;
    PyObject* signal;
    PyObject* noKey;
    PyObject* type;
    PyObject* extensionTemp;
    PyObject* sensor2;
    PyObject* sensor3;
    // Words of a sensor's signal names, and the orvane device type.
    PyObject* plug;
    PyObject* powerUnit;
    PyObject* orvane;
    // The module-level name of the temperature-sensor section's key.
    PyObject* tempControlKey;
};

support::NameTable<DiodeNames> names;

void fillNames(DiodeNames& n) {
    n.device = support::intern("Device");
    n.diodeControl = support::intern("DiodeControl");
    n.diodeDerating = support::intern("DiodeDeratingTemp");
    n.diodeShutdown = support::intern("DiodeShutdownTemp");
    n.plugDerating = support::intern("PlugDiodeDeratingTemp");
    n.plugShutdown = support::intern("PlugDiodeShutdownTemp");
    n.combinedDerating = support::intern("PUGCombinedDiodeDeratingTemp");
    n.combinedShutdown = support::intern("PUGCombinedDiodeShutdownTemp");
    n.enable = support::intern("Enable");
    n.startCooling = support::intern("DiodeStartCoolingTemp");
    n.cooling = support::intern("Cooling");
    n.derating = support::intern("Derating");
    n.startTemp = support::intern("StartTemp");
    n.maxTemp = support::intern("MaxTemp");
    n.shutdownTemp = support::intern("ShutdownTemp");
    n.signal = support::intern("Signal");
    n.noKey = support::intern("");
    n.type = support::intern("Type");
    n.extensionTemp = support::intern("ExtensionTemp");
    n.sensor2 = support::intern("Sensor2");
    n.sensor3 = support::intern("Sensor3");
    n.plug = support::intern("Plug");
    n.powerUnit = support::intern("PowerUnit");
    n.orvane = support::intern("orvane");
    n.tempControlKey = support::intern("NEW_TEMP_CONTROL_KEY");
}

using support::mappingGet;

// DiodeControl of the document's Device, or an empty object when either is absent.
py::object diodeControlOf(PyObject* previousConfig) {
    py::object device = mappingGet(previousConfig, names.device);
    if (isAbsent(device.ptr())) return py::object();
    py::object diode = mappingGet(device.ptr(), names.diodeControl);
    if (isAbsent(diode.ptr())) return py::object();
    return diode;
}

// The limit `source` goes to `target` when the source is set and the target is not yet.
void copyLimit(PyObject* globals, PyObject* diode, PyObject* source, PyObject* target) {
    py::object value = mappingGet(diode, source);
    if (isAbsent(value.ptr()) || !isAbsent(mappingGet(diode, target).ptr())) return;
    setValue(globals, diode, target, value.ptr());
}

void migrateDiodeControlTo4_0_0(PyObject* globals, PyObject* previousConfig) {
    py::object diode = diodeControlOf(previousConfig);
    if (!diode) {
        logInfo(globals, py::str("There is no DiodeControl, skip rule!"));
        return;
    }
    copyLimit(globals, diode.ptr(), names.diodeDerating, names.plugDerating);
    copyLimit(globals, diode.ptr(), names.diodeShutdown, names.plugShutdown);
}

void migrateDiodeControlTo4_0_0InPowerSink(PyObject* globals, PyObject* previousConfig) {
    py::object diode = diodeControlOf(previousConfig);
    if (!diode) return;
    copyLimit(globals, diode.ptr(), names.diodeDerating, names.combinedDerating);
    copyLimit(globals, diode.ptr(), names.diodeShutdown, names.combinedShutdown);
}

// `word in sensor.get("Signal", [])`, the signal read anew for every test.
bool signalNames(PyObject* sensor, PyObject* word) {
    py::list noSignal;
    return support::contains(mappingGet(sensor, names.signal, noSignal.ptr()).ptr(), word);
}

// Sets `key` of `target` from the DiodeControl member `source` unless that is absent.
void setFromDiode(PyObject* globals, PyObject* diode, PyObject* source, PyObject* target, PyObject* key) {
    py::object value = mappingGet(diode, source);
    if (!isAbsent(value.ptr())) setValue(globals, target, key, value.ptr());
}

void fillSensor(PyObject* globals, PyObject* diode, PyObject* sensor) {
    for (PyObject* part : {names.cooling, names.derating})
        if (isAbsent(mappingGet(sensor, part).ptr())) setValue(globals, sensor, part, py::dict().ptr());
    py::object cooling = mappingGet(sensor, names.cooling);
    py::object derating = mappingGet(sensor, names.derating);

    py::object enable = mappingGet(diode, names.enable);
    if (!isAbsent(enable.ptr())) {
        setValue(globals, cooling.ptr(), names.enable, enable.ptr());
        setValue(globals, derating.ptr(), names.enable, enable.ptr());
    }
    setFromDiode(globals, diode, names.startCooling, cooling.ptr(), names.startTemp);

    PyObject* deratingKey = names.noKey;
    PyObject* shutdownKey = names.noKey;
    if (signalNames(sensor, names.plug)) {
        deratingKey = names.plugDerating;
        shutdownKey = names.plugShutdown;
    } else if (signalNames(sensor, names.powerUnit)) {
        deratingKey = names.combinedDerating;
        shutdownKey = names.combinedShutdown;
    }
    py::object startDerating = mappingGet(diode, deratingKey);
    if (!isAbsent(startDerating.ptr())) {
        setValue(globals, derating.ptr(), names.startTemp, startDerating.ptr());
        setValue(globals, cooling.ptr(), names.maxTemp, startDerating.ptr());
    }
    setFromDiode(globals, diode, shutdownKey, derating.ptr(), names.shutdownTemp);
}

void migrateDiodeControlTo4_1_0(PyObject* globals, PyObject* previousConfig) {
    py::object device = mappingGet(previousConfig, names.device);
    if (isAbsent(device.ptr())) return;
    py::object diode = mappingGet(device.ptr(), names.diodeControl);
    if (isAbsent(diode.ptr())) return;
    py::object tempControlKey = support::lookupGlobal(globals, names.tempControlKey);
    py::object tempControl = mappingGet(device.ptr(), tempControlKey.ptr());
    if (isAbsent(tempControl.ptr())) return;

    // The sensors are the members that are objects, fixed before any of them is filled.
    std::vector<support::Pair> members;
    support::itemsOf(tempControl.ptr(), members);
    std::vector<py::object> sensors;
    for (const support::Pair& member : members)
        if (support::isDict(member.value.ptr())) sensors.push_back(member.value);
    for (const py::object& sensor : sensors) fillSensor(globals, diode.ptr(), sensor.ptr());
}

// Switches off the cooling and derating of one sensor, each only where it is an object; tells
// whether anything was switched off.
bool switchOffSensor(PyObject* globals, PyObject* sensor) {
    if (!support::isDict(sensor)) return false;
    bool switched = false;
    for (PyObject* part : {names.cooling, names.derating}) {
        py::object control = mappingGet(sensor, part);
        if (!support::isDict(control.ptr())) continue;
        setValue(globals, control.ptr(), names.enable, Py_False);
        switched = true;
    }
    return switched;
}

void migrateDiodeControlTo4_1_0_Orvane(PyObject* globals, PyObject* previousConfig) {
    py::object device = mappingGet(previousConfig, names.device);
    if (isAbsent(device.ptr())) return;
    py::object type = mappingGet(device.ptr(), names.type);
    if (isAmong(type.ptr(), py::list(py::make_tuple(py::none(), py::str(""))))) return;
    py::object tempControl = mappingGet(device.ptr(), names.extensionTemp);
    if (isAbsent(tempControl.ptr())) return;
    if (!support::equal(type.ptr(), names.orvane)) return;

    // A sensor, or a Cooling or Derating of it, that is missing or not an object is passed over
    // and nothing is created for it; the other sensor is still switched off.
    py::object sensor2 = mappingGet(tempControl.ptr(), names.sensor2);
    bool switched2 = switchOffSensor(globals, sensor2.ptr());
    py::object sensor3 = mappingGet(tempControl.ptr(), names.sensor3);
    bool switched3 = switchOffSensor(globals, sensor3.ptr());
    if (!switched2 && !switched3) return;
    logInfo(globals, support::message("Disable ", sensor2, " and ", sensor3, " for ", type));
}

}  // namespace

Steps diodeControlSteps() {
    names.fill(fillNames);
    return {
        support::declare<migrateDiodeControlTo4_0_0>("migrateDiodeControlTo4_0_0", {"previousConfig"},
                                                     "Copy the diode temperature limits to the plug diode settings."),
        support::declare<migrateDiodeControlTo4_0_0InPowerSink>("migrateDiodeControlTo4_0_0InPowerSink",
                                                                {"previousConfig"},
            "Copy the diode temperature limits to the combined power-unit diode settings."),
        support::declare<migrateDiodeControlTo4_1_0>("migrateDiodeControlTo4_1_0", {"previousConfig"},
            "Fill the cooling and derating settings of every temperature sensor."),
        support::declare<migrateDiodeControlTo4_1_0_Orvane>("migrateDiodeControlTo4_1_0_Orvane", {"previousConfig"},
            "Switch off cooling and derating of sensors 2 and 3 for the orvane device type."),
    };
}

}  // namespace upgrade_steps
