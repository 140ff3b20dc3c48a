"""The plausibility check on a real configuration of the charge box in an event loop: every repair
rule alone and combined, its reports on the shared warning log and on standard output, its flags,
refused repairs, the secure-address repair and the time-zone comparison."""
import asyncio
import io
import json
import os
import subprocess
import sys
import types

import pytest

import config.SettingsChecks as SC
from config.Config import Config
from config.data.Role import Role
from config.migration.UpgradeSupport import WekResources
from messaging.messages.Application import WriteToFile
from messaging.messages.UserInteraction import ConfigParameterChangedMsg
from messaging.Router import Router
from utils.singleton.RoleSingleton import RoleSingleton
from ui.engine import UITypes
from utils import FeatureFlags
from utils.weklogging import MultiProcessHelpers
from WEKDefinitions import DeviceType

PREFIX = "Config plausibility check: "
PLUGS = "Dispenser/Plugs/ConfiguredPlugs"
TYPE = "DeviceDetails/Type"
VIEW = "Dispenser/UI/DeviceView"
ENABLE = "OCPP/Enable"
MASTER = "Dispenser/Auth/AuthorizationMaster"
ADDRESS = "OCPP/ConnectionParameters/CsAddress"
ZONE = "System/TimeZone"
BASE_ZONE = "Europe/Berlin"

KOVR_UI = "KOVR40/KOVR75XA Device configured but no QX package, set do DRV device"
KOVR_VIEW = "KOVR40/KOVR75XA Device configured but UI not set to custom10, set UI to custom10"
QX_UI = "QX Device configured but no QX package, set do DRV device"
QX_VIEW = "QX Device configured but UI not set to qx, set UI to qx"
OTHER_VIEW = "uiqx configured on a non QX/KOVR device, set ui to drv"
OCPP_AUTH = "OCPP Authentication configured but OCPP not enabled set back to default"
SECURE = ("!!Secure socket OCPP connection is not supported due to: missing hostname in "
          "OCPP/ConnectionParameters/CsAddress , set to NOCPP")


def kovrPlugs(invalid, valid):
    return f"Invalid plug configured for KOVR40/KOVR75XA Device {invalid} ,set to {valid}"


def qxPlugs(invalid, valid):
    return f"Invalid plug configured for QX Device {invalid} ,set to {valid}"


def nested(values):
    """The local configuration holding the given parameter values."""
    document = {"_version": "2.1.44"}
    for path, value in values.items():
        *sections, name = path.split("/")
        target = document
        for key in sections:
            target = target.setdefault(key, {})
        target[name] = value
    return document


@pytest.fixture(autouse=True)
def station(work_dir, tmp_path, monkeypatch):
    """A working directory without the UI package, the process's zone that of the base file, no
    container, an empty shared warning log and short save delays."""
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    monkeypatch.setenv("TZ", BASE_ZONE)
    monkeypatch.setattr(FeatureFlags, "DOCKER", False)
    monkeypatch.setattr(Config, "SAVE_DELAY_S", 0.02)
    MultiProcessHelpers.reset()
    yield cwd
    MultiProcessHelpers.reset()


@pytest.fixture
def uiPackage(station):
    (station / "ui" / "uiqx").mkdir(parents=True)


@pytest.fixture
def reports(capsys):
    """The reports given so far, without their prefix; every one must have gone to the shared
    warning log and, in the same order, to standard output."""
    def collect():
        printed = capsys.readouterr().out.splitlines()
        shared = list(MultiProcessHelpers.sharedWarnings)
        MultiProcessHelpers.reset()
        assert printed == shared
        assert all(text.startswith(PREFIX) for text in shared)
        return [text[len(PREFIX):] for text in shared]
    return collect


