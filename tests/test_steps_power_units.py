"""Power-unit and controller-board steps of config.migration.UpgradeSteps: the controller board's
CAN identifier from "BaseCanIdAT", and the tellin device's power unit moved to "PowerUnit1"."""
import copy

import pytest
from hypothesis import given
from hypothesis import strategies as st

from step_records import (assert_document, called, json_documents, log, odd_objects, run_anything,  # noqa: F401
                          run_on_document, set_line, step, step_settings)

BOARD = "migrateControllerBoardTo4_1_0"
PATCH = "migrateControllerBoardPatchTo4_1_0"
TELLIN = "migrateTellinPU_4_5_x"


# --- controller board ------------------------------------------------------------------------------


@pytest.mark.parametrize("name", [BOARD, PATCH])
@pytest.mark.parametrize("doc", [{"Other": 1}, {"PowerUnits": None}, {"PowerUnits": {}},
                                 {"PowerStage": {"PowerUnit0": {"BaseCanIdAT": 5}}}])
def test_controller_board_leaves_documents_without_power_units(log, name, doc):
    before = copy.deepcopy(doc)
    step(name)(doc)
    assert_document(doc, before)
    assert log.lines == called(name)


@pytest.mark.parametrize("name", [BOARD, PATCH])
@pytest.mark.parametrize("units", [[], [{"BaseCanIdAT": 1}], "PowerUnit0", 4, True, False])
def test_controller_board_power_units_that_are_not_an_object_raise(log, name, units):
    doc = {"PowerUnits": units}
    with pytest.raises(AttributeError):
        step(name)(doc)
    assert doc == {"PowerUnits": units}


@pytest.mark.parametrize("unit, board, patch", [
    ({"BaseCanIdAT": 5}, 5, 5),
    ({"BaseCanIdAT": 5, "ControllerCanId": 3}, 3, 5),
    ({"BaseCanIdAT": 0}, 0, 0),                       # 0 is not absent
    ({"BaseCanIdAT": 5, "ControllerCanId": 0}, 0, 5),  # and counts as present
    ({"BaseCanIdAT": 5, "ControllerCanId": ""}, "", 5),
    ({"BaseCanIdAT": 5, "ControllerCanId": {}}, 5, 5),  # an empty object counts as absent
    ({"BaseCanIdAT": 5, "ControllerCanId": None}, 5, 5),
    ({"BaseCanIdAT": None}, None, None),
    ({"BaseCanIdAT": {}}, None, None),
    ({"ControllerCanId": 3}, 3, 3),
])
def test_controller_can_id_from_base_can_id(log, unit, board, patch):
    for name, expected in ((BOARD, board), (PATCH, patch)):
        log.records.clear()
        doc = {"PowerUnits": {"PowerUnit0": copy.deepcopy(unit), "MaxFanSpeed": 80}}
        step(name)(doc)
        result = doc["PowerUnits"]["PowerUnit0"]
        assert result.get("ControllerCanId") == expected
        assert doc["PowerUnits"]["MaxFanSpeed"] == 80
        if "BaseCanIdAT" in unit:
            assert result["BaseCanIdAT"] == unit["BaseCanIdAT"]  # never removed
        written = result != unit or (name == PATCH and unit.get("BaseCanIdAT") not in (None, {}))
        own = [f"Set ControllerCanId of PowerUnit0 to {expected}"] if name == PATCH else []
        lines = [set_line("ControllerCanId", expected), *own] if written else []
        assert log.lines == called(name, *lines)


