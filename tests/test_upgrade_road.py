"""The upgrade road end to end, as the upgrade service drives it: for each role that has steps, the
patches of `_collector.filterRules(start, newest, role)` applied with the real jsonpatchext bring an
old document to the newest version; a charge box's document of the oldest layout, converted into
the sectioned layout on the way, loads into Config with its settings readable."""
import asyncio
import copy
import json
import logging
import pathlib

import pytest

import config.migration.UpgradeSteps as UpgradeSteps
from config.data.Role import Role
from config.migration.UpgradeStepCollector import _collector
from config.migration.UpgradeSupport import WekResources, readConfigFile, writeConfigFile
from step_records import RecordingLogger

OLD_CHARGEBOX = pathlib.Path(__file__).resolve().parent.parent / "examples" / "old_chargebox_config.json"
SECTIONS = ["_version", "DeviceDetails", "System", "Dispenser", "PowerStage", "ControlHub", "OCPP"]


def newest(role):
    return readConfigFile(WekResources.getBaseConfigFilePath(role))["_version"]["Value"]


def upgrade(doc, role, in_place=True):
    """What the upgrade service does: one patch per version from the document's own version to the
    base file's, applied in order; it records the reached version itself."""
    start = doc.get("_version", "0.1.0")
    patches = _collector.filterRules(start, newest(role), role)
    for patch in patches:
        result = patch.apply(doc, in_place=in_place)
        if in_place:
            assert result is doc
        else:
            doc = result
    doc["_version"] = newest(role)
    return doc, patches


def old_chargebox():
    return json.loads(OLD_CHARGEBOX.read_text())


def flat_leaves(node, prefix=""):
    """Parameter path -> value of every leaf of a nested configuration (an empty object is a leaf)."""
    if isinstance(node, dict) and node:
        leaves = {}
        for key, value in node.items():
            leaves.update(flat_leaves(value, f"{prefix}{key}/"))
        return leaves
    return {prefix[:-1]: node}


def base_parameters(node, prefix=""):
    params = {}
    for key, value in node.items():
        if isinstance(value, dict) and "Value" in value:
            params[f"{prefix}{key}"] = value
        elif isinstance(value, dict):
            params.update(base_parameters(value, f"{prefix}{key}/"))
    return params


@pytest.fixture
def migration_log():
    recorder = RecordingLogger()
    UpgradeSteps.setLogger(recorder)
    yield recorder
    UpgradeSteps.setLogger(logging.getLogger(UpgradeSteps.MIGRATION_LOG_NAME))


POWER_SINK_FILE = {
    "PowerUnits": {"ConfiguredPowerUnit": ["PowerUnit0", "PowerUnit1", "PowerUnit2"], "MaxFanSpeed": 95,
                   "MergedPowerUnits": True, "PowerUnit2": {"Enable": True, "ControllerCanId": 18}},
    "Interfaces": {"Syslog": {"Enable": False}},
}


# --- the charge box ---------------------------------------------------------------------------------


def test_chargebox_patches_from_the_oldest_version(work_dir):
    patches = _collector.filterRules("0.1.0", newest(Role.CHARGEBOX), Role.CHARGEBOX)
    assert [str(patch.patch[0]["value"]) for patch in patches][-1] == newest(Role.CHARGEBOX) == "2.1.44"
    assert len(patches) == 17


