"""The service and OCPP steps: services switched off for display and power-sink controllers, the
highest charging-profile stack level, and how the OCPP authorization key is to be read."""
import copy
import inspect

import pytest
from hypothesis import given
from hypothesis import strategies as st

from step_testing import (  # noqa: F401
    anything, assert_document, called, documents, hypothesis_settings, log, run_anything, run_arbitrary, steps,
)

SERVICES = "migrateServicesTo4_0"
STACK_LEVEL = "migrateMaxStackLevel"
KEY = "migrateOcppKeyInterpretation_4_5_x"

UTF8_NOTE = "Failed with %s. Interpreting as utf-8"
UNICODE_WARNING = "Unicode interpretation failed %s."


def run(steps, name, document):
    getattr(steps, name)(document)
    return document


# --- services ------------------------------------------------------------------------------------


def test_all_three_services_of_a_remote_hmi_are_switched_off(steps, log):
    document = {
        "OCPP": {"Enable": True, "Url": "ws://x"},
        "Device": {"Role": "RemoteHMI2", "MeterControl": True, "HalvorMaster": "Master10"},
    }
    run(steps, SERVICES, document)
    assert_document(
        document,
        {
            "OCPP": {"Enable": False, "Url": "ws://x"},
            "Device": {"Role": "RemoteHMI2", "MeterControl": False, "HalvorMaster": "MasterDisabled"},
        },
    )
    assert log.lines == called(
        SERVICES,
        "Disable OCPP for RemoteHMI2",
        "Enable set to False",
        "Disable MeterControl for RemoteHMI2",
        "MeterControl set to False",
        "Disable QLMControl for RemoteHMI2",
        "HalvorMaster set to MasterDisabled",
    )


@pytest.mark.parametrize("role", ["RemoteDisplay1", "RemoteHMI1", "RemoteHMI2", "PowerSinkControl"])
@pytest.mark.parametrize(
    "ocpp, device, lines",
    [
        ({"Enable": "false"}, {}, ["Disable OCPP for {role}", "Enable set to False"]),
        ({"Enable": 0}, {"MeterControl": 1}, ["Disable MeterControl for {role}", "MeterControl set to False"]),
        (None, {"HalvorMaster": "MasterLocal"},
         ["Disable QLMControl for {role}", "HalvorMaster set to MasterDisabled"]),
        (None, {"HalvorMaster": "MasterFull"}, ["Disable QLMControl for {role}", "HalvorMaster set to MasterDisabled"]),
        (None, {"HalvorMaster": "Master3"}, ["Disable QLMControl for {role}", "HalvorMaster set to MasterDisabled"]),
    ],
)
def test_each_service_on_its_own(steps, log, role, ocpp, device, lines):
    document = {"Device": {"Role": role, **device}}
    if ocpp is not None:
        document["OCPP"] = dict(ocpp)
    run(steps, SERVICES, document)
    assert log.lines == called(SERVICES, *(line.format(role=role) for line in lines))


@pytest.mark.parametrize(
    "document",
    [
        {"OCPP": {"Enable": True}},
        {"Device": None, "OCPP": None},
        {"Device": {}, "OCPP": None},
        {"Device": {"MeterControl": True}, "OCPP": None},
        {"Device": {"Role": None, "MeterControl": True}, "OCPP": None},
        {"Device": {"Role": "", "MeterControl": True}, "OCPP": None},
        {"Device": {"Role": "PowerSinkControl", "MeterControl": False, "HalvorMaster": "MasterDisabled"}},
        {"Device": {"Role": "PowerSinkControl", "HalvorMaster": "master3"}, "OCPP": {"Enable": False}},
        {"Device": {"Role": "ControllerRemoteDisplay", "MeterControl": True, "HalvorMaster": "Master3"},
         "OCPP": {"Enable": True}},
        {"Device": {"Role": "remotehmi1", "MeterControl": True}, "OCPP": {"Enable": True}},
        # A role that keeps its services is decided before the other sections are read.
        {"Device": {"Role": "ControllerRemoteDisplay", "MeterControl": True}, "OCPP": None},
        {"Device": {"Role": "Other"}, "OCPP": "on"},
        {"Device": {"Role": ["RemoteHMI1"]}, "OCPP": {"Enable": True}},
    ],
)
def test_services_documents_left_alone(steps, log, document):
    before = copy.deepcopy(document)
    run(steps, SERVICES, document)
    assert_document(document, before)
    assert log.lines == called(SERVICES)