def check(values=None, *, prepare=None, calls=1):
    """Runs the check `calls` times on the charge box's configuration built from `values`; returns
    the configuration and the results."""
    WekResources.getConfigFilePath(Role.CHARGEBOX).write_text(json.dumps(nested(values or {})))
    RoleSingleton.reset()  # a fresh configuration, on the loop of this run

    async def main():
        config = Config(Role.CHARGEBOX)
        if prepare:
            prepare(config)
        return config, [SC.checkConfigPlausibility(config) for _ in range(calls)]

    config, results = asyncio.run(main())
    return (config, results[0]) if calls == 1 else (config, results)


def notices():
    return [(m.path, m.value) for m in Router.messagesOfType(ConfigParameterChangedMsg)]


def readOnly(*paths):
    def prepare(config):
        for path in paths:
            config._flatConfigMerged[path].update(Permission="Read", ServiceMenuPermission="Read")
    return prepare


# --- nothing to repair -------------------------------------------------------------------------

@pytest.mark.parametrize("values", [
    {},
    {TYPE: DeviceType.KOVR40, VIEW: UITypes.UI_VIEW_CUSTOM_10, PLUGS: ["Plug3", "Plug0", "Plug4", "Plug1"]},
    {TYPE: DeviceType.QUEX_HUB, VIEW: UITypes.UI_VIEW_QX, PLUGS: ["Plug1", "Plug0"]},
    {TYPE: DeviceType.QUEX_HUB, VIEW: UITypes.UI_VIEW_CUSTOM_10, PLUGS: ["Plug0"]},
    {TYPE: DeviceType.KOVR75XA, VIEW: UITypes.UI_VIEW_CUSTOM_10, PLUGS: []},
    {ENABLE: True, MASTER: "OCPP"},
    {ENABLE: False, MASTER: "LocalWhitelist"},
], ids=["base", "kovr", "quex-qx", "quex-custom10", "kovr-no-plugs", "ocpp-auth-with-ocpp", "other-master"])
def test_a_plausible_configuration_is_left_alone(uiPackage, reports, values):
    config, result = check(values)
    assert result == (False, False) and type(result) is tuple
    assert reports() == [] and notices() == []
    assert {path: config.getValue(path) for path in values} == values


# --- rule: OCPP authorisation without OCPP --------------------------------------------------

@pytest.mark.parametrize("enabled, master, repaired", [
    (False, "OCPP", True),
    (0, "OCPP", True),
    (True, "OCPP", False),
    (False, "ocpp", False),
    (False, "FreeCharging", False),
])
def test_an_ocpp_authorisation_without_ocpp_goes_back_to_its_default(reports, enabled, master, repaired):
    config, result = check({ENABLE: enabled, MASTER: master})
    assert result == (repaired, False)
    assert reports() == ([OCPP_AUTH] if repaired else [])
    assert config.getValue(MASTER) == ("FreeCharging" if repaired else master)
    assert notices() == ([(MASTER, "FreeCharging")] if repaired else [])


def test_reports_precede_or_follow_their_write_as_each_rule_says(monkeypatch):
    """The authorisation report comes before its restore; every other report after its write."""
    seen = []
    monkeypatch.setattr(SC, "logToWarnings", lambda text: seen.append((text[len(PREFIX):], list(notices()))))
    check({ENABLE: False, MASTER: "OCPP", TYPE: DeviceType.QUEX_HUB, VIEW: "drv", PLUGS: ["Plug0"]})
    assert seen == [
        (OCPP_AUTH, []),
        (QX_UI, [(MASTER, "FreeCharging"), (TYPE, DeviceType.DRAVELO)]),
        (QX_VIEW, [(MASTER, "FreeCharging"), (TYPE, DeviceType.DRAVELO), (VIEW, UITypes.UI_VIEW_QX)]),
    ]


# --- rules of the KOVR family and the QX device ---------------------------------------------

