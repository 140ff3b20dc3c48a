"""The payment-terminal and token-reader step: the older RFID section split into the
authentication, token-reader and payment-terminal settings, and its four helpers."""
import copy
import inspect

import pytest
from hypothesis import given
from hypothesis import strategies as st

from step_testing import (  # noqa: F401
    anything, assert_document, called, documents, hypothesis_settings, log, run_anything, run_arbitrary, steps,
)

STEP = "migratePaymentTerminalConfigTo4_4"

SEVERAL = ("The terminal configuration '%s' in RFID/Parameter for terminal type %s has several parameters. This has "
           "never been supported and all but the first configuration is ignored.")
INVALID_ADDRESS = ("The terminal configuration '%s' in RFID/Parameter for terminal type %s is not a valid IP and port "
                   "and has not been migrated. It was not valid before either and thus behaviour should not change.")
NOT_A_LIST = "RFID/Parameter is expected to be a list, but got '%s' instead. Not migrating the custom configuration."
ADDRESS_IGNORED = ("IP or port was set in the custom token reader configuration '%s' in RFID/Parameter, which is not "
                   "valid as only one token reader can be connected per board. It has been ignored.")
SINGLE_SIDED = ("The side of the token reader was not 0. For a single-sided charger this is irrelevant and has been "
                "ignored.")
DOUBLE_SIDED = ("The side of the token reader was not 0 (aka Front) and this configuration is for a double sided "
                "charger. This is not supported and the token reader is put to side 0 (aka Front).")
INVALID_SETTING = ("The custom terminal configuration '%s' in RFID/Parameter is not valid and has not been migrated. "
                   "It was not valid before either and thus behaviour should not change.")


def records(*entries):
    """The expected records after the wrapper's line: a text is an info line without arguments."""
    expected = [("info", f"Call config mutator {STEP}", ())]
    for entry in entries:
        expected.append(("info", entry, ()) if isinstance(entry, str) else entry)
    return expected


def migrate(steps, document):
    getattr(steps, STEP)(document)
    return document


# --- documents without a type to migrate ---------------------------------------------------------


def test_without_rfid_the_three_sections_are_added_empty(steps, log):
    document = migrate(steps, {"Other": 1})
    assert_document(document, {"Other": 1, "Authentication": {}, "Device": {}, "PaymentTerminal": {}})
    assert log.lines == called(STEP)


def test_sections_that_exist_keep_their_value_and_place(steps, log):
    document = migrate(steps, {"PaymentTerminal": {"X": 1}, "Device": {"Role": "r"}, "RFID": {}})
    assert_document(
        document, {"PaymentTerminal": {"X": 1}, "Device": {"Role": "r"}, "RFID": {}, "Authentication": {}})
    assert log.lines == called(STEP)


def test_whitelist_token_method_and_display_text(steps, log):
    whitelist = ["04A1", "04B2"]
    document = migrate(
        steps,
        {
            "RFID": {"Whitelist": whitelist, "TerminalDisplayText": "Pay here"},
            "Authentication": {"AllowedAuthMethods": {"RFID": True, "App": False}},
        },
    )
    assert_document(
        document,
        {
            "RFID": {"Whitelist": whitelist, "TerminalDisplayText": "Pay here"},
            "Authentication": {"AllowedAuthMethods": {"RFID": True, "App": False, "Token": True},
                               "TokenWhitelist": whitelist},
            "Device": {},
            "PaymentTerminal": {"PayterP6X": {"DisplayText": "Pay here"}},
        },
    )
    assert document["Authentication"]["TokenWhitelist"] is whitelist
    assert log.lines == called(
        STEP,
        "TokenWhitelist set to ['04A1', '04B2']",
        "Token set to True",
        "PayterP6X set to {'DisplayText': 'Pay here'}",
    )


def test_values_that_are_there_are_never_overwritten(steps, log):
    document = {
        "RFID": {"Whitelist": ["new"], "TerminalDisplayText": "new"},
        "Authentication": {"TokenWhitelist": None, "AllowedAuthMethods": {"RFID": 1, "Token": 0}},
        "PaymentTerminal": {"PayterP6X": "old"},
    }
    before = copy.deepcopy(document)
    migrate(steps, document)
    assert_document(document, {**before, "Device": {}})
    assert log.lines == called(STEP)