@pytest.mark.parametrize(
    "document",
    [
        {"Device": ["Role"]},
        {"Device": "RemoteHMI1"},
        {"Device": 5},
        {"Device": {"Role": "RemoteDisplay1"}, "OCPP": None},
        {"Device": {"Role": "RemoteDisplay1", "MeterControl": True}, "OCPP": "on"},
        {"Device": {"Role": "PowerSinkControl"}, "OCPP": [1]},
    ],
)
def test_services_failures(steps, log, document):
    before = copy.deepcopy(document)
    with pytest.raises(AttributeError):
        run(steps, SERVICES, document)
    assert_document(document, before)
    assert log.lines == called(SERVICES)


def test_no_ocpp_section_is_created(steps, log):
    document = run(steps, SERVICES, {"Device": {"Role": "RemoteHMI1", "MeterControl": True}})
    assert "OCPP" not in document


# --- stack level ---------------------------------------------------------------------------------


@pytest.mark.parametrize("level", [3, 0, "10", True, 10.5, -1, [10]])
def test_other_stack_levels_become_10(steps, log, level):
    document = {"OCPP": {"ConfigurationParameters": {"ChargeProfileMaxStackLevel": level, "Other": 1}}}
    run(steps, STACK_LEVEL, document)
    assert_document(document, {"OCPP": {"ConfigurationParameters": {"ChargeProfileMaxStackLevel": 10, "Other": 1}}})
    assert type(document["OCPP"]["ConfigurationParameters"]["ChargeProfileMaxStackLevel"]) is int
    assert log.lines == called(STACK_LEVEL, "ChargeProfileMaxStackLevel set to 10")


@pytest.mark.parametrize(
    "document",
    [
        {"Device": {}},
        {"OCPP": None},
        {"OCPP": {}},
        {"OCPP": 0},
        {"OCPP": ""},
        {"OCPP": {"Enable": True}},
        {"OCPP": {"ConfigurationParameters": {}}},
        {"OCPP": {"ConfigurationParameters": []}},
        {"OCPP": {"ConfigurationParameters": {"Other": 1}}},
        {"OCPP": {"ConfigurationParameters": {"ChargeProfileMaxStackLevel": None}}},
        {"OCPP": {"ConfigurationParameters": {"ChargeProfileMaxStackLevel": 10}}},
        {"OCPP": {"ConfigurationParameters": {"ChargeProfileMaxStackLevel": 10.0}}},
    ],
)
def test_stack_level_documents_left_alone(steps, log, document):
    before = copy.deepcopy(document)
    run(steps, STACK_LEVEL, document)
    assert_document(document, before)
    assert log.lines == called(STACK_LEVEL)


@pytest.mark.parametrize(
    "document",
    [{"OCPP": "on"}, {"OCPP": [1]}, {"OCPP": 5}, {"OCPP": True}, {"OCPP": {"ConfigurationParameters": "x"}},
     {"OCPP": {"ConfigurationParameters": [1]}}, {"OCPP": {"ConfigurationParameters": 1}}],
)
def test_stack_level_failures(steps, log, document):
    before = copy.deepcopy(document)
    with pytest.raises(AttributeError):
        run(steps, STACK_LEVEL, document)
    assert_document(document, before)


# --- key interpretation --------------------------------------------------------------------------


def key_document(key, enable=True, **security):
    return {"OCPP": {"Enable": enable, "ConfigurationParameters": {"SecurityParameters": {"AuthorizationKey": key,
                                                                                            **security}}}}


def interpretation(document):
    return document["OCPP"]["ConfigurationParameters"]["SecurityParameters"].get("KeyInterpretation", "missing")


