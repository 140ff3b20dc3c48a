"""The upgrade steps registered when config.migration.UpgradeStepCollector is loaded: the tables
CHARGEBOX_RULES and POWERSINK_RULES, the meter's step, every record field by field, and filterRules
over the real table (version ranges, roles, order within a version)."""
import pytest

from jsonpatchext import JsonPatchExt
from packaging.version import Version

import config.migration.UpgradeStepCollector as collector_module
import config.migration.UpgradeSteps as UpgradeSteps
from config.data.Role import Role
from config.migration.UpgradeStep import UpgradeStep

OCPP_KEY_STEP = "migrateOcppKeyInterpretation_4_5_x"

# (role, target, order, step, description); the description of the OCPP key step is our own words.
REGISTERED = [
    (Role.CHARGEBOX, "1.0.0", 0, "migratePricingFrom3_6To3_7", "Update pricing values from 3.6.x to 3.7.x"),
    (Role.CHARGEBOX, "1.0.0", 1, "migratePricingFrom3_7To3_8", "Update pricing discounts from 3.7.x to 3.8.x"),
    (Role.CHARGEBOX, "1.0.0", 2, "migrateGPRSFrom3_8To4_0", "Update interfaces GPRS from 3.8.x to 4.0.x"),
    (Role.CHARGEBOX, "1.0.0", 3, "migrateNetworkFrom3_8To4_0alpha", "Update interfaces WAN from 3.8.x to 4.0.0-alpha1"),
    (Role.CHARGEBOX, "1.0.0", 4, "migrateNetworkTo4_0_0", "Update interfaces Network from 4.0.0-alpha1 to 4.0.0-alpha15"),
    (Role.CHARGEBOX, "1.0.0", 5, "migrateModusTo4_0_0", "Update Modbus interface from WEK3 to WEK4"),
    (Role.CHARGEBOX, "1.0.0", 6, "migrateServicesTo4_0", "Update services to 4.0.x"),
    (Role.CHARGEBOX, "1.0.3", 0, "migrateDiodeControlTo4_0_0", "Update DiodeControl parameters to 4.0.0-rc.3"),
    (Role.CHARGEBOX, "1.0.9", 0, "migrateControllerBoardTo4_1_0", "Update ControllerBoard parameters to 4.1.0-alpha.2"),
    (Role.CHARGEBOX, "1.1.0", 0, "migrateControllerBoardPatchTo4_1_0", "Update ControllerBoard relevant parameters to 4.1.0"),
    (Role.CHARGEBOX, "1.0.16", 0, "migrateBaseHatOutputTo4_1_0", "Update BaseHat Output parameters to 4.1.0-alpha.3"),
    (Role.CHARGEBOX, "1.0.16", 1, "migrateBaseHatInputTo4_1_0", "Update BaseHat Input parameters to 4.1.0-alpha.3"),
    (Role.CHARGEBOX, "1.0.16", 2, "migrateDiodeControlTo4_1_0", "Update Diode & more parameters to 4.1.0-alpha.3"),
    (Role.CHARGEBOX, "1.0.16", 3, "migrateDiodeControlTo4_1_0_Orvane", "Update sensors on orvane family to 4.1.x"),
    (Role.CHARGEBOX, "1.0.30", 0, "migrateGfdModeTo4_1_0", "Update GFD parameter to 4.1.0-beta.2"),
    (Role.CHARGEBOX, "1.0.45", 0, "migrateModemTechnologyTo4_X", "Update modem access technology for ModemManager"),
    (Role.CHARGEBOX, "1.0.56", 0, "migratePlug0ImdDisableTo4_x", "Update default IMD disable to 4.3.0-alpha.4"),
    (Role.CHARGEBOX, "1.3.0", 0, "migratePlugMeterAddressTo4_X", "Update meter address for plugs to 4.2.0"),
    (Role.CHARGEBOX, "1.4.0", 0, "migratePaymentTerminalConfigTo4_4", "Update Payment Terminal configuration to 4.3.0"),
    (Role.CHARGEBOX, "1.4.7", 0, "migrateMaxStackLevel", "Update OCPP ChargeProfileMaxStackLevel and sets value to 10"),
    (Role.CHARGEBOX, "1.4.9", 0, "migrateQN6DeviceType", "Update device type to quillon 6 to 4.4.x"),
    (Role.CHARGEBOX, "1.5.3", 0, "migrateChademoProtocolNo_4_5_x", "Update Chademo default protocol version to 1.x for 4.4.x"),
    (Role.CHARGEBOX, "2.0.0", 0, "migrateToYRB_4_5_x", "Migrates to YRB"),
    (Role.CHARGEBOX, "2.1.22", 0, "migrateTellinPU_4_5_x", "Migrates PowerUnit of tellin for 4.5.x"),
    (Role.CHARGEBOX, "2.1.31", 0, OCPP_KEY_STEP, None),
    (Role.CHARGEBOX, "2.1.44", 0, "migrateDeviceParameter_4_5_x", "Migrates Device parameter to DeviceDetails"),
    (Role.POWERSINK, "1.0.2", 0, "migrateDiodeControlTo4_0_0InPowerSink", "Update DiodeControl parameters to 4.0.0-rc.3"),
    (Role.POWERSINK, "1.0.3", 0, "migrateControllerBoardTo4_1_0", "Update ControllerBoard parameters to 4.1.0-alpha.2"),
    (Role.POWERSINK, "1.0.4", 0, "migrateBaseHatOutputTo4_1_0", "Update BaseHat Output parameters to 4.1.0-alpha.3"),
    (Role.POWERSINK, "1.0.4", 1, "migrateBaseHatInputTo4_1_0", "Update BaseHat Input parameters to 4.1.0-alpha.3"),
    (Role.POWERSINK, "1.0.4", 2, "migrateDiodeControlTo4_1_0", "Update Diode & more parameters to 4.1.0-alpha.3"),
    (Role.METER, "1.4.0", 0, "migrateMeterControlMetersType", "Update Consumers and ConsumersDecrementalUpdate to 4.4.0"),
]

