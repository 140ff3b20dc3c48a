"""Diode-control steps of config.migration.UpgradeSteps: the diode limits copied to the plug and
combined power-unit settings, the sensors' cooling and derating filled, and sensors 2 and 3 of the
orvane device type switched off."""
import copy

import pytest
from hypothesis import given
from hypothesis import strategies as st

import config.migration.UpgradeSteps as UpgradeSteps
from step_records import (assert_document, called, json_documents, log, odd_objects, run_anything,  # noqa: F401
                          run_on_document, set_line, step, step_settings)

COPY_STEPS = {
    "migrateDiodeControlTo4_0_0": ("PlugDiodeDeratingTemp", "PlugDiodeShutdownTemp"),
    "migrateDiodeControlTo4_0_0InPowerSink": ("PUGCombinedDiodeDeratingTemp", "PUGCombinedDiodeShutdownTemp"),
}
SKIP_LINE = "There is no DiodeControl, skip rule!"


def diode_doc(**diode):
    return {"Device": {"DiodeControl": diode}}


# --- the two copying steps -------------------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(COPY_STEPS))
@pytest.mark.parametrize("doc", [
    {"Other": 1},
    {"Device": None},
    {"Device": {}},
    {"Device": {"Type": "x"}},
    {"Device": {"DiodeControl": None}},
    {"Device": {"DiodeControl": {}}},
])
def test_copying_steps_skip_without_diode_control(log, name, doc):
    before = copy.deepcopy(doc)
    step(name)(doc)
    assert_document(doc, before)
    skip = [SKIP_LINE] if name == "migrateDiodeControlTo4_0_0" else []
    assert log.lines == called(name, *skip)


def test_skip_line_follows_the_logging_rule(log, monkeypatch):
    monkeypatch.setattr(UpgradeSteps, "_logger", None)
    doc = {"Device": {}}
    step("migrateDiodeControlTo4_0_0")(doc)
    assert doc == {"Device": {}}
    assert log.lines == []


@pytest.mark.parametrize("name", sorted(COPY_STEPS))
def test_copying_steps_append_both_limits_after_the_old_members(log, name):
    derating_key, shutdown_key = COPY_STEPS[name]
    doc = diode_doc(DiodeDeratingTemp=90, DiodeShutdownTemp=100, Enable=True)
    step(name)(doc)
    assert_document(doc, diode_doc(DiodeDeratingTemp=90, DiodeShutdownTemp=100, Enable=True,
                                   **{derating_key: 90, shutdown_key: 100}))
    assert log.lines == called(name, set_line(derating_key, 90), set_line(shutdown_key, 100))


@pytest.mark.parametrize("name", sorted(COPY_STEPS))
@pytest.mark.parametrize("existing, expected, logged", [
    (80, 80, False),        # a set plug limit stays
    (0, 0, False),          # 0 is not absent
    (False, False, False),
    (None, 90, True),       # null and {} are absent: the limit is copied
    ({}, 90, True),
])
def test_an_existing_limit_is_kept_unless_absent(log, name, existing, expected, logged):
    derating_key, _ = COPY_STEPS[name]
    doc = diode_doc(DiodeDeratingTemp=90, **{derating_key: existing})
    step(name)(doc)
    assert doc["Device"]["DiodeControl"] == {"DiodeDeratingTemp": 90, derating_key: expected}
    assert log.lines == called(name, *([set_line(derating_key, 90)] if logged else []))


@pytest.mark.parametrize("name", sorted(COPY_STEPS))
def test_the_copied_value_is_the_stored_object_and_zero_is_copied(log, name):
    derating_key, shutdown_key = COPY_STEPS[name]
    limit = [90, 95]
    doc = diode_doc(DiodeDeratingTemp=limit, DiodeShutdownTemp=0)
    step(name)(doc)
    diode = doc["Device"]["DiodeControl"]
    assert diode[derating_key] is limit
    assert diode[shutdown_key] == 0
    assert log.lines == called(name, set_line(derating_key, [90, 95]), set_line(shutdown_key, 0))


@pytest.mark.parametrize("name", sorted(COPY_STEPS))
@pytest.mark.parametrize("doc", [{"Device": "text"}, {"Device": [1]}, {"Device": {"DiodeControl": 5}},
                                 {"Device": {"DiodeControl": [1]}}])
def test_copying_steps_raise_on_sections_that_are_not_objects(log, name, doc):
    with pytest.raises(AttributeError):
        step(name)(doc)


# --- filling the sensors -----------------------------------------------------------------------------

FULL_DIODE = {"Enable": True, "DiodeStartCoolingTemp": 60, "PlugDiodeDeratingTemp": 90,
              "PlugDiodeShutdownTemp": 100, "PUGCombinedDiodeDeratingTemp": 85,
              "PUGCombinedDiodeShutdownTemp": 95}


