// The upgrade steps: the framework first, then every step in the module's order; a wrapped step is
// reachable only in its wrapped form, under its own name.
#include <map>
#include <stdexcept>
#include <string>

#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {
namespace {

// A Wrapped function passes through `wrapStep` before it is added, a Plain one is added as made.
// The five Plain entries are helpers that other steps call by name through the module's globals.
enum Kind { Wrapped, Plain };

// `name` does double duty: it is the key into the declared functions and the name the function
// gets in the module, so it must match the text given to `support::declare`.
struct Entry {
    const char* name;
    Kind kind;
};

// The module's functions after the framework, in the order the module defines them.
constexpr Entry kFunctions[] = {
    {"migratePricingFrom3_6To3_7", Wrapped},
    {"migratePricingFrom3_7To3_8", Wrapped},
    {"migrateGPRSFrom3_8To4_0", Wrapped},
    {"migrateNetworkFrom3_8To4_0alpha", Wrapped},
    {"migrateNetworkTo4_0_0", Wrapped},
    {"migrateModusTo4_0_0", Wrapped},
    {"migrateServicesTo4_0", Wrapped},
    {"migrateDiodeControlTo4_0_0", Wrapped},
    {"migrateDiodeControlTo4_0_0InPowerSink", Wrapped},
    {"migrateControllerBoardTo4_1_0", Wrapped},
    {"migrateControllerBoardPatchTo4_1_0", Wrapped},
    {"migrateBaseHatOutputTo4_1_0", Wrapped},
    {"migrateBaseHatInputTo4_1_0", Wrapped},
    {"migrateDiodeControlTo4_1_0", Wrapped},
    {"migrateDiodeControlTo4_1_0_Orvane", Wrapped},
    {"migrateGfdModeTo4_1_0", Wrapped},
    {"migrateModemTechnologyTo4_X", Wrapped},
    {"migratePlug0ImdDisableTo4_x", Wrapped},
    {"migratePlugMeterAddressTo4_X", Wrapped},
    {"migratePaymentTerminalConfigTo4_4", Wrapped},
    {"checkValidIpConfigurationString", Plain},
    {"migrateRfidAndTokenReaderConfiguration", Plain},
    {"checkValidCustomConfigurationString", Plain},
    {"migrateCustomTerminalSetting", Plain},
    {"migrateMeterControlMeters", Plain},
    {"migrateMeterControlMetersType", Wrapped},
    {"migrateMaxStackLevel", Wrapped},
    {"migrateQN6DeviceType", Wrapped},
    {"migrateChademoProtocolNo_4_5_x", Wrapped},
    {"migrateToYRB_4_5_x", Wrapped},
    {"migrateTellinPU_4_5_x", Wrapped},
    {"migrateOcppKeyInterpretation_4_5_x", Wrapped},
    {"migrateDeviceParameter_4_5_x", Wrapped},
};

void body(support::ModuleBuilder& m) {
    m.importNames("config.migration.UpgradeToYRB", {"migrateChargeboxConfigToYrb"});
    addFramework(m);

    // Keyed by name so the order of the groups below does not matter; the order of definition
    // comes from `kFunctions`. If two groups declared the same name, `emplace` would keep the
    // first one.
    std::map<std::string, support::FunctionDecl> declared;
    for (Steps (*group)() : {pricingSteps, paymentSteps, networkSteps, serviceSteps, extensionBoardSteps,
                             diodeControlSteps, plugSteps, powerUnitSteps, meterAndDeviceSteps})
        for (support::FunctionDecl& decl : group()) declared.emplace(decl.name, std::move(decl));

    // An entry without a declaration stops the module from loading with the missing name in the
    // error. The reverse is silent: a declared function that has no entry here is never added, so
    // a new step needs both its declaration and a line in the table.
    for (const Entry& entry : kFunctions) {
        auto found = declared.find(entry.name);
        if (found == declared.end()) throw std::logic_error(std::string("no group declares ") + entry.name);
        py::object function = support::makeFunction(found->second, m.globals().ptr(), m.name().ptr(), entry.name);
        // The unwrapped function is not added under a second name, so a lookup of a Wrapped
        // entry's name cannot bypass the wrapper.
        m.add(entry.name, entry.kind == Wrapped ? wrapStep(m.globals().ptr(), function) : function);
    }
}

}  // namespace
}  // namespace upgrade_steps

CONFIG_MODULE(UpgradeSteps, upgrade_steps::body)
