"""The extension-board steps: the PWM section with one source per output, and the
temperature-sensor section with one sensor per input."""
import copy
import inspect

import pytest
from hypothesis import given

from step_testing import (  # noqa: F401
    anything, assert_document, called, documents, hypothesis_settings, log, run_anything, run_arbitrary, steps,
)

OUTPUTS = "migrateBaseHatOutputTo4_1_0"
INPUTS = "migrateBaseHatInputTo4_1_0"

NTC = {"Type": "NTC", "Parameter": "B3988-R10000"}


def run(steps, name, document):
    getattr(steps, name)(document)
    return document


# --- outputs -------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", [OUTPUTS, INPUTS])
@pytest.mark.parametrize(
    "document",
    [
        {"Device": {}},
        {"Interfaces": None},
        {"Interfaces": {}},
        {"Interfaces": {"BaseHat": None}},
        {"Interfaces": {"BaseHat": {}, "PWM": None}},
    ],
)
def test_documents_without_a_board_are_left_alone(steps, log, name, document):
    before = copy.deepcopy(document)
    run(steps, name, document)
    assert_document(document, before)
    assert log.lines == called(name)


@pytest.mark.parametrize("pwm", [{"Output0": {}}, False, 0, "", [], [1]])
def test_a_pwm_section_that_is_there_is_kept(steps, log, pwm):
    document = {"Interfaces": {"BaseHat": {"Output0": {"Sources": ["DiodeOutput0"]}}, "PWM": pwm}}
    before = copy.deepcopy(document)
    run(steps, OUTPUTS, document)
    assert_document(document, before)
    assert log.lines == called(OUTPUTS)


def test_direct_outputs_get_their_source(steps, log):
    base_hat = {
        "Enable": True,
        "Inputs": {"Input0": {"Type": "NTC"}},
        "Output0": {"Sources": ["DiodeOutput1", "DiodeOutput0"]},
        "Output1": {"Sources": ["DiodeOutput1", "DiodeOutput0"], "Source": "Plug1Plug3"},
        "Output2": {},
        "Output3": {"Sources": []},
    }
    document = {"Interfaces": {"BaseHat": base_hat, "PWM": {}}}
    before = copy.deepcopy(base_hat)
    run(steps, OUTPUTS, document)
    pwm = {
        "Enable": True,
        "Output0": {"Sources": ["DiodeOutput0", "DiodeOutput1"], "Source": "Plug0Plug4"},
        "Output1": {"Sources": ["DiodeOutput1", "DiodeOutput0"], "Source": "Plug1Plug3"},
        "Output2": {},
        "Output3": {"Sources": [], "Source": "None"},
    }
    assert_document(document, {"Interfaces": {"BaseHat": before, "PWM": pwm}})
    assert log.lines == called(OUTPUTS, "Source set to Plug0Plug4", "Source set to None", f"PWM set to {pwm}")
    assert document["Interfaces"]["PWM"]["Output2"] is not base_hat["Output2"]


def test_outputs_section_is_merged_when_a_direct_output_is_missing(steps, log):
    outputs = {
        "Output0": {"Sources": ["DiodeOutputComb"]},
        "Output1": {"Sources": ["b", "a"]},
        "Output2": {"Sources": ["DiodeOutput0x"]},
        "Output3": {"Sources": ["DiodeOutputComb", "DiodeOutput1"]},
    }
    document = run(steps, OUTPUTS, {"Interfaces": {"BaseHat": {"Enable": False, "Outputs": outputs}}})
    pwm = document["Interfaces"]["PWM"]
    assert_document(
        pwm,
        {
            "Enable": False,
            # The section itself stays as it was copied.
            "Outputs": outputs,
            "Output0": {"Sources": ["DiodeOutputComb"], "Source": "PowerUnit"},
            "Output1": {"Sources": ["a", "b"], "Source": "a"},
            "Output2": {"Sources": ["DiodeOutput0x"], "Source": "DiodeOutput0x"},
            "Output3": {"Sources": ["DiodeOutput1", "DiodeOutputComb"], "Source": "Plug1Plug3"},
        },
    )
    assert pwm["Outputs"] is not outputs and pwm["Output0"] is not pwm["Outputs"]["Output0"]
    assert document["Interfaces"]["BaseHat"]["Outputs"]["Output1"] == {"Sources": ["b", "a"]}
    assert log.lines == called(
        OUTPUTS, "Source set to PowerUnit", "Source set to a", "Source set to DiodeOutput0x",
        "Source set to Plug1Plug3", f"PWM set to {pwm}")


