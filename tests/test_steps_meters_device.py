"""Meter-control and device steps of config.migration.UpgradeSteps: the meter type attached to the
consumer groups' meter entries, the QN6 device type, the conversion into the sectioned layout as a
step, and the device section's new name."""
import copy

import pytest
from hypothesis import given
from hypothesis import strategies as st

import config.migration.UpgradeSteps as UpgradeSteps
from step_records import (assert_document, called, json_documents, log, odd_objects, run_anything,  # noqa: F401
                          run_on_document, set_line, step, step_settings)

METERS = "migrateMeterControlMetersType"
QN6 = "migrateQN6DeviceType"
YRB = "migrateToYRB_4_5_x"
DEVICE = "migrateDeviceParameter_4_5_x"

# --- one meter list ----------------------------------------------------------------------------------


@pytest.mark.parametrize("meters, meter_type, expected", [
    (["tcp:10.0.0.1:502"], "SDM630", ["tcp:10.0.0.1:502:SDM630"]),
    # Only legacy entries are extended; the others keep their place.
    (["a:b:c", "a:b", "a:b:c:d"], "T", ["a:b:c:T", "a:b", "a:b:c:d"]),
    (["a:b:c:Old", "x:y:z"], "New", ["a:b:c:Old", "x:y:z:New"]),
    (["tcp:[fe80::1]:502", "rtu:/dev/ttyS0:1"], "T", ["tcp:[fe80::1]:502", "rtu:/dev/ttyS0:1:T"]),
    (["::"], "T", [":::T"]),                         # empty fields count
    (("a:b:c", "d:e:f"), "T", ["a:b:c:T", "d:e:f:T"]),  # any iterable
    # Nothing to extend: the result is empty, and so there is nothing to write.
    (["a:b:c"], "", []),
    (["a:b:c"], None, []),
    (["a:b:c"], 0, []),
    (["a:b", "a:b:c:d", "tcp:[fe80::1]:502"], "T", []),
    ([], "T", []),
    ("a:b:c", "T", []),                              # a text is read character by character
])
def test_meter_list_gets_the_meter_type(meters, meter_type, expected):
    original = copy.deepcopy(meters)
    result = UpgradeSteps.migrateMeterControlMeters(meters, meter_type)
    assert result == expected and type(result) is list
    assert meters == original
    assert result is not meters


def test_meter_list_keeps_the_entries_themselves_and_answers_to_its_parameter_names():
    kept = "a:b:c:d"
    result = UpgradeSteps.migrateMeterControlMeters(meterType="T", meters=[kept, "x:y:z"])
    assert result[0] is kept
    assert UpgradeSteps.migrateMeterControlMeters.__name__ == "migrateMeterControlMeters"


@pytest.mark.parametrize("meters, meter_type, error", [
    ([5], "T", AttributeError),            # split before the type is looked at
    (["a:b", None], None, AttributeError),
    (["a:b:c"], 5, TypeError),             # a true type that is not text
    (["a:b"], 5, None),                    # ... only at a legacy entry
    (5, "T", TypeError),
    (None, "T", TypeError),
])
def test_meter_list_failures(meters, meter_type, error):
    if error is None:
        assert UpgradeSteps.migrateMeterControlMeters(meters, meter_type) == []
    else:
        with pytest.raises(error):
            UpgradeSteps.migrateMeterControlMeters(meters, meter_type)


# --- the consumer groups -----------------------------------------------------------------------------


def meter_doc(consumers="missing", decremental="missing"):
    control = {"Enable": True}
    if consumers != "missing":
        control["Consumers"] = consumers
    if decremental != "missing":
        control["ConsumersDecremental"] = decremental
    return {"MeterControl": control}


def test_both_groups_are_typed(log):
    doc = meter_doc({"Type": "SDM630", "Meters": ["a:b:c", "d:e:f"], "Name": "x"},
                    {"Meters": ["g:h:i"], "Type": "EM24"})
    step(METERS)(doc)
    assert_document(doc, meter_doc({"Type": "SDM630", "Meters": ["a:b:c:SDM630", "d:e:f:SDM630"], "Name": "x"},
                                   {"Meters": ["g:h:i:EM24"], "Type": "EM24"}))
    assert log.lines == called(METERS, set_line("Meters", ["a:b:c:SDM630", "d:e:f:SDM630"]),
                               set_line("Meters", ["g:h:i:EM24"]))


def test_a_second_run_writes_nothing_and_a_new_legacy_entry_is_added_to_the_typed_ones(log):
    doc = meter_doc({"Type": "T", "Meters": ["a:b:c"]})
    step(METERS)(doc)
    step(METERS)(doc)
    assert doc["MeterControl"]["Consumers"]["Meters"] == ["a:b:c:T"]
    assert log.lines == called(METERS, set_line("Meters", ["a:b:c:T"])) + called(METERS)
    doc["MeterControl"]["Consumers"]["Meters"].append("x:y:z")
    step(METERS)(doc)
    assert doc["MeterControl"]["Consumers"]["Meters"] == ["a:b:c:T", "x:y:z:T"]