def test_no_allowed_methods_are_created(steps, log):
    document = migrate(steps, {"RFID": {"Whitelist": []}})
    assert_document(document["Authentication"], {"TokenWhitelist": []})


# --- the type ------------------------------------------------------------------------------------


def test_token_reader_type(steps, log):
    document = migrate(steps, {"RFID": {"Type": "TWN3-MultiISO"}})
    assert_document(
        document,
        {
            "RFID": {"Type": "TWN3-MultiISO"},
            "Authentication": {},
            "Device": {"TokenReader": "TWN3-MultiISO"},
            "PaymentTerminal": {"Terminal0": {"Type": "None"}, "Terminal1": {"Type": "None"}},
        },
    )
    assert log.lines == called(STEP, "TokenReader set to TWN3-MultiISO", "Type set to None", "Type set to None")


def test_payment_terminal_type_with_an_address(steps, log):
    document = migrate(steps, {"RFID": {"Type": "Payter-P6X-Series", "Parameter": ["192.168.0.10:5000"]}})
    assert_document(
        document,
        {
            "RFID": {"Type": "Payter-P6X-Series", "Parameter": ["192.168.0.10:5000"]},
            "Authentication": {},
            "Device": {"TokenReader": "None"},
            "PaymentTerminal": {
                "Terminal0": {"Type": "Payter-P6X-Series", "IP": "192.168.0.10", "Port": 5000},
                "Terminal1": {"Type": "None"},
            },
        },
    )
    assert log.lines == called(
        STEP,
        "Type set to Payter-P6X-Series",
        "IP set to 192.168.0.10",
        "Port set to 5000",
        "TokenReader set to None",
        "Type set to None",
    )


def test_several_addresses_only_the_first_is_used(steps, log):
    parameters = ["10.0.0.1:1", "10.0.0.2:2"]
    document = migrate(steps, {"RFID": {"Type": "CloudTerminal", "Parameter": parameters}})
    assert_document(document["PaymentTerminal"]["Terminal0"], {"Type": "CloudTerminal", "IP": "10.0.0.1", "Port": 1})
    assert log.records == records(
        "Type set to CloudTerminal",
        ("warning", SEVERAL, (str(parameters), "CloudTerminal")),
        "IP set to 10.0.0.1",
        "Port set to 1",
        "TokenReader set to None",
        "Type set to None",
    )


def test_type_none_is_a_payment_terminal_type(steps, log):
    document = migrate(steps, {"RFID": {"Type": "None", "Parameter": ["host:80"]}})
    assert_document(document["PaymentTerminal"]["Terminal0"], {"Type": "None", "IP": "host", "Port": 80})


def test_an_invalid_address_is_logged_and_not_migrated(steps, log):
    document = migrate(steps, {"RFID": {"Type": "Payter-Apollo-Series", "Parameter": ["10.0.0.1"]}})
    assert_document(document["PaymentTerminal"], {"Terminal0": {"Type": "Payter-Apollo-Series"},
                                                  "Terminal1": {"Type": "None"}})
    assert log.records == records(
        "Type set to Payter-Apollo-Series",
        ("warning", INVALID_ADDRESS, ("10.0.0.1", "Payter-Apollo-Series")),
        "TokenReader set to None",
        "Type set to None",
    )


def test_a_text_parameter_is_a_sequence_of_characters(steps, log):
    migrate(steps, {"RFID": {"Type": "CloudTerminal", "Parameter": "ab:1"}})
    assert [r for r in log.records if r[0] == "warning"] == [
        ("warning", SEVERAL, ("ab:1", "CloudTerminal")),
        ("warning", INVALID_ADDRESS, ("a", "CloudTerminal")),
    ]


