// Meter-control and device steps: the meter type attached to the consumer groups' meter entries,
// the QN6 device type, the conversion into the sectioned layout and the device section's new name.
#include <vector>

#include "config/migration/UpgradeSteps/steps.hpp"
#include "support/unpack.hpp"

namespace upgrade_steps {
namespace {

struct MeterDeviceNames {
    // Members of the document.
    PyObject* meterControl;
    PyObject* consumers;
    PyObject* consumersDecremental;
    PyObject* meters;
    PyObject* type;
    PyObject* device;
    PyObject* variant;
    PyObject* deviceDetails;
    // Values: the field separator of a meter entry and the device types and variants.
    PyObject* colon;
    PyObject* quillon;
    PyObject* quillon6;
    PyObject* qn6Primary;
    PyObject* qn6Secondary;
    // Methods of a meter entry and of the document.
    PyObject* split;
    PyObject* clear;
    PyObject* pop;
    // Module-level functions, looked up when a step runs.
    PyObject* migrateMeters;
    PyObject* convert;
};

support::NameTable<MeterDeviceNames> names;

void fillNames(MeterDeviceNames& n) {
    n.meterControl = support::intern("MeterControl");
    n.consumers = support::intern("Consumers");
    n.consumersDecremental = support::intern("ConsumersDecremental");
    n.meters = support::intern("Meters");
    n.type = support::intern("Type");
    n.device = support::intern("Device");
    n.variant = support::intern("Variant");
    n.deviceDetails = support::intern("DeviceDetails");
    n.colon = support::intern(":");
    n.quillon = support::intern("quillon");
    n.quillon6 = support::intern("quillon 6");
    n.qn6Primary = support::intern("QN6-primary");
    n.qn6Secondary = support::intern("QN6-secondary");
    n.split = support::intern("split");
    n.clear = support::intern("clear");
    n.pop = support::intern("pop");
    n.migrateMeters = support::intern("migrateMeterControlMeters");
    n.convert = support::intern("migrateChargeboxConfigToYrb");
}

using support::mappingGet;

// A meter entry of the legacy form "a:b:c" gets the group's meter type as a fourth field; every
// other entry (typed already, an IPv6 address, ...) stays as it is, in its place. With no legacy
// entry to extend, or no meter type, the result is empty: there is nothing to write.
py::object migrateMeterControlMeters(PyObject*, PyObject* meters, PyObject* meterType) {
    py::list migrated;
    bool extended = false;
    py::object iterator = support::steal(PyObject_GetIter(meters));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object meter = support::steal(next);
        py::object parts = support::callMethod(meter.ptr(), names.split, names.colon);
        Py_ssize_t fields = PyObject_Size(parts.ptr());
        if (fields < 0) support::throwPythonError();
        if (fields == 3 && support::isTrue(meterType)) {
            py::object withColon = support::steal(PyNumber_Add(meter.ptr(), names.colon));
            migrated.append(support::steal(PyNumber_Add(withColon.ptr(), meterType)));
            extended = true;
        } else {
            migrated.append(meter);
        }
    }
    if (PyErr_Occurred()) support::throwPythonError();
    return extended ? std::move(migrated) : py::list();
}

// Replaces the group's "Meters" by the typed list, when there is anything to type.
void typeGroupMeters(PyObject* globals, PyObject* group) {
    py::object meters = mappingGet(group, names.meters);
    py::list nothingToType;
    nothingToType.append(py::none());
    nothingToType.append(py::dict());
    nothingToType.append(py::list());
    if (isAmong(meters.ptr(), nothingToType)) return;
    py::object type = mappingGet(group, names.type);
    py::object migrate = support::lookupGlobal(globals, names.migrateMeters);
    py::object typed = support::call(migrate.ptr(), meters.ptr(), type.ptr());
    if (support::isTrue(typed.ptr())) setValue(globals, group, names.meters, typed.ptr());
}

void migrateMeterControlMetersType(PyObject* globals, PyObject* previousConfig) {
    py::object meterControl = mappingGet(previousConfig, names.meterControl);
    if (isAbsent(meterControl.ptr())) return;
    py::object consumers = mappingGet(meterControl.ptr(), names.consumers);
    if (!isAbsent(consumers.ptr())) typeGroupMeters(globals, consumers.ptr());
    py::object decremental = mappingGet(meterControl.ptr(), names.consumersDecremental);
    if (!isAbsent(decremental.ptr())) typeGroupMeters(globals, decremental.ptr());
}

void migrateQN6DeviceType(PyObject* globals, PyObject* previousConfig) {
    py::object device = mappingGet(previousConfig, names.device);
    if (!support::isTrue(device.ptr())) return;
    py::object deviceType = mappingGet(device.ptr(), names.type);
    if (!support::isTrue(deviceType.ptr()) || !support::equal(deviceType.ptr(), names.quillon)) return;
    py::object variant = mappingGet(device.ptr(), names.variant);
    if (variant.is_none()) return;
    py::list qn6Variants;
    qn6Variants.append(py::handle(names.qn6Primary));
    qn6Variants.append(py::handle(names.qn6Secondary));
    if (!isAmong(variant.ptr(), qn6Variants)) return;
    setValue(globals, device.ptr(), names.type, names.quillon6);
}

using support::setItem;

// The document object stays the one the caller holds; only its content becomes the conversion's.
// The result's members are taken before the document is emptied, so a result that is the
// document itself loses nothing.
void migrateToYRB_4_5_x(PyObject* globals, PyObject* previousConfig) {
    py::object converted = support::call(support::lookupGlobal(globals, names.convert).ptr(), previousConfig);
    std::vector<support::Pair> members;
    support::itemsOf(converted.ptr(), members);
    if (PyDict_CheckExact(previousConfig))
        PyDict_Clear(previousConfig);
    else
        support::callMethod(previousConfig, names.clear);
    for (const support::Pair& member : members) setItem(previousConfig, member.key.ptr(), member.value.ptr());
}

void migrateDeviceParameter_4_5_x(PyObject*, PyObject* previousConfig) {
    if (!support::contains(previousConfig, names.device)) return;
    py::object device = support::callMethod(previousConfig, names.pop, names.device);
    // An existing "DeviceDetails" wins; the old section is dropped, not merged.
    if (!support::contains(previousConfig, names.deviceDetails))
        setItem(previousConfig, names.deviceDetails, device.ptr());
}

}  // namespace

Steps meterAndDeviceSteps() {
    names.fill(fillNames);
    return {
        support::declare<migrateMeterControlMeters>("migrateMeterControlMeters", {"meters", "meterType"},
            "Return a new list of the meter entries meters, each with the meter type meterType."),
        support::declare<migrateMeterControlMetersType>("migrateMeterControlMetersType", {"previousConfig"},
            "Replace the consumer meter lists of meter control by lists of typed meter entries."),
        support::declare<migrateQN6DeviceType>("migrateQN6DeviceType", {"previousConfig"},
                                               "Give the two QN6 variants their own device type."),
        support::declare<migrateToYRB_4_5_x>("migrateToYRB_4_5_x", {"previousConfig"},
                                             "Replace the whole content by its sectioned layout of version 2.0.0."),
        support::declare<migrateDeviceParameter_4_5_x>("migrateDeviceParameter_4_5_x", {"previousConfig"},
            "Move the top-level Device section to DeviceDetails unless that key exists."),
    };
}

}  // namespace upgrade_steps
