// config.migration.UpgradeToYRB: the conversion of the old layout into the sectioned layout of
// configuration version 2.0.0, and the flat and nested key helpers it is built on.
#include "config/migration/UpgradeToYRB/yrb.hpp"

namespace yrb {

// Fills the shared tables of names, texts and small values, then builds the Python module from
// them: imports first, then constants, then functions. body runs initNames before anything else,
// since addConstants already reads texts.slash. The helpers call one another through the module's
// globals by the names interned here, so a function rebound in Python is honoured, and each
// interned name must match the one it is registered under.
void initNames() {
    using support::intern;
    using support::steal;
    // release() gives up the handle's ownership, so the table keeps a reference of its own;
    // without it the temporary would drop the object at the end of the statement.
    callValues.fill([](CallValues& n) {
        n.zero = steal(PyLong_FromLong(0)).release().ptr();
        // The count passed to replace in renameKeys, which limits it to the leading occurrence of
        // the prefix.
        n.one = steal(PyLong_FromLong(1)).release().ptr();
        // A fresh object() is identical to nothing a configuration can hold, not even None.
        n.absent = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))).release().ptr();
        // Must spell the last two parameters of renameKeys as they are declared in body.
        n.renameKeywords = support::internTuple({"keyPrefixToRename", "newKeyPrefix"});
    });

    moduleNames.fill([](ModuleNames& n) {
        n.createFlatConfiguration = intern("createFlatConfiguration");
        n.updateDeep = intern("updateDeep");
        n.createNestedKeysFromFlat = intern("createNestedKeysFromFlat");
        n.renameKeys = intern("renameKeys");
        n.getDataForRootPath = intern("getDataForRootPath");
        n.remapConfigKeys = intern("remapConfigKeys");
        n.gatherConfiguredPowerUnits = intern("gatherConfiguredPowerUnits");
        n.CHARGEBOX_KEY_MAP = intern("CHARGEBOX_KEY_MAP");
        n.POWERSINK_KEY_MAP = intern("POWERSINK_KEY_MAP");
        n.AC_PLUGS = intern("AC_PLUGS");
        n.POWER_STACK_DEVICES = intern("POWER_STACK_DEVICES");
        n.POWER_SINK_CONFIG = intern("POWER_SINK_CONFIG");
        n.DEVICE_DETAILS = intern("DEVICE_DETAILS");
        n.SYSTEM = intern("SYSTEM");
        n.DISPENSER = intern("DISPENSER");
        n.POWER_STACK = intern("POWER_STACK");
        n.CONTROL_HUB = intern("CONTROL_HUB");
        n.OCPP = intern("OCPP");
        // This name and the three after it are bound by the imports in body, not by a function or
        // constant of this module.
        n.WekResources = intern("WekResources");
        n.json = intern("json");
        n.logging = intern("logging");
        n.Path = intern("Path");
    });

    // Keys and mappings of types other than exact str and dict go through these methods, so that
    // overrides in a subclass take effect.
    methodNames.fill([](MethodNames& n) {
        n.items = intern("items");
        n.keys = intern("keys");
        n.setdefault = intern("setdefault");
        n.split = intern("split");
        n.startswith = intern("startswith");
        n.replace = intern("replace");
        n.getConfigDir = intern("getConfigDir");
        n.load = intern("load");
        n.getLogger = intern("getLogger");
    });

    texts.fill([](Texts& n) {
        n.slash = intern("/");
        n.comma = intern(",");
        n.empty = intern("");
        n.versionKey = intern("_version");
        n.newVersion = intern("2.0.0");
        n.configuredPowerUnits = intern("ConfiguredPowerUnits");
        n.configuredPlugs = intern("Plugs/ConfiguredPlugs");
        n.deviceType = intern("Device/Type");
        // Flattening gives this path when Serial is a plain value, and the next one when Serial is
        // an object with a Serial member.
        n.deviceSerial = intern("Device/Serial");
        n.deviceSerialMember = intern("Device/Serial/Serial");
        n.migration = intern("Migration");
    });

    logTexts.fill([](LogTexts& n) {
        n.skipMessage = intern(" does not exist or is not a file. Skip.");
        n.plainSerialMessage =
            intern("Device/Serial holds the plain value %s, not an object: kept as DeviceDetails/Serial");
    });
}

namespace {

void body(support::ModuleBuilder& m) {
    initNames();
    m.add("json", support::importModule("json"));
    m.add("logging", support::importModule("logging"));
    m.importNames("pathlib", {"Path"});
    m.importNames("config.migration.UpgradeSupport", {"WekResources"});
    addConstants(m);

    // An empty object counts as a leaf: {"A": {"B": 1, "C": {}}} gives {"A/B": 1, "A/C": {}}.
    m.function(support::declare<createFlatConfiguration>("createFlatConfiguration", {"configData"},
        "Return a flat configuration of configData: parameter path to leaf value."));
    // destination is changed in place. Merging {"A": {"Y": 2}} into {"A": {"X": 1}} leaves both
    // members under A, while a value that is not an object replaces what was stored.
    m.function(support::declare<updateDeep>("updateDeep", {"destination", "source"},
        "Merge source into destination, object by object, and return destination."));
    m.function(support::declare<createNestedKeysFromFlat>("createNestedKeysFromFlat", {"flatConfigData"},
                                                          "Return the nested document of a flat configuration."));
    // The prefix is compared as text, not by path level, so "Plugs/Plug1" also matches
    // "Plugs/Plug10/X". If a renamed key equals another key, the later entry's value remains.
    m.function(support::declare<renameKeys>("renameKeys", {"configData", "keyPrefixToRename", "newKeyPrefix"},
        "Return configData with the prefix keyPrefixToRename of its keys replaced by newKeyPrefix."));
    // Unlike renameKeys, this takes the configuration last.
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

// body has internal linkage, so this line has to stay in the same source file.
CONFIG_MODULE(UpgradeToYRB, yrb::body)