CHARGEBOX_VERSIONS = ["1.0.0", "1.0.3", "1.0.9", "1.0.16", "1.0.30", "1.0.45", "1.0.56", "1.1.0", "1.3.0", "1.4.0",
                      "1.4.7", "1.4.9", "1.5.3", "2.0.0", "2.1.22", "2.1.31", "2.1.44"]


@pytest.fixture
def collector():
    return collector_module._collector


def mutator_names(patch):
    return [operation["mutator"].__name__ for operation in patch.patch]


def patch_versions(patches):
    return [str(patch.patch[0]["value"]) for patch in patches]


# --- the registered records ------------------------------------------------------------------------


def test_the_records_in_registration_order_field_by_field(collector):
    records = collector._upgradeSteps
    assert len(records) == len(REGISTERED) == 32
    for record, (role, target, order, name, description) in zip(records, REGISTERED):
        assert type(record) is UpgradeStep
        assert type(record.target) is Version and record.target == Version(target) and str(record.target) == target
        assert type(record.roles) is list and record.roles == [role] and record.roles[0] is role
        assert record.mutator is getattr(UpgradeSteps, name)
        assert record.mutator.__name__ == name
        assert type(record.order) is int and record.order == order
        if description is None:
            assert "OCPP" in record.desc and "hex" in record.desc and "4.5.x" in record.desc
        else:
            assert record.desc == description


def test_each_role_has_its_number_of_records_and_every_record_one_role(collector):
    counts = {}
    for record in collector._upgradeSteps:
        assert len(record.roles) == 1
        counts[record.roles[0]] = counts.get(record.roles[0], 0) + 1
    assert counts == {Role.CHARGEBOX: 26, Role.POWERSINK: 5, Role.METER: 1}


def test_records_have_their_own_role_lists(collector):
    lists = [record.roles for record in collector._upgradeSteps]
    assert len({id(roles) for roles in lists}) == 32


def test_chargebox_rules_table():
    rules = collector_module.CHARGEBOX_RULES
    assert type(rules) is tuple and len(rules) == 17
    rows = [row for row in REGISTERED if row[0] is Role.CHARGEBOX]
    flattened = []
    for entry in rules:
        target, steps = entry
        assert type(target) is Version
        for position, (step, description) in enumerate(steps):
            flattened.append((str(target), position, step.__name__, description))
    assert [row[:3] for row in flattened] == [(t, o, n) for _, t, o, n, _ in rows]
    assert [len(steps) for _, steps in rules] == [7] + [1] * 3 + [4] + [1] * 12


def test_powersink_rules_table():
    rules = collector_module.POWERSINK_RULES
    assert type(rules) is tuple and len(rules) == 5
    rows = [row for row in REGISTERED if row[0] is Role.POWERSINK]
    assert [(str(t), s.__name__, o, d) for t, s, o, d in rules] == [(t, n, o, d) for _, t, o, n, d in rows]
    # The power sink's records carry the descriptions of the same steps for the charge box.
    assert rules[0][3] == REGISTERED[7][4]


def test_the_records_hold_the_tables_objects(collector):
    records = collector._upgradeSteps
    first_target, first_steps = collector_module.CHARGEBOX_RULES[0]
    assert records[0].target is first_target and records[0].mutator is first_steps[0][0]
    assert records[26].target is collector_module.POWERSINK_RULES[0][0]


def test_the_collector_imports_the_step_functions():
    # The 28 step functions of the registered steps, as the step module offers them (wrapped).
    names = sorted({row[3] for row in REGISTERED})
    assert len(names) == 28
    for name in names:
        assert getattr(collector_module, name) is getattr(UpgradeSteps, name)
        assert getattr(collector_module, name).__wrapped__.__name__ == name
    assert not hasattr(collector_module, "migrateMeterControlMeters")  # plain functions are not imported
    assert collector_module.Role is Role and collector_module.UpgradeStep is UpgradeStep
    assert collector_module.JsonPatchExt is JsonPatchExt and collector_module.Version is Version


# --- filterRules over the real table ---------------------------------------------------------------------


