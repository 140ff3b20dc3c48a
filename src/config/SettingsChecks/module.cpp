// The plausibility and start-up checks that the host's start-up code runs on a loaded
// configuration: repairs of impossible setting combinations, the time-zone comparison, connector
// numbering, the energy-meter comparison and the update marker files.
//
// The module holds no state. Every name it imports is bound in the module namespace in the order
// below and looked up there when a check runs, so a rebound module attribute takes effect at the
// next call.
#include "checks.hpp"

namespace settings_checks {

Names n;

namespace {

// The number of a plug name: `int(name.replace("Plug", ""))`.
py::object plugNumber(PyObject*, PyObject* plug) {
    py::object digits = support::callMethod(plug, n.replace, n.plugWord, n.empty);
    return support::steal(PyNumber_Long(digits.ptr()));
}

bool namesCreated = false;

}  // namespace

void createNames() {
    if (namesCreated) return;
    using support::intern;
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
    n.updateSuccessMarker = intern("UPDATE_SUCCESS_MARKER");
    n.firmwareRequestMarker = intern("FIRMWARE_REQUEST_MARKER");
    n.checkTimeZoneMatchesConfigured = intern("_checkTimeZoneMatchesConfigured");
    n.print = intern("print");
    n.moduleName = intern("__name__");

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

    n.configuredPlugsPath = intern("Dispenser/Plugs/ConfiguredPlugs");
    n.deviceTypePath = intern("DeviceDetails/Type");
    n.deviceViewPath = intern("Dispenser/UI/DeviceView");
    n.ocppEnablePath = intern("OCPP/Enable");
    n.authorizationMasterPath = intern("Dispenser/Auth/AuthorizationMaster");
    n.csAddressPath = intern("OCPP/ConnectionParameters/CsAddress");
    n.timeZonePath = intern("System/TimeZone");

    n.ocpp = intern("OCPP");
    n.uiPackage = intern("./ui/uiqx");
    n.drv = intern("drv");
    n.tz = intern("TZ");
    n.plugWord = intern("Plug");
    n.empty = intern("");
    n.spidev = intern("spidev");
    n.plug0 = intern("Plug0");
    n.one = support::steal(PyLong_FromLong(1)).release().ptr();
    n.zero = support::steal(PyLong_FromLong(0)).release().ptr();
    n.securePrefixes = support::steal(PyTuple_Pack(2, intern("https"), intern("wss"))).release().ptr();
    n.kovrPlugs = support::steal(PyTuple_Pack(4, n.plug0, intern("Plug1"), intern("Plug4"), intern("Plug3")))
                      .release()
                      .ptr();
    n.quexPlugs = support::steal(PyTuple_Pack(2, n.plug0, intern("Plug1"))).release().ptr();
    n.keyKeyword = support::steal(PyTuple_Pack(1, intern("key"))).release().ptr();
    n.plugNumber = support::makeFunction(support::declare<plugNumber>("<lambda>", {"plug"}), Py_None, Py_None,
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

    m.function(support::declare<checkConfigPlausibility>("checkConfigPlausibility", {"config"}));
    m.function(support::declare<validateACEnergyMeters>("validateACEnergyMeters", {"config", "initInfo"}));
    m.function(support::declare<checkUpdateForConfigCompatibility>("checkUpdateForConfigCompatibility",
                                                                   {"config", "environment"}));
    m.function(support::declare<checkTimeZoneMatchesConfigured>("_checkTimeZoneMatchesConfigured",
                                                                {"config", "logFn"}));
    m.function(support::declare<autoConnectorIdAssignment>("autoConnectorIdAssignment", {"config"}));
}

}  // namespace

}  // namespace settings_checks

CONFIG_MODULE(SettingsChecks, settings_checks::body)
