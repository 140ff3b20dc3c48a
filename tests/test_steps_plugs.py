"""Plug steps of config.migration.UpgradeSteps: the insulation-monitor switch from the ground-fault
mode, Plug0's monitor switched back on, the meter addresses of three plugs and the CHAdeMO
protocol version."""
import copy

import pytest
from hypothesis import given
from hypothesis import strategies as st

from step_records import (assert_document, called, json_documents, log, odd_objects, run_anything,  # noqa: F401
                          run_on_document, set_line, step, step_settings)

GFD = "migrateGfdModeTo4_1_0"
IMD = "migratePlug0ImdDisableTo4_x"
METER = "migratePlugMeterAddressTo4_X"
CHADEMO = "migrateChademoProtocolNo_4_5_x"
STEPS = [GFD, IMD, METER, CHADEMO]


@pytest.mark.parametrize("name", STEPS)
@pytest.mark.parametrize("doc", [{"Other": {"Plug0": {"GFDMeasurement": "Off"}}}, {"Plugs": None}, {"Plugs": {}}])
def test_documents_without_plugs_are_left_alone(log, name, doc):
    before = copy.deepcopy(doc)
    step(name)(doc)
    assert_document(doc, before)
    assert log.lines == called(name)


@pytest.mark.parametrize("name", STEPS)
@pytest.mark.parametrize("plugs", [[], ["Plug0"], "Plug0", 3, True])
def test_plugs_that_are_not_an_object_raise(log, name, plugs):
    doc = {"Plugs": plugs}
    with pytest.raises(AttributeError):
        step(name)(doc)
    assert doc == {"Plugs": plugs}


# --- ground-fault mode -----------------------------------------------------------------------------


def test_gfd_mode_derives_the_insulation_monitor_switch(log):
    plugs = {
        "Plug2": {"GFDMeasurement": "Off"},
        "Plug3": {"GFDMeasurement": "off"},
        "Plug5": {"Other": 1},
        "Plug7": {"GFDMeasurement": None},
        "Plug8": {"GFDMeasurement": ""},
        "Plug9": {"GFDMeasurement": 0},
        "Plug10": {"GFDMeasurement": "Off"},
        "Plug0": None,
        "Plug1": {},
    }
    doc = {"Plugs": copy.deepcopy(plugs)}
    step(GFD)(doc)
    expected = copy.deepcopy(plugs)
    expected["Plug2"]["DisableInsulationMonitor"] = True
    expected["Plug3"]["DisableInsulationMonitor"] = False
    expected["Plug8"]["DisableInsulationMonitor"] = False
    expected["Plug9"]["DisableInsulationMonitor"] = False
    assert_document(doc, {"Plugs": expected})
    # Plugs in ascending number, each with a real bool.
    assert log.lines == called(GFD, set_line("DisableInsulationMonitor", True),
                               set_line("DisableInsulationMonitor", False),
                               set_line("DisableInsulationMonitor", False),
                               set_line("DisableInsulationMonitor", False))


def test_gfd_mode_twice_gives_the_same_document_and_logs_again(log):
    doc = {"Plugs": {"Plug0": {"GFDMeasurement": "Off", "DisableInsulationMonitor": True}}}
    step(GFD)(doc)
    step(GFD)(doc)
    assert_document(doc, {"Plugs": {"Plug0": {"GFDMeasurement": "Off", "DisableInsulationMonitor": True}}})
    assert log.lines == called(GFD, set_line("DisableInsulationMonitor", True)) * 2


def test_gfd_mode_compares_by_equality_and_stores_a_bool(log):
    class Text(str):
        pass

    doc = {"Plugs": {"Plug0": {"GFDMeasurement": Text("Off")}, "Plug1": {"GFDMeasurement": ["Off"]}}}
    step(GFD)(doc)
    assert doc["Plugs"]["Plug0"]["DisableInsulationMonitor"] is True
    assert doc["Plugs"]["Plug1"]["DisableInsulationMonitor"] is False


