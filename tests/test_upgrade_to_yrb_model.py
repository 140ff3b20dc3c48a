"""config.migration.UpgradeToYRB checked against a plain model of its rules on generated documents,
and fed arbitrary objects at every entry point.

The native functions read exact dicts in place, walk a document once with the path so far and move
a flat configuration by a prefix tree of the key map; the model below does what the rules say, step
by step, so any difference in results, member order, sharing or the error raised shows up here."""
import copy
import json
import logging
import pathlib

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import config.migration.UpgradeToYRB as yrb

# --- the model -------------------------------------------------------------------------------------


def createFlatConfiguration(configData):
    result = {}
    for key, node in configData.items():
        if isinstance(node, dict) and node:
            for localKey, data in createFlatConfiguration(node).items():
                result[f"{key}/{localKey}"] = data
        else:
            result[key] = node
    return result


def updateDeep(destination, source):
    for key, value in source.items():
        if isinstance(value, dict):
            node = destination.setdefault(key, {})
            updateDeep(node, value)
        else:
            destination[key] = value
    return destination


def createNestedKeysFromFlat(flatConfigData):
    result = {}
    carried = []  # objects the entries carry: never merged into, a new object takes their place
    for key, value in flatConfigData.items():
        keys = key.split("/")
        if len(keys) > 1:
            rootKey = keys[0]
            remainingKey = "/".join(keys[1:])
            rootKeyData = createNestedKeysFromFlat({remainingKey: value})
            node = result.setdefault(rootKey, {})
            if any(node is c for c in carried):
                node = updateDeep({}, node)
                result[rootKey] = node
            result[rootKey] = updateDeep(node, rootKeyData)
        else:
            result[key] = value
            if isinstance(value, dict):
                carried.append(value)
    return result


def renameKeys(configData, keyPrefixToRename, newKeyPrefix):
    result = {}
    for key, data in configData.items():
        if key.startswith(keyPrefixToRename):
            key = key.replace(keyPrefixToRename, newKeyPrefix, 1)
        result[key] = data
    return result


def getDataForRootPath(rootKey, configData):
    return dict(filter(lambda item: item[0].startswith(rootKey), configData.items()))


def remapConfigKeys(previousConfig, newConfig, keyMap):
    remainingKeysToMigrate = set(keyMap.keys())
    for previousKey, newKey in keyMap.items():
        if newKey is None:
            continue
        relevantData = getDataForRootPath(previousKey, previousConfig)
        remainingKeysToMigrate.remove(previousKey)
        remaining = tuple(remainingKeysToMigrate)
        nestedKeys = [key for key in relevantData if key.startswith(remaining) and key != previousKey]
        for key in nestedKeys:
            del relevantData[key]
        renamedData = renameKeys(relevantData, keyPrefixToRename=previousKey, newKeyPrefix=newKey)
        renamedDataNested = createNestedKeysFromFlat(renamedData)
        updateDeep(newConfig, renamedDataNested)


def gatherConfiguredPowerUnits(flagConfigData):
    configuredPlugs = flagConfigData.get("Plugs/ConfiguredPlugs", [])
    configuredPowerUnits = set()
    for plug in configuredPlugs:
        if plug in yrb.AC_PLUGS:
            continue
        for powerUnit in flagConfigData.get(f"Plugs/{plug}/PowerUnits", "").split(","):
            if powerUnit:
                configuredPowerUnits.add(powerUnit)
    return sorted(configuredPowerUnits)


def withSerialAsMember(flat):
    if "Device/Serial" not in flat or isinstance(flat["Device/Serial"], dict):
        return flat
    return {("Device/Serial/Serial" if key == "Device/Serial" else key): value
            for key, value in flat.items() if not (key == "Device/Serial" and value is None)}


