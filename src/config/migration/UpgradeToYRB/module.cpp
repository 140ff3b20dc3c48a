// config.migration.UpgradeToYRB: the conversion of the old layout into the sectioned layout of
// configuration version 2.0.0, and the flat and nested key helpers it is built on.
#include "config/migration/UpgradeToYRB/yrb.hpp"

namespace yrb {

void initNames() {
    if (logTexts.plainSerialMessage != nullptr) return;  // set last: every table is filled
    using support::intern;
    callValues.zero = PyLong_FromLong(0);
    callValues.one = PyLong_FromLong(1);
    callValues.absent = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (callValues.zero == nullptr || callValues.one == nullptr || callValues.absent == nullptr)
        support::throwPythonError();
    callValues.renameKeywords = support::internTuple({"keyPrefixToRename", "newKeyPrefix"});

    moduleNames.createFlatConfiguration = intern("createFlatConfiguration");
    moduleNames.updateDeep = intern("updateDeep");
    moduleNames.createNestedKeysFromFlat = intern("createNestedKeysFromFlat");
    moduleNames.renameKeys = intern("renameKeys");
    moduleNames.getDataForRootPath = intern("getDataForRootPath");
    moduleNames.remapConfigKeys = intern("remapConfigKeys");
    moduleNames.gatherConfiguredPowerUnits = intern("gatherConfiguredPowerUnits");
    moduleNames.CHARGEBOX_KEY_MAP = intern("CHARGEBOX_KEY_MAP");
    moduleNames.POWERSINK_KEY_MAP = intern("POWERSINK_KEY_MAP");
    moduleNames.AC_PLUGS = intern("AC_PLUGS");
    moduleNames.POWER_STACK_DEVICES = intern("POWER_STACK_DEVICES");
    moduleNames.POWER_SINK_CONFIG = intern("POWER_SINK_CONFIG");
    moduleNames.DEVICE_DETAILS = intern("DEVICE_DETAILS");
    moduleNames.SYSTEM = intern("SYSTEM");
    moduleNames.DISPENSER = intern("DISPENSER");
    moduleNames.POWER_STACK = intern("POWER_STACK");
    moduleNames.CONTROL_HUB = intern("CONTROL_HUB");
    moduleNames.OCPP = intern("OCPP");
    moduleNames.WekResources = intern("WekResources");
    moduleNames.json = intern("json");
    moduleNames.logging = intern("logging");
    moduleNames.Path = intern("Path");

    methodNames.items = intern("items");
    methodNames.keys = intern("keys");
    methodNames.setdefault = intern("setdefault");
    methodNames.split = intern("split");
    methodNames.startswith = intern("startswith");
    methodNames.replace = intern("replace");
    methodNames.getConfigDir = intern("getConfigDir");
    methodNames.load = intern("load");
    methodNames.getLogger = intern("getLogger");

    texts.slash = intern("/");
    texts.comma = intern(",");
    texts.empty = intern("");
    texts.versionKey = intern("_version");
    texts.newVersion = intern("2.0.0");
    texts.configuredPowerUnits = intern("ConfiguredPowerUnits");
    texts.configuredPlugs = intern("Plugs/ConfiguredPlugs");
    texts.deviceType = intern("Device/Type");
    texts.deviceSerial = intern("Device/Serial");
    texts.deviceSerialMember = intern("Device/Serial/Serial");
    texts.migration = intern("Migration");

    logTexts.skipMessage = intern(" does not exist or is not a file. Skip.");
    logTexts.plainSerialMessage =
        intern("Device/Serial holds the plain value %s, not an object: kept as DeviceDetails/Serial");
}

namespace {

void body(support::ModuleBuilder& m) {
    initNames();
    m.add("json", support::importModule("json"));
    m.add("logging", support::importModule("logging"));
    m.importNames("pathlib", {"Path"});
    m.importNames("config.migration.UpgradeSupport", {"WekResources"});
    addConstants(m);

    m.function(support::declare<createFlatConfiguration>("createFlatConfiguration", {"configData"},
        "Return a flat configuration of configData: parameter path to leaf value."));
    m.function(support::declare<updateDeep>("updateDeep", {"destination", "source"},
        "Merge source into destination, object by object, and return destination."));
    m.function(support::declare<createNestedKeysFromFlat>("createNestedKeysFromFlat", {"flatConfigData"},
                                                          "Return the nested document of a flat configuration."));
    m.function(support::declare<renameKeys>("renameKeys", {"configData", "keyPrefixToRename", "newKeyPrefix"},
        "Return configData with the prefix keyPrefixToRename of its keys replaced by newKeyPrefix."));
    m.function(support::declare<getDataForRootPath>("getDataForRootPath", {"rootKey", "configData"},
                                                    "Return the entries of configData whose key starts with rootKey."));
    m.function(support::declare<remapConfigKeys>("remapConfigKeys", {"previousConfig", "newConfig", "keyMap"},
        "Move the entries of previousConfig into newConfig by the ordered key map keyMap."));
    m.function(support::declare<gatherConfiguredPowerUnits>("gatherConfiguredPowerUnits", {"flagConfigData"},
        "Return the sorted names of the power units that the configured DC plugs use."));
    m.function(support::declare<migrateChargeboxConfigToYrb>("migrateChargeboxConfigToYrb", {"previousConfig"},
        "Return the sectioned layout of version 2.0.0 of a configuration of the old layout."));
}

}  // namespace
}  // namespace yrb

CONFIG_MODULE(UpgradeToYRB, yrb::body)