def test_controller_board_units_in_their_order_and_the_patch_names_each(log):
    units = {"PowerUnit1": {"BaseCanIdAT": 11, "ControllerCanId": 1}, "Fans": [1, 2],
             "PowerUnit0": {"BaseCanIdAT": 10}, "PowerUnit2": {"Other": True}}
    doc = {"PowerUnits": copy.deepcopy(units)}
    step(BOARD)(doc)
    assert log.lines == called(BOARD, set_line("ControllerCanId", 10))
    assert_document(doc["PowerUnits"]["PowerUnit0"], {"BaseCanIdAT": 10, "ControllerCanId": 10})
    log.records.clear()
    step(PATCH)(doc)
    assert_document(doc["PowerUnits"], {
        "PowerUnit1": {"BaseCanIdAT": 11, "ControllerCanId": 11}, "Fans": [1, 2],
        "PowerUnit0": {"BaseCanIdAT": 10, "ControllerCanId": 10}, "PowerUnit2": {"Other": True}})
    assert log.lines == called(PATCH, set_line("ControllerCanId", 11), "Set ControllerCanId of PowerUnit1 to 11",
                               set_line("ControllerCanId", 10), "Set ControllerCanId of PowerUnit0 to 10")


def test_controller_can_id_is_the_stored_object(log):
    can_id = {"Bus": 1}
    doc = {"PowerUnits": {"PU": {"BaseCanIdAT": can_id}}}
    step(BOARD)(doc)
    assert doc["PowerUnits"]["PU"]["ControllerCanId"] is can_id


# --- the tellin device's power unit --------------------------------------------------------------------


def tellin_doc(**stage):
    doc = {"Device": {"Type": "tellin"}, "PowerStage": {
        "ConfiguredPowerUnits": ["PowerUnit0"],
        "PowerUnit0": {"ControllerCanId": 16, "MaxCurrent": 125, "Phases": [1, 2, 3]},
        "PowerUnit1": {"ControllerCanId": 17, "MaxCurrent": 0, "Extra": "dropped"},
    }}
    doc["PowerStage"].update(stage)
    return doc


def test_tellin_moves_power_unit0_to_power_unit1(log):
    doc = tellin_doc()
    unit0 = doc["PowerStage"]["PowerUnit0"]
    unit0_before = copy.deepcopy(unit0)
    step(TELLIN)(doc)
    stage = doc["PowerStage"]
    new_unit = {"ControllerCanId": 17, "MaxCurrent": 125, "Phases": [1, 2, 3], "InputRelais": False}
    assert_document(stage, {"ConfiguredPowerUnits": ["PowerUnit1"], "PowerUnit0": unit0_before,
                            "PowerUnit1": new_unit})
    assert stage["PowerUnit0"] is unit0
    assert stage["PowerUnit1"]["Phases"] is unit0["Phases"]  # the values themselves, not copies
    assert log.lines == called(TELLIN, set_line("ConfiguredPowerUnits", ["PowerUnit1"]),
                               set_line("PowerUnit1", new_unit))
    log.records.clear()
    step(TELLIN)(doc)  # no longer names PowerUnit0
    assert log.lines == called(TELLIN)
    assert stage["PowerUnit1"] == new_unit


def test_tellin_input_relay_keeps_its_place(log):
    doc = tellin_doc(PowerUnit0={"InputRelais": True, "MaxCurrent": 100})
    step(TELLIN)(doc)
    assert_document(doc["PowerStage"]["PowerUnit1"], {"InputRelais": False, "MaxCurrent": 100})


def test_tellin_without_identifier_does_not_consult_power_unit1(log):
    doc = tellin_doc(PowerUnit0={"MaxCurrent": 100}, PowerUnit1="not a unit")
    step(TELLIN)(doc)
    assert_document(doc["PowerStage"]["PowerUnit1"], {"MaxCurrent": 100, "InputRelais": False})


def test_tellin_identifier_of_a_unit1_without_one_is_null(log):
    doc = tellin_doc(PowerUnit1={"MaxCurrent": 3})
    step(TELLIN)(doc)
    assert doc["PowerStage"]["PowerUnit1"]["ControllerCanId"] is None


