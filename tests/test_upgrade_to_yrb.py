"""config.migration.UpgradeToYRB: the flat and nested key helpers, the key maps and the conversion of
a charge box's old-layout configuration into the sectioned layout, power sink's file included."""
import copy
import json
import locale
import logging

import pytest

import config.migration.UpgradeToYRB as yrb


def ordered(value):
    """A document with its member order made part of equality."""
    if isinstance(value, dict):
        return [(key, ordered(member)) for key, member in value.items()]
    if isinstance(value, list):
        return [ordered(item) for item in value]
    return value


# --- constants and key maps --------------------------------------------------------------------

CHARGEBOX_ROWS = [
    ("Authentication", "Dispenser/Auth"),
    ("Authentication/ServicePassword", "System/ServicePassword"),
    ("Authentication/ProtectServiceMenu", "System/ProtectServiceMenu"),
    ("Device/AmbientLight", "Dispenser/AmbientLight"),
    ("Device/AmbientLight/AmbientLightSensor/Threshold", "Dispenser/AmbientLight/LightSensorThreshold"),
    ("Device/AmbientLight/TimeProfile/Profile", "Dispenser/AmbientLight/TimeProfile"),
    ("Device/AmbientLight/SunCycle/OnOffset", "Dispenser/AmbientLight/SunCycleOnOffset"),
    ("Device/AmbientLight/SunCycle/OffOffset", "Dispenser/AmbientLight/SunCycleOffOffset"),
    ("Device/HalvorMaster", "System/HalvorMaster"),
    ("Device/ConfiguredLanguages", "Dispenser/ConfiguredLanguages"),
    ("Device/ClimateControl", "System/CabinetClimate"),
    ("Device/ExtensionTemp", "System/ExtensionTemp"),
    ("Device/GridCurrent", "ControlHub/LoadManagement/GridCurrent"),
    ("Device/Language", "Dispenser/Language"),
    ("Device/Location", "System/Location"),
    ("Device/MeterControl", "System/EnableMeterControl"),
    ("Device/NtpServer", "System/NtpServer"),
    ("Device/Role", "System/Role"),
    ("Device/Serial", "DeviceDetails"),
    ("Device/TimeZone", "System/TimeZone"),
    ("Device/Type", "DeviceDetails/Type"),
    ("Device/Variant", "DeviceDetails/Variant"),
    ("Device/TokenReader", "Dispenser/TokenReader"),
    ("Device/EichrechtCompliantOperation", "Dispenser/EichrechtCompliantOperation"),
    ("Interfaces/MobileBroadband", "System/MobileBroadband"),
    ("Interfaces/VPN", "System/VPN"),
    ("Interfaces/Network", "System/LAN"),
    ("Interfaces/QLM", "ControlHub/QLM"),
    ("Interfaces/QLM/ConsumptionDiffIntegralThreshold", "ControlHub/QLM/ConsumptDiffIntegralThreshold"),
    ("Interfaces/Syslog", "System/Syslog"),
    ("Interfaces/IO", "System/IO"),
    ("Interfaces/LED/StateIndication", "Dispenser/StatusLight"),
    ("Interfaces/PWM", "System/PWM"),
    ("Interfaces/Modbus", "Dispenser/Modbus"),
    ("Interfaces/REST", "System/REST"),
    ("LogManager", "System/LogManager"),
    ("LogManager/NetworkPacketCapture", "Dispenser/NetworkPacketCapture"),
    ("OCPP", "OCPP"),
    ("Plugs", "Dispenser/Plugs"),
    *[(f"Plugs/Plug{i}/PowerUnits", None) for i in range(10)],
    ("PowerUnits", "PowerStage"),
    ("PowerUnits/MaxFanSpeed", "System/CabinetClimate/MaxDutyCycle"),
    ("PowerUnits/PowerUnitAC0", None),
    ("PowerUnits/PowerUnitAC0/MaxOutputACCurrent", "Dispenser/Plugs/Plug2/MaxOutputCurrent"),
    ("PowerUnits/PowerUnitAC0/PhaseMapping", "Dispenser/Plugs/Plug2/PhaseMapping"),
    ("PowerUnits/PowerUnitAC1", None),
    ("PowerUnits/PowerUnitAC1/MaxOutputACCurrent", "Dispenser/Plugs/Plug5/MaxOutputCurrent"),
    ("PowerUnits/PowerUnitAC1/PhaseMapping", "Dispenser/Plugs/Plug5/PhaseMapping"),
    ("PowerUnits/PowerUnitAC2", None),
    ("PowerUnits/PowerUnitAC2/MaxOutputACCurrent", "Dispenser/Plugs/Plug6/MaxOutputCurrent"),
    ("PowerUnits/PowerUnitAC2/PhaseMapping", "Dispenser/Plugs/Plug6/PhaseMapping"),
    ("PowerUnits/PowerUnitAC3", None),
    ("PowerUnits/PowerUnitAC3/MaxOutputACCurrent", "Dispenser/Plugs/Plug7/MaxOutputCurrent"),
    ("PowerUnits/PowerUnitAC3/PhaseMapping", "Dispenser/Plugs/Plug7/PhaseMapping"),
    ("Pricing", "Dispenser/Pricing"),
    ("Pricing/Tariff1/Basic", "Dispenser/Pricing/Tariff1"),
    ("Pricing/Tariff1/Discount", "Dispenser/Pricing/Tariff1"),
    ("Pricing/Tariff1/Overstay", "Dispenser/Pricing/Tariff1"),
    ("Pricing/Tariff2/Basic", "Dispenser/Pricing/Tariff2"),
    ("Pricing/Tariff2/Discount", "Dispenser/Pricing/Tariff2"),
    ("Pricing/Tariff2/Overstay", "Dispenser/Pricing/Tariff2"),
    ("PaymentTerminal", "Dispenser/PaymentTerminal"),
    ("UserInterface", "Dispenser/UI"),
]