@pytest.mark.parametrize("deviceType, plugs, written", [
    (DeviceType.KOVR75XA, ["Plug0", "Plug2"], ["Plug0"]),
    (DeviceType.KOVR40, ["Plug2"], ["Plug0"]),
    (DeviceType.KOVR40, ["Plug3", "Plug0", "Plug7"], ["Plug3", "Plug0"]),
    (DeviceType.KOVR40, ["Plug5", "Plug4", "Plug5", "Plug4"], ["Plug4", "Plug4"]),
])
def test_kovr_plugs_outside_the_family_are_removed_and_start_the_malfunction_mode(
        uiPackage, reports, deviceType, plugs, written):
    config, result = check({TYPE: deviceType, VIEW: UITypes.UI_VIEW_CUSTOM_10, PLUGS: plugs})
    invalid = [p for p in plugs if p not in ("Plug0", "Plug1", "Plug4", "Plug3")]
    assert result == (True, True)
    assert reports() == [kovrPlugs(invalid, written)]
    assert config.getValue(PLUGS) == written and notices() == [(PLUGS, written)]


@pytest.mark.parametrize("plugs, written", [
    (["Plug3"], []),
    (["Plug2", "Plug1", "Plug9"], ["Plug1"]),
])
def test_qx_plugs_outside_the_device_are_removed_without_a_fallback(uiPackage, reports, plugs, written):
    config, result = check({TYPE: DeviceType.QUEX_HUB, VIEW: UITypes.UI_VIEW_QX, PLUGS: plugs})
    invalid = [p for p in plugs if p not in ("Plug0", "Plug1")]
    assert result == (True, True)
    assert reports() == [qxPlugs(invalid, written)]
    assert config.getValue(PLUGS) == written


def test_the_empty_plug_list_of_the_qx_message_is_two_brackets(uiPackage, reports):
    check({TYPE: DeviceType.QUEX_HUB, VIEW: UITypes.UI_VIEW_QX, PLUGS: ["Plug3"]})
    assert reports() == ["Invalid plug configured for QX Device ['Plug3'] ,set to []"]


@pytest.mark.parametrize("deviceType, view, expected", [
    (DeviceType.KOVR40, UITypes.UI_VIEW_QX, UITypes.UI_VIEW_CUSTOM_10),
    (DeviceType.KOVR75XA, "drv", UITypes.UI_VIEW_CUSTOM_10),
    (DeviceType.QUEX_HUB, "drv", UITypes.UI_VIEW_QX),
    (DeviceType.QUEX_HUB, UITypes.UI_VIEW_CUSTOM_10, None),
    (DeviceType.QUEX_HUB, UITypes.UI_VIEW_QX, None),
    (DeviceType.QUILLON6, UITypes.UI_VIEW_QX, "drv"),
    (DeviceType.DRAVELO, UITypes.UI_VIEW_CUSTOM_10, "drv"),
    (DeviceType.DRAVELO, "drv", None),
])
def test_the_view_follows_the_device(uiPackage, reports, deviceType, view, expected):
    config, result = check({TYPE: deviceType, VIEW: view, PLUGS: ["Plug0"]})
    message = {UITypes.UI_VIEW_CUSTOM_10: KOVR_VIEW, UITypes.UI_VIEW_QX: QX_VIEW, "drv": OTHER_VIEW}.get(expected)
    assert result == (expected is not None, False)
    assert reports() == ([message] if expected else [])
    assert config.getValue(VIEW) == (expected or view)
    assert config.getValue(TYPE) == deviceType


def test_a_kovr_device_without_the_ui_package_is_repaired_in_one_call_and_its_view_in_the_next(reports):
    config, results = check({TYPE: DeviceType.KOVR40, VIEW: "drv", PLUGS: ["Plug1", "Plug2"]}, calls=2)
    assert results == [(True, True), (True, False)]
    assert reports() == [KOVR_UI, KOVR_VIEW, kovrPlugs(["Plug2"], ["Plug1"]), OTHER_VIEW]
    assert config.getValue(TYPE) == DeviceType.DRAVELO
    assert config.getValue(VIEW) == "drv" and config.getValue(PLUGS) == ["Plug1"]


def test_a_qx_device_without_the_ui_package_becomes_a_drv_device(reports):
    config, result = check({TYPE: DeviceType.QUEX_HUB, VIEW: UITypes.UI_VIEW_QX, PLUGS: ["Plug0"]})
    assert result == (True, False)
    assert reports() == [QX_UI]
    assert config.getValue(TYPE) == DeviceType.DRAVELO