@pytest.mark.parametrize("configured", ["PowerUnit0", "PowerUnit0,PowerUnit1", ["PowerUnit1", "PowerUnit0"]])
def test_tellin_configured_units_by_containment(log, configured):
    doc = tellin_doc(ConfiguredPowerUnits=configured)
    step(TELLIN)(doc)
    assert doc["PowerStage"]["ConfiguredPowerUnits"] == ["PowerUnit1"]


def variants():
    base = tellin_doc()
    cases = []
    for path, value in [
        (("Device",), None), (("Device",), {}), (("Device", "Type"), None), (("Device", "Type"), "Tellin"),
        (("Device", "Type"), "quillon"), (("PowerStage",), {}), (("PowerStage",), None),
        (("PowerStage", "PowerUnit0"), {}), (("PowerStage", "PowerUnit0"), None),
        (("PowerStage", "ConfiguredPowerUnits"), ["PowerUnit1"]), (("PowerStage", "ConfiguredPowerUnits"), []),
        (("PowerStage", "ConfiguredPowerUnits"), "PowerUnit"),
    ]:
        doc = copy.deepcopy(base)
        target = doc
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
        cases.append(doc)
    renamed = copy.deepcopy(base)
    renamed["DeviceDetails"] = renamed.pop("Device")  # the sectioned layout's name is not consulted
    cases.append(renamed)
    return cases


@pytest.mark.parametrize("doc", variants())
def test_tellin_leaves_other_documents(log, doc):
    before = copy.deepcopy(doc)
    step(TELLIN)(doc)
    assert_document(doc, before)
    assert log.lines == called(TELLIN)


@pytest.mark.parametrize("stage, error", [
    ({"ConfiguredPowerUnits": None}, TypeError),
    ({"ConfiguredPowerUnits": 0}, TypeError),
    ({"ConfiguredPowerUnits": True}, TypeError),
    ({"PowerUnit0": ["x"]}, AttributeError),
    ({"PowerUnit0": "unit"}, AttributeError),
    ({"PowerUnit0": 7}, AttributeError),
    ({"PowerUnit0": True}, AttributeError),
    ({"PowerUnit1": None}, AttributeError),
    ({"PowerUnit1": "x"}, AttributeError),
    ({"PowerUnit1": [1]}, AttributeError),
])
def test_tellin_failures_leave_the_document_unchanged_and_log_nothing(log, stage, error):
    doc = tellin_doc(**stage)
    before = copy.deepcopy(doc)
    with pytest.raises(error):
        step(TELLIN)(doc)
    assert_document(doc, before)
    assert log.lines == called(TELLIN)


def test_tellin_missing_power_unit1_fails_before_any_write(log):
    doc = tellin_doc()
    del doc["PowerStage"]["PowerUnit1"]
    before = copy.deepcopy(doc)
    with pytest.raises(AttributeError):
        step(TELLIN)(doc)
    assert_document(doc, before)


@pytest.mark.parametrize("doc", [{"Device": "tellin", "PowerStage": {}}, {"Device": [1]},
                                 {"Device": {"Type": "tellin"}, "PowerStage": "stage"}])
def test_tellin_sections_that_are_not_objects_raise(log, doc):
    with pytest.raises(AttributeError):
        step(TELLIN)(doc)


# --- arbitrary documents ------------------------------------------------------------------------------

KEYS = {"PowerUnits", "BaseCanIdAT", "ControllerCanId", "Device", "Type", "PowerStage", "ConfiguredPowerUnits",
        "PowerUnit0", "PowerUnit1", "InputRelais"}
TEXTS = {"tellin", "PowerUnit0", "PowerUnit1"}
STEPS = [BOARD, PATCH, TELLIN]


@step_settings(150)
@given(name=st.sampled_from(STEPS), doc=json_documents(KEYS, TEXTS))
def test_arbitrary_documents_give_a_result_or_a_lookup_error(log, name, doc):
    run_on_document(name, doc)


@step_settings(100)
@given(name=st.sampled_from(STEPS), value=odd_objects)
def test_arbitrary_objects_never_crash(log, name, value):
    run_anything(step(name), value)