def test_old_chargebox_document_reaches_the_sectioned_layout(work_dir, caplog):
    doc = old_chargebox()
    document_object = doc
    upgraded, _ = upgrade(doc, Role.CHARGEBOX)
    assert upgraded is document_object
    assert list(upgraded) == SECTIONS
    assert upgraded["_version"] == "2.1.44"
    details = upgraded["DeviceDetails"]
    assert (details["Type"], details["Variant"], details["SerialNumber"]) == ("orvane", "OV-duo", "OV-2103-000123")
    system, dispenser, stage = upgraded["System"], upgraded["Dispenser"], upgraded["PowerStage"]
    # Extension board: outputs to PWM with one source each, inputs to sensors filled from DiodeControl.
    assert [system["PWM"][f"Output{i}"]["Source"] for i in range(4)] == ["Plug0Plug4", "Plug1Plug3", "PowerUnit",
                                                                        "None"]
    sensors = system["ExtensionTemp"]
    assert sensors["Sensor0"] == {"Type": "NTC B3988-R10000", "Name": "TPriDiode", "Signal": "Plug0Plug4",
                                  "Cooling": {"Enable": True, "StartTemp": 55.0, "MaxTemp": 85.0},
                                  "Derating": {"Enable": True, "StartTemp": 85.0, "ShutdownTemp": 95.0}}
    # The orvane device type's sensors 2 and 3 are switched off.
    assert sensors["Sensor2"]["Derating"] == {"Enable": False, "StartTemp": 80.0, "ShutdownTemp": 90.0}
    assert sensors["Sensor3"] == {"Type": "None", "Cooling": {"Enable": False, "StartTemp": 55.0},
                                  "Derating": {"Enable": False}}
    # Plugs: insulation monitor from the ground-fault mode (Plug0's switched on again), meter
    # addresses corrected, CHAdeMO protocol raised; the power units gathered from the plugs.
    plugs = dispenser["Plugs"]
    assert [plugs[f"Plug{i}"].get("DisableInsulationMonitor") for i in range(5)] == [False, False, False, True, False]
    assert [plugs[f"Plug{i}"]["MeterAddress"] for i in (3, 6, 7)] == ["", "spidev2.3", ""]
    assert plugs["Plug1"]["ProtocolNo"] == plugs["Plug4"]["ProtocolNo"] == "1.x"
    assert "PowerUnits" not in plugs["Plug0"]
    assert plugs["Plug5"]["MaxOutputCurrent"] == 28.0
    assert stage["ConfiguredPowerUnits"] == ["PowerUnit0", "PowerUnit1", "PowerUnit2", "PowerUnit3"]
    assert [stage[f"PowerUnit{i}"]["ControllerCanId"] for i in range(4)] == [16, 17, 18, 19]
    # Network, modem, Modbus, services, OCPP.
    assert system["LAN"]["LAN-STATIC"] == {"Enable": True, "IP": "10.20.0.15", "Netmask": "255.255.255.0",
                                           "Gateway": "10.20.0.1", "DNS-Servers": ["10.20.0.2"]}
    assert system["LAN"]["DHCP"] == {"Enable": False}
    assert system["MobileBroadband"]["Enable"] is False
    assert dispenser["Modbus"]["Version"] == "1.0-legacy"
    parameters = upgraded["OCPP"]["ConfigurationParameters"]
    assert parameters["ChargeProfileMaxStackLevel"] == 10
    assert parameters["SecurityParameters"]["KeyInterpretation"] == "hexadecimal"
    # Pricing and payment.
    tariff = dispenser["Pricing"]["Tariff1"]
    assert (tariff["ElectricityPrice"], tariff["EnergyDiscount"], tariff["OverUsageFee"]) == (0.39, 0.1, 0.1)
    assert tariff["DiscountPeriods"] == [{"StartTime": "22:00", "EndTime": "06:30"}]
    assert dispenser["Pricing"]["PlugsTariff1"] == ["Plug0", "Plug1", "Plug2", "Plug3", "Plug4"]
    assert dispenser["TokenReader"] == "TWN3-MultiISO"
    assert dispenser["PaymentTerminal"]["Terminal1"] == {"Type": "Payter-P6X-Series", "IP": "10.20.0.50",
                                                         "Port": 4000}
    assert dispenser["Auth"]["TokenWhitelist"] == ["04A1B2C3", "04D4E5F6"]
    assert system["ServicePassword"] == "service-hash"
    # Not a power-stack device: no power sink file is looked for.
    assert not [r for r in caplog.records if r.levelname == "WARNING"]