POWERSINK_ROWS = [
    ("PowerUnits", "PowerStage"),
    ("PowerUnits/MergedPowerUnits", None),
    ("PowerUnits/EnableDynamicSwitching", None),
    ("PowerUnits/ConfiguredPowerUnit", "PowerStage/ConfiguredPowerUnits"),
    ("PowerUnits/MaxFanSpeed", "System/CabinetClimate/MaxDutyCycle"),
    ("LogManager", "System/LogManager"),
    ("Device/ExtensionTemp", "System/ExtensionTemp"),
    ("Interfaces/Syslog", "System/Syslog"),
    ("Interfaces/PWM", "System/PWM"),
    ("Interfaces/QLM", "ControlHub/QLM"),
]


def test_constants():
    assert (yrb.DEVICE_DETAILS, yrb.SYSTEM, yrb.DISPENSER, yrb.POWER_STACK, yrb.CONTROL_HUB, yrb.OCPP, yrb.PRICING) == (
        "DeviceDetails", "System", "Dispenser", "PowerStage", "ControlHub", "OCPP", "Pricing")
    assert yrb.POWER_SINK_CONFIG == "POWERSINK_config.json"
    assert yrb.AC_PLUGS == ("Plug2", "Plug5", "Plug6", "Plug7")
    assert yrb.POWER_STACK_DEVICES == ("quillon", "quillon 6")


@pytest.mark.parametrize("name, rows", [("CHARGEBOX_KEY_MAP", CHARGEBOX_ROWS), ("POWERSINK_KEY_MAP", POWERSINK_ROWS)])
def test_key_maps_are_dicts_in_row_order(name, rows):
    key_map = getattr(yrb, name)
    assert type(key_map) is dict
    assert list(key_map.items()) == rows


# --- createFlatConfiguration -----------------------------------------------------------------

@pytest.mark.parametrize("document, flat", [
    ({"a": {"b": 1, "c": {}}, "d": [], "e": None}, {"a/b": 1, "a/c": {}, "d": [], "e": None}),
    ({"a/b": 1, "a": {"b": 2}}, {"a/b": 2}),
    ({"a": {"b": 2}, "a/b": 1, "z": 0}, {"a/b": 1, "z": 0}),
    ({}, {}),
    ({"x": {"y": {"z": {"w": True}}}, "v": "t"}, {"x/y/z/w": True, "v": "t"}),
    ({"": {"": 1}, "k": {"": {}}}, {"/": 1, "k/": {}}),
    ({1: "a", "n": {2: "b", "m": {3.5: "c"}}}, {1: "a", "n/2": "b", "n/m/3.5": "c"}),
])
def test_create_flat_configuration(document, flat):
    before = copy.deepcopy(document)
    result = yrb.createFlatConfiguration(document)
    assert ordered(result) == ordered(flat)
    assert document == before


def test_flat_configuration_carries_leaves_by_reference():
    leaf_list, leaf_object = [1, 2], {}
    result = yrb.createFlatConfiguration({"a": {"list": leaf_list, "empty": leaf_object}})
    assert result["a/list"] is leaf_list and result["a/empty"] is leaf_object


@pytest.mark.parametrize("value", [None, 5, "text", [("a", 1)]])
def test_flattening_a_value_that_is_not_an_object_raises_attribute_error(value):
    with pytest.raises(AttributeError, match="has no attribute 'items'"):
        yrb.createFlatConfiguration(value)


def test_flattening_uses_a_dict_subclass_own_items():
    class Reordered(dict):
        def items(self):
            return reversed(list(super().items()))

    assert list(yrb.createFlatConfiguration({"s": Reordered(a=1, b=2)})) == ["s/b", "s/a"]


# --- updateDeep ---------------------------------------------------------------------------------

def test_update_deep_merges_in_place_and_returns_the_destination():
    destination = {"a": {"x": 1}, "b": [1]}
    inner = destination["a"]
    source_list = [2]
    result = yrb.updateDeep(destination, {"a": {"y": 2}, "b": source_list, "c": {}})
    assert result is destination and destination["a"] is inner
    assert ordered(destination) == ordered({"a": {"x": 1, "y": 2}, "b": [2], "c": {}})
    assert destination["b"] is source_list


def test_update_deep_never_carries_a_source_object_over():
    source = {"a": {"b": {"c": 1}}, "e": {}}
    destination = yrb.updateDeep({}, source)
    assert destination == source
    assert destination["a"] is not source["a"] and destination["a"]["b"] is not source["a"]["b"]
    assert destination["e"] is not source["e"]


@pytest.mark.parametrize("destination, source, error, text", [
    ({"a": 5}, {"a": {}}, None, None),
    ({"a": 5}, {"a": {"b": 1}}, TypeError, "'int' object does not support item assignment"),
    ({"a": 5}, {"a": {"b": {}}}, AttributeError, "'int' object has no attribute 'setdefault'"),
    ({"a": [1]}, {"a": {"b": 1}}, TypeError, "list indices must be integers or slices, not str"),
    ([], {"a": {}}, AttributeError, "'list' object has no attribute 'setdefault'"),
    ("text", {"a": 1}, TypeError, "'str' object does not support item assignment"),
    ({}, 5, AttributeError, "'int' object has no attribute 'items'"),
])
def test_update_deep_on_a_leaf(destination, source, error, text):
    before = copy.deepcopy(destination)
    if error is None:
        yrb.updateDeep(destination, source)
        assert destination == before
        return
    with pytest.raises(error) as info:
        yrb.updateDeep(destination, source)
    assert str(info.value) == text


def test_update_deep_keeps_what_was_merged_before_a_failure():
    destination = {"a": 1, "b": 2}
    with pytest.raises(TypeError):
        yrb.updateDeep(destination, {"a": 10, "b": {"c": 1}, "d": 4})
    assert destination == {"a": 10, "b": 2}


def test_update_deep_uses_the_destination_own_setdefault():
    class Recording(dict):
        calls = []

        def setdefault(self, key, default=None):
            self.calls.append(key)
            return super().setdefault(key, default)

    destination = Recording()
    yrb.updateDeep(destination, {"a": {"b": 1}, "c": 2})
    assert Recording.calls == ["a"] and destination == {"a": {"b": 1}, "c": 2}


# --- createNestedKeysFromFlat --------------------------------------------------------------------