def test_anything_at_the_ui_package_path_counts_and_the_path_is_relative_to_the_working_directory(
        station, reports, tmp_path, monkeypatch):
    (station / "ui").mkdir()
    (station / "ui" / "uiqx").write_text("")
    values = {TYPE: DeviceType.KOVR40, VIEW: UITypes.UI_VIEW_CUSTOM_10, PLUGS: ["Plug0"]}
    assert check(values)[1] == (False, False)
    monkeypatch.chdir(tmp_path)
    assert check(values)[1] == (True, False) and reports() == [KOVR_UI]


def test_all_rules_combined_in_one_call(reports):
    config, result = check({ENABLE: False, MASTER: "OCPP", TYPE: DeviceType.KOVR75XA,
                            VIEW: UITypes.UI_VIEW_QX, PLUGS: ["Plug8", "Plug9"]})
    assert result == (True, True)
    assert reports() == [OCPP_AUTH, KOVR_UI, KOVR_VIEW, kovrPlugs(["Plug8", "Plug9"], ["Plug0"])]
    assert notices() == [(MASTER, "FreeCharging"), (TYPE, DeviceType.DRAVELO),
                         (VIEW, UITypes.UI_VIEW_CUSTOM_10), (PLUGS, ["Plug0"])]


def test_the_repairs_are_saved_by_the_configuration_s_delayed_save(work_dir):
    WekResources.getConfigFilePath(Role.CHARGEBOX).write_text(json.dumps(nested(
        {TYPE: DeviceType.KOVR40, VIEW: UITypes.UI_VIEW_CUSTOM_10, PLUGS: ["Plug2"]})))

    async def main():
        config = Config(Role.CHARGEBOX)
        SC.checkConfigPlausibility(config)
        assert Router.messagesOfType(WriteToFile) == []
        await asyncio.sleep(0.1)

    asyncio.run(main())
    (order,) = Router.messagesOfType(WriteToFile)
    saved = json.loads(order.data)
    assert saved["DeviceDetails"]["Type"] == DeviceType.DRAVELO
    assert saved["Dispenser"]["Plugs"]["ConfiguredPlugs"] == ["Plug0"]


# --- refused repairs -------------------------------------------------------------------------

def test_a_refused_repair_is_reported_as_refused_and_changes_nothing(uiPackage, reports):
    config, result = check({TYPE: DeviceType.KOVR40, VIEW: UITypes.UI_VIEW_QX, PLUGS: ["Plug2"]},
                           prepare=readOnly(VIEW, PLUGS))
    # the malfunction mode follows the invalid plug, whether or not the repair was written
    assert result == (False, True)
    assert reports() == [
        KOVR_VIEW + ": refused by the configuration, Dispenser/UI/DeviceView stays qx",
        kovrPlugs(["Plug2"], ["Plug0"]) + ": refused by the configuration, "
                                          "Dispenser/Plugs/ConfiguredPlugs stays ['Plug2']",
    ]
    assert config.getValue(VIEW) == UITypes.UI_VIEW_QX and config.getValue(PLUGS) == ["Plug2"]
    assert config._configChanged is False


def test_a_refused_repair_beside_an_accepted_one(reports):
    config, result = check({TYPE: DeviceType.QUEX_HUB, VIEW: "drv", PLUGS: ["Plug0"]}, prepare=readOnly(TYPE))
    assert result == (True, False)
    assert reports() == [
        QX_UI + ": refused by the configuration, DeviceDetails/Type stays quex hub",
        QX_VIEW,
    ]
    assert config.getValue(TYPE) == DeviceType.QUEX_HUB and config.getValue(VIEW) == UITypes.UI_VIEW_QX


