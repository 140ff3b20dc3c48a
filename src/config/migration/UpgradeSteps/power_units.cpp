// Power-unit and controller-board steps: the controller board's CAN identifier taken from the old
// "BaseCanIdAT" of every power unit, and the tellin device's power unit moved to "PowerUnit1".
#include <vector>

#include "config/migration/UpgradeSteps/steps.hpp"
#include "support/unpack.hpp"

namespace upgrade_steps {
namespace {

// Members of the document, and the tellin device type.
struct PowerUnitNames {
    PyObject* powerUnits;
    PyObject* baseCanId;
    PyObject* controllerCanId;
    PyObject* device;
    PyObject* type;
    PyObject* tellin;
    PyObject* powerStage;
    PyObject* configuredPowerUnits;
    PyObject* powerUnit0;
    PyObject* powerUnit1;
    PyObject* inputRelais;
};

support::NameTable<PowerUnitNames> names;

void fillNames(PowerUnitNames& n) {
    n.powerUnits = support::intern("PowerUnits");
    n.baseCanId = support::intern("BaseCanIdAT");
    n.controllerCanId = support::intern("ControllerCanId");
    n.device = support::intern("Device");
    n.type = support::intern("Type");
    n.tellin = support::intern("tellin");
    n.powerStage = support::intern("PowerStage");
    n.configuredPowerUnits = support::intern("ConfiguredPowerUnits");
    n.powerUnit0 = support::intern("PowerUnit0");
    n.powerUnit1 = support::intern("PowerUnit1");
    n.inputRelais = support::intern("InputRelais");
}

using support::mappingGet;

// The members of the document's "PowerUnits" (a snapshot), or none when it is absent; a section
// that is not an object raises the AttributeError of its missing `items`.
std::vector<support::Pair> powerUnitsOf(PyObject* previousConfig) {
    std::vector<support::Pair> units;
    py::object section = mappingGet(previousConfig, names.powerUnits);
    if (isAbsent(section.ptr())) return units;
    support::itemsOf(section.ptr(), units);
    return units;
}

void migrateControllerBoardTo4_1_0(PyObject* globals, PyObject* previousConfig) {
    for (const support::Pair& member : powerUnitsOf(previousConfig)) {
        PyObject* unit = member.value.ptr();
        if (!support::isDict(unit)) continue;
        py::object baseCanId = mappingGet(unit, names.baseCanId);
        if (isAbsent(baseCanId.ptr())) continue;
        if (!isAbsent(mappingGet(unit, names.controllerCanId).ptr())) continue;  // never replaced
        setValue(globals, unit, names.controllerCanId, baseCanId.ptr());
    }
}

void migrateControllerBoardPatchTo4_1_0(PyObject* globals, PyObject* previousConfig) {
    for (const support::Pair& member : powerUnitsOf(previousConfig)) {
        PyObject* unit = member.value.ptr();
        if (!support::isDict(unit)) continue;
        py::object baseCanId = mappingGet(unit, names.baseCanId);
        if (isAbsent(baseCanId.ptr())) continue;
        setValue(globals, unit, names.controllerCanId, baseCanId.ptr());
        py::object written = mappingGet(unit, names.baseCanId);
        logInfo(globals, support::message("Set ControllerCanId of ", member.key, " to ", written));
    }
}

// The tellin device's new "PowerUnit1": the members of `unit0` in its order, the identifier of the
// old "PowerUnit1" in place of unit0's, and the input relay switched off.
py::object movedPowerUnit(PyObject* stage, PyObject* unit0) {
    std::vector<support::Pair> members;
    support::itemsOf(unit0, members);
    py::object unit1 = mappingGet(stage, names.powerUnit1);
    py::dict moved;
    for (const support::Pair& member : members) {
        py::object value = support::equal(member.key.ptr(), names.controllerCanId)
                               ? mappingGet(unit1.ptr(), names.controllerCanId)
                               : member.value;
        if (PyDict_SetItem(moved.ptr(), member.key.ptr(), value.ptr()) < 0) support::throwPythonError();
    }
    if (PyDict_SetItem(moved.ptr(), names.inputRelais, Py_False) < 0) support::throwPythonError();
    return std::move(moved);
}

void migrateTellinPU_4_5_x(PyObject* globals, PyObject* previousConfig) {
    py::object device = mappingGet(previousConfig, names.device);
    if (!support::isTrue(device.ptr())) return;
    py::object deviceType = mappingGet(device.ptr(), names.type);
    if (!support::isTrue(deviceType.ptr()) || !support::equal(deviceType.ptr(), names.tellin)) return;
    py::object stage = mappingGet(previousConfig, names.powerStage);
    if (!support::isTrue(stage.ptr())) return;
    py::object unit0 = mappingGet(stage.ptr(), names.powerUnit0);
    if (!support::isTrue(unit0.ptr())) return;
    if (!support::contains(mappingGet(stage.ptr(), names.configuredPowerUnits).ptr(), names.powerUnit0)) return;

    // The new unit is complete before anything is written, so a unit that cannot be built leaves
    // the document as it was rather than a unit list that names a unit never written.
    py::object moved = movedPowerUnit(stage.ptr(), unit0.ptr());
    py::list configured;
    configured.append(py::handle(names.powerUnit1));
    setValue(globals, stage.ptr(), names.configuredPowerUnits, configured.ptr());
    setValue(globals, stage.ptr(), names.powerUnit1, moved.ptr());
}

}  // namespace

Steps powerUnitSteps() {
    names.fill(fillNames);
    return {
        support::declare<migrateControllerBoardTo4_1_0>("migrateControllerBoardTo4_1_0", {"previousConfig"},
            "Set each power unit's ControllerCanId from its BaseCanIdAT where it has none."),
        support::declare<migrateControllerBoardPatchTo4_1_0>("migrateControllerBoardPatchTo4_1_0", {"previousConfig"},
            "Set ControllerCanId from BaseCanIdAT for every power unit that has BaseCanIdAT."),
        support::declare<migrateTellinPU_4_5_x>("migrateTellinPU_4_5_x", {"previousConfig"},
            "Copy the tellin device's PowerUnit0 settings to PowerUnit1 and make that the only configured unit."),
    };
}

}  // namespace upgrade_steps