@pytest.mark.parametrize("group", [
    {"Type": "T", "Meters": ["a:b", "a:b:c:d"]},   # no legacy entry
    {"Meters": ["a:b:c"]},                          # no type
    {"Type": "", "Meters": ["a:b:c"]},
    {"Type": "T", "Meters": None},
    {"Type": "T", "Meters": {}},
    {"Type": "T", "Meters": []},
    {"Type": "T", "Meters": "a:b:c"},               # characters give nothing to type
    {"Type": "T"},
])
def test_groups_with_nothing_to_type_keep_their_meters(log, group):
    doc = meter_doc(copy.deepcopy(group), copy.deepcopy(group))
    step(METERS)(doc)
    assert_document(doc, meter_doc(group, group))
    assert log.lines == called(METERS)


@pytest.mark.parametrize("consumers", ["missing", None, {}])
def test_the_decremental_group_is_typed_without_consumers(log, consumers):
    doc = meter_doc(consumers, {"Type": "T", "Meters": ["a:b:c"]})
    step(METERS)(doc)
    assert doc["MeterControl"]["ConsumersDecremental"]["Meters"] == ["a:b:c:T"]


@pytest.mark.parametrize("doc", [{"Other": 1}, {"MeterControl": None}, {"MeterControl": {}},
                                 meter_doc(None, None), meter_doc({}, {})])
def test_documents_without_meter_control_are_left_alone(log, doc):
    before = copy.deepcopy(doc)
    step(METERS)(doc)
    assert_document(doc, before)
    assert log.lines == called(METERS)


def test_the_step_uses_the_modules_meter_list_function(log, monkeypatch):
    seen = []
    monkeypatch.setattr(UpgradeSteps, "migrateMeterControlMeters", lambda m, t: seen.append((m, t)) or ["new"])
    doc = meter_doc({"Meters": ["x"]})
    step(METERS)(doc)
    assert seen == [(["x"], None)]
    assert doc["MeterControl"]["Consumers"]["Meters"] == ["new"]


@pytest.mark.parametrize("doc, error", [
    ({"MeterControl": [1]}, AttributeError),
    ({"MeterControl": "x"}, AttributeError),
    (meter_doc("x"), AttributeError),
    (meter_doc([1]), AttributeError),
    (meter_doc({"Meters": 5, "Type": "T"}), TypeError),
    (meter_doc({"Meters": True, "Type": "T"}), TypeError),
    (meter_doc({"Meters": [1], "Type": "T"}), AttributeError),
    (meter_doc({"Meters": ["a:b:c"], "Type": 7}), TypeError),
])
def test_meter_control_failures(log, doc, error):
    with pytest.raises(error):
        step(METERS)(doc)


def test_a_failure_in_the_decremental_group_keeps_the_typed_consumers(log):
    doc = meter_doc({"Type": "T", "Meters": ["a:b:c"]}, "broken")
    with pytest.raises(AttributeError):
        step(METERS)(doc)
    assert doc["MeterControl"]["Consumers"]["Meters"] == ["a:b:c:T"]


# --- QN6 device type ----------------------------------------------------------------------------------


@pytest.mark.parametrize("device, expected_type", [
    ({"Type": "quillon", "Variant": "QN6-primary"}, "quillon 6"),
    ({"Type": "quillon", "Variant": "QN6-secondary"}, "quillon 6"),
    ({"Type": "quillon", "Variant": "QN6"}, "quillon"),
    ({"Type": "quillon"}, "quillon"),
    ({"Type": "quillon", "Variant": None}, "quillon"),
    ({"Type": "quillon 6", "Variant": "QN6-primary"}, "quillon 6"),
    ({"Type": "Quillon", "Variant": "QN6-primary"}, "Quillon"),
    ({"Type": "", "Variant": "QN6-primary"}, ""),
    ({"Variant": "QN6-primary"}, None),
])
def test_qn6_device_type(log, device, expected_type):
    doc = {"Device": dict(device), "DeviceDetails": {"Type": "quillon", "Variant": "QN6-primary"}}
    step(QN6)(doc)
    assert doc["Device"].get("Type") == expected_type
    assert doc["Device"].get("Variant") == device.get("Variant")
    assert doc["DeviceDetails"] == {"Type": "quillon", "Variant": "QN6-primary"}
    changed = expected_type != device.get("Type")
    assert log.lines == called(QN6, *([set_line("Type", "quillon 6")] if changed else []))


