// The start-up checks beside the plausibility check: connector numbering, the energy meters of the
// AC plugs and the update marker files. None of them writes a setting.
#include "checks.hpp"

namespace settings_checks {

using support::borrow;
using support::callMethod;
using support::getAttr;
using support::isTrue;
using support::lookupGlobal;
using support::message;
using support::steal;

namespace {

using support::nextItem;
using support::setItem;

// `sorted(plugs, key=lambda plug: int(plug.replace("Plug", "")))`: stable, so equal numbers keep
// their configured order. Answered as a tuple, which no code run while it is walked can change.
py::object sortedByPlugNumber(PyObject* plugs) {
    py::object sortedPlugs = steal(PySequence_List(plugs));
    support::callMethodWithKeywords(sortedPlugs.ptr(), attributeNames.sort, constants.keyKeyword, constants.plugNumber);
    return steal(PyList_AsTuple(sortedPlugs.ptr()));
}

// A list's items as a tuple: a snapshot that no code run while it is walked can change.
py::tuple snapshot(const py::list& items) {
    return py::reinterpret_steal<py::tuple>(steal(PyList_AsTuple(items.ptr())).release());
}

}  // namespace

// Plug name -> OCPP connector number, in ascending plug-number order. The configured numbers stand
// unless one of them is 0, which asks for numbering all plugs from 1 upwards.
py::object autoConnectorIdAssignment(PyObject*, PyObject* config) {
    py::object plugs = getValue(config, settingPaths.configuredPlugs);
    if (!isTrue(plugs.ptr())) plugs = steal(PyList_New(0));
    py::object sortedPlugs = sortedByPlugNumber(plugs.ptr());
    const Py_ssize_t count = PyTuple_GET_SIZE(sortedPlugs.ptr());
    py::object configured = steal(PyDict_New());
    if (count == 0) return configured;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object plug = borrow(PyTuple_GET_ITEM(sortedPlugs.ptr(), i));
        py::object path = message("OCPP/DeviceParameters/Plugs/", plug, "/connectorId");
        py::object connectorId = getValue(config, path.ptr());
        setItem(configured.ptr(), plug.ptr(), connectorId.ptr());
    }
    py::object numbers = callMethod(configured.ptr(), attributeNames.values);
    if (!support::contains(numbers.ptr(), constants.zero)) return configured;
    py::object renumbered = steal(PyDict_New());
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object position = steal(PyLong_FromSsize_t(i + 1));
        setItem(renumbered.ptr(), PyTuple_GET_ITEM(sortedPlugs.ptr(), i), position.ptr());
    }
    return renumbered;
}

// True when every energy meter that the configuration places on an SPI device of a configured AC
// plug was found by the host at start-up.
py::object validateACEnergyMeters(PyObject* globals, PyObject* config, PyObject* initInfo) {
    py::object configuredPlugs = getValue(config, settingPaths.configuredPlugs);
    py::list acPlugs;
    py::object iterator = steal(PyObject_GetIter(lookupGlobal(globals, moduleNames.HBQ_PLUG_COLLECTION).ptr()));
    while (py::object plug = nextItem(iterator.ptr())) {
        py::object name = getAttr(plug.ptr(), attributeNames.name);
        if (!support::contains(configuredPlugs.ptr(), name.ptr())) continue;
        py::object type = getAttr(plug.ptr(), attributeNames.type);
        py::object acType = attributeOf(globals, moduleNames.HbqPlugType, attributeNames.AC);
        if (support::equal(type.ptr(), acType.ptr())) acPlugs.append(plug);
    }

    py::object spiMeters = steal(PyDict_New());  // plug name -> meter address
    for (py::handle plug : snapshot(acPlugs)) {
        py::object name = getAttr(plug.ptr(), attributeNames.name);
        py::object address = getValue(config, message("Dispenser/Plugs/", name, "/MeterAddress").ptr());
        if (!isTrue(address.ptr())) address = borrow(constants.empty);
        if (support::contains(address.ptr(), constants.spidev)) setItem(spiMeters.ptr(), name.ptr(), address.ptr());
    }
    if (PyDict_GET_SIZE(spiMeters.ptr()) == 0) return borrow(Py_True);

    py::list devicePaths;
    py::list addresses = py::reinterpret_steal<py::list>(steal(PyDict_Values(spiMeters.ptr())).release());
    for (py::handle address : snapshot(addresses)) {
        py::object pattern = lookupGlobal(globals, moduleNames.REGEX_SPI_DEVICE);
        py::object found = callMethod(pattern.ptr(), attributeNames.search, address.ptr());
        py::object device = callMethod(found.ptr(), attributeNames.group, constants.one);
        devicePaths.append(message("/dev/", device));
    }
    for (py::handle devicePath : snapshot(devicePaths)) {
        py::object meters = getAttr(initInfo, attributeNames.foundEnergyMeters);
        if (!support::contains(meters.ptr(), devicePath.ptr())) return borrow(Py_False);
    }
    return borrow(Py_True);
}

namespace {

bool markerExists(PyObject* globals, PyObject* marker) {
    py::object path = attributeOf(globals, moduleNames.os, attributeNames.path);
    return isTrue(callMethod(path.ptr(), attributeNames.exists, marker).ptr());
}

// Deletes a marker file. One that someone else removed since it was found counts as consumed;
// every other error of the delete reaches the caller.
void consumeMarker(PyObject* globals, PyObject* marker) {
    py::object os = lookupGlobal(globals, moduleNames.os);
    try {
        callMethod(os.ptr(), attributeNames.remove, marker);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_FileNotFoundError)) throw;
    }
}

void setFirstRun(PyObject* environment, bool firstRun) {
    py::object statistics = getAttr(environment, attributeNames.statistics);
    support::setAttr(statistics.ptr(), attributeNames.isWekVersionFirstRun, firstRun ? Py_True : Py_False);
}

}  // namespace

// Consumes the update process's marker files and tells the statistics whether this start is the
// first run of a newly installed version.
void checkUpdateForConfigCompatibility(PyObject* globals, PyObject*, PyObject* environment) {
    py::object updateSuccess = lookupGlobal(globals, moduleNames.updateSuccessMarker);
    if (markerExists(globals, updateSuccess.ptr())) {
        consumeMarker(globals, updateSuccess.ptr());
        py::object firmwareRequest = lookupGlobal(globals, moduleNames.firmwareRequestMarker);
        if (markerExists(globals, firmwareRequest.ptr())) consumeMarker(globals, firmwareRequest.ptr());
        setFirstRun(environment, true);
        return;
    }
    py::object firmwareRequest = lookupGlobal(globals, moduleNames.firmwareRequestMarker);
    if (!markerExists(globals, firmwareRequest.ptr())) return;
    consumeMarker(globals, firmwareRequest.ptr());
    setFirstRun(environment, false);
}

}  // namespace settings_checks
