// The plausibility and start-up checks that the host's start-up code runs on a loaded
// configuration: repairs of impossible setting combinations, the time-zone comparison, connector
// numbering, the energy-meter comparison and the update marker files.
//
// The module holds no state. Every name it imports is bound in the module namespace in the order
// below and looked up there when a check runs, so a rebound module attribute takes effect at the
// next call.
#include "checks.hpp"

namespace settings_checks {

// These are the single definitions of the tables that checks.hpp declares extern, so every source
// file that includes the header reads the same entries. They hold nothing usable until fillNames
// has run.
support::NameTable<ModuleNames> moduleNames;
support::NameTable<AttributeNames> attributeNames;
support::NameTable<SettingPaths> settingPaths;
support::NameTable<Constants> constants;

namespace {

// The number of a plug name: `int(name.replace("Plug", ""))`.
py::object plugNumber(PyObject*, PyObject* plug) {
    // "Plug12" becomes "12" and then 12. As a sort key this puts "Plug2" before "Plug12", which
    // plain text order would reverse. A name whose remainder is not a whole number makes the
    // conversion fail with ValueError.
    py::object digits = support::callMethod(plug, attributeNames.replace, constants.plugWord, constants.empty);
    return support::steal(PyNumber_Long(digits.ptr()));
}

}  // namespace

// The raw pointers stored here are dereferenced without a further check by helpers such as
// getValue in checks.hpp, so a new field in one of the structs also needs its line here.
void fillNames() {
    using support::intern;
    moduleNames.fill([](ModuleNames& n) {
        n.os = intern("os");
        n.urlsplit = intern("urlsplit");
        n.DeviceType = intern("DeviceType");
        n.HBQ_PLUG_COLLECTION = intern("HBQ_PLUG_COLLECTION");
        n.HbqPlugType = intern("HbqPlugType");
        n.UITypes = intern("UITypes");
        n.FeatureFlags = intern("FeatureFlags");
        n.logToWarnings = intern("logToWarnings");
        n.REGEX_SPI_DEVICE = intern("REGEX_SPI_DEVICE");
        n.timeZoneValidator = intern("timeZoneValidator");
        // This entry and the next hold the names of module attributes, not paths. The paths
        // themselves are bound in body, and a check that looks the name up gets whatever the
        // attribute holds at that time.
        n.updateSuccessMarker = intern("UPDATE_SUCCESS_MARKER");
        n.firmwareRequestMarker = intern("FIRMWARE_REQUEST_MARKER");
        n.checkTimeZoneMatchesConfigured = intern("_checkTimeZoneMatchesConfigured");
        n.print = intern("print");
        n.moduleName = intern("__name__");
    });

    attributeNames.fill([](AttributeNames& n) {
        n.getValue = intern("getValue");
        n.setValue = intern("setValue");
        n.setDefault = intern("setDefault");
        n.KOVR40 = intern("KOVR40");
        n.KOVR75XA = intern("KOVR75XA");
        n.QUEX_HUB = intern("QUEX_HUB");
        n.DRAVELO = intern("DRAVELO");
        n.UI_VIEW_CUSTOM_10 = intern("UI_VIEW_CUSTOM_10");
        n.UI_VIEW_QX = intern("UI_VIEW_QX");
        n.DOCKER = intern("DOCKER");
        n.path = intern("path");
        n.exists = intern("exists");
        n.remove = intern("remove");
        n.environ = intern("environ");
        n.get = intern("get");
        n.startswith = intern("startswith");
        n.hostname = intern("hostname");
        n.replace = intern("replace");
        n.sort = intern("sort");
        n.values = intern("values");
        n.name = intern("name");
        n.type = intern("type");
        n.AC = intern("AC");
        n.search = intern("search");
        n.group = intern("group");
        n.foundEnergyMeters = intern("foundEnergyMeters");
        n.statistics = intern("statistics");
        n.isWekVersionFirstRun = intern("isWekVersionFirstRun");
    });

    settingPaths.fill([](SettingPaths& n) {
        // Each path is one string with "/" between the levels, and getValue in checks.hpp hands it
        // to the configuration object whole. The spelling has to match the keys of the stored
        // configuration.
        n.configuredPlugs = intern("Dispenser/Plugs/ConfiguredPlugs");
        n.deviceType = intern("DeviceDetails/Type");
        n.deviceView = intern("Dispenser/UI/DeviceView");
        n.ocppEnable = intern("OCPP/Enable");
        n.authorizationMaster = intern("Dispenser/Auth/AuthorizationMaster");
        n.csAddress = intern("OCPP/ConnectionParameters/CsAddress");
        n.timeZone = intern("System/TimeZone");
    });

    constants.fill([](Constants& n) {
        n.ocpp = intern("OCPP");
        n.uiPackage = intern("./ui/uiqx");
        n.drv = intern("drv");
        n.tz = intern("TZ");
        n.plugWord = intern("Plug");
        n.empty = intern("");
        n.spidev = intern("spidev");
        n.plug0 = intern("Plug0");
        // Releasing the new reference into the raw pointer leaves the table as its owner, so the
        // number is not freed when this function returns.
        n.one = support::steal(PyLong_FromLong(1)).release().ptr();
        n.zero = support::steal(PyLong_FromLong(0)).release().ptr();
        n.securePrefixes = support::internTuple({"https", "wss"});
        n.kovrPlugs = support::internTuple({"Plug0", "Plug1", "Plug4", "Plug3"});
        n.quexPlugs = support::internTuple({"Plug0", "Plug1"});
        // Python's list.sort accepts its key function only as a keyword argument, so the keyword's
        // name is needed as a tuple for such a call.
        n.keyKeyword = support::internTuple({"key"});
        // The sort key is wrapped as a Python callable once, here, so that no new function object
        // is needed for each sort. The two names given are what Python shows for it, for example
        // in its repr.
        n.plugNumber = support::makeFunction(support::declare<plugNumber>("<lambda>", {"plug"}), Py_None, Py_None,
                                             "autoConnectorIdAssignment.<locals>.<lambda>")
                           .release()
                           .ptr();
    });
}

namespace {

void body(support::ModuleBuilder& m) {
    // The tables are filled before anything is bound or declared, since the functions registered
    // below depend on them as soon as they can be called.
    fillNames();
    m.add("os", support::importModule("os"));
    m.importNames("urllib.parse", {"urlsplit"});
    m.importNames("WEKDefinitions", {"DeviceType"});
    m.importNames("init.data.HbqPlugData", {"HBQ_PLUG_COLLECTION", "HbqPlugType"});
    m.importNames("init.SystemInfo", {"SystemInfo"});
    m.importNames("ui.engine", {"UITypes"});
    m.importNames("utils", {"FeatureFlags"});
    m.importNames("utils.weklogging.MultiProcessHelpers", {"logToWarnings"});
    m.importNames("utils.spi.AsyncSPI", {"REGEX_SPI_DEVICE"});
    // The module name is built from the current package, so with a package called "config" it is
    // "config.Validation". The other imports use absolute names and do not depend on where this
    // package is placed.
    m.importNames((m.package() + ".Validation").c_str(), {"timeZoneValidator"});

    // The marker files that the update process leaves in the upload directory.
    m.add("UPDATE_SUCCESS_MARKER", py::str("/mnt/persistent-data/uploads/updateSuccess"));
    // The path is bound as an ordinary module attribute under the text that fillNames interned for
    // firmwareRequestMarker. The two spellings must stay equal, or the lookup will not find it.
    m.add("FIRMWARE_REQUEST_MARKER", py::str("/mnt/persistent-data/uploads/firmwareRequest"));

    m.function(support::declare<checkConfigPlausibility>("checkConfigPlausibility", {"config"},
        "Repair impossible setting combinations of config; return (configChanged, triggerMalfunctionMode)."));
    m.function(support::declare<validateACEnergyMeters>("validateACEnergyMeters", {"config", "initInfo"},
        "Return whether every energy meter on an SPI device of an AC plug was found at start-up."));
    m.function(support::declare<checkUpdateForConfigCompatibility>("checkUpdateForConfigCompatibility",
                                                                   {"config", "environment"},
        "Consume the update marker files and record whether this is a new version's first run."));
    // Although its name marks it as private, this function is registered too, because ModuleNames
    // lists it among the names found through the module namespace. Rebinding it there therefore
    // affects code that looks it up.
    m.function(support::declare<checkTimeZoneMatchesConfigured>("_checkTimeZoneMatchesConfigured",
                                                                {"config", "logFn"},
        "Report through logFn when the system's time zone differs from the configured one."));
    m.function(support::declare<autoConnectorIdAssignment>("autoConnectorIdAssignment", {"config"},
        "Return the map of configured plugs to their OCPP connector numbers."));
}

}  // namespace

}  // namespace settings_checks

// The macro is used at global scope, so body has to be qualified. The qualified name works
// although body sits in an unnamed namespace, because members of that namespace are visible in
// settings_checks within this source file.
CONFIG_MODULE(SettingsChecks, settings_checks::body)