def test_merged_outputs_replace_direct_ones_in_their_place(steps, log):
    base_hat = {"Output0": {}, "Enable": True, "Output1": {"Sources": ["z"]},
                "Outputs": {"Output1": {"Sources": ["y"]}, "Extra": {"Sources": ["x"]}}}
    document = run(steps, OUTPUTS, {"Interfaces": {"BaseHat": base_hat}})
    pwm = document["Interfaces"]["PWM"]
    assert list(pwm) == ["Output0", "Enable", "Output1", "Outputs", "Extra"]
    assert pwm["Output1"] == {"Sources": ["y"], "Source": "y"}
    assert pwm["Extra"] == {"Sources": ["x"], "Source": "x"}


def test_outputs_section_is_not_merged_when_all_four_are_there(steps, log):
    base_hat = {f"Output{i}": {"Sources": [f"s{i}"]} for i in range(4)}
    base_hat["Outputs"] = {"Output4": {"Sources": ["t"]}}
    document = run(steps, OUTPUTS, {"Interfaces": {"BaseHat": base_hat}})
    pwm = document["Interfaces"]["PWM"]
    assert list(pwm) == ["Output0", "Output1", "Output2", "Output3", "Outputs"]
    assert [pwm[f"Output{i}"]["Source"] for i in range(4)] == ["s0", "s1", "s2", "s3"]
    assert pwm["Outputs"] == {"Output4": {"Sources": ["t"]}}


@pytest.mark.parametrize(
    "output",
    [
        {"Sources": ["b", "a"], "Source": ""},
        {"Sources": ["b", "a"], "Source": "PowerUnit"},
        {"Sources": ["b", "a"], "Source": 0},
        {"Sources": "DiodeOutput0"},
        {"Sources": None},
        {"Sources": {"DiodeOutput0": 1}},
        {"Other": 1},
    ],
)
def test_outputs_without_a_list_or_with_a_source_are_kept(steps, log, output):
    document = run(steps, OUTPUTS, {"Interfaces": {"BaseHat": {"Output0": output}}})
    assert_document(document["Interfaces"]["PWM"], {"Output0": output})
    assert log.lines == called(OUTPUTS, f"PWM set to {{'Output0': {output}}}")


@pytest.mark.parametrize("source", [None, {}])
def test_a_null_or_empty_source_is_replaced(steps, log, source):
    document = run(steps, OUTPUTS, {"Interfaces": {"BaseHat": {"Output0": {"Source": source, "Sources": ["b", "a"]}}}})
    assert_document(document["Interfaces"]["PWM"]["Output0"], {"Source": "a", "Sources": ["a", "b"]})


def test_members_that_are_no_objects_are_copied_as_they_are(steps, log):
    base_hat = {"Output0": [{"Sources": ["a"]}], "Level": 3, "Inputs": None}
    document = run(steps, OUTPUTS, {"Interfaces": {"BaseHat": base_hat}})
    assert_document(document["Interfaces"]["PWM"], {"Output0": [{"Sources": ["a"]}], "Level": 3})


@pytest.mark.parametrize(
    "base_hat, error, lines",
    [
        (5, TypeError, []),
        (True, TypeError, []),
        ("BaseHat", AttributeError, []),
        ([1], AttributeError, []),
        ({"Outputs": "xy"}, ValueError, []),
        ({"Outputs": 5}, TypeError, []),
        ({"Outputs": [1]}, TypeError, []),
        ({"Output0": {"Sources": ["b"]}, "Output1": {"Sources": [1, "a"]}}, TypeError, ["Source set to b"]),
    ],
)
def test_output_failures_leave_the_document_unchanged(steps, log, base_hat, error, lines):
    document = {"Interfaces": {"BaseHat": base_hat}}
    before = copy.deepcopy(document)
    with pytest.raises(error):
        run(steps, OUTPUTS, document)
    assert_document(document, before)
    assert log.lines == called(OUTPUTS, *lines)


# --- inputs --------------------------------------------------------------------------------------


