// Meter-control and device steps: the meter type attached to the consumer groups' meter entries,
// the QN6 device type, the conversion into the sectioned layout and the device section's new name.
#include <vector>

#include "config/migration/UpgradeSteps/steps.hpp"
#include "support/unpack.hpp"

namespace upgrade_steps {
namespace {

struct MeterDeviceNames {
    PyObject* split = support::intern("split");
    PyObject* colon = support::intern(":");
    PyObject* meterControl = support::intern("MeterControl");
    PyObject* consumers = support::intern("Consumers");
    PyObject* consumersDecremental = support::intern("ConsumersDecremental");
    PyObject* meters = support::intern("Meters");
    PyObject* type = support::intern("Type");
    PyObject* migrateMeters = support::intern("migrateMeterControlMeters");
    PyObject* device = support::intern("Device");
    PyObject* variant = support::intern("Variant");
    PyObject* quillon = support::intern("quillon");
    PyObject* quillon6 = support::intern("quillon 6");
    PyObject* qn6Primary = support::intern("QN6-primary");
    PyObject* qn6Secondary = support::intern("QN6-secondary");
    PyObject* convert = support::intern("migrateChargeboxConfigToYrb");
    PyObject* clear = support::intern("clear");
    PyObject* pop = support::intern("pop");
    PyObject* deviceDetails = support::intern("DeviceDetails");
};

const MeterDeviceNames& names() {
    static const MeterDeviceNames table;
    return table;
}

using support::mappingGet;

// A meter entry of the legacy form "a:b:c" gets the group's meter type as a fourth field; every
// other entry (typed already, an IPv6 address, ...) stays as it is, in its place. With no legacy
// entry to extend, or no meter type, the result is empty: there is nothing to write.
py::object migrateMeterControlMeters(PyObject*, PyObject* meters, PyObject* meterType) {
    const MeterDeviceNames& n = names();
    py::list migrated;
    bool extended = false;
    py::object iterator = support::steal(PyObject_GetIter(meters));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object meter = support::steal(next);
        py::object parts = support::callMethod(meter.ptr(), n.split, n.colon);
        Py_ssize_t fields = PyObject_Size(parts.ptr());
        if (fields < 0) support::throwPythonError();
        if (fields == 3 && support::isTrue(meterType)) {
            py::object withColon = support::steal(PyNumber_Add(meter.ptr(), n.colon));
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
    const MeterDeviceNames& n = names();
    py::object meters = mappingGet(group, n.meters);
    py::list nothingToType;
    nothingToType.append(py::none());
    nothingToType.append(py::dict());
    nothingToType.append(py::list());
    if (isAmong(meters.ptr(), nothingToType)) return;
    py::object type = mappingGet(group, n.type);
    py::object typed = support::call(support::lookupGlobal(globals, n.migrateMeters).ptr(), meters.ptr(), type.ptr());
    if (support::isTrue(typed.ptr())) setValue(globals, group, n.meters, typed.ptr());
}

void migrateMeterControlMetersType(PyObject* globals, PyObject* previousConfig) {
    const MeterDeviceNames& n = names();
    py::object meterControl = mappingGet(previousConfig, n.meterControl);
    if (isAbsent(meterControl.ptr())) return;
    py::object consumers = mappingGet(meterControl.ptr(), n.consumers);
    if (!isAbsent(consumers.ptr())) typeGroupMeters(globals, consumers.ptr());
    py::object decremental = mappingGet(meterControl.ptr(), n.consumersDecremental);
    if (!isAbsent(decremental.ptr())) typeGroupMeters(globals, decremental.ptr());
}

void migrateQN6DeviceType(PyObject* globals, PyObject* previousConfig) {
    const MeterDeviceNames& n = names();
    py::object device = mappingGet(previousConfig, n.device);
    if (!support::isTrue(device.ptr())) return;
    py::object deviceType = mappingGet(device.ptr(), n.type);
    if (!support::isTrue(deviceType.ptr()) || !support::equal(deviceType.ptr(), n.quillon)) return;
    py::object variant = mappingGet(device.ptr(), n.variant);
    if (variant.is_none()) return;
    py::list qn6Variants;
    qn6Variants.append(py::handle(n.qn6Primary));
    qn6Variants.append(py::handle(n.qn6Secondary));
    if (!isAmong(variant.ptr(), qn6Variants)) return;
    setValue(globals, device.ptr(), n.type, n.quillon6);
}

void setItem(PyObject* object, PyObject* key, PyObject* value) {
    if (PyObject_SetItem(object, key, value) < 0) support::throwPythonError();
}

// The document object stays the one the caller holds; only its content becomes the conversion's.
// The result's members are taken before the document is emptied, so a result that is the
// document itself loses nothing.
void migrateToYRB_4_5_x(PyObject* globals, PyObject* previousConfig) {
    const MeterDeviceNames& n = names();
    py::object converted = support::call(support::lookupGlobal(globals, n.convert).ptr(), previousConfig);
    std::vector<support::Pair> members;
    support::itemsOf(converted.ptr(), members);
    if (PyDict_CheckExact(previousConfig))
        PyDict_Clear(previousConfig);
    else
        support::callMethod(previousConfig, n.clear);
    for (const support::Pair& member : members) setItem(previousConfig, member.key.ptr(), member.value.ptr());
}

void migrateDeviceParameter_4_5_x(PyObject*, PyObject* previousConfig) {
    const MeterDeviceNames& n = names();
    if (!support::contains(previousConfig, n.device)) return;
    py::object device = support::callMethod(previousConfig, n.pop, n.device);
    // An existing "DeviceDetails" wins; the old section is dropped, not merged.
    if (!support::contains(previousConfig, n.deviceDetails)) setItem(previousConfig, n.deviceDetails, device.ptr());
}

}  // namespace

Steps meterAndDeviceSteps() {
    return {
        support::declare<migrateMeterControlMeters>("migrateMeterControlMeters", {"meters", "meterType"}),
        support::declare<migrateMeterControlMetersType>("migrateMeterControlMetersType", {"previousConfig"}),
        support::declare<migrateQN6DeviceType>("migrateQN6DeviceType", {"previousConfig"}),
        support::declare<migrateToYRB_4_5_x>("migrateToYRB_4_5_x", {"previousConfig"}),
        support::declare<migrateDeviceParameter_4_5_x>("migrateDeviceParameter_4_5_x", {"previousConfig"}),
    };
}

}  // namespace upgrade_steps