def migrateChargeboxConfigToYrb(previousConfig, configDir):
    newConfig = {"_version": "2.0.0", "DeviceDetails": {}, "System": {}, "Dispenser": {}, "PowerStage": {},
                 "ControlHub": {}, "OCPP": {}}
    flatConfigData = createFlatConfiguration(previousConfig)
    deviceType = flatConfigData.get("Device/Type", None)
    updateDeep(newConfig, {"PowerStage": {"ConfiguredPowerUnits": gatherConfiguredPowerUnits(flatConfigData)}})
    remapConfigKeys(withSerialAsMember(flatConfigData), newConfig, yrb.CHARGEBOX_KEY_MAP)
    if deviceType not in yrb.POWER_STACK_DEVICES:
        return newConfig
    path = pathlib.Path(configDir, "POWERSINK_config.json")
    if not path.is_file():
        return newConfig
    with open(path) as file:
        powerSinkConfig = json.load(file)
    remapConfigKeys(createFlatConfiguration(powerSinkConfig), newConfig, yrb.POWERSINK_KEY_MAP)
    return newConfig


# --- comparing ---------------------------------------------------------------------------------------


def ordered(value):
    if isinstance(value, dict):
        return ("dict", [(key, ordered(member)) for key, member in value.items()])
    if isinstance(value, list):
        return ("list", [ordered(item) for item in value])
    return value


def outcome(function, *args, **kwargs):
    try:
        return "result", function(*args, **kwargs)
    except RecursionError:
        return "error", (RecursionError, "")
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        assert not isinstance(error, SystemError), error
        return "error", (type(error), str(error))


def assert_same(native, model):
    assert native[0] == model[0], (native, model)
    if native[0] == "error":
        assert native[1] == model[1]
    else:
        assert ordered(native[1]) == ordered(model[1])


def lists_in(value):
    if isinstance(value, dict):
        for member in value.values():
            yield from lists_in(member)
    elif isinstance(value, list):
        yield value


# --- strategies ---------------------------------------------------------------------------------------

segments = st.sampled_from(["a", "b", "ab", "", "a/b", "b/", "/a", "é", "A", "A/B"])
keys = st.one_of(segments, st.text(alphabet="ab/é", max_size=4))
leaves = st.one_of(st.none(), st.booleans(), st.integers(-2, 2), st.text(alphabet="xy,", max_size=3),
                   st.lists(st.integers(0, 2), max_size=2), st.builds(dict))
documents = st.dictionaries(keys, st.recursive(leaves, lambda inner: st.dictionaries(keys, inner, max_size=4),
                                               max_leaves=12), max_size=5)
flat_configs = st.dictionaries(keys, leaves, max_size=8)
prefixes = st.one_of(st.sampled_from(["a", "a/", "a/b", "ab", "", "b", "A", "A/B"]), st.text(alphabet="ab/", max_size=3))
key_maps = st.dictionaries(prefixes, st.one_of(st.none(), prefixes, st.sampled_from(["X", "X/Y", "Y/", ""])), max_size=6)


# Timings vary on a shared machine and under the sanitizers: no deadline.
model_check = settings(deadline=None)
with_work_dir = settings(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])

# --- the key helpers against the model -----------------------------------------------------------------


@model_check
@given(documents)
def test_flattening_matches_the_model(document):
    before = copy.deepcopy(document)
    native = outcome(yrb.createFlatConfiguration, document)
    assert_same(native, outcome(createFlatConfiguration, copy.deepcopy(document)))
    assert ordered(document) == ordered(before)
    if native[0] == "result":
        originals = [id(item) for item in lists_in(document)]
        assert all(id(item) in originals for item in native[1].values() if isinstance(item, list))


@model_check
@given(documents, documents)
def test_update_deep_matches_the_model(destination, source):
    native_destination, model_destination = copy.deepcopy(destination), copy.deepcopy(destination)
    source_before = copy.deepcopy(source)
    native = outcome(yrb.updateDeep, native_destination, source)
    model = outcome(updateDeep, model_destination, copy.deepcopy(source))
    assert native[0] == model[0]
    if native[0] == "result":
        assert native[1] is native_destination
    else:
        assert native[1] == model[1]
    assert ordered(native_destination) == ordered(model_destination)
    assert ordered(source) == ordered(source_before)


@model_check
@given(flat_configs)
def test_nesting_matches_the_model(flat):
    before = copy.deepcopy(flat)
    assert_same(outcome(yrb.createNestedKeysFromFlat, flat), outcome(createNestedKeysFromFlat, copy.deepcopy(flat)))
    assert ordered(flat) == ordered(before)