def test_chargebox_from_the_oldest_to_the_newest(collector):
    patches = collector.filterRules("0.1.0", "2.1.44", Role.CHARGEBOX)
    assert all(type(patch) is JsonPatchExt for patch in patches)
    assert patch_versions(patches) == CHARGEBOX_VERSIONS
    assert [len(patch.patch) for patch in patches] == [7, 1, 1, 4] + [1] * 13
    assert mutator_names(patches[0]) == [row[3] for row in REGISTERED[:7]]
    assert mutator_names(patches[3]) == ["migrateBaseHatOutputTo4_1_0", "migrateBaseHatInputTo4_1_0",
                                         "migrateDiodeControlTo4_1_0", "migrateDiodeControlTo4_1_0_Orvane"]
    # Registered before the 1.0.16 steps, the 1.1.0 step runs after those of 1.0.16 to 1.0.56.
    assert mutator_names(patches[7]) == ["migrateControllerBoardPatchTo4_1_0"]
    for patch in patches:
        for operation in patch.patch:
            assert list(operation) == ["op", "path", "mut", "value", "mutator"]
            assert (operation["op"], operation["path"], operation["mut"]) == ("mutate", "", "custom")


def test_the_worked_example_up_to_1_1_0(collector):
    patches = collector.filterRules("0.1.0", "1.1.0", Role.CHARGEBOX)
    assert patch_versions(patches) == ["1.0.0", "1.0.3", "1.0.9", "1.0.16", "1.0.30", "1.0.45", "1.0.56", "1.1.0"]
    assert [operation["mutator"] for operation in patches[0].patch] == [
        getattr(UpgradeSteps, row[3]) for row in REGISTERED[:7]]


@pytest.mark.parametrize("start, dest, role, versions", [
    ("1.0.9", "1.1.0", Role.CHARGEBOX, ["1.0.16", "1.0.30", "1.0.45", "1.0.56", "1.1.0"]),
    ("2.0.0", "2.1.44", Role.CHARGEBOX, ["2.1.22", "2.1.31", "2.1.44"]),
    ("1.5.3", "2.0.0", Role.CHARGEBOX, ["2.0.0"]),
    ("1.0.0", "1.0.0", Role.CHARGEBOX, []),
    ("2.1.44", "1.0.0", Role.CHARGEBOX, []),
    ("2.1.44", "9.0.0", Role.CHARGEBOX, []),
    ("1.0", "1.0.3", Role.CHARGEBOX, ["1.0.3"]),        # 1.0 equals 1.0.0: left out
    ("0.1.0", "2.0.0rc1", Role.CHARGEBOX, CHARGEBOX_VERSIONS[:13]),
    ("0.1.0", "1.0.4", Role.POWERSINK, ["1.0.2", "1.0.3", "1.0.4"]),
    ("1.0.3", "1.0.4", Role.POWERSINK, ["1.0.4"]),
    ("0.1.0", "2.1.44", Role.POWERSINK, ["1.0.2", "1.0.3", "1.0.4"]),
    ("1.3.0", "1.4.0", Role.METER, ["1.4.0"]),
    ("1.4.0", "2.1.44", Role.METER, []),
    ("0.1.0", "2.1.44", "CHARGEBOX", CHARGEBOX_VERSIONS),  # the role's value text selects the same
    ("0.1.0", "2.1.44", "chargebox", []),
    ("0.1.0", "2.1.44", Role.VEHICLE, []),
    ("0.1.0", "2.1.44", Role.QLM, []),
    ("0.1.0", "2.1.44", Role.HBQ, []),
])
def test_ranges_and_roles(collector, start, dest, role, versions):
    assert patch_versions(collector.filterRules(start, dest, role)) == versions


def test_power_sink_order_within_its_last_version(collector):
    patches = collector.filterRules("1.0.3", "1.0.4", Role.POWERSINK)
    assert [mutator_names(patch) for patch in patches] == [
        ["migrateBaseHatOutputTo4_1_0", "migrateBaseHatInputTo4_1_0", "migrateDiodeControlTo4_1_0"]]
    patches = collector.filterRules("0.1.0", "1.0.4", Role.POWERSINK)
    assert [len(patch.patch) for patch in patches] == [1, 1, 3]


def test_meter_patch(collector):
    patches = collector.filterRules("1.3.0", "1.4.0", Role.METER)
    assert [operation["mutator"] for operation in patches[0].patch] == [UpgradeSteps.migrateMeterControlMetersType]


def test_filtering_changes_nothing(collector):
    before = list(collector._upgradeSteps)
    snapshot = [repr(record) for record in before]
    first = collector.filterRules("0.1.0", "2.1.44", Role.CHARGEBOX)
    second = collector.filterRules("0.1.0", "2.1.44", Role.CHARGEBOX)
    assert collector._upgradeSteps == before and [repr(record) for record in collector._upgradeSteps] == snapshot
    assert first[0] is not second[0] and first[0].patch[0] is not second[0].patch[0]


@pytest.mark.parametrize("start, dest", [("", "2.1.44"), ("abc", "2.1.44"), ("0.1.0", "abc")])
def test_invalid_versions_raise(collector, start, dest):
    with pytest.raises(ValueError):
        collector.filterRules(start, dest, Role.CHARGEBOX)