def sensors_doc(diode, **sensors):
    return {"Device": {"DiodeControl": diode, "ExtensionTemp": {"Enable": True, **sensors}}}


def test_sensors_are_filled_by_their_signal(log):
    doc = sensors_doc(dict(FULL_DIODE), Sensor0={"Signal": "Plug0Plug4"}, Sensor1={"Signal": "PowerUnit"},
                      Sensor2={"Signal": "None"})
    step("migrateDiodeControlTo4_1_0")(doc)
    temp = doc["Device"]["ExtensionTemp"]
    assert_document(temp, {
        "Enable": True,
        "Sensor0": {"Signal": "Plug0Plug4", "Cooling": {"Enable": True, "StartTemp": 60, "MaxTemp": 90},
                    "Derating": {"Enable": True, "StartTemp": 90, "ShutdownTemp": 100}},
        "Sensor1": {"Signal": "PowerUnit", "Cooling": {"Enable": True, "StartTemp": 60, "MaxTemp": 85},
                    "Derating": {"Enable": True, "StartTemp": 85, "ShutdownTemp": 95}},
        "Sensor2": {"Signal": "None", "Cooling": {"Enable": True, "StartTemp": 60}, "Derating": {"Enable": True}},
    })
    assert doc["Device"]["DiodeControl"] == FULL_DIODE

    def sensor_lines(derating, shutdown):
        lines = [set_line("Cooling", {}), set_line("Derating", {}), set_line("Enable", True),
                 set_line("Enable", True), set_line("StartTemp", 60)]
        if derating is not None:
            lines += [set_line("StartTemp", derating), set_line("MaxTemp", derating),
                      set_line("ShutdownTemp", shutdown)]
        return lines

    assert log.lines == called("migrateDiodeControlTo4_1_0", *sensor_lines(90, 100), *sensor_lines(85, 95),
                               *sensor_lines(None, None))


def test_each_sensor_gets_its_own_new_objects(log):
    doc = sensors_doc({"Enable": True}, Sensor0={}, Sensor1={"Signal": "Plug"})
    step("migrateDiodeControlTo4_1_0")(doc)
    temp = doc["Device"]["ExtensionTemp"]
    objects = [temp[s][part] for s in ("Sensor0", "Sensor1") for part in ("Cooling", "Derating")]
    assert len({id(o) for o in objects}) == 4


@pytest.mark.parametrize("signal, expected", [
    ("Plug1PowerUnit", (90, 100)),       # both words: the plug limits win
    (["Plug"], (90, 100)),               # a list signal is tested by element
    (["Plug0"], None),
    (["PowerUnit"], (85, 95)),
    ("PowerUnit2", (85, 95)),
    ("", None),
])
def test_the_signal_chooses_the_limits(log, signal, expected):
    doc = sensors_doc(dict(FULL_DIODE), Sensor0={"Signal": signal})
    step("migrateDiodeControlTo4_1_0")(doc)
    sensor = doc["Device"]["ExtensionTemp"]["Sensor0"]
    if expected is None:
        assert "MaxTemp" not in sensor["Cooling"] and set(sensor["Derating"]) == {"Enable"}
    else:
        assert (sensor["Derating"]["StartTemp"], sensor["Derating"]["ShutdownTemp"]) == expected
        assert sensor["Cooling"]["MaxTemp"] == expected[0]


def test_a_sensor_without_signal_takes_neither_limit_unless_diode_control_has_the_empty_key(log):
    doc = sensors_doc({"": 70, "PlugDiodeDeratingTemp": 90}, Sensor0={})
    step("migrateDiodeControlTo4_1_0")(doc)
    sensor = doc["Device"]["ExtensionTemp"]["Sensor0"]
    assert_document(sensor, {"Cooling": {"MaxTemp": 70}, "Derating": {"StartTemp": 70, "ShutdownTemp": 70}})


def test_existing_controls_are_updated_in_place(log):
    cooling = {"StartTemp": 50, "Hysteresis": 5}
    derating = {}
    doc = sensors_doc({"DiodeStartCoolingTemp": 60, "Enable": None}, Sensor0={"Cooling": cooling, "Derating": derating})
    step("migrateDiodeControlTo4_1_0")(doc)
    sensor = doc["Device"]["ExtensionTemp"]["Sensor0"]
    assert sensor["Cooling"] is cooling
    assert_document(cooling, {"StartTemp": 60, "Hysteresis": 5})
    # An empty Derating counts as absent and is replaced by a new object.
    assert sensor["Derating"] == {} and sensor["Derating"] is not derating
    assert log.lines == called("migrateDiodeControlTo4_1_0", set_line("Derating", {}), set_line("StartTemp", 60))