@model_check
@given(flat_configs, prefixes, st.one_of(prefixes, st.integers(0, 1)))
def test_rename_keys_matches_the_model(flat, prefix, new_prefix):
    assert_same(outcome(yrb.renameKeys, flat, prefix, new_prefix), outcome(renameKeys, flat, prefix, new_prefix))


@model_check
@given(flat_configs, st.one_of(prefixes, st.tuples(prefixes, prefixes)))
def test_get_data_for_root_path_matches_the_model(flat, root):
    assert_same(outcome(yrb.getDataForRootPath, root, flat), outcome(getDataForRootPath, root, flat))


@model_check
@given(st.one_of(flat_configs, st.builds(createFlatConfiguration, documents)), documents, key_maps)
def test_remap_matches_the_model(flat, new_config, key_map):
    before = (copy.deepcopy(flat), copy.deepcopy(key_map))
    native_config, model_config = copy.deepcopy(new_config), copy.deepcopy(new_config)
    native = outcome(yrb.remapConfigKeys, flat, native_config, key_map)
    model = outcome(remapConfigKeys, copy.deepcopy(flat), model_config, key_map)
    assert_same(native, model)
    assert ordered(native_config) == ordered(model_config)
    assert (ordered(flat), ordered(key_map)) == (ordered(before[0]), ordered(before[1]))


@model_check
@given(st.dictionaries(st.sampled_from(["Plugs/ConfiguredPlugs", "Plugs/Plug0/PowerUnits", "Plugs/Plug2/PowerUnits",
                                        "Plugs/x/PowerUnits", "Plugs/1/PowerUnits"]),
                       st.one_of(leaves, st.lists(st.sampled_from(["Plug0", "Plug2", "x", 1]), max_size=3),
                                 st.text(alphabet="PU01, ", max_size=8))))
def test_gather_matches_the_model(flat):
    assert_same(outcome(yrb.gatherConfiguredPowerUnits, flat), outcome(gatherConfiguredPowerUnits, flat))


# --- the conversion against the model ------------------------------------------------------------------

old_segments = sorted({segment for prefix in yrb.CHARGEBOX_KEY_MAP for segment in prefix.split("/")}
                      | {"ConfiguredPlugs", "Plug3", "Plug10", "Enable", "Price", "x", "_version", "Type/Old"})
old_keys = st.sampled_from(old_segments)
old_leaves = st.one_of(leaves, st.sampled_from(["quillon", "quillon 6", "PowerUnit0,PowerUnit1", " A,B"]),
                       st.lists(st.sampled_from(["Plug0", "Plug2", "Plug3"]), max_size=3))
old_documents = st.dictionaries(
    old_keys, st.recursive(old_leaves, lambda inner: st.dictionaries(old_keys, inner, max_size=5), max_leaves=25),
    max_size=6)
sink_segments = sorted({segment for prefix in yrb.POWERSINK_KEY_MAP for segment in prefix.split("/")}
                       | {"ConfiguredPowerUnits", "QLM", "x"})
sink_keys = st.sampled_from(sink_segments)
sink_documents = st.one_of(
    st.none(),
    st.recursive(st.one_of(st.none(), st.integers(0, 2), st.text(alphabet="xy", max_size=2)),
                 lambda inner: st.dictionaries(sink_keys, inner, max_size=4), max_leaves=12))


@settings(with_work_dir, max_examples=200)
@given(document=old_documents, sink=sink_documents, device_type=st.sampled_from([None, "quillon", "quillon 6", "x"]))
def test_conversion_matches_the_model(work_dir, document, sink, device_type):
    if device_type is not None and isinstance(document.get("Device"), dict):
        document["Device"]["Type"] = device_type
    sink_path = work_dir / "config" / "POWERSINK_config.json"
    if sink is None:
        sink_path.unlink(missing_ok=True)
    else:
        sink_path.write_text(json.dumps(sink))
    before = copy.deepcopy(document)
    native = outcome(yrb.migrateChargeboxConfigToYrb, document)
    assert_same(native, outcome(migrateChargeboxConfigToYrb, copy.deepcopy(document), work_dir / "config"))
    assert ordered(document) == ordered(before)
    if native[0] == "result":
        originals = [id(item) for item in lists_in(document)]
        stage = native[1]["PowerStage"]  # the gathered list is the only new one
        configured = stage.get("ConfiguredPowerUnits") if isinstance(stage, dict) else None
        assert all(id(item) in originals for item in lists_in(native[1]) if item is not configured)


