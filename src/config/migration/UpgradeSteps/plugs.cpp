// Plug steps: settings inside the "Plugs" section, one object per plug ("Plug0", "Plug1", ...).
#include <string>

#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {
namespace {

// Members of the document, and the values the steps compare and write.
struct PlugNames {
    PyObject* plugs;
    PyObject* gfdMeasurement;
    PyObject* gfdOff;
    PyObject* disableInsulationMonitor;
    PyObject* plug0;
    PyObject* plug1;
    PyObject* plug3;
    PyObject* plug4;
    PyObject* plug6;
    PyObject* plug7;
    PyObject* meterAddress;
    PyObject* protocolNo;
    PyObject* empty;
    PyObject* chademoCurrent;
};

support::NameTable<PlugNames> names;

void fillNames(PlugNames& n) {
    n.plugs = support::intern("Plugs");
    n.gfdMeasurement = support::intern("GFDMeasurement");
    n.gfdOff = support::intern("Off");
    n.disableInsulationMonitor = support::intern("DisableInsulationMonitor");
    n.plug0 = support::intern("Plug0");
    n.plug1 = support::intern("Plug1");
    n.plug3 = support::intern("Plug3");
    n.plug4 = support::intern("Plug4");
    n.plug6 = support::intern("Plug6");
    n.plug7 = support::intern("Plug7");
    n.meterAddress = support::intern("MeterAddress");
    n.protocolNo = support::intern("ProtocolNo");
    n.empty = support::intern("");
    n.chademoCurrent = support::intern("1.x");
}

using support::mappingGet;

// The document's "Plugs", or an empty object when it is absent.
py::object plugsOf(PyObject* previousConfig) {
    py::object plugs = mappingGet(previousConfig, names.plugs);
    return isAbsent(plugs.ptr()) ? py::object() : plugs;
}

void migrateGfdModeTo4_1_0(PyObject* globals, PyObject* previousConfig) {
    py::object plugs = plugsOf(previousConfig);
    if (!plugs) return;
    // Ten plugs at most; a plug with a higher number is never visited.
    for (int index = 0; index < 10; ++index) {
        py::str name("Plug" + std::to_string(index));
        py::object plug = mappingGet(plugs.ptr(), name.ptr());
        if (isAbsent(plug.ptr())) continue;
        py::object mode = mappingGet(plug.ptr(), names.gfdMeasurement);
        if (isAbsent(mode.ptr())) continue;
        PyObject* disabled = support::equal(mode.ptr(), names.gfdOff) ? Py_True : Py_False;
        setValue(globals, plug.ptr(), names.disableInsulationMonitor, disabled);
    }
}

void migratePlug0ImdDisableTo4_x(PyObject* globals, PyObject* previousConfig) {
    py::object plugs = plugsOf(previousConfig);
    if (!plugs) return;
    py::object plug0 = mappingGet(plugs.ptr(), names.plug0);
    if (isAbsent(plug0.ptr())) return;
    py::object disabled = mappingGet(plug0.ptr(), names.disableInsulationMonitor);
    if (isAbsent(disabled.ptr())) return;
    if (support::equal(disabled.ptr(), Py_True))
        setValue(globals, plug0.ptr(), names.disableInsulationMonitor, Py_False);
}

// The plug's whole "MeterAddress" becomes `replacement` when `wrongChip` occurs in it.
void correctMeterAddress(PyObject* globals, PyObject* plugs, PyObject* plugName, const char* wrongChip,
                         PyObject* replacement) {
    py::object plug = mappingGet(plugs, plugName);
    if (isAbsent(plug.ptr())) return;
    py::object address = mappingGet(plug.ptr(), names.meterAddress);
    if (address.is_none() || !support::contains(address.ptr(), py::str(wrongChip).ptr())) return;
    setValue(globals, plug.ptr(), names.meterAddress, replacement);
}

void migratePlugMeterAddressTo4_X(PyObject* globals, PyObject* previousConfig) {
    py::object plugs = plugsOf(previousConfig);
    if (!plugs) return;
    py::str spidev23("spidev2.3");
    correctMeterAddress(globals, plugs.ptr(), names.plug6, "spidev2.2", spidev23.ptr());
    correctMeterAddress(globals, plugs.ptr(), names.plug3, "spidev", names.empty);
    correctMeterAddress(globals, plugs.ptr(), names.plug7, "spidev2.1", names.empty);
}

void migrateChademoProtocolNo_4_5_x(PyObject* globals, PyObject* previousConfig) {
    py::object plugs = plugsOf(previousConfig);
    if (!plugs) return;
    py::list oldVersions;
    oldVersions.append(py::str("0.9.1"));
    oldVersions.append(py::str("0.8"));
    for (PyObject* plugName : {names.plug1, names.plug4}) {
        py::dict noPlug;
        py::object plug = mappingGet(plugs.ptr(), plugName, noPlug.ptr());
        if (isAbsent(plug.ptr())) continue;
        py::object version = mappingGet(plug.ptr(), names.protocolNo, names.empty);
        if (isAmong(version.ptr(), oldVersions))
            setValue(globals, plug.ptr(), names.protocolNo, names.chademoCurrent);
    }
}

}  // namespace

Steps plugSteps() {
    names.fill(fillNames);
    return {
        support::declare<migrateGfdModeTo4_1_0>("migrateGfdModeTo4_1_0", {"previousConfig"},
            "Derive DisableInsulationMonitor of Plug0 to Plug9 from their GFDMeasurement."),
        support::declare<migratePlug0ImdDisableTo4_x>("migratePlug0ImdDisableTo4_x", {"previousConfig"},
                                                      "Reset DisableInsulationMonitor of Plug0 from true to false."),
        support::declare<migratePlugMeterAddressTo4_X>("migratePlugMeterAddressTo4_X", {"previousConfig"},
                                                       "Correct the meter addresses of Plug3, Plug6 and Plug7."),
        support::declare<migrateChademoProtocolNo_4_5_x>("migrateChademoProtocolNo_4_5_x", {"previousConfig"},
                                                         "Replace old ProtocolNo values of Plug1 and Plug4."),
    };
}

}  // namespace upgrade_steps