@pytest.mark.parametrize("sensors", [{"Enable": True}, 0, False, [], ""])
def test_a_sensor_section_that_is_there_is_kept(steps, log, sensors):
    document = {"Interfaces": {"BaseHat": {"Inputs": {"Input0": NTC}}}, "Device": {"ExtensionTemp": sensors}}
    before = copy.deepcopy(document)
    run(steps, INPUTS, document)
    assert_document(document, before)
    assert log.lines == called(INPUTS)


@pytest.mark.parametrize("device", ["missing", None, {}])
def test_device_and_sensor_section_are_created(steps, log, device):
    document = {"Interfaces": {"BaseHat": {"Enable": False}}}
    if device != "missing":
        document["Device"] = device
    if device is None:
        with pytest.raises(AttributeError):
            run(steps, INPUTS, document)
        assert document == {"Interfaces": {"BaseHat": {"Enable": False}}, "Device": None}
        return
    run(steps, INPUTS, document)
    assert_document(document, {"Interfaces": {"BaseHat": {"Enable": False}}, "Device": {"ExtensionTemp": {"Enable": False}}})
    assert log.lines == called(INPUTS, "Device set to {}", "ExtensionTemp set to {}", "Enable set to False")


@pytest.mark.parametrize("sensors", [None, {}])
def test_a_null_or_empty_sensor_section_is_replaced_in_its_place(steps, log, sensors):
    document = {"Device": {"ExtensionTemp": sensors, "Role": "x"}, "Interfaces": {"BaseHat": {"Enable": 0}}}
    run(steps, INPUTS, document)
    assert_document(document["Device"], {"ExtensionTemp": {"Enable": 0}, "Role": "x"})
    assert log.lines == called(INPUTS, "ExtensionTemp set to {}", "Enable set to 0")


@pytest.mark.parametrize("enable", [None, {}])
def test_an_absent_enable_is_not_copied(steps, log, enable):
    document = run(steps, INPUTS, {"Device": {"Role": "x"}, "Interfaces": {"BaseHat": {"Enable": enable}}})
    assert_document(document["Device"], {"Role": "x", "ExtensionTemp": {}})


def test_sensors_from_inputs(steps, log):
    inputs = {
        "Input0": {**NTC, "Signal": ["Plug0_TSecDiode", "TPriDiode_Plug4"]},
        "Input1": {"Type": "NTC", "Parameter": "other", "Signal": ["PUGCombined_Temp"]},
        "Input2": {**NTC, "Signal": []},
        "Input3": {"Type": "PT1000", "Signal": ["Plug4_Plug1_TSecDiode", "Plug3"]},
        "Input4": {**NTC, "Signal": ["Plug2_Temp"]},
    }
    document = run(steps, INPUTS, {"Interfaces": {"BaseHat": {"Enable": True, "Inputs": inputs}}})
    sensors = {
        "Enable": True,
        "Sensor0": {"Type": "NTC B3988-R10000", "Name": "TPriDiode", "Signal": "Plug0Plug4"},
        "Sensor1": {"Type": "None", "Name": "PUGCombined_Temp", "Signal": "PowerUnit"},
        "Sensor2": {"Type": "NTC B3988-R10000"},
        "Sensor3": {"Type": "None", "Name": "TSecDiode", "Signal": "Plug1Plug3Plug4"},
        "Sensor4": {"Type": "NTC B3988-R10000", "Name": "Plug2_Temp", "Signal": "None"},
    }
    assert_document(document["Device"], {"ExtensionTemp": sensors})
    assert log.lines == called(
        INPUTS,
        "Device set to {}",
        "ExtensionTemp set to {}",
        "Enable set to True",
        "Sensor0 set to {}", "Type set to NTC B3988-R10000", "Name set to TPriDiode", "Signal set to Plug0Plug4",
        "Sensor1 set to {}", "Type set to None", "Name set to PUGCombined_Temp", "Signal set to PowerUnit",
        "Sensor2 set to {}", "Type set to NTC B3988-R10000",
        "Sensor3 set to {}", "Type set to None", "Name set to TSecDiode", "Signal set to Plug1Plug3Plug4",
        "Sensor4 set to {}", "Type set to NTC B3988-R10000", "Name set to Plug2_Temp", "Signal set to None",
    )
    assert document["Interfaces"]["BaseHat"]["Inputs"] is inputs