def test_gfd_mode_raises_at_a_plug_that_is_not_an_object_after_the_lower_plugs(log):
    doc = {"Plugs": {"Plug0": {"GFDMeasurement": "Off"}, "Plug1": "x", "Plug2": {"GFDMeasurement": "Off"}}}
    with pytest.raises(AttributeError):
        step(GFD)(doc)
    assert doc["Plugs"]["Plug0"]["DisableInsulationMonitor"] is True
    assert "DisableInsulationMonitor" not in doc["Plugs"]["Plug2"]


# --- Plug0's insulation monitor ----------------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [
    (True, False), (1, False), (1.0, False),
    (False, False), (0, 0), ("true", "true"), ([True], [True]),
])
def test_plug0_insulation_monitor_is_switched_back_on(log, value, expected):
    doc = {"Plugs": {"Plug0": {"DisableInsulationMonitor": value, "X": 1}, "Plug1": {"DisableInsulationMonitor": True}}}
    step(IMD)(doc)
    assert_document(doc["Plugs"]["Plug0"], {"DisableInsulationMonitor": expected, "X": 1})
    assert doc["Plugs"]["Plug1"] == {"DisableInsulationMonitor": True}
    changed = value == True  # noqa: E712 - the interpreter's equality is the rule
    assert log.lines == called(IMD, *([set_line("DisableInsulationMonitor", False)] if changed else []))


@pytest.mark.parametrize("plugs", [{"Plug1": {}}, {"Plug0": None}, {"Plug0": {}}, {"Plug0": {"X": 1}},
                                   {"Plug0": {"DisableInsulationMonitor": None}},
                                   {"Plug0": {"DisableInsulationMonitor": {}}}])
def test_plug0_without_a_switch_is_left_alone(log, plugs):
    doc = {"Plugs": copy.deepcopy(plugs)}
    step(IMD)(doc)
    assert_document(doc, {"Plugs": plugs})
    assert log.lines == called(IMD)


def test_plug0_second_run_writes_nothing(log):
    doc = {"Plugs": {"Plug0": {"DisableInsulationMonitor": True}}}
    step(IMD)(doc)
    step(IMD)(doc)
    assert log.lines == called(IMD, set_line("DisableInsulationMonitor", False)) + called(IMD)


# --- meter addresses ------------------------------------------------------------------------------------


@pytest.mark.parametrize("plug, address, expected", [
    ("Plug6", "spidev2.2", "spidev2.3"),
    ("Plug6", "/dev/spidev2.2x", "spidev2.3"),   # the whole value is replaced
    ("Plug6", "spidev2.3", "spidev2.3"),
    ("Plug6", ["spidev2.2"], "spidev2.3"),       # containment: an element of a list
    ("Plug6", ["spidev2.2x"], ["spidev2.2x"]),
    ("Plug6", {"spidev2.2": 1}, "spidev2.3"),    # containment: a key of an object
    ("Plug3", "spidev1.0", ""),
    ("Plug3", "", ""),
    ("Plug3", "uart", "uart"),
    ("Plug7", "spidev2.1", ""),
    ("Plug7", "spidev2.12", ""),
    ("Plug7", "spidev2.2", "spidev2.2"),
    ("Plug1", "spidev2.2", "spidev2.2"),         # other plugs are not corrected
])
def test_meter_addresses_are_corrected(log, plug, address, expected):
    doc = {"Plugs": {plug: {"MeterAddress": copy.deepcopy(address), "Type": "CCS"}}}
    step(METER)(doc)
    assert_document(doc, {"Plugs": {plug: {"MeterAddress": expected, "Type": "CCS"}}})
    changed = expected != address
    assert log.lines == called(METER, *([set_line("MeterAddress", expected)] if changed else []))