def test_a_value_outside_the_allowed_values_is_refused(uiPackage, reports):
    def prepare(config):
        config._flatConfigMerged[VIEW]["Select"] = ["drv", UITypes.UI_VIEW_QX]

    config, result = check({TYPE: DeviceType.DRAVELO, VIEW: UITypes.UI_VIEW_QX}, prepare=prepare)
    assert result == (True, False)
    assert reports() == [OTHER_VIEW]
    config, result = check({TYPE: DeviceType.KOVR40, VIEW: UITypes.UI_VIEW_QX, PLUGS: ["Plug0"]}, prepare=prepare)
    assert result == (False, False)
    assert reports() == [KOVR_VIEW + ": refused by the configuration, Dispenser/UI/DeviceView stays qx"]


# --- the secure central-system address ---------------------------------------------------------

@pytest.mark.parametrize("address, repaired", [
    ("wss:///ocpp16", True),
    ("wss://:443/ocpp16", True),
    ("https://", True),
    ("wss://ocpp.example.com/ocpp16", False),
    ("wss://192.0.2.10:443/ocpp16", False),
    ("ws:///ocpp16", False),
    ("WSS:///ocpp16", False),
    ("wss://[::1/ocpp16", False),  # not parseable: left to the OCPP client
])
def test_a_secure_address_without_a_host_name_switches_ocpp_off(reports, address, repaired):
    config, result = check({ENABLE: True, MASTER: "OCPP", ADDRESS: address})
    assert result == (repaired, False)
    assert reports() == ([SECURE] if repaired else [])
    assert config.getValue(ENABLE) is (not repaired)
    assert config.getValue(MASTER) == ("FreeCharging" if repaired else "OCPP")


def test_the_address_is_not_read_while_ocpp_is_off(reports):
    read = []

    def prepare(config):
        original = config.getValue
        config.getValue = lambda path: (read.append(path), original(path))[1]

    assert check({ENABLE: False}, prepare=prepare)[1] == (False, False)
    assert ENABLE in read and ADDRESS not in read


def unusable_address(how):
    def prepare(config):
        if how == "missing from the base":
            del config._flatConfigMerged[ADDRESS]
        else:
            config._flatConfigMerged[ADDRESS]["ConfigValue"] = {"no value": None, "a number": 443,
                                                                "a section": {"Host": "wss:///"}}[how]
    return prepare


@pytest.mark.parametrize("how", ["missing from the base", "no value", "a number", "a section"])
def test_an_address_that_cannot_be_examined_leaves_the_optional_check_out(reports, monkeypatch, how):
    # With OCPP on, every later rule still runs: the device, its view and plugs, the time zone.
    monkeypatch.setenv("TZ", "America/New_York")
    config, result = check({ENABLE: True, MASTER: "OCPP", TYPE: DeviceType.KOVR75XA, VIEW: UITypes.UI_VIEW_QX,
                            PLUGS: ["Plug8"]}, prepare=unusable_address(how))
    assert result == (True, True)
    assert reports() == [KOVR_UI, KOVR_VIEW, kovrPlugs(["Plug8"], ["Plug0"]), mismatch("America/New_York", BASE_ZONE)]
    assert config.getValue(ENABLE) is True and config.getValue(MASTER) == "OCPP"


def test_a_refused_switch_off_is_reported_as_refused(reports):
    config, result = check({ENABLE: True, MASTER: "OCPP", ADDRESS: "wss:///x"}, prepare=readOnly(ENABLE))
    assert result == (True, False)  # the master was restored
    assert reports() == [SECURE + ": refused by the configuration, OCPP/Enable stays True"]
    assert config.getValue(ENABLE) is True and config.getValue(MASTER) == "FreeCharging"


# --- time zone -------------------------------------------------------------------------------

def mismatch(active, configured):
    return f"time zone mismatch, active:{active}, configured:{configured}"


def notFound(key):
    return f"No time zone found for key {key} from config"