def quillon():
    doc = old_chargebox()
    doc["Device"]["Type"] = "quillon"
    doc["Device"]["Variant"] = "QN6-primary"
    return doc


def test_quillon_becomes_quillon_6_and_looks_for_the_power_sink_file(work_dir, caplog):
    upgraded, _ = upgrade(quillon(), Role.CHARGEBOX)
    assert (upgraded["DeviceDetails"]["Type"], upgraded["DeviceDetails"]["Variant"]) == ("quillon 6", "QN6-primary")
    assert upgraded["System"]["ExtensionTemp"]["Sensor3"]["Derating"] == {"Enable": True}
    # No power sink file: the conversion says so on the process's "Migration" logger and goes on.
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records if r.levelname == "WARNING"] == [
        ("Migration", "WARNING", f"{work_dir / 'config' / 'POWERSINK_config.json'} does not exist or is not a file. Skip.")]


def test_every_step_of_the_road_is_called_once_in_patch_order(work_dir, migration_log):
    upgraded, patches = upgrade(old_chargebox(), Role.CHARGEBOX)
    expected = [f"Call config mutator {op['mutator'].__name__}" for patch in patches for op in patch.patch]
    calls = [text for _, text in migration_log.records if text.startswith("Call config mutator ")]
    assert calls == expected
    assert not any("secret" in text or "00112233" in text for _, text in migration_log.records)
    # The orvane step's closing line shows both switched-off sensors.
    assert sum(text.startswith("Disable {'Type': 'NTC B3988-R10000', 'Name': 'PUGCombined'") and
               text.endswith(" for orvane") for _, text in migration_log.records) == 1


def test_power_stack_device_merges_the_power_sink_file(work_dir, caplog):
    (work_dir / "config" / "POWERSINK_config.json").write_text(json.dumps(POWER_SINK_FILE))
    upgraded, _ = upgrade(quillon(), Role.CHARGEBOX)
    stage = upgraded["PowerStage"]
    assert stage["ConfiguredPowerUnits"] == ["PowerUnit0", "PowerUnit1", "PowerUnit2"]
    assert stage["PowerUnit2"]["ControllerCanId"] == 18
    assert upgraded["System"]["CabinetClimate"]["MaxDutyCycle"] == 95
    assert upgraded["System"]["Syslog"]["Enable"] is False
    assert not [r for r in caplog.records if r.levelname == "WARNING"]


def test_the_upgrade_also_works_on_a_copy(work_dir):
    # The library's default path copies the document first; the steps change that copy in place.
    original = old_chargebox()
    kept = copy.deepcopy(original)
    upgraded, _ = upgrade(original, Role.CHARGEBOX, in_place=False)
    in_place, _ = upgrade(old_chargebox(), Role.CHARGEBOX)
    assert upgraded == in_place
    assert original == kept


def test_tellin_step_reads_the_top_level_device_which_the_conversion_has_renamed(work_dir):
    # On the road from the oldest version the tellin device's type is in "DeviceDetails" by 2.1.22,
    # so its power unit stays; the next test gives the step a document it works on.
    doc = old_chargebox()
    doc["Device"]["Type"] = "tellin"
    doc["Plugs"]["ConfiguredPlugs"] = ["Plug0"]
    doc["Plugs"]["Plug0"]["PowerUnits"] = "PowerUnit0"
    upgraded, _ = upgrade(doc, Role.CHARGEBOX)
    assert upgraded["PowerStage"]["ConfiguredPowerUnits"] == ["PowerUnit0"]
    assert upgraded["DeviceDetails"]["Type"] == "tellin"