def test_meter_addresses_in_order_and_a_second_run_writes_nothing(log):
    doc = {"Plugs": {"Plug7": {"MeterAddress": "spidev2.1"}, "Plug3": {"MeterAddress": "spidev2.0"},
                     "Plug6": {"MeterAddress": "spidev2.2"}}}
    step(METER)(doc)
    assert doc["Plugs"] == {"Plug7": {"MeterAddress": ""}, "Plug3": {"MeterAddress": ""},
                            "Plug6": {"MeterAddress": "spidev2.3"}}
    assert log.lines == called(METER, set_line("MeterAddress", "spidev2.3"), set_line("MeterAddress", ""),
                               set_line("MeterAddress", ""))
    step(METER)(doc)
    assert log.lines[4:] == called(METER)


@pytest.mark.parametrize("plug6", [None, {}, {"MeterAddress": None}, {"Other": "spidev2.2"}])
def test_a_plug_without_address_skips_only_its_correction(log, plug6):
    doc = {"Plugs": {"Plug6": plug6, "Plug3": {"MeterAddress": "spidev"}}}
    step(METER)(doc)
    assert doc["Plugs"]["Plug6"] == plug6
    assert doc["Plugs"]["Plug3"] == {"MeterAddress": ""}


@pytest.mark.parametrize("address", [5, True, 2.2])
def test_a_numeric_address_raises_after_the_corrections_before(log, address):
    doc = {"Plugs": {"Plug6": {"MeterAddress": "spidev2.2"}, "Plug3": {"MeterAddress": address}}}
    with pytest.raises(TypeError):
        step(METER)(doc)
    assert doc["Plugs"]["Plug6"] == {"MeterAddress": "spidev2.3"}


# --- CHAdeMO protocol version ------------------------------------------------------------------------------


@pytest.mark.parametrize("version, expected", [
    ("0.9.1", "1.x"), ("0.8", "1.x"), ("1.x", "1.x"), ("0.9", "0.9"), (0.8, 0.8), ("", ""), (None, None),
])
def test_chademo_protocol_version(log, version, expected):
    doc = {"Plugs": {"Plug1": {"ProtocolNo": version}, "Plug4": {"ProtocolNo": version}}}
    step(CHADEMO)(doc)
    assert_document(doc, {"Plugs": {"Plug1": {"ProtocolNo": expected}, "Plug4": {"ProtocolNo": expected}}})
    lines = [set_line("ProtocolNo", "1.x")] * 2 if expected != version else []
    assert log.lines == called(CHADEMO, *lines)


@pytest.mark.parametrize("plug1", ["missing", None, {}, {"Type": "CCS"}])
def test_plug4_is_handled_whatever_plug1_is(log, plug1):
    plugs = {"Plug4": {"ProtocolNo": "0.8"}}
    if plug1 != "missing":
        plugs["Plug1"] = plug1
    doc = {"Plugs": plugs}
    step(CHADEMO)(doc)
    assert doc["Plugs"]["Plug4"] == {"ProtocolNo": "1.x"}
    assert doc["Plugs"].get("Plug1", "missing") == plug1
    assert log.lines == called(CHADEMO, set_line("ProtocolNo", "1.x"))


def test_chademo_plug_that_is_not_an_object_raises_after_plug1(log):
    doc = {"Plugs": {"Plug1": {"ProtocolNo": "0.8"}, "Plug4": "x"}}
    with pytest.raises(AttributeError):
        step(CHADEMO)(doc)
    assert doc["Plugs"]["Plug1"] == {"ProtocolNo": "1.x"}


# --- arbitrary documents -------------------------------------------------------------------------------------

KEYS = {"Plugs", "Plug0", "Plug1", "Plug3", "Plug4", "Plug6", "Plug7", "Plug9", "GFDMeasurement",
        "DisableInsulationMonitor", "MeterAddress", "ProtocolNo"}
TEXTS = {"Off", "spidev2.2", "spidev2.1", "spidev", "0.8", "0.9.1"}


@step_settings(150)
@given(name=st.sampled_from(STEPS), doc=json_documents(KEYS, TEXTS))
def test_arbitrary_documents_give_a_result_or_a_lookup_error(log, name, doc):
    run_on_document(name, doc)


@step_settings(100)
@given(name=st.sampled_from(STEPS), value=odd_objects)
def test_arbitrary_objects_never_crash(log, name, value):
    run_anything(step(name), value)