# --- arbitrary objects -----------------------------------------------------------------------------------


class Mapping(dict):
    """A dict whose own items() answers, in reverse order."""

    def items(self):
        return list(reversed(list(super().items())))


class BrokenItems(dict):
    def items(self):
        raise ValueError("no items")


class Text(str):
    """A text that compares and hashes as a text but is not one exactly."""


class Loud:
    def __eq__(self, other):
        raise ArithmeticError("compared")

    __hash__ = object.__hash__

    def __repr__(self):
        return "Loud()"

    def __format__(self, format_spec):
        return "loud"

    def startswith(self, prefix):
        return True

    def split(self, separator):
        return ["loud", "x"]

    def replace(self, old, new, count):
        return "loud"


hashables = st.one_of(keys, st.integers(-1, 1), st.builds(Text, keys), st.just(b"a/b"), st.tuples(keys),
                      st.builds(Loud))
anything = st.recursive(
    st.one_of(leaves, st.builds(Text, keys), st.builds(Loud), st.floats(allow_nan=False), st.just(b"x")),
    lambda inner: st.one_of(
        st.dictionaries(hashables, inner, max_size=4),
        st.dictionaries(keys, inner, max_size=3).map(Mapping),
        st.dictionaries(keys, inner, max_size=2).map(BrokenItems),
        st.lists(inner, max_size=3),
        st.tuples(inner, inner),
    ),
    max_leaves=10)


@settings(with_work_dir, max_examples=300)
@given(st.sampled_from(["createFlatConfiguration", "updateDeep", "createNestedKeysFromFlat", "renameKeys",
                        "getDataForRootPath", "remapConfigKeys", "gatherConfiguredPowerUnits",
                        "migrateChargeboxConfigToYrb"]),
       st.lists(anything, min_size=0, max_size=4))
def test_arbitrary_objects_raise_python_errors_only(work_dir, name, arguments):
    function = getattr(yrb, name)
    try:
        function(*arguments)
    except SystemError:
        raise
    except Exception:  # noqa: BLE001 - any Python error is an answer
        pass


HELPER_ARITY = {"createFlatConfiguration": 1, "updateDeep": 2, "createNestedKeysFromFlat": 1, "renameKeys": 3,
                "getDataForRootPath": 2, "remapConfigKeys": 3, "gatherConfiguredPowerUnits": 1}


@settings(model_check, suppress_health_check=[HealthCheck.too_slow], max_examples=300)
@given(st.data())
def test_arbitrary_objects_meet_the_model(data):
    """On any objects the helpers answer as the rules do: the same result or the same kind of error."""
    name = data.draw(st.sampled_from(sorted(HELPER_ARITY)))
    arity = HELPER_ARITY[name]
    arguments = data.draw(st.lists(anything, min_size=arity, max_size=arity))
    try:
        native_arguments, model_arguments = copy.deepcopy(arguments), copy.deepcopy(arguments)
    except Exception:  # noqa: BLE001 - objects that cannot be copied are not compared
        assume(False)
    native = outcome(getattr(yrb, name), *native_arguments)
    model = outcome(globals()[name], *model_arguments)
    assert native[0] == model[0], (native, model)
    if native[0] == "error":
        assert native[1][0] is model[1][0], (native, model)
    else:
        assert repr(ordered(native[1])) == repr(ordered(model[1]))
    assert repr(ordered(native_arguments)) == repr(ordered(model_arguments))


def test_logging_of_a_conversion_goes_to_the_migration_logger(work_dir, caplog):
    with caplog.at_level(logging.DEBUG):
        yrb.migrateChargeboxConfigToYrb({"Device": {"Type": "quillon", "Serial": "S"}})
    assert {record.name for record in caplog.records} == {"Migration"}
    assert len(caplog.records) == 2
