// The conversion of a charge box's configuration into the sectioned layout, with the power sink's
// file merged over it for the power-stack devices.
#include "config/migration/UpgradeToYRB/yrb.hpp"
#include "support/log.hpp"
#include "support/regular_file.hpp"

namespace yrb {
namespace {

using support::borrow;
using support::callMethod;
using support::lookupGlobal;
using support::steal;

// A plain value (neither an object nor null) at "Device/Serial" would take the place of the whole
// "DeviceDetails" section, and the rows for "Device/Type" and "Device/Variant" would then fail on
// it. Such a value is kept as the member "Serial" of the section instead (its flat key becomes
// "Device/Serial/Serial", which the "Device/Serial" row moves to "DeviceDetails/Serial" in the
// row's turn), with a warning; null there is dropped. Any other flat configuration is used as it is.
py::object withSerialAsMember(PyObject* flatConfigData, PyObject* logger) {
    // The absent sentinel is compared by identity, which tells a missing key from one stored as
    // null; a None default would merge the two cases.
    py::object serial = support::mappingGet(flatConfigData, texts.deviceSerial, callValues.absent);
    if (serial.ptr() == callValues.absent || support::isDict(serial.ptr())) return borrow(flatConfigData);
    if (!serial.is_none())
        support::log::write(logger, support::log::WARNING, logTexts.plainSerialMessage, serial.ptr());
    // The items go into a new dict, so the caller's flat configuration stays unchanged; the
    // conversion has already read the device type and the power units from it.
    py::object mended = steal(PyDict_New());
    support::forEachItem(flatConfigData, [&](PyObject* key, PyObject* value) {
        if (!support::equal(key, texts.deviceSerial))
            setItem(mended.ptr(), key, value);
        else if (value != Py_None)
            setItem(mended.ptr(), texts.deviceSerialMember, value);
    });
    return mended;
}

// The errors for which `is_file()` answers false instead of raising: nothing at the path, or a
// path that cannot lead to a file (a dangling or looping link, a component that is no directory).
bool isAbsence(int error) { return error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP; }

// The power sink's file as a text file in the default encoding, or an empty object when it is not
// a regular file: absent, or something else (a FIFO, a device, a socket, a directory). The file is
// tested on the descriptor it is read from, so a file swapped for another kind after the test is
// never read. Any other failure to open it is its OSError.
py::object openPowerSinkFile(PyObject* path) {
    support::FsPath file;
    try {
        file = support::fsPath(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // an embedded null character names no file
        return py::object();
    }
    const support::OpenedForReading opened = support::openRegularReleasingThreads(file.bytes.c_str());
    if (opened.fd < 0) {
        if (opened.special || isAbsence(opened.error)) return py::object();
        support::raiseNotOpened(opened, file.text.ptr());
    }
    return support::textFileOfRegular(opened, file.text.ptr(), nullptr);
}

}  // namespace

// Collects the units named by the configured plugs' "Plugs/<plug>/PowerUnits" texts, without
// repeats and sorted. With Plug0 holding "B,A", Plug1 holding "B," and Plug2 configured as well,
// the result is ["A", "B"]: the repeated B merges in the set, the empty piece is dropped and Plug2
// is skipped as a member of AC_PLUGS. No configured plugs gives an empty list.
py::object gatherConfiguredPowerUnits(PyObject* globals, PyObject* flagConfigData) {
    py::object noPlugs = steal(PyList_New(0));
    py::object configuredPlugs = support::mappingGet(flagConfigData, texts.configuredPlugs, noPlugs.ptr());
    py::object configuredPowerUnits = steal(PySet_New(nullptr));
    py::object plugs = steal(PyObject_GetIter(configuredPlugs.ptr()));
    while (PyObject* next = PyIter_Next(plugs.ptr())) {
        py::object plug = steal(next);
        if (support::contains(lookupGlobal(globals, moduleNames.AC_PLUGS).ptr(), plug.ptr())) continue;
        py::str path = support::message("Plugs/", plug, "/PowerUnits");
        py::object powerUnits = support::mappingGet(flagConfigData, path.ptr(), texts.empty);
        // An exact str is split directly; a subclass or another type goes through its own split
        // method, so an override or a missing method acts as it would in Python. The limit of -1
        // means every separator splits.
        py::object pieces = PyUnicode_CheckExact(powerUnits.ptr())
                                ? steal(PyUnicode_Split(powerUnits.ptr(), texts.comma, -1))
                                : callMethod(powerUnits.ptr(), methodNames.split, texts.comma);
        py::object piecesIterator = steal(PyObject_GetIter(pieces.ptr()));
        while (PyObject* nextPiece = PyIter_Next(piecesIterator.ptr())) {
            py::object piece = steal(nextPiece);
            // Splitting leaves empty pieces between adjacent separators or at the ends; the truth
            // test keeps them out of the set.
            if (support::isTrue(piece.ptr()) && PySet_Add(configuredPowerUnits.ptr(), piece.ptr()) < 0)
                support::throwPythonError();
        }
        if (PyErr_Occurred()) support::throwPythonError();
    }
    // PyIter_Next returns null both at the end and on an error, so the pending error has to be
    // checked after the loop; otherwise a failed iteration would pass for a short list.
    if (PyErr_Occurred()) support::throwPythonError();
    // A set of strings has no dependable order between runs, so sorting makes the result
    // repeatable. The order is that of text: "Unit10" comes before "Unit2".
    py::object sorted = steal(PySequence_List(configuredPowerUnits.ptr()));
    if (PyList_Sort(sorted.ptr()) < 0) support::throwPythonError();
    return sorted;
}

py::object migrateChargeboxConfigToYrb(PyObject* globals, PyObject* previousConfig) {
    py::object logger =
        callMethod(lookupGlobal(globals, moduleNames.logging).ptr(), methodNames.getLogger, texts.migration);

    py::object newConfig = steal(PyDict_New());
    setItem(newConfig.ptr(), texts.versionKey, texts.newVersion);
    for (PyObject* section : {moduleNames.DEVICE_DETAILS, moduleNames.SYSTEM, moduleNames.DISPENSER,
                              moduleNames.POWER_STACK, moduleNames.CONTROL_HUB, moduleNames.OCPP})
        setItem(newConfig.ptr(), lookupGlobal(globals, section).ptr(), steal(PyDict_New()).ptr());

    py::object flatConfigData =
        callModuleFunction<createFlatConfiguration>(globals, moduleNames.createFlatConfiguration, previousConfig);
    py::object deviceType = support::mappingGet(flatConfigData.ptr(), texts.deviceType, Py_None);
    py::object configuredUnits =
        callModuleFunction<gatherConfiguredPowerUnits>(globals, moduleNames.gatherConfiguredPowerUnits,
                                                       flatConfigData.ptr());
    py::object units = steal(PyDict_New());
    setItem(units.ptr(), texts.configuredPowerUnits, configuredUnits.ptr());
    py::object powerStack = steal(PyDict_New());
    setItem(powerStack.ptr(), lookupGlobal(globals, moduleNames.POWER_STACK).ptr(), units.ptr());
    callModuleFunction<updateDeep>(globals, moduleNames.updateDeep, newConfig.ptr(), powerStack.ptr());

    py::object chargeboxData = withSerialAsMember(flatConfigData.ptr(), logger.ptr());
    callModuleFunction<remapConfigKeys>(globals, moduleNames.remapConfigKeys, chargeboxData.ptr(), newConfig.ptr(),
                                        lookupGlobal(globals, moduleNames.CHARGEBOX_KEY_MAP).ptr());

    if (!support::contains(lookupGlobal(globals, moduleNames.POWER_STACK_DEVICES).ptr(), deviceType.ptr()))
        return newConfig;

    py::object configDir = callMethod(lookupGlobal(globals, moduleNames.WekResources).ptr(), methodNames.getConfigDir);
    py::object powerSinkConfigPath = support::call(lookupGlobal(globals, moduleNames.Path).ptr(), configDir.ptr(),
                                                   lookupGlobal(globals, moduleNames.POWER_SINK_CONFIG).ptr());
    py::object powerSinkFile = openPowerSinkFile(powerSinkConfigPath.ptr());
    if (!powerSinkFile) {
        support::log::text(logger, support::log::WARNING, support::message(powerSinkConfigPath, logTexts.skipMessage));
        return newConfig;
    }
    py::object json = lookupGlobal(globals, moduleNames.json);
    py::object powerSinkConfig = support::closingAfter(
        powerSinkFile.ptr(), [&](PyObject* file) { return callMethod(json.ptr(), methodNames.load, file); });
    py::object flatPowerSinkConfig = callModuleFunction<createFlatConfiguration>(
        globals, moduleNames.createFlatConfiguration, powerSinkConfig.ptr());
    callModuleFunction<remapConfigKeys>(globals, moduleNames.remapConfigKeys, flatPowerSinkConfig.ptr(),
                                        newConfig.ptr(), lookupGlobal(globals, moduleNames.POWERSINK_KEY_MAP).ptr());
    return newConfig;
}

}  // namespace yrb