@pytest.mark.parametrize("flat, nested", [
    ({"keyA/fieldB/attributeC": 0}, {"keyA": {"fieldB": {"attributeC": 0}}}),
    ({"/a": 1, "b/": 2, "c//d": 3}, {"": {"a": 1}, "b": {"": 2}, "c": {"": {"d": 3}}}),
    ({}, {}),
    ({"A/B": 1, "A": 5}, {"A": 5}),
    ({"A/B": 1, "X": 2, "A/C/D": 3, "A/B2": 4}, {"A": {"B": 1, "C": {"D": 3}, "B2": 4}, "X": 2}),
    ({"A/B": {}, "A/B/C": 1}, {"A": {"B": {"C": 1}}}),
    ({"A/B/C": 1, "A/B": {}}, {"A": {"B": {"C": 1}}}),
    ({"A/B/C": 1, "A/B": 7, "A/B2": 8}, {"A": {"B": 7, "B2": 8}}),
])
def test_create_nested_keys_from_flat(flat, nested):
    assert ordered(yrb.createNestedKeysFromFlat(flat)) == ordered(nested)


@pytest.mark.parametrize("flat, error, text", [
    ({"A": 5, "A/B": 1}, TypeError, "'int' object does not support item assignment"),
    ({"A": 5, "A/B/C": 1}, AttributeError, "'int' object has no attribute 'setdefault'"),
    ({"A/B": 5, "A/B/C": 1}, TypeError, "'int' object does not support item assignment"),
    ({"A/B": [1], "A/B/C/D": 1}, AttributeError, "'list' object has no attribute 'setdefault'"),
    ({5: 1}, AttributeError, "'int' object has no attribute 'split'"),
    ({b"a/b": 1}, TypeError, "a bytes-like object is required, not 'str'"),
])
def test_nesting_below_a_leaf_fails(flat, error, text):
    with pytest.raises(error) as info:
        yrb.createNestedKeysFromFlat(flat)
    assert str(info.value) == text


def test_nested_leaves_are_carried_by_reference():
    leaf = [1]
    assert yrb.createNestedKeysFromFlat({"a/b": leaf})["a"]["b"] is leaf
    empty = {}
    assert yrb.createNestedKeysFromFlat({"a": empty})["a"] is empty


def test_nesting_below_a_carried_object_leaves_that_object_alone():
    """An object carried as a leaf stays the caller's: a later path below it makes a new object."""
    carried = {"x": {"y": 1}}
    flat = {"A": carried, "A/B": 2, "A/x/z": 3}
    result = yrb.createNestedKeysFromFlat(flat)
    assert ordered(result) == ordered({"A": {"x": {"y": 1, "z": 3}, "B": 2}})
    assert carried == {"x": {"y": 1}} and result["A"] is not carried


# --- renameKeys and getDataForRootPath -----------------------------------------------------------

@pytest.mark.parametrize("data, prefix, new, renamed", [
    ({"ab": 1, "b": 2, "abab": 3}, "ab", "X", {"X": 1, "b": 2, "Xab": 3}),
    ({"a": 1, "b": 2}, "", "N/", {"N/a": 1, "N/b": 2}),
    ({"A/B": 1, "A/C": 2, "AB": 3}, "A", "", {"/B": 1, "/C": 2, "B": 3}),
    ({"ab": 1, "X": 2, "c": 3}, "ab", "X", {"X": 2, "c": 3}),
    ({}, "a", "b", {}),
])
def test_rename_keys(data, prefix, new, renamed):
    before = dict(data)
    result = yrb.renameKeys(data, prefix, new)
    assert ordered(result) == ordered(renamed)
    assert data == before and result is not data


def test_rename_keys_takes_keywords_and_carries_values():
    value = [1]
    result = yrb.renameKeys({"old/x": value}, keyPrefixToRename="old", newKeyPrefix="new")
    assert result == {"new/x": value} and result["new/x"] is value


@pytest.mark.parametrize("args, error, text", [
    (({"ab": 1}, "a", 5), TypeError, "replace() argument 2 must be str, not int"),
    (({"ab": 1}, 5, "x"), TypeError, "startswith first arg must be str or a tuple of str, not int"),
    (({1: 1}, "a", "x"), AttributeError, "'int' object has no attribute 'startswith'"),
    ((5, "a", "x"), AttributeError, "'int' object has no attribute 'items'"),
])
def test_rename_keys_failures(args, error, text):
    with pytest.raises(error) as info:
        yrb.renameKeys(*args)
    assert str(info.value) == text


def test_rename_keys_leaves_an_unmatched_key_alone_even_with_a_bad_new_prefix():
    assert yrb.renameKeys({"b": 1}, "a", 5) == {"b": 1}


@pytest.mark.parametrize("root, data, selected", [
    ("Device/Type", {"Device/Type": 1, "Device/TypeOld": 2, "Device/Variant": 3}, {"Device/Type": 1, "Device/TypeOld": 2}),
    ("", {"a": 1, "b": 2}, {"a": 1, "b": 2}),
    ("z", {"a": 1}, {}),
    (("a", "b"), {"a": 1, "b": 2, "c": 3}, {"a": 1, "b": 2}),
])
def test_get_data_for_root_path(root, data, selected):
    result = yrb.getDataForRootPath(root, data)
    assert ordered(result) == ordered(selected) and result is not data


def test_get_data_for_root_path_reads_pairs_of_any_items():
    class Pairs:
        def items(self):
            return [("ab", 1), ["ac", 2], ("b", 3)]

    assert yrb.getDataForRootPath("a", Pairs()) == {"ab": 1, "ac": 2}

    class BadPairs:
        def items(self):
            return [("ab", 1), ("ac", 2, 3)]

    with pytest.raises(ValueError, match="element #1 has length 3; 2 is required"):
        yrb.getDataForRootPath("a", BadPairs())


def test_get_data_for_root_path_holds_a_pair_that_its_key_empties():
    """The key's hash, run while the pair is stored, may empty the list pair it came in."""
    class Key(str):
        def __hash__(self):
            pair.clear()
            return str.__hash__(self)

        __eq__ = str.__eq__

    class Value:
        pass

    pair = [Key("ab"), Value()]

    class Pairs:
        def items(self):
            return [pair]

    selected = yrb.getDataForRootPath("a", Pairs())
    assert list(selected) == ["ab"] and isinstance(selected["ab"], Value)


# --- remapConfigKeys ------------------------------------------------------------------------------

