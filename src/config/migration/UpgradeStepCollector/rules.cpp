// The registered upgrade steps: every wrapped step of config.migration.UpgradeSteps bound to the
// configuration version it reaches, to one role, to its order within that version and to a
// description. Versions count per role, so one step can reach different versions for two roles;
// the descriptions name software releases, which do not correspond to configuration versions.
#include <initializer_list>

#include "config/migration/UpgradeStepCollector/rules.hpp"

namespace upgrade_collector {
namespace {

// The step functions, in the order config.migration.UpgradeSteps defines them.
constexpr const char* kStepFunctions[] = {
    "migratePricingFrom3_6To3_7",
    "migratePricingFrom3_7To3_8",
    "migrateGPRSFrom3_8To4_0",
    "migrateNetworkFrom3_8To4_0alpha",
    "migrateNetworkTo4_0_0",
    "migrateModusTo4_0_0",
    "migrateServicesTo4_0",
    "migrateDiodeControlTo4_0_0",
    "migrateDiodeControlTo4_0_0InPowerSink",
    "migrateControllerBoardTo4_1_0",
    "migrateControllerBoardPatchTo4_1_0",
    "migrateBaseHatOutputTo4_1_0",
    "migrateBaseHatInputTo4_1_0",
    "migrateDiodeControlTo4_1_0",
    "migrateDiodeControlTo4_1_0_Orvane",
    "migrateGfdModeTo4_1_0",
    "migrateModemTechnologyTo4_X",
    "migratePlug0ImdDisableTo4_x",
    "migratePlugMeterAddressTo4_X",
    "migratePaymentTerminalConfigTo4_4",
    "migrateMeterControlMetersType",
    "migrateMaxStackLevel",
    "migrateQN6DeviceType",
    "migrateChademoProtocolNo_4_5_x",
    "migrateToYRB_4_5_x",
    "migrateTellinPU_4_5_x",
    "migrateOcppKeyInterpretation_4_5_x",
    "migrateDeviceParameter_4_5_x",
};

struct Step {
    const char* function;
    const char* description;
};

// One entry of CHARGEBOX_RULES: a target version and its steps, in their order.
struct ChargeboxVersion {
    const char* target;
    std::initializer_list<Step> steps;
};

const ChargeboxVersion kChargeboxRules[] = {
    {"1.0.0",
     {{"migratePricingFrom3_6To3_7", "Update pricing values from 3.6.x to 3.7.x"},
      {"migratePricingFrom3_7To3_8", "Update pricing discounts from 3.7.x to 3.8.x"},
      {"migrateGPRSFrom3_8To4_0", "Update interfaces GPRS from 3.8.x to 4.0.x"},
      {"migrateNetworkFrom3_8To4_0alpha", "Update interfaces WAN from 3.8.x to 4.0.0-alpha1"},
      {"migrateNetworkTo4_0_0", "Update interfaces Network from 4.0.0-alpha1 to 4.0.0-alpha15"},
      {"migrateModusTo4_0_0", "Update Modbus interface from WEK3 to WEK4"},
      {"migrateServicesTo4_0", "Update services to 4.0.x"}}},
    {"1.0.3", {{"migrateDiodeControlTo4_0_0", "Update DiodeControl parameters to 4.0.0-rc.3"}}},
    {"1.0.9", {{"migrateControllerBoardTo4_1_0", "Update ControllerBoard parameters to 4.1.0-alpha.2"}}},
    {"1.1.0", {{"migrateControllerBoardPatchTo4_1_0", "Update ControllerBoard relevant parameters to 4.1.0"}}},
    {"1.0.16",
     {{"migrateBaseHatOutputTo4_1_0", "Update BaseHat Output parameters to 4.1.0-alpha.3"},
      {"migrateBaseHatInputTo4_1_0", "Update BaseHat Input parameters to 4.1.0-alpha.3"},
      {"migrateDiodeControlTo4_1_0", "Update Diode & more parameters to 4.1.0-alpha.3"},
      {"migrateDiodeControlTo4_1_0_Orvane", "Update sensors on orvane family to 4.1.x"}}},
    {"1.0.30", {{"migrateGfdModeTo4_1_0", "Update GFD parameter to 4.1.0-beta.2"}}},
    {"1.0.45", {{"migrateModemTechnologyTo4_X", "Update modem access technology for ModemManager"}}},
    {"1.0.56", {{"migratePlug0ImdDisableTo4_x", "Update default IMD disable to 4.3.0-alpha.4"}}},
    {"1.3.0", {{"migratePlugMeterAddressTo4_X", "Update meter address for plugs to 4.2.0"}}},
    {"1.4.0", {{"migratePaymentTerminalConfigTo4_4", "Update Payment Terminal configuration to 4.3.0"}}},
    {"1.4.7", {{"migrateMaxStackLevel", "Update OCPP ChargeProfileMaxStackLevel and sets value to 10"}}},
    {"1.4.9", {{"migrateQN6DeviceType", "Update device type to quillon 6 to 4.4.x"}}},
    {"1.5.3", {{"migrateChademoProtocolNo_4_5_x", "Update Chademo default protocol version to 1.x for 4.4.x"}}},
    {"2.0.0", {{"migrateToYRB_4_5_x", "Migrates to YRB"}}},
    {"2.1.22", {{"migrateTellinPU_4_5_x", "Migrates PowerUnit of tellin for 4.5.x"}}},
    {"2.1.31",
     {{"migrateOcppKeyInterpretation_4_5_x",
       "Migrates the OCPP security key on the basis of its hex decoding for 4.5.x"}}},
    {"2.1.44", {{"migrateDeviceParameter_4_5_x", "Migrates Device parameter to DeviceDetails"}}},
};

// A step with its own version and order: an entry of POWERSINK_RULES, or the meter's step.
struct SingleStep {
    const char* target;
    const char* function;
    int order;
    const char* description;
};

const SingleStep kPowersinkRules[] = {
    {"1.0.2", "migrateDiodeControlTo4_0_0InPowerSink", 0, "Update DiodeControl parameters to 4.0.0-rc.3"},
    {"1.0.3", "migrateControllerBoardTo4_1_0", 0, "Update ControllerBoard parameters to 4.1.0-alpha.2"},
    {"1.0.4", "migrateBaseHatOutputTo4_1_0", 0, "Update BaseHat Output parameters to 4.1.0-alpha.3"},
    {"1.0.4", "migrateBaseHatInputTo4_1_0", 1, "Update BaseHat Input parameters to 4.1.0-alpha.3"},
    {"1.0.4", "migrateDiodeControlTo4_1_0", 2, "Update Diode & more parameters to 4.1.0-alpha.3"},
};

// The meter's single step has no table of its own.
const SingleStep kMeterStep = {"1.4.0", "migrateMeterControlMetersType", 0,
                                  "Update Consumers and ConsumersDecrementalUpdate to 4.4.0"};

// Module-level names, looked up when used: the imported record, version type and roles, and the
// collector made before the steps are registered.
struct ModuleNames {
    PyObject* Version;
    PyObject* UpgradeStep;
    PyObject* Role;
    PyObject* collector;
};

// The collector's method and the role members.
struct AttributeNames {
    PyObject* addRule;
    PyObject* chargebox;
    PyObject* powersink;
    PyObject* meter;
};

support::NameTable<ModuleNames> moduleNames;

void fillModuleNames(ModuleNames& n) {
    n.Version = support::intern("Version");
    n.UpgradeStep = support::intern("UpgradeStep");
    n.Role = support::intern("Role");
    n.collector = support::intern("_collector");
}

support::NameTable<AttributeNames> attributeNames;

void fillAttributeNames(AttributeNames& n) {
    n.addRule = support::intern("addRule");
    n.chargebox = support::intern("CHARGEBOX");
    n.powersink = support::intern("POWERSINK");
    n.meter = support::intern("METER");
}

// What the module namespace binds to a name (a step function's too), read when used.
py::object global(support::ModuleBuilder& m, PyObject* name) { return support::lookupGlobal(m.globals().ptr(), name); }

py::object stepFunction(support::ModuleBuilder& m, const char* name) {
    return support::lookupGlobal(m.globals().ptr(), py::str(name).ptr());
}

py::object version(support::ModuleBuilder& m, const char* text) {
    return support::call(global(m, moduleNames.Version).ptr(), py::str(text).ptr());
}

// `_collector.addRule(UpgradeStep(target, [role], mutator, order, desc))`
void addRule(support::ModuleBuilder& m, PyObject* target, PyObject* role, PyObject* mutator, PyObject* order,
             PyObject* description) {
    py::list roles;
    roles.append(py::handle(role));
    py::object record =
        support::call(global(m, moduleNames.UpgradeStep).ptr(), target, roles.ptr(), mutator, order, description);
    support::callMethod(global(m, moduleNames.collector).ptr(), attributeNames.addRule, record.ptr());
}

py::object roleMember(support::ModuleBuilder& m, PyObject* name) {
    return support::getAttr(global(m, moduleNames.Role).ptr(), name);
}

}  // namespace

void importStepFunctions(support::ModuleBuilder& m) {
    py::object steps = support::importModule("config.migration.UpgradeSteps");
    for (const char* name : kStepFunctions) m.add(name, support::nameFromModule(steps, name));
}

void registerSteps(support::ModuleBuilder& m) {
    moduleNames.fill(fillModuleNames);
    attributeNames.fill(fillAttributeNames);
    // CHARGEBOX_RULES: (target, [(step, description), ...]) per version; a step's order is its place.
    py::list chargeboxRules;
    for (const ChargeboxVersion& entry : kChargeboxRules) {
        py::list steps;
        for (const Step& step : entry.steps)
            steps.append(py::make_tuple(stepFunction(m, step.function), py::str(step.description)));
        chargeboxRules.append(py::make_tuple(version(m, entry.target), steps));
    }
    m.add("CHARGEBOX_RULES", py::tuple(chargeboxRules));

    // POWERSINK_RULES: (target, step, order, description) per step.
    py::list powersinkRules;
    for (const SingleStep& entry : kPowersinkRules)
        powersinkRules.append(py::make_tuple(version(m, entry.target), stepFunction(m, entry.function), entry.order,
                                             py::str(entry.description)));
    m.add("POWERSINK_RULES", py::tuple(powersinkRules));

    // The records, in the order of the tables, each for one role.
    py::object chargebox = roleMember(m, attributeNames.chargebox);
    for (const py::handle entry : chargeboxRules) {
        PyObject* target = PyTuple_GET_ITEM(entry.ptr(), 0);
        Py_ssize_t order = 0;
        for (const py::handle step : py::handle(PyTuple_GET_ITEM(entry.ptr(), 1))) {
            py::int_ position(order++);
            addRule(m, target, chargebox.ptr(), PyTuple_GET_ITEM(step.ptr(), 0), position.ptr(),
                    PyTuple_GET_ITEM(step.ptr(), 1));
        }
    }
    py::object powersink = roleMember(m, attributeNames.powersink);
    for (const py::handle entry : powersinkRules)
        addRule(m, PyTuple_GET_ITEM(entry.ptr(), 0), powersink.ptr(), PyTuple_GET_ITEM(entry.ptr(), 1),
                PyTuple_GET_ITEM(entry.ptr(), 2), PyTuple_GET_ITEM(entry.ptr(), 3));
    addRule(m, version(m, kMeterStep.target).ptr(), roleMember(m, attributeNames.meter).ptr(),
            stepFunction(m, kMeterStep.function).ptr(), py::int_(kMeterStep.order).ptr(),
            py::str(kMeterStep.description).ptr());
}

}  // namespace upgrade_collector