@pytest.mark.parametrize("doc, error", [({"Device": None}, None), ({"Device": {}}, None), ({"Device": 0}, None),
                                        ({"Device": "x"}, AttributeError), ({"Device": [1]}, AttributeError)])
def test_qn6_device_sections(log, doc, error):
    if error:
        with pytest.raises(error):
            step(QN6)(doc)
    else:
        before = copy.deepcopy(doc)
        step(QN6)(doc)
        assert_document(doc, before)


# --- the conversion as a step ---------------------------------------------------------------------------


@pytest.fixture
def conversion(monkeypatch):
    """The module's conversion replaced by one that returns what the test gives it."""
    calls = []
    result = {}

    def convert(previousConfig):
        calls.append(previousConfig)
        return result["value"](previousConfig) if callable(result["value"]) else result["value"]

    monkeypatch.setattr(UpgradeSteps, "migrateChargeboxConfigToYrb", convert)
    return calls, result


def test_the_document_object_gets_the_conversions_content(log, conversion):
    calls, result = conversion
    section = {"Enable": True}
    result["value"] = {"_version": "2.0.0", "OCPP": section, "DeviceDetails": {"Type": "x"}}
    doc = {"Device": {"Type": "x"}, "OCPP": {"Enable": "1"}, "Old": 1}
    step(YRB)(doc)
    assert calls == [doc] and calls[0] is doc
    assert_document(doc, {"_version": "2.0.0", "OCPP": {"Enable": True}, "DeviceDetails": {"Type": "x"}})
    assert doc["OCPP"] is section  # the result's own values
    assert log.lines == called(YRB)


def test_a_conversion_that_returns_the_document_itself_loses_nothing(log, conversion):
    calls, result = conversion
    result["value"] = lambda doc: doc
    doc = {"A": 1, "B": {"C": 2}}
    step(YRB)(doc)
    assert_document(doc, {"A": 1, "B": {"C": 2}})


@pytest.mark.parametrize("outcome", [ValueError("bad"), KeyError("Device"), "not an object", 5])
def test_a_failing_conversion_leaves_the_document_unchanged(log, conversion, outcome):
    calls, result = conversion

    def fail(doc):
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    result["value"] = fail
    doc = {"A": 1}
    with pytest.raises((ValueError, KeyError, AttributeError)):
        step(YRB)(doc)
    assert doc == {"A": 1}


# --- the device section's new name ---------------------------------------------------------------------


@pytest.mark.parametrize("doc, expected", [
    ({"Device": {"Type": "x"}, "OCPP": {}}, {"OCPP": {}, "DeviceDetails": {"Type": "x"}}),
    ({"Device": None, "A": 1}, {"A": 1, "DeviceDetails": None}),
    ({"DeviceDetails": {"Type": "new"}, "Device": {"Type": "old"}}, {"DeviceDetails": {"Type": "new"}}),
    ({"Device": {"Type": "old"}, "DeviceDetails": None}, {"DeviceDetails": None}),
    ({"DeviceDetails": {"Type": "new"}}, {"DeviceDetails": {"Type": "new"}}),
    ({"A": {"Device": 1}}, {"A": {"Device": 1}}),
])
def test_device_section_is_renamed(log, doc, expected):
    step(DEVICE)(doc)
    assert_document(doc, expected)
    assert log.lines == called(DEVICE)


def test_device_section_keeps_its_object(log):
    device = {"Type": "x"}
    doc = {"Device": device}
    step(DEVICE)(doc)
    assert doc["DeviceDetails"] is device


# --- arbitrary documents --------------------------------------------------------------------------------

KEYS = {"MeterControl", "Consumers", "ConsumersDecremental", "Meters", "Type", "Device", "Variant", "DeviceDetails"}
TEXTS = {"a:b:c", "a:b", "quillon", "QN6-primary", "SDM630"}
STEPS = [METERS, QN6, DEVICE]


@step_settings(150)
@given(name=st.sampled_from(STEPS), doc=json_documents(KEYS, TEXTS))
def test_arbitrary_documents_give_a_result_or_a_lookup_error(log, name, doc):
    run_on_document(name, doc)


@step_settings(100)
@given(name=st.sampled_from(STEPS + [YRB]), value=odd_objects)
def test_arbitrary_objects_never_crash(log, name, value):
    run_anything(step(name), value)


@step_settings(100)
@given(meters=odd_objects | st.lists(st.text(alphabet=":ab", max_size=5) | odd_objects, max_size=4),
       meter_type=odd_objects | st.text(max_size=3))
def test_meter_list_with_arbitrary_objects_never_crashes(meters, meter_type):
    run_anything(UpgradeSteps.migrateMeterControlMeters, meters, meter_type)