def test_remap_worked_example():
    key_map = {"A": "X", "A/B": None, "A/B/C": "Y/C", "A/D": "Z"}
    flat = {"A/B/C": 1, "A/B/E": 2, "A/D/F": 3, "A/G": 4, "AB": 5, "R": 7}
    new_config = {"X": {}, "Y": {}, "Z": {}}
    before = (dict(flat), dict(key_map))
    assert yrb.remapConfigKeys(flat, new_config, key_map) is None
    assert ordered(new_config) == ordered({"X": {"G": 4}, "Y": {"C": 1}, "Z": {"F": 3}, "XB": 5})
    assert (flat, key_map) == before


@pytest.mark.parametrize("key_map, flat, result", [
    ({"A/B": "P", "A": "X"}, {"A/B": 1, "A/C": 2}, {"P": 1, "X": {"B": 1, "C": 2}}),
    ({"A/B": None, "A": "X"}, {"A/B": 1, "A/B/C": 2, "A/C": 3}, {"X": {"C": 3}}),
    ({}, {"A": 1}, {"keep": 0}),
    ({"A": None, "B": None}, {"A": 1, "B": 2}, {"keep": 0}),
    ({"A": "", "B": "N"}, {"A/x": 1, "B": 2}, {"": {"x": 1}, "N": 2}),
    ({"A": "N", "A/B": "M"}, {"A/B/x": 1, "A/B": 2, "A/y": 3}, {"N": {"y": 3}, "M": 2}),
    ({"": "root"}, {"a": 1, "b/c": 2}, {"roota": 1, "rootb": {"c": 2}}),
    ({"A": "S/T", "B": "S/T"}, {"A/x": 1, "B/x": 2, "B/y": 3}, {"S": {"T": {"x": 2, "y": 3}}}),
])
def test_remap_rules(key_map, flat, result):
    new_config = {"keep": 0} if not any(v is not None for v in key_map.values()) else {}
    yrb.remapConfigKeys(flat, new_config, key_map)
    assert ordered(new_config) == ordered(result)


def test_remap_carries_leaves_and_copies_objects():
    leaf, empty = [1], {}
    new_config = {}
    yrb.remapConfigKeys({"A/list": leaf, "A/empty": empty}, new_config, {"A": "X"})
    assert new_config["X"]["list"] is leaf
    assert new_config["X"]["empty"] == {} and new_config["X"]["empty"] is not empty


@pytest.mark.parametrize("key_map, flat, error", [
    ({"A": "X", "B": "X/Y"}, {"A": 5, "B": 1}, TypeError),
    ({"A": "X", "B": "X/Y"}, {"A": 5, "B/c": 1}, AttributeError),
    ({"A": "X", "B": "X/Y/Z"}, {"A": 5, "B": 1}, AttributeError),
])
def test_remap_onto_a_leaf_of_an_earlier_row_fails_and_keeps_earlier_rows(key_map, flat, error):
    new_config = {}
    with pytest.raises(error):
        yrb.remapConfigKeys(flat, new_config, key_map)
    assert new_config == {"X": 5}


def test_remap_moving_a_leaf_onto_an_object_replaces_it():
    new_config = {}
    yrb.remapConfigKeys({"A/b": 1, "B": 2}, new_config, {"A": "X", "B": "X"})
    assert new_config == {"X": 2}


def test_remap_calls_rename_keys_by_keyword(monkeypatch):
    calls = []
    original = yrb.renameKeys

    def renameKeys(configData, *, keyPrefixToRename, newKeyPrefix):
        calls.append((dict(configData), keyPrefixToRename, newKeyPrefix))
        return original(configData, keyPrefixToRename, newKeyPrefix)

    monkeypatch.setattr(yrb, "renameKeys", renameKeys)
    new_config = {}
    yrb.remapConfigKeys({"A/x": 1, "B": 2}, new_config, {"A": "X", "N": None, "B": "Y"})
    assert calls == [({"A/x": 1}, "A", "X"), ({"B": 2}, "B", "Y")]
    assert new_config == {"X": {"x": 1}, "Y": 2}


def test_remap_reads_the_flat_configuration_afresh_for_every_row():
    """A row that lands in the flat configuration itself is seen by the rows after it."""
    flat = {"A/x": 1}
    yrb.remapConfigKeys(flat, flat, {"A": "B", "B": "C"})
    assert ordered(flat) == ordered({"A/x": 1, "B": {"x": 1}, "C": {"x": 1}})

    flat = {"A/x": 1}
    new_config = {"N": flat}
    yrb.remapConfigKeys(flat, new_config, {"A": "N/B", "B": "C", "Q": None})
    assert ordered(flat) == ordered({"A/x": 1, "B": {"x": 1}})
    assert new_config == {"N": flat, "C": {"x": 1}}


def test_remap_into_a_mapping_of_its_own_kind():
    class Recording(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, [value])

    new_config = Recording()
    yrb.remapConfigKeys({"A/x": 1, "B": 2}, new_config, {"A": "X", "B": "Y"})
    assert new_config == {"X": {"x": 1}, "Y": [2]}


@pytest.mark.parametrize("args, error", [
    ((5, {}, {"A": "X"}), AttributeError),
    (({"A": 1}, {}, 5), AttributeError),
    (({"A": 1}, 5, {"A": "X"}), TypeError),
    (({1: 1}, {}, {"": "X"}), AttributeError),
    (({"A": 1}, {}, {"A": 5}), TypeError),
    (({"A/B": 2, "A/B/x": 1}, {}, {"A": "N", "A/B": "M"}), TypeError),
])
def test_remap_failures(args, error):
    with pytest.raises(error):
        yrb.remapConfigKeys(*args)


# --- gatherConfiguredPowerUnits ---------------------------------------------------------------------