@pytest.mark.parametrize("parameters", [None, [], ""])
def test_no_parameters_for_a_payment_terminal(steps, log, parameters):
    document = migrate(steps, {"RFID": {"Type": "CloudTerminal", "Parameter": parameters}})
    assert_document(document["PaymentTerminal"]["Terminal0"], {"Type": "CloudTerminal"})
    assert log.lines == called(STEP, "Type set to CloudTerminal", "TokenReader set to None", "Type set to None")


@pytest.mark.parametrize("kind", ["Other", "custom", ["Custom"], {"Custom": 1}, None, 5])
def test_other_types_migrate_only_the_defaults(steps, log, kind):
    document = migrate(steps, {"RFID": {"Type": kind, "Parameter": ["h:1"]}})
    assert_document(document["Device"], {"TokenReader": "None"})
    assert_document(document["PaymentTerminal"], {"Terminal0": {"Type": "None"}, "Terminal1": {"Type": "None"}})
    assert log.lines == called(STEP, "TokenReader set to None", "Type set to None", "Type set to None")


def test_custom_settings_for_the_token_reader_and_the_back_terminal(steps, log):
    document = migrate(
        steps, {"RFID": {"Type": "Custom", "Parameter": ["TWN3-MultiISO:::0", "Payter-P6X-Series:10.0.0.5:4000:1"]}})
    assert_document(document["Device"], {"TokenReader": "TWN3-MultiISO"})
    assert_document(
        document["PaymentTerminal"],
        {"Terminal0": {"Type": "None"}, "Terminal1": {"Type": "Payter-P6X-Series", "IP": "10.0.0.5", "Port": 4000}},
    )
    assert log.lines == called(
        STEP,
        "TokenReader set to TWN3-MultiISO",
        "Type set to Payter-P6X-Series",
        "IP set to 10.0.0.5",
        "Port set to 4000",
        "Type set to None",
    )


@pytest.mark.parametrize(
    "setting",
    ["Payter-P6X-Series:h:1", "Payter-P6X-Series:h:1:0:0", "Payter-P6X-Series:h:1:2", "Payter-P6X-Series:h:1:",
     "Payter-P6X-Series:h:12a:0", "Payter-P6X-Series:h:-1:0", 5, None],
)
def test_invalid_custom_settings_are_logged_and_not_migrated(steps, log, setting):
    document = migrate(steps, {"RFID": {"Type": "Custom", "Parameter": [setting]}})
    assert_document(document["PaymentTerminal"], {"Terminal0": {"Type": "None"}, "Terminal1": {"Type": "None"}})
    assert log.records == records(
        ("warning", INVALID_SETTING, (setting,)), "TokenReader set to None", "Type set to None", "Type set to None")


def test_terminal_setting_without_address_and_port_stores_nulls(steps, log):
    document = migrate(steps, {"RFID": {"Type": "Custom", "Parameter": ["CloudTerminal:::0"]}})
    assert_document(document["PaymentTerminal"]["Terminal0"], {"Type": "CloudTerminal", "IP": None, "Port": None})


def test_the_first_setting_for_a_side_wins(steps, log):
    document = migrate(steps, {"RFID": {"Type": "Custom", "Parameter": ["CloudTerminal:a:1:1", "Payter-P6X-Series:b:2:1"]}})
    assert_document(document["PaymentTerminal"]["Terminal1"], {"Type": "CloudTerminal", "IP": "a", "Port": 1})
    assert log.lines == called(
        STEP, "Type set to CloudTerminal", "IP set to a", "Port set to 1", "TokenReader set to None",
        "Type set to None")


@pytest.mark.parametrize(
    "user_interface, line",
    [
        (None, ("info", SINGLE_SIDED, ())),
        ({}, ("info", SINGLE_SIDED, ())),
        ({"UserInterfaceMode": "SingleUserInterface"}, ("info", SINGLE_SIDED, ())),
        ({"UserInterfaceMode": "DoubleUserInterface"}, ("error", DOUBLE_SIDED, ())),
        ({"UserInterfaceMode": None}, ("error", DOUBLE_SIDED, ())),
    ],
)
def test_token_reader_on_side_1(steps, log, user_interface, line):
    document = {"RFID": {"Type": "Custom", "Parameter": ["SL025B:::1"]}}
    if user_interface is not None:
        document["UserInterface"] = user_interface
    migrate(steps, document)
    assert document["Device"] == {"TokenReader": "SL025B"}
    assert log.records == records("TokenReader set to SL025B", line, "Type set to None", "Type set to None")