def test_a_document_of_the_sectioned_layout_takes_the_remaining_steps(work_dir):
    doc = {"_version": "2.0.0", "Device": {"Type": "tellin"},
           "PowerStage": {"ConfiguredPowerUnits": ["PowerUnit0"], "PowerUnit0": {"ControllerCanId": 16, "Enable": True},
                          "PowerUnit1": {"ControllerCanId": 17}},
           "OCPP": {"Enable": True, "ConfigurationParameters": {"SecurityParameters": {"AuthorizationKey": "plain"}}}}
    upgraded, patches = upgrade(doc, Role.CHARGEBOX)
    assert [str(patch.patch[0]["value"]) for patch in patches] == ["2.1.22", "2.1.31", "2.1.44"]
    assert upgraded["PowerStage"]["ConfiguredPowerUnits"] == ["PowerUnit1"]
    assert upgraded["PowerStage"]["PowerUnit1"] == {"ControllerCanId": 17, "Enable": True, "InputRelais": False}
    assert upgraded["OCPP"]["ConfigurationParameters"]["SecurityParameters"]["KeyInterpretation"] == "utf-8"
    assert upgraded["DeviceDetails"] == {"Type": "tellin"} and "Device" not in upgraded


def test_a_failing_step_reaches_the_service_with_the_changes_before_it(work_dir):
    doc = old_chargebox()
    doc["Plugs"]["Plug3"] = "broken"
    with pytest.raises(Exception) as raised:
        upgrade(doc, Role.CHARGEBOX)
    assert "Invalid mutation" in str(raised.value)
    # The 1.0.30 patch failed at Plug3: Plug0 is already switched, the conversion has not run.
    assert doc["Plugs"]["Plug0"]["DisableInsulationMonitor"] is True
    assert "Device" in doc and "DeviceDetails" not in doc


# --- the converted document in Config --------------------------------------------------------------

# Members of the upgraded document that the base file has no parameter for: what the older layout
# leaves behind and the current layout replaced (the steps remove nothing, the conversion carries
# whole sections). Each has its successor among the parameters; they stay in the local file unread.
LEFTOVERS = {
    "Dispenser/Auth/AllowedAuthMethods/RFID",                                         # now .../Token
    *(f"Dispenser/Plugs/Plug{i}/GFDMeasurement" for i in range(5)),                   # now DisableInsulationMonitor
    *(f"Dispenser/Pricing/BasicValues/{key}" for key in (                             # now Pricing and Tariff1
        "Currency", "cvmFreeLimit", "MinimumPaymentFee", "roundPriceToMultipleSubunit", "ElectricityPrice",
        "ChargingTimeFee", "ParkingTimeFee", "MaxUsageTime", "minimumThresholdEnergy", "minimumThresholdTime",
        "informationText")),
    *(f"Dispenser/Pricing/{section}/{key}" for section in ("DiscountValues", "Tariff1") for key in (
        "Discount", "DiscountStartTimeHour", "DiscountStartTimeMin", "DiscountEndTimeHour",
        "DiscountEndTimeMin")),                                                       # now the four discounts and DiscountPeriods
    "Dispenser/Pricing/OverstayValues/OverUsageFee", "Dispenser/Pricing/OverstayValues/OverUsageGracePeriod",
    *(f"PowerStage/PowerUnit{i}/BaseCanIdAT" for i in range(4)),                      # now ControllerCanId
    "System/LAN/DNS-Servers",                                                         # now LAN-STATIC
    *(f"System/LAN/LAN-Management/{key}" for key in ("Mode", "IP", "Netmask", "Gateway")),
}


def load_config(role):
    from config.Config import Config

    async def build():
        config = Config(role)
        if config._configSaveHandle:
            config._configSaveHandle.cancel()
        return config

    return asyncio.run(build())