@pytest.mark.parametrize("doc", [
    {"Device": None},
    {"Device": {"ExtensionTemp": {"Sensor0": {}}}},
    {"Device": {"DiodeControl": {"Enable": True}}},
    {"Device": {"DiodeControl": {"Enable": True}, "ExtensionTemp": {}}},
    {"Device": {"DiodeControl": {}, "ExtensionTemp": {"Sensor0": {}}}},
])
def test_fill_leaves_documents_without_its_sections(log, doc):
    before = copy.deepcopy(doc)
    step("migrateDiodeControlTo4_1_0")(doc)
    assert_document(doc, before)
    assert log.lines == called("migrateDiodeControlTo4_1_0")


def test_members_that_are_not_objects_are_no_sensors(log):
    doc = sensors_doc({"Enable": False}, Count=3, Sensor0=[1], Name="x", Sensor1={})
    step("migrateDiodeControlTo4_1_0")(doc)
    temp = doc["Device"]["ExtensionTemp"]
    assert_document(temp, {"Enable": True, "Count": 3, "Sensor0": [1], "Name": "x",
                           "Sensor1": {"Cooling": {"Enable": False}, "Derating": {"Enable": False}}})


def test_a_control_that_is_not_an_object_raises_after_the_sensors_before(log):
    doc = sensors_doc({"Enable": True}, Sensor0={}, Sensor1={"Cooling": "on"}, Sensor2={})
    with pytest.raises(TypeError):
        step("migrateDiodeControlTo4_1_0")(doc)
    temp = doc["Device"]["ExtensionTemp"]
    assert temp["Sensor0"] == {"Cooling": {"Enable": True}, "Derating": {"Enable": True}}
    assert temp["Sensor2"] == {}


def test_a_control_that_is_not_an_object_is_harmless_when_nothing_is_set_in_it(log):
    doc = sensors_doc({"Other": 1}, Sensor0={"Cooling": "on", "Derating": 3})
    step("migrateDiodeControlTo4_1_0")(doc)
    assert doc["Device"]["ExtensionTemp"]["Sensor0"] == {"Cooling": "on", "Derating": 3}


@pytest.mark.parametrize("signal", [None, 5, True])
def test_a_signal_without_containment_raises(log, signal):
    doc = sensors_doc({}, Sensor0={"Signal": signal})
    doc["Device"]["DiodeControl"] = {"Enable": True}
    with pytest.raises(TypeError):
        step("migrateDiodeControlTo4_1_0")(doc)


@pytest.mark.parametrize("temp", ["text", [1], 7])
def test_an_extension_temp_that_is_not_an_object_raises(log, temp):
    doc = {"Device": {"DiodeControl": {"Enable": True}, "ExtensionTemp": temp}}
    with pytest.raises(AttributeError):
        step("migrateDiodeControlTo4_1_0")(doc)


def test_the_sensor_section_key_is_the_module_constant(log, monkeypatch):
    assert UpgradeSteps.NEW_TEMP_CONTROL_KEY == "ExtensionTemp"
    monkeypatch.setattr(UpgradeSteps, "NEW_TEMP_CONTROL_KEY", "Sensors")
    doc = {"Device": {"DiodeControl": {"Enable": True}, "Sensors": {"S": {}}}}
    step("migrateDiodeControlTo4_1_0")(doc)
    assert doc["Device"]["Sensors"]["S"] == {"Cooling": {"Enable": True}, "Derating": {"Enable": True}}


# --- switching off the orvane sensors -----------------------------------------------------------------

ORVANE = "migrateDiodeControlTo4_1_0_Orvane"


def orvane_doc(device_type="orvane", **sensors):
    return {"Device": {"Type": device_type, "ExtensionTemp": sensors}}


def full_sensor(signal):
    return {"Signal": signal, "Cooling": {"Enable": True, "StartTemp": 60}, "Derating": {}}


def test_orvane_switches_off_sensors_2_and_3(log):
    doc = orvane_doc(Sensor1=full_sensor("a"), Sensor2=full_sensor("b"), Sensor3=full_sensor("c"))
    step(ORVANE)(doc)
    temp = doc["Device"]["ExtensionTemp"]
    assert temp["Sensor1"] == full_sensor("a")
    for name in ("Sensor2", "Sensor3"):
        assert_document(temp[name]["Cooling"], {"Enable": False, "StartTemp": 60})
        assert_document(temp[name]["Derating"], {"Enable": False})
    closing = f"Disable {temp['Sensor2']} and {temp['Sensor3']} for orvane"
    assert log.lines == called(ORVANE, *[set_line("Enable", False)] * 4, closing)