@pytest.mark.parametrize("flat, units", [
    ({"Plugs/ConfiguredPlugs": ["Plug0", "Plug1", "Plug2"], "Plugs/Plug0/PowerUnits": "PowerUnit1,PowerUnit0",
      "Plugs/Plug1/PowerUnits": "PowerUnit0", "Plugs/Plug2/PowerUnits": "PowerUnitAC0"}, ["PowerUnit0", "PowerUnit1"]),
    ({"Plugs/ConfiguredPlugs": ["Plug2", "Plug5"], "Plugs/Plug2/PowerUnits": "PowerUnitAC0"}, []),
    ({"Plugs/ConfiguredPlugs": ["Plug0", "Plug1"], "Plugs/Plug1/PowerUnits": ""}, []),
    ({"Plugs/ConfiguredPlugs": ["Plug0"], "Plugs/Plug0/PowerUnits": "A, B"}, [" B", "A"]),
    ({"Plugs/ConfiguredPlugs": ["Plug3"], "Plugs/Plug3/PowerUnits": ",,B,,A,"}, ["A", "B"]),
    ({}, []),
    ({"Plugs/ConfiguredPlugs": "Plug"}, []),
])
def test_gather_configured_power_units(flat, units):
    assert yrb.gatherConfiguredPowerUnits(flat) == units


@pytest.mark.parametrize("flat, error", [
    ({"Plugs/ConfiguredPlugs": None}, TypeError),
    ({"Plugs/ConfiguredPlugs": 3}, TypeError),
    ({"Plugs/ConfiguredPlugs": ["Plug0"], "Plugs/Plug0/PowerUnits": ["A"]}, AttributeError),
    ({"Plugs/ConfiguredPlugs": ["Plug0"], "Plugs/Plug0/PowerUnits": None}, AttributeError),
    ([], AttributeError),
])
def test_gather_failures(flat, error):
    with pytest.raises(error):
        yrb.gatherConfiguredPowerUnits(flat)


def test_gather_reads_the_ac_plugs_at_call_time(monkeypatch):
    flat = {"Plugs/ConfiguredPlugs": ["Plug0", "Plug2"], "Plugs/Plug0/PowerUnits": "P0", "Plugs/Plug2/PowerUnits": "P2"}
    monkeypatch.setattr(yrb, "AC_PLUGS", ("Plug0",))
    assert yrb.gatherConfiguredPowerUnits(flat) == ["P2"]


# --- the conversion -----------------------------------------------------------------------------------

def old_document(device_type="castor"):
    """A charge box's configuration of the old layout that every row of the charge box's map moves."""
    return {
        "_version": "4.5.0",
        "Authentication": {"AuthorizationMaster": "FreeCharging", "ServicePassword": "hash",
                           "ProtectServiceMenu": True, "TokenWhitelist": ["04A1", "04B2"]},
        "Device": {
            "AmbientLight": {"Mode": "LightSensor", "AmbientLightSensor": {"Threshold": 50, "Hysteresis": 5},
                             "TimeProfile": {"Profile": [{"On": "18:00"}]},
                             "SunCycle": {"OnOffset": 10, "OffOffset": -10}},
            "HalvorMaster": "MasterDisabled",
            "ConfiguredLanguages": ["en", "de"],
            "ClimateControl": {"Enable": True, "HeaterOnTemp": 5.0},
            "ExtensionTemp": {"Enable": False, "Sensor0": {"Type": "NTC", "Name": "TPri"}},
            "GridCurrent": 63.0,
            "Language": "en",
            "Location": {"Latitude": 52.5, "Longitude": 13.4},
            "MeterControl": False,
            "NtpServer": "pool.ntp.org",
            "Role": "Standalone",
            "Serial": {"SerialNumber": "SN-1", "ArticleNumber": "A-2"},
            "TimeZone": "Europe/Berlin",
            "Type": device_type,
            "Variant": "C-primary",
            "TokenReader": "TWN3",
            "EichrechtCompliantOperation": False,
            "Unused": 1,
        },
        "Interfaces": {
            "MobileBroadband": {"Enable": False, "APN": ""},
            "VPN": {"Enable": False},
            "Network": {"DHCP": {"Enable": True}},
            "QLM": {"Enable": False, "ConsumptionDiffIntegralThreshold": 1000},
            "Syslog": {"Enable": False, "Port": 514},
            "IO": {"Input0": {"Function": "None"}},
            "LED": {"StateIndication": {"Enable": True, "Brightness": 100}, "Other": 1},
            "PWM": {"Enable": False},
            "Modbus": {"Enable": False, "Port": 502},
            "REST": {"Enable": False},
            "Bluetooth": {"Enable": True},
        },
        "LogManager": {"LogLevels": ["root:INFO"], "NetworkPacketCapture": {"Enable": False}},
        "OCPP": {"Enable": False, "ConnectionParameters": {"ChargePointId": "CP1"}},
        "Plugs": {
            "ConfiguredPlugs": ["Plug0", "Plug1", "Plug2"],
            "Plug0": {"Type": "CCS2", "PowerUnits": "PowerUnit1,PowerUnit0"},
            "Plug1": {"Type": "CHAdeMO", "PowerUnits": "PowerUnit0"},
            "Plug2": {"Type": "Type2Socket", "PowerUnits": "PowerUnitAC0"},
            "Plug3": {"Type": "CCS2", "PowerUnits": "PowerUnit2"},
            **{f"Plug{i}": {"PowerUnits": ""} for i in range(4, 10)},
            "Plug10": {"PowerUnits": "PowerUnit5"},
        },
        "PowerUnits": {
            "MaxFanSpeed": 100,
            "PowerUnit0": {"Enable": True, "ControllerCanId": 16},
            "PowerUnitAC0": {"Enable": True, "MaxOutputACCurrent": 32.0, "PhaseMapping": "L1L2L3"},
            "PowerUnitAC1": {"MaxOutputACCurrent": 16, "PhaseMapping": "L1L2L3"},
            "PowerUnitAC2": {"PhaseMapping": "L2L3L1", "MaxOutputACCurrent": 10},
            "PowerUnitAC3": {"MaxOutputACCurrent": 20, "PhaseMapping": "L3L1L2", "Enable": False},
        },
        "Pricing": {
            "Currency": "EUR",
            "Tariff1": {"Basic": {"ElectricityPrice": 0.3, "Price": 1},
                        "Discount": {"Price": 2, "EnergyDiscount": 0.1},
                        "Overstay": {"OverUsageFee": 1.0}},
            "Tariff2": {"Basic": {"ElectricityPrice": 0.4}, "Discount": {}, "Overstay": {"Price": 3}},
        },
        "PaymentTerminal": {"Terminal0": {"Type": "None"}},
        "UserInterface": {"DeviceView": "drv", "ScreenTimeout": 300},
        "Statistics": {"Sessions": 10},
    }


