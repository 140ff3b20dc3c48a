// config.migration.UpgradeToYRB: the conversion of the old layout into the sectioned layout of
// configuration version 2.0.0, and the flat and nested key helpers it is built on.
#include "config/migration/UpgradeToYRB/yrb.hpp"

namespace yrb {

void initNames() {
    if (names.slash != nullptr) return;
    using support::intern;
    names.createFlatConfiguration = intern("createFlatConfiguration");
    names.updateDeep = intern("updateDeep");
    names.createNestedKeysFromFlat = intern("createNestedKeysFromFlat");
    names.renameKeys = intern("renameKeys");
    names.getDataForRootPath = intern("getDataForRootPath");
    names.remapConfigKeys = intern("remapConfigKeys");
    names.gatherConfiguredPowerUnits = intern("gatherConfiguredPowerUnits");
    names.CHARGEBOX_KEY_MAP = intern("CHARGEBOX_KEY_MAP");
    names.POWERSINK_KEY_MAP = intern("POWERSINK_KEY_MAP");
    names.AC_PLUGS = intern("AC_PLUGS");
    names.POWER_STACK_DEVICES = intern("POWER_STACK_DEVICES");
    names.POWER_SINK_CONFIG = intern("POWER_SINK_CONFIG");
    names.DEVICE_DETAILS = intern("DEVICE_DETAILS");
    names.SYSTEM = intern("SYSTEM");
    names.DISPENSER = intern("DISPENSER");
    names.POWER_STACK = intern("POWER_STACK");
    names.CONTROL_HUB = intern("CONTROL_HUB");
    names.OCPP = intern("OCPP");
    names.WekResources = intern("WekResources");
    names.json = intern("json");
    names.logging = intern("logging");
    names.Path = intern("Path");
    names.open = intern("open");
    names.items = intern("items");
    names.keys = intern("keys");
    names.setdefault = intern("setdefault");
    names.split = intern("split");
    names.startswith = intern("startswith");
    names.replace = intern("replace");
    names.getConfigDir = intern("getConfigDir");
    names.isFile = intern("is_file");
    names.load = intern("load");
    names.close = intern("close");
    names.getLogger = intern("getLogger");
    names.slash = intern("/");
    names.comma = intern(",");
    names.empty = intern("");
    names.zero = PyLong_FromLong(0);
    names.one = PyLong_FromLong(1);
    names.absent = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (names.zero == nullptr || names.one == nullptr || names.absent == nullptr) support::throwPythonError();
    names.renameKeywords = support::steal(PyTuple_Pack(2, intern("keyPrefixToRename"), intern("newKeyPrefix"))).release().ptr();
    names.versionKey = intern("_version");
    names.newVersion = intern("2.0.0");
    names.configuredPowerUnits = intern("ConfiguredPowerUnits");
    names.configuredPlugs = intern("Plugs/ConfiguredPlugs");
    names.deviceType = intern("Device/Type");
    names.deviceSerial = intern("Device/Serial");
    names.deviceSerialMember = intern("Device/Serial/Serial");
    names.migration = intern("Migration");
    names.readMode = intern("r");
    names.skipMessage = intern(" does not exist or is not a file. Skip.");
    names.plainSerialMessage = intern("Device/Serial holds the plain value %s, not an object: kept as DeviceDetails/Serial");
}

namespace {

void body(support::ModuleBuilder& m) {
    initNames();
    m.add("json", support::importModule("json"));
    m.add("logging", support::importModule("logging"));
    m.importNames("pathlib", {"Path"});
    m.importNames("config.migration.UpgradeSupport", {"WekResources"});
    addConstants(m);

    m.function(support::declare<createFlatConfiguration>("createFlatConfiguration", {"configData"}));
    m.function(support::declare<updateDeep>("updateDeep", {"destination", "source"}));
    m.function(support::declare<createNestedKeysFromFlat>("createNestedKeysFromFlat", {"flatConfigData"}));
    m.function(support::declare<renameKeys>("renameKeys", {"configData", "keyPrefixToRename", "newKeyPrefix"}));
    m.function(support::declare<getDataForRootPath>("getDataForRootPath", {"rootKey", "configData"}));
    m.function(support::declare<remapConfigKeys>("remapConfigKeys", {"previousConfig", "newConfig", "keyMap"}));
    m.function(support::declare<gatherConfiguredPowerUnits>("gatherConfiguredPowerUnits", {"flagConfigData"}));
    m.function(support::declare<migrateChargeboxConfigToYrb>("migrateChargeboxConfigToYrb", {"previousConfig"}));
}

}  // namespace
}  // namespace yrb

CONFIG_MODULE(UpgradeToYRB, yrb::body)