@pytest.mark.parametrize("key", ["00", "0123456789abcdefABCDEF", "DeadBeef", "ffff" * 10])
def test_hexadecimal_keys(steps, log, key):
    document = run(steps, KEY, key_document(key, KeyInterpretation="utf-8"))
    assert interpretation(document) == "hexadecimal"
    assert list(document["OCPP"]["ConfigurationParameters"]["SecurityParameters"]) == [
        "AuthorizationKey", "KeyInterpretation"]
    assert log.records == [
        ("info", f"Call config mutator {KEY}", ()),
        ("info", "KeyInterpretation set to hexadecimal", ()),
        ("info", "Interpreting as hexadecimal", ()),
    ]


@pytest.mark.parametrize(
    "key, description",
    [
        ("abc", "binascii.Error: Odd-length string"),
        ("ab cd", "binascii.Error: Odd-length string"),
        ("ab cd ", "binascii.Error: Non-hexadecimal digit found"),
        ("0x1234", "binascii.Error: Non-hexadecimal digit found"),
        ("abcdeg", "binascii.Error: Non-hexadecimal digit found"),
        ("Passwort§%", "ValueError: string argument should contain only ASCII characters"),
        ("Pässwörd!", "ValueError: string argument should contain only ASCII characters"),
        ("\u00e9\u00e9", "ValueError: string argument should contain only ASCII characters"),
    ],
)
def test_other_keys_are_read_as_utf8(steps, log, key, description):
    document = run(steps, KEY, key_document(key))
    assert interpretation(document) == "utf-8"
    assert log.records == [
        ("info", f"Call config mutator {KEY}", ()),
        ("info", "KeyInterpretation set to utf-8", ()),
        ("info", UTF8_NOTE, (description,)),
    ]


@pytest.mark.parametrize("key", ["ab\ud800cd", "\udfff", "Key\udc80"])
def test_a_key_with_a_lone_surrogate_is_not_interpreted(steps, log, key):
    document = run(steps, KEY, key_document(key, KeyInterpretation="hexadecimal"))
    assert interpretation(document) == "hexadecimal"
    assert log.records == [
        ("info", f"Call config mutator {KEY}", ()),
        ("warning", UNICODE_WARNING, ("UnicodeEncodeError: surrogates not allowed",)),
    ]


@pytest.mark.parametrize(
    "document",
    [
        {"Device": {}},
        {"OCPP": {}},
        key_document("abcd", enable=False),
        key_document("abcd", enable=0),
        key_document("abcd", enable=None),
        key_document("", KeyInterpretation="x"),
        key_document(None),
        key_document(0),
        {"OCPP": {"Enable": True}},
        {"OCPP": {"Enable": True, "ConfigurationParameters": {"SecurityParameters": {}}}},
        {"OCPP": {"ConfigurationParameters": {"SecurityParameters": {"AuthorizationKey": "ab"}}}},
    ],
)
def test_key_documents_left_alone(steps, log, document):
    before = copy.deepcopy(document)
    run(steps, KEY, document)
    assert_document(document, before)
    assert log.lines == called(KEY)


def test_a_true_text_enables(steps, log):
    document = run(steps, KEY, key_document("abcd", enable="false"))
    assert interpretation(document) == "hexadecimal"


def test_twice_writes_and_logs_twice(steps, log):
    document = key_document("zz")
    run(steps, KEY, document)
    run(steps, KEY, document)
    assert interpretation(document) == "utf-8"
    assert log.lines == 2 * called(
        KEY, "KeyInterpretation set to utf-8", "Failed with binascii.Error: Non-hexadecimal digit found. Interpreting as utf-8")


@pytest.mark.parametrize(
    "document, error",
    [
        (key_document(1234), TypeError),
        (key_document(True), TypeError),
        (key_document(["ab"]), TypeError),
        (key_document({"a": 1}), TypeError),
        ({"OCPP": None}, AttributeError),
        ({"OCPP": "on"}, AttributeError),
        ({"OCPP": {"Enable": True, "ConfigurationParameters": None}}, AttributeError),
        ({"OCPP": {"Enable": True, "ConfigurationParameters": {"SecurityParameters": None}}}, AttributeError),
        ({"OCPP": {"Enable": True, "ConfigurationParameters": {"SecurityParameters": "abcd"}}}, AttributeError),
    ],
)
def test_key_failures(steps, log, document, error):
    before = copy.deepcopy(document)
    with pytest.raises(error):
        run(steps, KEY, document)
    assert_document(document, before)
    assert log.lines == called(KEY)