def converted(device_type="castor"):
    """The sectioned layout of old_document(), members in the order the rows put them."""
    return {
        "_version": "2.0.0",
        "DeviceDetails": {"SerialNumber": "SN-1", "ArticleNumber": "A-2", "Type": device_type, "Variant": "C-primary"},
        "System": {
            "ServicePassword": "hash",
            "ProtectServiceMenu": True,
            "HalvorMaster": "MasterDisabled",
            "CabinetClimate": {"Enable": True, "HeaterOnTemp": 5.0, "MaxDutyCycle": 100},
            "ExtensionTemp": {"Enable": False, "Sensor0": {"Type": "NTC", "Name": "TPri"}},
            "Location": {"Latitude": 52.5, "Longitude": 13.4},
            "EnableMeterControl": False,
            "NtpServer": "pool.ntp.org",
            "Role": "Standalone",
            "TimeZone": "Europe/Berlin",
            "MobileBroadband": {"Enable": False, "APN": ""},
            "VPN": {"Enable": False},
            "LAN": {"DHCP": {"Enable": True}},
            "Syslog": {"Enable": False, "Port": 514},
            "IO": {"Input0": {"Function": "None"}},
            "PWM": {"Enable": False},
            "REST": {"Enable": False},
            "LogManager": {"LogLevels": ["root:INFO"]},
        },
        "Dispenser": {
            "Auth": {"AuthorizationMaster": "FreeCharging", "TokenWhitelist": ["04A1", "04B2"]},
            "AmbientLight": {"Mode": "LightSensor", "AmbientLightSensor": {"Hysteresis": 5}, "LightSensorThreshold": 50,
                             "TimeProfile": [{"On": "18:00"}], "SunCycleOnOffset": 10, "SunCycleOffOffset": -10},
            "ConfiguredLanguages": ["en", "de"],
            "Language": "en",
            "TokenReader": "TWN3",
            "EichrechtCompliantOperation": False,
            "StatusLight": {"Enable": True, "Brightness": 100},
            "Modbus": {"Enable": False, "Port": 502},
            "NetworkPacketCapture": {"Enable": False},
            "Plugs": {
                "ConfiguredPlugs": ["Plug0", "Plug1", "Plug2"],
                "Plug0": {"Type": "CCS2"},
                "Plug1": {"Type": "CHAdeMO"},
                "Plug2": {"Type": "Type2Socket", "MaxOutputCurrent": 32.0, "PhaseMapping": "L1L2L3"},
                "Plug3": {"Type": "CCS2"},
                "Plug10": {"PowerUnits": "PowerUnit5"},
                "Plug5": {"MaxOutputCurrent": 16, "PhaseMapping": "L1L2L3"},
                "Plug6": {"MaxOutputCurrent": 10, "PhaseMapping": "L2L3L1"},
                "Plug7": {"MaxOutputCurrent": 20, "PhaseMapping": "L3L1L2"},
            },
            "Pricing": {
                "Currency": "EUR",
                "Tariff1": {"ElectricityPrice": 0.3, "Price": 2, "EnergyDiscount": 0.1, "OverUsageFee": 1.0},
                "Tariff2": {"ElectricityPrice": 0.4, "Price": 3},
            },
            "PaymentTerminal": {"Terminal0": {"Type": "None"}},
            "UI": {"DeviceView": "drv", "ScreenTimeout": 300},
        },
        "PowerStage": {"ConfiguredPowerUnits": ["PowerUnit0", "PowerUnit1"],
                       "PowerUnit0": {"Enable": True, "ControllerCanId": 16}},
        "ControlHub": {"LoadManagement": {"GridCurrent": 63.0},
                       "QLM": {"Enable": False, "ConsumptDiffIntegralThreshold": 1000}},
        "OCPP": {"Enable": False, "ConnectionParameters": {"ChargePointId": "CP1"}},
    }


def test_the_map_moves_every_row_of_the_document():
    flat = yrb.createFlatConfiguration(old_document())
    for old_prefix in yrb.CHARGEBOX_KEY_MAP:
        assert any(key.startswith(old_prefix) for key in flat), old_prefix


def test_full_old_layout_document(work_dir):
    document = old_document()
    before = copy.deepcopy(document)
    result = yrb.migrateChargeboxConfigToYrb(document)
    assert ordered(result) == ordered(converted())
    assert document == before
    # Leaves are the document's own objects.
    assert result["Dispenser"]["ConfiguredLanguages"] is document["Device"]["ConfiguredLanguages"]
    assert result["Dispenser"]["AmbientLight"]["TimeProfile"] is document["Device"]["AmbientLight"]["TimeProfile"]["Profile"]
    assert result["Dispenser"]["Plugs"]["ConfiguredPlugs"] is document["Plugs"]["ConfiguredPlugs"]


def test_empty_document_reads_no_file(work_dir, monkeypatch):
    monkeypatch.setattr(yrb, "WekResources", None)  # reaching for the file would fail
    assert ordered(yrb.migrateChargeboxConfigToYrb({})) == ordered({
        "_version": "2.0.0", "DeviceDetails": {}, "System": {}, "Dispenser": {},
        "PowerStage": {"ConfiguredPowerUnits": []}, "ControlHub": {}, "OCPP": {}})