@pytest.mark.parametrize("configured, tz, expected", [
    (BASE_ZONE, BASE_ZONE, []),
    ("America/New_York", BASE_ZONE, [mismatch(BASE_ZONE, "America/New_York")]),
    (BASE_ZONE, None, [mismatch(None, BASE_ZONE)]),
    ("", BASE_ZONE, [notFound(""), mismatch(BASE_ZONE, "")]),
    ("", "", [notFound("")]),
    ("localtime", "localtime", [notFound("localtime")]),
    ("Mars/Olympus_Mons", "Mars/Olympus_Mons", [notFound("Mars/Olympus_Mons")]),
    ("UTC", ":UTC", [mismatch(":UTC", "UTC")]),
])
def test_the_configured_zone_is_compared_with_the_zone_of_the_process(reports, monkeypatch, configured, tz, expected):
    if tz is None:
        monkeypatch.delenv("TZ")
    else:
        monkeypatch.setenv("TZ", tz)
    config, result = check({ZONE: configured})
    assert result == (False, False)
    assert reports() == expected
    assert config.getValue(ZONE) == configured and notices() == []


def test_an_empty_key_gives_two_blanks_in_a_row(reports, monkeypatch):
    monkeypatch.setenv("TZ", "")
    check({ZONE: ""})
    assert reports() == ["No time zone found for key  from config"]


@pytest.mark.parametrize("key", [
    "/etc/localtime",
    "../../etc/passwd",
    "Europe/../../../etc/passwd",
    "Europe/",
    "Europe//Berlin",
    "a/" * 400 + "b",
    "Europe/Berlin\x00",
])
def test_a_malformed_key_counts_as_not_found_and_the_comparison_goes_on(reports, key):
    config, result = check({ZONE: key})
    assert result == (False, False)
    assert reports() == [notFound(key), mismatch(BASE_ZONE, key)]


def test_inside_a_container_the_zone_is_not_examined(reports, monkeypatch):
    monkeypatch.setattr(FeatureFlags, "DOCKER", 1)
    monkeypatch.delenv("TZ")
    assert check({ZONE: ""})[1] == (False, False)
    assert reports() == []


# --- the module and its names --------------------------------------------------------------

def test_the_module_binds_its_names_in_order():
    names = [n for n in vars(SC) if not n.startswith("__")]
    imported = ["DeviceType", "HBQ_PLUG_COLLECTION", "HbqPlugType", "SystemInfo", "UITypes", "FeatureFlags",
                "logToWarnings", "REGEX_SPI_DEVICE", "timeZoneValidator"]
    defined = ["checkConfigPlausibility", "validateACEnergyMeters", "checkUpdateForConfigCompatibility",
               "_checkTimeZoneMatchesConfigured", "autoConnectorIdAssignment"]
    assert [n for n in names if n in imported] == imported
    assert [n for n in names if n in defined] == defined
    assert names.index(imported[-1]) < names.index(defined[0])
    from config import Validation
    from utils.weklogging.MultiProcessHelpers import logToWarnings
    assert SC.timeZoneValidator is Validation.timeZoneValidator and SC.logToWarnings is logToWarnings
    assert SC.FeatureFlags is FeatureFlags and SC.UITypes is UITypes and SC.DeviceType is DeviceType


def test_a_submodule_named_by_the_imports_is_loaded_with_the_module(tmp_path):
    host = SC.FeatureFlags.__file__.rsplit("/utils/", 1)[0]
    code = ("import sys; import config.SettingsChecks as S; "
            "print(S.FeatureFlags.__name__, S.UITypes.__name__, S.DeviceType.__name__)")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env={**os.environ, "PYTHONPATH": host},
                         capture_output=True, text=True, check=True).stdout
    assert out.split() == ["utils.FeatureFlags", "ui.engine.UITypes", "WEKDefinitions.DeviceType"]


@pytest.mark.parametrize("missing", ["utils.spi.AsyncSPI", "init.data.HbqPlugData", "WEKDefinitions"])
def test_a_host_module_that_cannot_be_imported_fails_the_import(monkeypatch, missing):
    monkeypatch.delitem(sys.modules, "config.SettingsChecks")
    monkeypatch.setitem(sys.modules, missing, None)
    with pytest.raises(ImportError):
        import config.SettingsChecks  # noqa: F401
    assert "config.SettingsChecks" not in sys.modules