# The only texts the step may log: none of them depends on the key.
KEY_LINES = {
    ("info", f"Call config mutator {KEY}"),
    ("info", "KeyInterpretation set to hexadecimal"),
    ("info", "Interpreting as hexadecimal"),
    ("info", "KeyInterpretation set to utf-8"),
    ("info", "Failed with binascii.Error: Odd-length string. Interpreting as utf-8"),
    ("info", "Failed with binascii.Error: Non-hexadecimal digit found. Interpreting as utf-8"),
    ("info", "Failed with ValueError: string argument should contain only ASCII characters. Interpreting as utf-8"),
    ("warning", "Unicode interpretation failed UnicodeEncodeError: surrogates not allowed."),
}


keys = st.one_of(
    st.text(),
    st.text(alphabet="0123456789abcdefABCDEF \t", min_size=1),
    st.text(alphabet=st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF) | st.sampled_from("ab")),
)


@hypothesis_settings
@given(key=keys)
def test_no_log_line_carries_the_key(steps, log, key):
    log.clear()
    document = run(steps, KEY, key_document(key))
    assert set(log.lines) <= KEY_LINES
    written = interpretation(document)
    if not key:
        assert written == "missing"
    elif len(key) % 2 == 0 and all(c in "0123456789abcdefABCDEF" for c in key):
        assert written == "hexadecimal"
    elif any(0xD800 <= ord(c) <= 0xDFFF for c in key):
        assert written == "missing"
    else:
        assert written == "utf-8"


@pytest.mark.parametrize("name", [SERVICES, STACK_LEVEL, KEY])
def test_steps_answer_to_their_names_and_take_the_document(steps, name):
    step = getattr(steps, name)
    assert step.__name__ == name
    assert list(inspect.signature(step).parameters) == ["previousConfig"]


# --- arbitrary documents -------------------------------------------------------------------------

NAMES = {
    "Device", "Role", "MeterControl", "HalvorMaster", "OCPP", "Enable", "ConfigurationParameters",
    "ChargeProfileMaxStackLevel", "SecurityParameters", "AuthorizationKey", "KeyInterpretation",
}
VALUES = {"RemoteDisplay1", "RemoteHMI1", "RemoteHMI2", "PowerSinkControl", "MasterLocal", "Master3", "abcd", "zz",
          "\ud800"}


@pytest.mark.parametrize("name", [SERVICES, STACK_LEVEL, KEY])
@hypothesis_settings
@given(document=documents(NAMES, VALUES))
def test_arbitrary_documents(steps, log, name, document):
    run_arbitrary(getattr(steps, name), document, unchanged_on_error=True)


@pytest.mark.parametrize("name", [SERVICES, STACK_LEVEL, KEY])
@hypothesis_settings
@given(value=anything(NAMES, VALUES))
def test_arbitrary_objects(steps, log, name, value):
    run_anything(getattr(steps, name), value)


def test_records_of_the_migration_logger(caplog):
    """With the module's own logger the records carry the descriptions as their arguments."""
    import logging

    import config.migration.UpgradeSteps as UpgradeSteps

    assert UpgradeSteps._logger is logging.getLogger("Migration")
    caplog.set_level(logging.INFO, logger="Migration")
    getattr(UpgradeSteps, KEY)(key_document("zz"))
    assert [(r.levelname, r.msg, r.args, r.getMessage()) for r in caplog.records] == [
        ("INFO", f"Call config mutator {KEY}", (), f"Call config mutator {KEY}"),
        ("INFO", "KeyInterpretation set to utf-8", (), "KeyInterpretation set to utf-8"),
        ("INFO", UTF8_NOTE, ("binascii.Error: Non-hexadecimal digit found",),
         "Failed with binascii.Error: Non-hexadecimal digit found. Interpreting as utf-8"),
    ]