@pytest.mark.parametrize("document, path, value", [
    ({"Plugs": {"Plug3": {"PowerUnits": "PU", "Type": "CCS2"}}}, ("Dispenser", "Plugs"), {"Plug3": {"Type": "CCS2"}}),
    ({"PowerUnits": {"PowerUnitAC1": {"MaxOutputACCurrent": 16, "Enable": True}, "PowerUnit0": {"Enable": True}}},
     ("Dispenser",), {"Plugs": {"Plug5": {"MaxOutputCurrent": 16}}}),
    ({"PowerUnits": {"PowerUnit0": {"Enable": True}, "PowerUnitAC1": {"Enable": True}}},
     ("PowerStage",), {"ConfiguredPowerUnits": [], "PowerUnit0": {"Enable": True}}),
    ({"Pricing": {"Tariff1": {"Basic": {"Price": 1}, "Discount": {"Price": 2}}, "Currency": "EUR"}},
     ("Dispenser", "Pricing"), {"Currency": "EUR", "Tariff1": {"Price": 2}}),
    ({"Interfaces": {"Unknown": {"a": 1}}, "Foo": 1, "_version": "4.5.0"}, (), None),
    ({"Device": {"TypeOld": "x"}}, ("DeviceDetails",), {"TypeOld": "x"}),
])
def test_conversion_cases(document, path, value):
    result = yrb.migrateChargeboxConfigToYrb(document)
    if value is None:
        assert ordered(result) == ordered(yrb.migrateChargeboxConfigToYrb({}))
        return
    for key in path:
        result = result[key]
    assert ordered(result) == ordered(value)


@pytest.mark.parametrize("document, error", [
    ([], AttributeError),
    ({"Plugs": {"ConfiguredPlugs": None}}, TypeError),
    ({"Plugs": {"ConfiguredPlugs": ["Plug0"], "Plug0": {"PowerUnits": 3}}}, AttributeError),
    ({"Device": {"ClimateControl": 5}, "PowerUnits": {"MaxFanSpeed": 1}}, TypeError),
])
def test_conversion_failures_leave_the_document_unchanged(document, error):
    before = copy.deepcopy(document)
    with pytest.raises(error):
        yrb.migrateChargeboxConfigToYrb(document)
    assert document == before


@pytest.mark.parametrize("document", [
    {"OCPP": {}, "OCPP/x": 1},
    {"Device": {"Serial": {}, "Serial/SerialNumber": "S"}},
    {"PowerUnits": {}, "PowerUnits/PowerUnit0": {"Enable": True}},
])
def test_an_empty_object_of_the_document_is_never_written_into(document):
    before = copy.deepcopy(document)
    yrb.migrateChargeboxConfigToYrb(document)
    assert document == before


# --- the mended fault: a plain value at "Device/Serial" --------------------------------------------

def test_plain_serial_is_kept_as_a_member_of_the_section(caplog):
    document = {"Device": {"Serial": "SN-7", "Type": "castor", "Variant": "V"}}
    with caplog.at_level(logging.WARNING, logger="Migration"):
        result = yrb.migrateChargeboxConfigToYrb(document)
    assert ordered(result["DeviceDetails"]) == ordered({"Serial": "SN-7", "Type": "castor", "Variant": "V"})
    [record] = [r for r in caplog.records if r.name == "Migration"]
    assert record.levelno == logging.WARNING and record.args == ("SN-7",)
    assert record.getMessage() == "Device/Serial holds the plain value SN-7, not an object: kept as DeviceDetails/Serial"
    assert document == {"Device": {"Serial": "SN-7", "Type": "castor", "Variant": "V"}}


@pytest.mark.parametrize("serial, details, warned", [
    (None, {"Type": "castor"}, False),
    ([1, 2], {"Serial": [1, 2], "Type": "castor"}, True),
    (0, {"Serial": 0, "Type": "castor"}, True),
    ({}, {"Type": "castor"}, False),
    ({"SerialNumber": "S"}, {"SerialNumber": "S", "Type": "castor"}, False),
])
def test_serial_kinds(caplog, serial, details, warned):
    with caplog.at_level(logging.WARNING, logger="Migration"):
        result = yrb.migrateChargeboxConfigToYrb({"Device": {"Serial": serial, "Type": "castor"}})
    assert ordered(result["DeviceDetails"]) == ordered(details)
    assert any(r.name == "Migration" for r in caplog.records) == warned


# --- the power sink's file -----------------------------------------------------------------------------

POWER_SINK_FILE = {
    "_version": "4.5.0",
    "PowerUnits": {
        "ConfiguredPowerUnit": ["PowerUnit2", "PowerUnit3"],
        "ConfiguredPowerUnits": ["x"],
        "MergedPowerUnits": True,
        "EnableDynamicSwitching": False,
        "MaxFanSpeed": 80,
        "PowerUnit0": {"ControllerCanId": 32},
        "PowerUnitAC0": {"PhaseMapping": "L1L2L3"},
    },
    "LogManager": {"MaxLogAge": 7},
    "Device": {"ExtensionTemp": {"Enable": True}, "Type": "powersink"},
    "Interfaces": {"Syslog": {"Port": 1514}, "PWM": {"Frequency": 100},
                   "QLM": {"ConsumptionDiffIntegralThreshold": 5}, "Network": {"DHCP": {"Enable": False}}},
}


def test_power_sink_file_is_merged_over_the_result(work_dir):
    (work_dir / "config" / "POWERSINK_config.json").write_text(json.dumps(POWER_SINK_FILE))
    result = yrb.migrateChargeboxConfigToYrb(old_document("quillon"))
    expected = converted("quillon")
    stage = expected["PowerStage"]
    stage["ConfiguredPowerUnits"] = ["PowerUnit2", "PowerUnit3"]
    stage["PowerUnit0"]["ControllerCanId"] = 32
    stage["PowerUnitAC0"] = {"PhaseMapping": "L1L2L3"}
    stage["ConfiguredPowerUnitss"] = ["x"]
    system = expected["System"]
    system["CabinetClimate"]["MaxDutyCycle"] = 80
    system["LogManager"]["MaxLogAge"] = 7
    system["ExtensionTemp"]["Enable"] = True
    system["Syslog"]["Port"] = 1514
    system["PWM"]["Frequency"] = 100
    expected["ControlHub"]["QLM"]["ConsumptionDiffIntegralThreshold"] = 5
    assert ordered(result) == ordered(expected)


def test_power_sink_file_missing_gives_the_charge_box_conversion_and_a_warning(work_dir, caplog):
    with caplog.at_level(logging.WARNING, logger="Migration"):
        result = yrb.migrateChargeboxConfigToYrb(old_document("quillon 6"))
    assert ordered(result) == ordered(converted("quillon 6"))
    path = work_dir / "config" / "POWERSINK_config.json"
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("Migration", logging.WARNING, f"{path} does not exist or is not a file. Skip.")]