def test_token_reader_with_an_address(steps, log):
    migrate(steps, {"RFID": {"Type": "Custom", "Parameter": ["SL025B:10.0.0.1::0", "TWN3-MultiISO::5:0"]}})
    assert log.records == records(
        "TokenReader set to SL025B",
        ("warning", ADDRESS_IGNORED, ("SL025B:10.0.0.1::0",)),
        ("warning", ADDRESS_IGNORED, ("TWN3-MultiISO::5:0",)),
        "Type set to None",
        "Type set to None",
    )


def test_the_user_interface_is_read_only_for_the_log(steps, log, monkeypatch):
    monkeypatch.setattr(steps, "_logger", None)
    document = migrate(steps, {"RFID": {"Type": "Custom", "Parameter": ["SL025B:::1"]}, "UserInterface": 5})
    assert document["Device"] == {"TokenReader": "SL025B"}
    assert log.records == []


@pytest.mark.parametrize("setting", ["Custom:h:1:0", ":h:1:0", "Other:::1"])
def test_custom_settings_of_other_types_do_nothing(steps, log, setting):
    migrate(steps, {"RFID": {"Type": "Custom", "Parameter": [setting]}})
    assert log.lines == called(STEP, "TokenReader set to None", "Type set to None", "Type set to None")


@pytest.mark.parametrize("parameters", [None, "TWN3-MultiISO:::0", {"a": 1}])
def test_custom_parameters_that_are_no_list(steps, log, parameters):
    migrate(steps, {"RFID": {"Type": "Custom", "Parameter": parameters}})
    assert log.records == records(
        ("warning", NOT_A_LIST, (str(parameters),)), "TokenReader set to None", "Type set to None",
        "Type set to None")


def test_custom_without_parameters(steps, log):
    migrate(steps, {"RFID": {"Type": "Custom"}})
    assert log.lines == called(STEP, "TokenReader set to None", "Type set to None", "Type set to None")


def test_reader_and_both_terminals_present_stop_the_type_migration(steps, log):
    document = {"RFID": {"Type": "TWN3-MultiISO"}, "Device": {"TokenReader": None},
                "PaymentTerminal": {"Terminal0": 1, "Terminal1": "x"}}
    before = copy.deepcopy(document)
    migrate(steps, document)
    assert_document(document, {**before, "Authentication": {}})
    assert log.lines == called(STEP)


def test_with_one_of_them_missing_the_present_ones_are_kept(steps, log):
    document = migrate(steps, {"RFID": {"Type": "TWN3-MultiISO"}, "Device": {"TokenReader": "SL025B"},
                               "PaymentTerminal": {"Terminal1": {"Type": "CloudTerminal"}}})
    assert_document(document["Device"], {"TokenReader": "SL025B"})
    assert_document(document["PaymentTerminal"], {"Terminal1": {"Type": "CloudTerminal"},
                                                  "Terminal0": {"Type": "None"}})
    assert log.lines == called(STEP, "Type set to None")


def test_a_second_run_changes_and_logs_nothing(steps, log):
    document = migrate(steps, {"RFID": {"Type": "Custom", "Whitelist": [1], "TerminalDisplayText": "x",
                                        "Parameter": ["SL025B:::0", "CloudTerminal:h:1:1"]},
                               "Authentication": {"AllowedAuthMethods": {"RFID": True}}})
    result = copy.deepcopy(document)
    log.clear()
    migrate(steps, document)
    assert_document(document, result)
    assert log.lines == called(STEP)


def test_every_document_gets_its_own_objects(steps, log):
    first = migrate(steps, {"RFID": {"Type": "SL025B"}})
    second = migrate(steps, {"RFID": {"Type": "SL025B"}})
    assert first == second
    for section in ("Authentication", "Device", "PaymentTerminal"):
        assert first[section] is not second[section]
    assert first["PaymentTerminal"]["Terminal0"] is not second["PaymentTerminal"]["Terminal0"]


