// The plausibility and start-up checks that the host's start-up code runs on a loaded
// configuration: repairs of impossible setting combinations, the time-zone comparison, connector
// numbering, the energy-meter comparison and the update marker files.
//
// The module holds no state. Every name it imports is bound in the module namespace in the order
// below and looked up there when a check runs, so a rebound module attribute takes effect at the
// next call.
#include "checks.hpp"

namespace settings_checks {

ModuleNames moduleNames;
AttributeNames attributeNames;
SettingPaths settingPaths;
Constants constants;

namespace {

// The number of a plug name: `int(name.replace("Plug", ""))`.
py::object plugNumber(PyObject*, PyObject* plug) {
    py::object digits = support::callMethod(plug, attributeNames.replace, constants.plugWord, constants.empty);
    return support::steal(PyNumber_Long(digits.ptr()));
}

bool namesCreated = false;

}  // namespace

void createNames() {
    if (namesCreated) return;
    using support::intern;
    moduleNames.os = intern("os");
    moduleNames.urlsplit = intern("urlsplit");
    moduleNames.DeviceType = intern("DeviceType");
    moduleNames.HBQ_PLUG_COLLECTION = intern("HBQ_PLUG_COLLECTION");
    moduleNames.HbqPlugType = intern("HbqPlugType");
    moduleNames.UITypes = intern("UITypes");
    moduleNames.FeatureFlags = intern("FeatureFlags");
    moduleNames.logToWarnings = intern("logToWarnings");
    moduleNames.REGEX_SPI_DEVICE = intern("REGEX_SPI_DEVICE");
    moduleNames.timeZoneValidator = intern("timeZoneValidator");
    moduleNames.updateSuccessMarker = intern("UPDATE_SUCCESS_MARKER");
    moduleNames.firmwareRequestMarker = intern("FIRMWARE_REQUEST_MARKER");
    moduleNames.checkTimeZoneMatchesConfigured = intern("_checkTimeZoneMatchesConfigured");
    moduleNames.print = intern("print");
    moduleNames.moduleName = intern("__name__");

    attributeNames.getValue = intern("getValue");
    attributeNames.setValue = intern("setValue");
    attributeNames.setDefault = intern("setDefault");
    attributeNames.KOVR40 = intern("KOVR40");
    attributeNames.KOVR75XA = intern("KOVR75XA");
    attributeNames.QUEX_HUB = intern("QUEX_HUB");
    attributeNames.DRAVELO = intern("DRAVELO");
    attributeNames.UI_VIEW_CUSTOM_10 = intern("UI_VIEW_CUSTOM_10");
    attributeNames.UI_VIEW_QX = intern("UI_VIEW_QX");
    attributeNames.DOCKER = intern("DOCKER");
    attributeNames.path = intern("path");
    attributeNames.exists = intern("exists");
    attributeNames.remove = intern("remove");
    attributeNames.environ = intern("environ");
    attributeNames.get = intern("get");
    attributeNames.startswith = intern("startswith");
    attributeNames.hostname = intern("hostname");
    attributeNames.replace = intern("replace");
    attributeNames.sort = intern("sort");
    attributeNames.values = intern("values");
    attributeNames.name = intern("name");
    attributeNames.type = intern("type");
    attributeNames.AC = intern("AC");
    attributeNames.search = intern("search");
    attributeNames.group = intern("group");
    attributeNames.foundEnergyMeters = intern("foundEnergyMeters");
    attributeNames.statistics = intern("statistics");
    attributeNames.isWekVersionFirstRun = intern("isWekVersionFirstRun");

    settingPaths.configuredPlugs = intern("Dispenser/Plugs/ConfiguredPlugs");
    settingPaths.deviceType = intern("DeviceDetails/Type");
    settingPaths.deviceView = intern("Dispenser/UI/DeviceView");
    settingPaths.ocppEnable = intern("OCPP/Enable");
    settingPaths.authorizationMaster = intern("Dispenser/Auth/AuthorizationMaster");
    settingPaths.csAddress = intern("OCPP/ConnectionParameters/CsAddress");
    settingPaths.timeZone = intern("System/TimeZone");

    constants.ocpp = intern("OCPP");
    constants.uiPackage = intern("./ui/uiqx");
    constants.drv = intern("drv");
    constants.tz = intern("TZ");
    constants.plugWord = intern("Plug");
    constants.empty = intern("");
    constants.spidev = intern("spidev");
    constants.plug0 = intern("Plug0");
    constants.one = support::steal(PyLong_FromLong(1)).release().ptr();
    constants.zero = support::steal(PyLong_FromLong(0)).release().ptr();
    constants.securePrefixes = support::internTuple({"https", "wss"});
    constants.kovrPlugs = support::internTuple({"Plug0", "Plug1", "Plug4", "Plug3"});
    constants.quexPlugs = support::internTuple({"Plug0", "Plug1"});
    constants.keyKeyword = support::internTuple({"key"});
    constants.plugNumber = support::makeFunction(support::declare<plugNumber>("<lambda>", {"plug"}), Py_None, Py_None,
                                         "autoConnectorIdAssignment.<locals>.<lambda>")
                       .release()
                       .ptr();
    namesCreated = true;
}

namespace {

void body(support::ModuleBuilder& m) {
    createNames();
    m.add("os", support::importModule("os"));
    m.importNames("urllib.parse", {"urlsplit"});
    m.importNames("WEKDefinitions", {"DeviceType"});
    m.importNames("init.data.HbqPlugData", {"HBQ_PLUG_COLLECTION", "HbqPlugType"});
    m.importNames("init.SystemInfo", {"SystemInfo"});
    m.importNames("ui.engine", {"UITypes"});
    m.importNames("utils", {"FeatureFlags"});
    m.importNames("utils.weklogging.MultiProcessHelpers", {"logToWarnings"});
    m.importNames("utils.spi.AsyncSPI", {"REGEX_SPI_DEVICE"});
    m.importNames((m.package() + ".Validation").c_str(), {"timeZoneValidator"});

    // The marker files that the update process leaves in the upload directory.
    m.add("UPDATE_SUCCESS_MARKER", py::str("/mnt/persistent-data/uploads/updateSuccess"));
    m.add("FIRMWARE_REQUEST_MARKER", py::str("/mnt/persistent-data/uploads/firmwareRequest"));

    m.function(support::declare<checkConfigPlausibility>("checkConfigPlausibility", {"config"},
        "Repair impossible setting combinations of config; return (configChanged, triggerMalfunctionMode)."));
    m.function(support::declare<validateACEnergyMeters>("validateACEnergyMeters", {"config", "initInfo"},
        "Return whether every energy meter on an SPI device of an AC plug was found at start-up."));
    m.function(support::declare<checkUpdateForConfigCompatibility>("checkUpdateForConfigCompatibility",
                                                                   {"config", "environment"},
        "Consume the update marker files and record whether this is a new version's first run."));
    m.function(support::declare<checkTimeZoneMatchesConfigured>("_checkTimeZoneMatchesConfigured",
                                                                {"config", "logFn"},
        "Report through logFn when the system's time zone differs from the configured one."));
    m.function(support::declare<autoConnectorIdAssignment>("autoConnectorIdAssignment", {"config"},
        "Return the map of configured plugs to their OCPP connector numbers."));
}

}  // namespace

}  // namespace settings_checks

CONFIG_MODULE(SettingsChecks, settings_checks::body)