def test_power_sink_path_that_is_a_directory_is_skipped(work_dir, caplog):
    (work_dir / "config" / "POWERSINK_config.json").mkdir()
    with caplog.at_level(logging.WARNING, logger="Migration"):
        result = yrb.migrateChargeboxConfigToYrb(old_document("quillon"))
    assert ordered(result) == ordered(converted("quillon"))
    assert "does not exist or is not a file. Skip." in caplog.text


def test_power_sink_link_to_a_file_is_read(work_dir, tmp_path):
    target = tmp_path / "elsewhere.json"
    target.write_text(json.dumps({"LogManager": {"MaxLogAge": 3}}))
    (work_dir / "config" / "POWERSINK_config.json").symlink_to(target)
    result = yrb.migrateChargeboxConfigToYrb(old_document("quillon"))
    assert result["System"]["LogManager"] == {"LogLevels": ["root:INFO"], "MaxLogAge": 3}


@pytest.mark.parametrize("content, error", [
    ("{not json", json.JSONDecodeError),
    ("", json.JSONDecodeError),
    ("[1, 2]", AttributeError),
    ("42", AttributeError),
    ('{"PowerUnits": {"MaxFanSpeed": {"a": 1}}, "Device": {"ExtensionTemp": 5}}', None),
])
def test_power_sink_file_invalid(work_dir, content, error):
    (work_dir / "config" / "POWERSINK_config.json").write_text(content)
    document = old_document("quillon")
    before = copy.deepcopy(document)
    if error is None:  # an object under MaxDutyCycle: replaces nothing, merges into the leaf 100
        with pytest.raises(TypeError):
            yrb.migrateChargeboxConfigToYrb(document)
    else:
        with pytest.raises(error):
            yrb.migrateChargeboxConfigToYrb(document)
    assert document == before


@pytest.mark.skipif(locale.getpreferredencoding(False).lower().replace("-", "") != "utf8",
                    reason="the default text encoding decodes every byte")
def test_power_sink_file_not_decodable(work_dir):
    (work_dir / "config" / "POWERSINK_config.json").write_bytes(b'{"a": "\xff\xfe"}')
    with pytest.raises(ValueError):
        yrb.migrateChargeboxConfigToYrb(old_document("quillon"))


@pytest.mark.parametrize("device_type", ["castor", None, "QUILLON", "quillon 6 "])
def test_other_device_types_read_no_file(work_dir, device_type):
    (work_dir / "config" / "POWERSINK_config.json").write_text("{not json")
    yrb.migrateChargeboxConfigToYrb(old_document(device_type))


def test_power_sink_directory_is_read_from_the_environment_at_each_call(work_dir, tmp_path, monkeypatch):
    other = tmp_path / "other"
    (other / "config").mkdir(parents=True)
    (other / "config" / "POWERSINK_config.json").write_text(json.dumps({"LogManager": {"MaxLogAge": 9}}))
    assert "MaxLogAge" not in yrb.migrateChargeboxConfigToYrb(old_document("quillon"))["System"]["LogManager"]
    monkeypatch.setenv("WEK_WORK_FILES_DIR", str(other))
    assert yrb.migrateChargeboxConfigToYrb(old_document("quillon"))["System"]["LogManager"]["MaxLogAge"] == 9


# --- module names are read at call time ------------------------------------------------------------------

def test_key_maps_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(yrb, "CHARGEBOX_KEY_MAP", {"Device/Type": "System/Kind"})
    result = yrb.migrateChargeboxConfigToYrb(old_document())
    assert result["System"] == {"Kind": "castor"} and result["DeviceDetails"] == {}


def test_a_rebound_helper_is_called_for_every_level(monkeypatch):
    seen = []
    original = yrb.createFlatConfiguration

    def createFlatConfiguration(configData):
        seen.append(sorted(configData))
        return original(configData)

    monkeypatch.setattr(yrb, "createFlatConfiguration", createFlatConfiguration)
    assert yrb.createFlatConfiguration({"a": {"b": {"c": 1}}}) == {"a/b/c": 1}
    assert seen == [["a"], ["b"], ["c"]]
    seen.clear()
    yrb.migrateChargeboxConfigToYrb({"OCPP": {"Enable": True}})
    assert seen == [["OCPP"], ["Enable"]]


def test_a_helper_rebound_while_a_mapping_is_read_is_called_for_the_later_entries(monkeypatch):
    merges = []
    original = yrb.updateDeep

    def updateDeep(destination, source):
        merges.append(dict(source))
        return original(destination, source)

    class Rebinding(dict):
        def items(self):
            for position, item in enumerate(list(dict.items(self))):
                if position == 1:
                    monkeypatch.setattr(yrb, "updateDeep", updateDeep)
                yield item

    nested = yrb.createNestedKeysFromFlat(Rebinding({"a/b": 1, "a/c": 2, "d/e/f": 3}))
    assert nested == {"a": {"b": 1, "c": 2}, "d": {"e": {"f": 3}}}
    assert merges == [{"c": 2}, {"f": 3}, {"e": {"f": 3}}, {"f": 3}]


def test_the_upgrade_steps_import_the_conversion():
    import config.migration.UpgradeSteps as steps

    assert steps.migrateChargeboxConfigToYrb is yrb.migrateChargeboxConfigToYrb


# --- depth ---------------------------------------------------------------------------------------------------

def deep_document(levels):
    document = node = {}
    for _ in range(levels):
        node["k"] = {}
        node = node["k"]
    node["leaf"] = 1
    return document


def test_self_containing_documents_raise_recursion_error():
    looped = {"a": {}}
    looped["a"]["b"] = looped
    with pytest.raises(RecursionError):
        yrb.createFlatConfiguration(looped)
    with pytest.raises(RecursionError):
        yrb.migrateChargeboxConfigToYrb({"OCPP": looped})
    with pytest.raises(RecursionError):
        yrb.updateDeep({}, looped)


def test_very_deep_documents_and_paths_raise_recursion_error():
    with pytest.raises(RecursionError):
        yrb.createFlatConfiguration(deep_document(100_000))
    with pytest.raises(RecursionError):
        yrb.createNestedKeysFromFlat({"/".join(["k"] * 100_000): 1})
    with pytest.raises(RecursionError):
        yrb.updateDeep({}, deep_document(100_000))