def test_a_name_missing_from_a_host_module_fails_the_import(monkeypatch):
    from utils.spi import AsyncSPI
    monkeypatch.delitem(sys.modules, "config.SettingsChecks")
    monkeypatch.delattr(AsyncSPI, "REGEX_SPI_DEVICE")
    with pytest.raises(ImportError, match="cannot import name 'REGEX_SPI_DEVICE'"):
        import config.SettingsChecks  # noqa: F401


def test_rebound_module_names_take_effect_at_the_next_call(reports, monkeypatch):
    # the base device ("quillon 6" with view "drv") becomes a KOVR device with its own view
    monkeypatch.setattr(SC, "DeviceType", types.SimpleNamespace(
        KOVR40="-", KOVR75XA="quillon 6", QUEX_HUB="-", DRAVELO=DeviceType.DRAVELO))
    monkeypatch.setattr(SC, "UITypes", types.SimpleNamespace(UI_VIEW_CUSTOM_10="drv", UI_VIEW_QX="-"))
    monkeypatch.setattr(SC, "timeZoneValidator", lambda key: False)
    config, result = check({PLUGS: ["Plug0"]})
    assert result == (True, False)
    assert reports() == [KOVR_UI, notFound(BASE_ZONE)]
    assert config.getValue(TYPE) == DeviceType.DRAVELO


def test_the_notification_is_made_anew_for_every_call_and_handed_to_the_time_zone_check(reports, monkeypatch):
    calls = []

    def timeZoneCheck(config, logFn):
        calls.append((config, logFn))
        assert logFn(["a", 1]) is None
        logFn(None)

    monkeypatch.setattr(SC, "_checkTimeZoneMatchesConfigured", timeZoneCheck)
    config, results = check(calls=2)
    assert results == [(False, False)] * 2
    assert reports() == ["['a', 1]", "None"] * 2
    (config1, first), (config2, second) = calls
    assert config1 is config and config2 is config and first is not second
    assert first.__name__ == "_configChangeNotification"
    assert first.__qualname__ == "checkConfigPlausibility.<locals>._configChangeNotification"
    assert first.__module__ == "config.SettingsChecks"


def test_the_reports_follow_a_redirected_standard_output(monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    check({ZONE: "Mars/Olympus_Mons"})
    assert out.getvalue() == (PREFIX + notFound("Mars/Olympus_Mons") + "\n"
                              + PREFIX + mismatch(BASE_ZONE, "Mars/Olympus_Mons") + "\n")


# --- errors reach the caller -----------------------------------------------------------------

def test_a_failing_shared_warning_log_stops_the_check_before_anything_is_printed(capsys, monkeypatch):
    def failing(text):
        raise RuntimeError("warning log is down")

    monkeypatch.setattr(SC, "logToWarnings", failing)
    with pytest.raises(RuntimeError, match="warning log is down"):
        check({ENABLE: False, MASTER: "OCPP"})
    assert capsys.readouterr().out == ""


def test_a_repair_made_before_an_error_stays_made(uiPackage):
    def prepare(config):
        config._flatConfigMerged[PLUGS]["ConfigValue"] = 5  # not iterable

    with pytest.raises(TypeError, match="not iterable"):
        config, _ = check({ENABLE: False, MASTER: "OCPP", TYPE: DeviceType.KOVR40,
                           VIEW: UITypes.UI_VIEW_QX}, prepare=prepare)
    assert notices() == [(MASTER, "FreeCharging"), (VIEW, UITypes.UI_VIEW_CUSTOM_10)]


@pytest.mark.parametrize("path", [PLUGS, TYPE, VIEW, ENABLE, MASTER, ZONE])
def test_a_parameter_missing_from_the_base_configuration_is_a_value_error(path):
    def prepare(config):
        del config._flatConfigMerged[path]

    with pytest.raises(ValueError, match=path):
        check(prepare=prepare)