@pytest.mark.parametrize(
    "document, error, sections",
    [
        ({"RFID": None}, TypeError, True),
        ({"RFID": 5}, TypeError, True),
        ({"RFID": True}, TypeError, True),
        ({"RFID": {"Type": "CloudTerminal", "Parameter": {"a": 1}}}, KeyError, True),
        ({"RFID": {"Type": "CloudTerminal", "Parameter": 5}}, TypeError, True),
        ({"RFID": {"Type": "CloudTerminal", "Parameter": True}}, TypeError, True),
        ({"RFID": {"Type": "Custom", "Parameter": ["SL025B:::1"]}, "UserInterface": "x"}, AttributeError, True),
        ({"RFID": {"Type": "Custom", "Parameter": ["SL025B:::1"]}, "UserInterface": None}, AttributeError, True),
        ({"Authentication": 5}, AttributeError, False),
        ({"Authentication": {"AllowedAuthMethods": None}}, TypeError, False),
        ({"Authentication": None, "RFID": {"Whitelist": 1}}, TypeError, False),
        ({"RFID": {"Type": "SL025B"}, "Device": None}, TypeError, False),
        ({"RFID": {"Type": "SL025B"}, "PaymentTerminal": {"Terminal0": "x"}}, TypeError, False),
        ({"RFID": {"Type": "SL025B"}, "PaymentTerminal": None}, TypeError, False),
        ({"RFID": {"Type": "CloudTerminal", "Parameter": ["h:²"]}}, ValueError, True),
        ({"RFID": {"Type": "Custom", "Parameter": ["CloudTerminal:h:1:²"]}}, ValueError, True),
    ],
)
def test_failures(steps, log, document, error, sections):
    with pytest.raises(error):
        migrate(steps, document)
    if sections:
        # The sections were created before the failure and stay.
        assert {"Authentication", "Device", "PaymentTerminal"} <= set(document)


# --- the helpers ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, result",
    [
        ("192.168.0.10:5000", (True, "192.168.0.10", 5000)),
        ("host:0", (True, "host", 0)),
        ("h:08080", (True, "h", 8080)),
        ("h:123456789012345678901234567890", (True, "h", 123456789012345678901234567890)),
        ("not an address:1", (True, "not an address", 1)),
        ("192.168.0.10", (False, None, None)),
        ("a:1:2", (False, None, None)),
        ("a:", (False, None, None)),
        (":5000", (False, None, None)),
        ("a:+1", (False, None, None)),
        ("a: 1", (False, None, None)),
        ("a:1 ", (False, None, None)),
        ("", (False, None, None)),
        (None, (False, None, None)),
        (5000, (False, None, None)),
        (["a:1"], (False, None, None)),
        (b"a:1", (False, None, None)),
    ],
)
def test_address_text(steps, text, result):
    assert steps.checkValidIpConfigurationString(text) == result
    assert type(steps.checkValidIpConfigurationString(configuration=text)) is tuple


@pytest.mark.parametrize(
    "text, result",
    [
        ("Payter-P6X-Series:10.0.0.5:4000:1", (True, "Payter-P6X-Series", "10.0.0.5", 4000, 1)),
        ("TWN3-MultiISO:::0", (True, "TWN3-MultiISO", None, None, 0)),
        (":::1", (True, "", None, None, 1)),
        ("x:h:08080:00", (True, "x", "h", 8080, 0)),
        ("x:h::01", (True, "x", "h", None, 1)),
        ("x:h:1", (False, None, None, None, None)),
        ("x:h:1:0:0", (False, None, None, None, None)),
        ("x:h:1:2", (False, None, None, None, None)),
        ("x:h:1:", (False, None, None, None, None)),
        ("x:h:1:-0", (False, None, None, None, None)),
        ("x:h:12a:0", (False, None, None, None, None)),
        ("x:h: 1:0", (False, None, None, None, None)),
        (None, (False, None, None, None, None)),
        (7, (False, None, None, None, None)),
    ],
)
def test_custom_setting_text(steps, text, result):
    assert steps.checkValidCustomConfigurationString(text) == result