def test_upgraded_chargebox_loads_into_config_with_its_settings_readable(work_dir):
    upgraded, _ = upgrade(old_chargebox(), Role.CHARGEBOX)
    writeConfigFile(WekResources.getConfigFilePath(Role.CHARGEBOX), upgraded)
    config = load_config(Role.CHARGEBOX)
    assert config.isFullyMigrated

    params = base_parameters(readConfigFile(WekResources.getBaseConfigFilePath(Role.CHARGEBOX)))
    leaves = flat_leaves(upgraded)
    del leaves["_version"]
    readable = {path: value for path, value in leaves.items() if path in params}
    assert set(leaves) - set(readable) == LEFTOVERS
    for path, value in readable.items():
        assert config.getValue(path) == value, path
    # Most of the base file's parameters now hold the device's own values.
    assert len(readable) > 0.8 * len(params), sorted(set(params) - set(readable))


# --- the power sink and the meter ---------------------------------------------------------------------


def test_power_sink_document_from_the_oldest_version(work_dir):
    doc = {
        "Device": {"DiodeControl": {"Enable": True, "DiodeStartCoolingTemp": 50, "DiodeDeratingTemp": 80,
                                    "DiodeShutdownTemp": 90}},
        "PowerUnits": {"PowerUnit0": {"BaseCanIdAT": 20}, "PowerUnit1": {"BaseCanIdAT": 21, "ControllerCanId": 7}},
        "Interfaces": {"BaseHat": {"Enable": True, "Output0": {"Sources": ["DiodeOutputComb"]},
                                   "Inputs": {"Input0": {"Type": "NTC", "Parameter": "B3988-R10000",
                                                         "Signal": ["PUGCombined"]}}}},
    }
    upgraded, patches = upgrade(doc, Role.POWERSINK)
    assert [str(patch.patch[0]["value"]) for patch in patches] == ["1.0.2", "1.0.3", "1.0.4"]
    assert upgraded["_version"] == newest(Role.POWERSINK)
    diode = upgraded["Device"]["DiodeControl"]
    assert (diode["PUGCombinedDiodeDeratingTemp"], diode["PUGCombinedDiodeShutdownTemp"]) == (80, 90)
    assert "PlugDiodeDeratingTemp" not in diode
    assert upgraded["PowerUnits"]["PowerUnit0"]["ControllerCanId"] == 20
    assert upgraded["PowerUnits"]["PowerUnit1"]["ControllerCanId"] == 7  # never replaced for the power sink
    assert upgraded["Interfaces"]["PWM"]["Output0"]["Source"] == "PowerUnit"
    assert upgraded["Device"]["ExtensionTemp"]["Sensor0"] == {
        "Type": "NTC B3988-R10000", "Name": "PUGCombined", "Signal": "PowerUnit",
        "Cooling": {"Enable": True, "StartTemp": 50, "MaxTemp": 80},
        "Derating": {"Enable": True, "StartTemp": 80, "ShutdownTemp": 90}}


def test_meter_document_gets_typed_meter_lists(work_dir):
    doc = {"_version": "1.3.0",
           "MeterControl": {"Consumers": {"Type": "SDM630", "Meters": ["tcp:10.0.0.5:502", "rtu:/dev/ttyS1:3"]},
                            "ConsumersDecremental": {"Type": "EM24", "Meters": ["tcp:[fd00::5]:502"]}}}
    upgraded, patches = upgrade(doc, Role.METER)
    assert len(patches) == 1
    control = upgraded["MeterControl"]
    assert control["Consumers"]["Meters"] == ["tcp:10.0.0.5:502:SDM630", "rtu:/dev/ttyS1:3:SDM630"]
    assert control["ConsumersDecremental"]["Meters"] == ["tcp:[fd00::5]:502"]  # an IPv6 entry is kept
    again, patches = upgrade(upgraded, Role.METER)
    assert patches == [] and again["MeterControl"] == control


@pytest.mark.parametrize("role", [Role.VEHICLE, Role.QLM, Role.HBQ])
def test_roles_without_steps_get_no_patches(work_dir, role):
    assert _collector.filterRules("0.1.0", "99.0.0", role) == []