@pytest.mark.parametrize(
    "inputs, sensors",
    [
        # Every input that is there, named after its own number.
        ({"Input1": NTC, "Input2": {"Type": "x"}}, ["Sensor1", "Sensor2"]),
        ({"Input10": NTC, "Input2": NTC, "Input0": NTC}, ["Sensor0", "Sensor2", "Sensor10"]),
        ({"Input0": NTC, "Other": NTC, "Input01": NTC, "Input 1": NTC, "input2": NTC, "Input3x": NTC, "Input": NTC,
          "Input\u0663": NTC}, ["Sensor0"]),
        ({"Input0": {}, "Input1": None, "Input2": NTC}, ["Sensor2"]),
        ({"Input0": {}}, []),
        ({}, []),
        ([], []),
        ("", []),
    ],
)
def test_the_inputs_that_are_there(steps, log, inputs, sensors):
    document = run(steps, INPUTS, {"Interfaces": {"BaseHat": {"Inputs": inputs}}})
    assert list(document["Device"]["ExtensionTemp"]) == sensors


@pytest.mark.parametrize(
    "signal, name, text",
    [
        ("abc", "a", "None"),
        (["Plug4", "Plug1"], "Plug4", "Plug1Plug4"),
        (["x_Plug2"], "x_Plug2", "None"),
        ({"TPriDiode": 1, "Plug3": 2}, "TPriDiode", "Plug3"),
        ([["TSecDiode"], ["Plug0", "PUGCombined"]], "TSecDiode", "Plug0PowerUnit"),
        ("TSecDiode", "T", "None"),
    ],
)
def test_signal_names(steps, log, signal, name, text):
    document = run(steps, INPUTS, {"Interfaces": {"BaseHat": {"Inputs": {"Input0": {"Signal": signal}}}}})
    assert_document(document["Device"]["ExtensionTemp"]["Sensor0"], {"Type": "None", "Name": name, "Signal": text})


def test_the_parameter_is_read_only_for_the_ntc_type(steps, log):
    class Input(dict):
        def get(self, key, default=None):
            assert key != "Parameter", "the parameter of another type was read"
            return super().get(key, default)

    document = run(steps, INPUTS, {"Interfaces": {"BaseHat": {"Inputs": {"Input0": Input(Type="PT1000")}}}})
    assert document["Device"]["ExtensionTemp"]["Sensor0"] == {"Type": "None"}


@pytest.mark.parametrize(
    "document, error, result",
    [
        ({"Interfaces": "BaseHat"}, AttributeError, None),
        ({"Interfaces": {"BaseHat": {}, "Other": 1}, "Device": None}, None, None),
        ({"Interfaces": {"BaseHat": {"Inputs": {}}}, "Device": None}, AttributeError, None),
        ({"Interfaces": {"BaseHat": {"Inputs": {}}}, "Device": "x"}, AttributeError, None),
        ({"Interfaces": {"BaseHat": {"Inputs": {}}}, "Device": [1]}, AttributeError, None),
        # After the sensor section was created:
        ({"Interfaces": {"BaseHat": "x"}}, AttributeError, {}),
        ({"Interfaces": {"BaseHat": [1]}}, AttributeError, {}),
        ({"Interfaces": {"BaseHat": 5}}, AttributeError, {}),
        ({"Interfaces": {"BaseHat": {"Inputs": 5}}}, TypeError, {}),
        ({"Interfaces": {"BaseHat": {"Inputs": True}}}, TypeError, {}),
        ({"Interfaces": {"BaseHat": {"Inputs": "Input0"}}}, AttributeError, {}),
        ({"Interfaces": {"BaseHat": {"Inputs": [NTC]}}}, AttributeError, {}),
        ({"Interfaces": {"BaseHat": {"Inputs": {"Input0": 5}}}}, AttributeError, {"Sensor0": {}}),
        ({"Interfaces": {"BaseHat": {"Inputs": {"Input0": "NTC"}}}}, AttributeError, {"Sensor0": {}}),
        ({"Interfaces": {"BaseHat": {"Inputs": {"Input0": NTC, "Input1": {"Signal": 5}}}}}, TypeError,
         {"Sensor0": {"Type": "NTC B3988-R10000"}, "Sensor1": {"Type": "None"}}),
        ({"Interfaces": {"BaseHat": {"Inputs": {"Input0": {"Signal": [5]}}}}}, TypeError, {"Sensor0": {"Type": "None"}}),
        ({"Interfaces": {"BaseHat": {"Inputs": {"Input0": {"Signal": [None]}}}}}, TypeError,
         {"Sensor0": {"Type": "None"}}),
        ({"Interfaces": {"BaseHat": {"Inputs": {"Input0": {"Signal": {"x": 1}}}}}}, KeyError,
         {"Sensor0": {"Type": "None"}}),
    ],
)
def test_input_failures(steps, log, document, error, result):
    before = copy.deepcopy(document)
    if error is None:
        # An empty board section is absent: nothing is read.
        run(steps, INPUTS, document)
        assert_document(document, before)
        return
    with pytest.raises(error):
        run(steps, INPUTS, document)
    if result is None:
        assert_document(document, before)
        assert log.lines == called(INPUTS)
    else:
        # The new sections stay, with the sensors completed before the failure.
        assert_document(document["Device"], {"ExtensionTemp": result})