@pytest.mark.parametrize("doc", [
    {"Device": None},
    orvane_doc(None, Sensor2=full_sensor("b"), Sensor3=full_sensor("c")),
    orvane_doc("", Sensor2=full_sensor("b"), Sensor3=full_sensor("c")),
    orvane_doc("Orvane", Sensor2=full_sensor("b"), Sensor3=full_sensor("c")),
    orvane_doc("quillon", Sensor2=full_sensor("b"), Sensor3=full_sensor("c")),
    {"Device": {"Type": "orvane"}},
    {"Device": {"Type": "orvane", "ExtensionTemp": {}}},
])
def test_orvane_leaves_other_documents(log, doc):
    before = copy.deepcopy(doc)
    step(ORVANE)(doc)
    assert_document(doc, before)
    assert log.lines == called(ORVANE)


@pytest.mark.parametrize("sensor3", [None, "x", 5, [1]])
def test_orvane_sensor_missing_or_not_an_object_is_skipped_and_the_other_is_handled(log, sensor3):
    sensors = {"Sensor2": full_sensor("b")}
    if sensor3 is not None:
        sensors["Sensor3"] = sensor3
    doc = orvane_doc(**sensors)
    step(ORVANE)(doc)
    temp = doc["Device"]["ExtensionTemp"]
    assert temp["Sensor2"]["Cooling"]["Enable"] is False and temp["Sensor2"]["Derating"]["Enable"] is False
    assert temp.get("Sensor3") == sensor3
    closing = f"Disable {temp['Sensor2']} and {sensor3} for orvane"
    assert log.lines == called(ORVANE, set_line("Enable", False), set_line("Enable", False), closing)


def test_orvane_controls_missing_or_not_objects_are_skipped_and_nothing_is_created(log):
    doc = orvane_doc(Sensor2={"Cooling": "on"}, Sensor3={"Derating": {"Enable": True}, "Cooling": None})
    step(ORVANE)(doc)
    temp = doc["Device"]["ExtensionTemp"]
    assert_document(temp, {"Sensor2": {"Cooling": "on"},
                           "Sensor3": {"Derating": {"Enable": False}, "Cooling": None}})
    assert log.lines == called(ORVANE, set_line("Enable", False),
                               f"Disable {temp['Sensor2']} and {temp['Sensor3']} for orvane")


@pytest.mark.parametrize("sensors", [{}, {"Sensor1": full_sensor("a")}, {"Sensor2": {}, "Sensor3": {"Cooling": 1}}])
def test_orvane_with_no_sensor_handled_changes_and_logs_nothing(log, sensors):
    doc = orvane_doc(**sensors)
    doc["Device"]["ExtensionTemp"]["Enable"] = True  # keeps the section from being absent
    before = copy.deepcopy(doc)
    step(ORVANE)(doc)
    assert_document(doc, before)
    assert log.lines == called(ORVANE)


def test_orvane_extension_temp_that_is_not_an_object_raises(log):
    with pytest.raises(AttributeError):
        step(ORVANE)({"Device": {"Type": "orvane", "ExtensionTemp": "x"}})


def test_orvane_type_is_compared_by_equality(log):
    class Text(str):
        pass

    doc = orvane_doc(Text("orvane"), Sensor2=full_sensor("b"), Sensor3=full_sensor("c"))
    step(ORVANE)(doc)
    assert doc["Device"]["ExtensionTemp"]["Sensor3"]["Derating"]["Enable"] is False


# --- arbitrary documents ------------------------------------------------------------------------------

KEYS = {"Device", "DiodeControl", "ExtensionTemp", "Sensor0", "Sensor2", "Sensor3", "Cooling", "Derating",
        "Signal", "Enable", "Type", "DiodeDeratingTemp", "DiodeShutdownTemp", "PlugDiodeDeratingTemp",
        "PlugDiodeShutdownTemp", "PUGCombinedDiodeDeratingTemp", "PUGCombinedDiodeShutdownTemp",
        "DiodeStartCoolingTemp", ""}
TEXTS = {"orvane", "Plug0Plug4", "PowerUnit", "Plug"}
STEPS = sorted(COPY_STEPS) + ["migrateDiodeControlTo4_1_0", ORVANE]


@step_settings(150)
@given(name=st.sampled_from(STEPS), doc=json_documents(KEYS, TEXTS))
def test_arbitrary_documents_give_a_result_or_a_lookup_error(log, name, doc):
    run_on_document(name, doc)


@step_settings(100)
@given(name=st.sampled_from(STEPS), value=odd_objects)
def test_arbitrary_objects_never_crash(log, name, value):
    run_anything(step(name), value)