@pytest.mark.parametrize("text", ["x:h:²:0", "x:h:1:²"])
def test_digit_characters_that_are_no_decimal_digits_raise(steps, text):
    with pytest.raises(ValueError):
        steps.checkValidCustomConfigurationString(text)


@pytest.mark.parametrize(
    "name, parameters",
    [
        (STEP, ["config"]),
        ("checkValidIpConfigurationString", ["configuration"]),
        ("migrateRfidAndTokenReaderConfiguration", ["config", "rfidConfig", "deviceConfig", "paymentTerminalConfig"]),
        ("checkValidCustomConfigurationString", ["configuration"]),
        ("migrateCustomTerminalSetting",
         ["config", "customTerminalSetting", "deviceConfig", "terminal0Config", "terminal1Config"]),
    ],
)
def test_parameter_names(steps, name, parameters):
    assert list(inspect.signature(getattr(steps, name)).parameters) == parameters
    assert getattr(steps, name).__name__ == name


def test_helpers_take_their_parameters_by_name(steps, log):
    device, terminal0, terminal1 = {}, {}, {}
    steps.migrateCustomTerminalSetting(config={}, customTerminalSetting="CloudTerminal:h:1:0", deviceConfig=device,
                                       terminal0Config=terminal0, terminal1Config=terminal1)
    assert terminal0 == {"Type": "CloudTerminal", "IP": "h", "Port": 1}
    terminals = {}
    steps.migrateRfidAndTokenReaderConfiguration(config={}, rfidConfig={"Type": "SL025B"}, deviceConfig=device,
                                                 paymentTerminalConfig=terminals)
    assert_document(terminals, {"Terminal0": {"Type": "None"}, "Terminal1": {"Type": "None"}})
    assert device == {"TokenReader": "SL025B"}


def test_the_helpers_are_looked_up_when_called(steps, log, monkeypatch):
    seen = []
    monkeypatch.setattr(steps, "checkValidCustomConfigurationString",
                        lambda text: seen.append(text) or (True, "CloudTerminal", "h", 9, 1))
    document = migrate(steps, {"RFID": {"Type": "Custom", "Parameter": ["anything"]}})
    assert seen == ["anything"]
    assert document["PaymentTerminal"]["Terminal1"] == {"Type": "CloudTerminal", "IP": "h", "Port": 9}


# --- arbitrary documents -------------------------------------------------------------------------

NAMES = {
    "RFID", "Type", "Parameter", "Whitelist", "TerminalDisplayText", "Authentication", "AllowedAuthMethods",
    "Device", "TokenReader", "PaymentTerminal", "Terminal0", "Terminal1", "UserInterface", "UserInterfaceMode",
}
VALUES = {
    "Custom", "TWN3-MultiISO", "SL025B", "Payter-P6X-Series", "CloudTerminal", "None", "SingleUserInterface",
    "h:1", "SL025B:::1", "CloudTerminal:h:1:0", "CloudTerminal:::1", "x:h:1:2",
}



@hypothesis_settings
@given(document=documents(NAMES, VALUES))
def test_arbitrary_documents(steps, log, document):
    run_arbitrary(getattr(steps, STEP), document)


@hypothesis_settings
@given(value=anything(NAMES, VALUES))
def test_arbitrary_objects(steps, log, value):
    run_anything(getattr(steps, STEP), value)


@hypothesis_settings
@given(arguments=st.lists(anything(NAMES, VALUES), min_size=5, max_size=5))
def test_arbitrary_objects_at_the_helpers(steps, log, arguments):
    run_anything(steps.checkValidIpConfigurationString, arguments[0])
    run_anything(steps.checkValidCustomConfigurationString, arguments[0])
    run_anything(steps.migrateRfidAndTokenReaderConfiguration, *arguments[:4])
    run_anything(steps.migrateCustomTerminalSetting, *arguments)