def test_every_document_gets_its_own_sections(steps, log):
    first = run(steps, INPUTS, {"Interfaces": {"BaseHat": {"Inputs": {"Input0": NTC}}}})
    second = run(steps, INPUTS, {"Interfaces": {"BaseHat": {"Inputs": {"Input0": NTC}}}})
    assert first == second
    assert first["Device"] is not second["Device"]
    assert first["Device"]["ExtensionTemp"]["Sensor0"] is not second["Device"]["ExtensionTemp"]["Sensor0"]


def test_the_sensor_section_key_is_the_module_constant(steps, log, monkeypatch):
    assert steps.NEW_TEMP_CONTROL_KEY == "ExtensionTemp"
    monkeypatch.setattr(steps, "NEW_TEMP_CONTROL_KEY", "Sensors")
    document = run(steps, INPUTS, {"Interfaces": {"BaseHat": {"Enable": 1}}, "Device": {"ExtensionTemp": {"x": 1}}})
    assert_document(document["Device"], {"ExtensionTemp": {"x": 1}, "Sensors": {"Enable": 1}})


def test_without_a_logger_the_steps_work_silently(steps, log, monkeypatch):
    monkeypatch.setattr(steps, "_logger", None)
    document = {"Interfaces": {"BaseHat": {"Output0": {"Sources": ["DiodeOutput1"]}, "Inputs": {"Input0": NTC}}}}
    run(steps, OUTPUTS, document)
    run(steps, INPUTS, document)
    assert document["Interfaces"]["PWM"]["Output0"]["Source"] == "Plug1Plug3"
    assert document["Device"]["ExtensionTemp"] == {"Sensor0": {"Type": "NTC B3988-R10000"}}
    assert log.records == []


@pytest.mark.parametrize("name", [OUTPUTS, INPUTS])
def test_steps_answer_to_their_names_and_take_the_document(steps, name):
    step = getattr(steps, name)
    assert step.__name__ == name
    assert list(inspect.signature(step).parameters) == ["previousConfig"]


# --- arbitrary documents -------------------------------------------------------------------------

NAMES = {
    "Interfaces", "BaseHat", "PWM", "Inputs", "Outputs", "Output0", "Output1", "Output2", "Output3", "Sources",
    "Source", "Device", "ExtensionTemp", "Enable", "Input0", "Input1", "Input2", "Type", "Parameter", "Signal",
}
VALUES = {"DiodeOutput0", "DiodeOutput1", "DiodeOutputComb", "NTC", "B3988-R10000", "TPriDiode_Plug0", "Plug4"}



@pytest.mark.parametrize("name", [OUTPUTS, INPUTS])
@hypothesis_settings
@given(document=documents(NAMES, VALUES))
def test_arbitrary_documents(steps, log, name, document):
    run_arbitrary(getattr(steps, name), document, unchanged_on_error=name == OUTPUTS)


@pytest.mark.parametrize("name", [OUTPUTS, INPUTS])
@hypothesis_settings
@given(value=anything(NAMES, VALUES))
def test_arbitrary_objects(steps, log, name, value):
    run_anything(getattr(steps, name), value)
