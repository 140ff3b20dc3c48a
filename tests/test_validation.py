import datetime
import inspect
import ipaddress
import importlib
import logging
import sys
import types
import typing
import zoneinfo

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from config import Validation
from wekocpp.ocpp16.data.DebugContainerValues import DebugContainerValues
from wekocpp.ocpp16.data.OCPPMeterValues import OCPPMeterValues
from wekocpp.ocpp16.data.V2XMeterValues import V2XMeterValues
from zrn.ChargeSessionUrlGenerator import ChargeSessionUrlGenerator

HUGE = 10**5000  # more digits than the interpreter converts to text by default
LONG_DIGITS = "9" * 5000

CHECKS = [
    ("timeZoneValidator", "zone", str),
    ("iPv4ValidatorStrict", "ipAddress", str),
    ("iPv4Validator", "ipAddress", str),
    ("ipv4ListValidator", "ipAddressList", typing.List[str]),
    ("periodsValidator", "periods", typing.List[typing.Dict[str, str]]),
    ("logLevelsValidation", "levelSettings", typing.List[str]),
    ("websocketAddressValidator", "websocketAddress", str),
    ("meterValueValidator", "meterValues", str),
    ("ipv6AddressValidator", "address", str),
    ("ipv6AddressListValidator", "addresses", list[str]),
    ("ipv6NetworkValidator", "network", str),
    ("sessionDetailUrlPatternValidator", "pattern", str),
    ("tqvKeyOverwriteValidator", "overwrites", list),
    ("cardHandArrowValidator", "arrow", str),
]
CHECK_NAMES = [name for name, _, _ in CHECKS]


def expect(check, value, expected):
    """`expected` is the answer (True/False) or the error class that must reach the caller."""
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected):
            check(value)
    else:
        assert check(value) is expected


def caseId(value):
    """Short test ids; the repr of a huge integer is itself refused by the interpreter."""
    try:
        text = repr(value)
    except ValueError:
        text = f"<{type(value).__name__} of many digits>"
    return text if len(text) <= 40 else text[:37] + "..."


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class BrokenItem(dict):
    def __getitem__(self, key):
        raise RuntimeError("broken lookup")


# --- module ---------------------------------------------------------------------------------------


def test_module_is_a_shared_library_binding_its_imports_then_the_checks_in_order():
    assert Validation.__file__.endswith(".so")
    public = [k for k in vars(Validation) if not k.startswith("__")]
    assert public == [
        "ipaddress", "logging", "zoneinfo", "datetime", "IPv6Address", "IPv6Network", "Dict", "List",
        "ChargeSessionUrlGenerator", "DebugContainerValues", "OCPPMeterValues", "V2XMeterValues",
    ] + CHECK_NAMES
    assert Validation.ipaddress is ipaddress
    assert Validation.logging is logging
    assert Validation.zoneinfo is zoneinfo
    assert Validation.datetime is datetime.datetime
    assert Validation.IPv6Address is ipaddress.IPv6Address
    assert Validation.IPv6Network is ipaddress.IPv6Network
    assert (Validation.Dict, Validation.List) == (typing.Dict, typing.List)
    assert Validation.ChargeSessionUrlGenerator is ChargeSessionUrlGenerator
    assert Validation.DebugContainerValues is DebugContainerValues
    assert Validation.OCPPMeterValues is OCPPMeterValues
    assert Validation.V2XMeterValues is V2XMeterValues


@pytest.mark.parametrize("name,parameter,declared", CHECKS)
def test_check_signature_annotations_and_identity(name, parameter, declared):
    check = getattr(Validation, name)
    assert list(inspect.signature(check).parameters) == [parameter]
    assert check.__annotations__ == {parameter: declared, "return": bool}
    assert (check.__name__, check.__qualname__, check.__module__) == (name, name, "config.Validation")
    with pytest.raises(TypeError):
        check()
    with pytest.raises(TypeError):
        check("", "")


@pytest.mark.parametrize(
    "missing",
    [
        "zrn.ChargeSessionUrlGenerator",
        "wekocpp.ocpp16.data.DebugContainerValues",
        "wekocpp.ocpp16.data.OCPPMeterValues",
        "wekocpp.ocpp16.data.V2XMeterValues",
    ],
)
def test_import_fails_without_a_host_module_and_leaves_no_module(monkeypatch, missing):
    monkeypatch.delitem(sys.modules, "config.Validation")
    monkeypatch.setitem(sys.modules, missing, None)
    with pytest.raises(ImportError) as raised:
        importlib.import_module("config.Validation")
    assert missing in str(raised.value)
    assert "config.Validation" not in sys.modules


def test_import_fails_when_a_host_module_lacks_its_class(monkeypatch):
    monkeypatch.delitem(sys.modules, "config.Validation")
    monkeypatch.setitem(sys.modules, "wekocpp.ocpp16.data.V2XMeterValues", types.ModuleType("V2XMeterValues"))
    with pytest.raises(ImportError, match="cannot import name 'V2XMeterValues'"):
        importlib.import_module("config.Validation")
    assert "config.Validation" not in sys.modules


class Accepting:
    """Stands in for a rebound module attribute: answers everything."""

    @staticmethod
    def ip_address(value):
        return ipaddress.IPv4Address("1.2.3.4")

    IPv4Address = ipaddress.IPv4Address


@pytest.mark.parametrize(
    "check,attribute,replacement,value,before,after",
    [
        ("iPv4Validator", "iPv4ValidatorStrict", lambda a: True, "x", False, True),
        ("ipv4ListValidator", "iPv4ValidatorStrict", lambda a: a == "", [""], False, True),
        ("ipv6AddressListValidator", "ipv6AddressValidator", lambda a: False, ["::1"], True, False),
        ("iPv4ValidatorStrict", "ipaddress", Accepting, "x", False, True),
        ("ipv6AddressValidator", "IPv6Address", lambda a: None, "x", False, True),
        ("ipv6NetworkValidator", "IPv6Network", lambda a, strict: None, "x", False, True),
        ("timeZoneValidator", "zoneinfo", types.SimpleNamespace(ZoneInfo=str, ZoneInfoNotFoundError=KeyError),
         "Nowhere/Nothing", False, True),
        ("meterValueValidator", "DebugContainerValues", type("D", (), {"Extra": 1}), "Ex.tra", False, True),
        ("logLevelsValidation", "logging", types.SimpleNamespace(getLevelName=len), ["a:SOMETHING"], False, True),
        ("periodsValidator", "datetime", types.SimpleNamespace(strptime=lambda t, f: None),
         [{"StartTime": "99:99", "EndTime": "x"}], False, True),
        ("sessionDetailUrlPatternValidator", "ChargeSessionUrlGenerator",
         type("G", (), {"validateUrlPattern": staticmethod(lambda p: True)}), "nonsense", False, True),
    ],
)
def test_checks_use_the_current_module_attributes(monkeypatch, check, attribute, replacement, value, before, after):
    function = getattr(Validation, check)
    assert function(value) is before
    monkeypatch.setattr(Validation, attribute, replacement)
    assert function(value) is after


def test_a_missing_module_attribute_is_a_name_error(monkeypatch):
    monkeypatch.delattr(Validation, "iPv4ValidatorStrict")
    with pytest.raises(NameError, match="iPv4ValidatorStrict"):
        Validation.iPv4Validator("1.2.3.4")


def refusedThenBroken(first):
    """A one-shot iterable whose second element must never be examined."""
    yield first
    raise AssertionError("element after the first refused one was examined")


@pytest.mark.parametrize(
    "check,refused",
    [
        ("ipv4ListValidator", "x"),
        ("ipv6AddressListValidator", "x"),
        ("tqvKeyOverwriteValidator", "a"),
    ],
)
def test_list_checks_stop_at_the_first_refused_element(check, refused):
    assert getattr(Validation, check)(refusedThenBroken(refused)) is False


@pytest.mark.parametrize("check", ["periodsValidator", "logLevelsValidation"])
def test_list_only_checks_stop_at_the_first_refused_element(check):
    class Stopping(list):
        def __iter__(self):
            return refusedThenBroken(5)

    assert getattr(Validation, check)(Stopping()) is False


# --- time zone ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ("Europe/Berlin", True),
        ("UTC", True),
        ("America/Argentina/Buenos_Aires", True),
        ("Etc/GMT+5", True),
        (StrSub("Europe/Paris"), True),
        ("localtime", False),
        ("Mars/Olympus_Mons", False),
        ("Europe", False),  # a directory of the database
        ("europe/berlin", False),
        (" UTC", False),
        ("UTC\0", False),
        # keys the database refuses with ValueError: not normalized, absolute, outside, no zone file
        ("", False),
        ("/etc/localtime", False),
        ("/usr/share/zoneinfo/UTC", False),
        ("../x", False),
        ("Europe/../UTC", False),
        ("Europe/", False),
        ("Europe//Berlin", False),
        ("./UTC", False),
        (".", False),
        ("zone.tab", False),
        ("tzdata.zi", False),
        ("iso3166.tab", False),
        # so many "/" components that the database's package lookup exceeds the recursion limit
        ("a/" * 400 + "b", False),
        ("a/" * 5000 + "b", False),
        # no text
        (None, False),
        (5, False),
        (1.5, False),
        (True, False),
        (b"UTC", False),
        (["UTC"], False),
        ({}, False),
        (HUGE, False),
    ],
)
def test_time_zone(value, expected):
    expect(Validation.timeZoneValidator, value, expected)


# --- IPv4 -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,strict,lenient",
    ids=caseId,
    argvalues=[
        ("192.168.0.1", True, True),
        ("0.0.0.0", True, True),
        ("255.255.255.255", True, True),
        (StrSub("10.0.0.1"), True, True),
        ("256.0.0.1", False, False),
        ("1.2.3", False, False),
        ("1.2.3.4/24", False, False),
        ("", False, True),
        ("::1", False, False),
        ("::ffff:1.2.3.4", False, False),
        (" 1.2.3.4", False, False),
        ("1.2.3.4 ", False, False),
        ("1.2.3.4\n", False, False),
        ("x" * 10000, False, False),
        # no text: the parser would take these as addresses
        (3232235521, False, False),
        (0, False, False),
        (True, False, False),
        (b"\xc0\xa8\x00\x01", False, False),
        (ipaddress.IPv4Address("1.2.3.4"), False, False),
        (None, False, False),
        (["1.2.3.4"], False, False),
        (HUGE, False, False),
    ],
)
def test_ipv4_strict_and_lenient(value, strict, lenient):
    assert Validation.iPv4ValidatorStrict(value) is strict
    assert Validation.iPv4Validator(value) is lenient


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ([], True),
        ("", True),  # iterated: no elements
        (["8.8.8.8", "1.1.1.1"], True),
        (("8.8.8.8",), True),
        (ListSub(["8.8.4.4"]), True),
        ([""], False),
        ("1.2.3.4", False),  # each character is tested as an address
        (["8.8.8.8", "x"], False),
        (["::1"], False),
        ([" 8.8.8.8"], False),
        ([3232235521], False),
        ([True], False),
        ([b"\x01\x02\x03\x04"], False),
        (b"\x01\x02\x03\x04", False),
        ([None], False),
        (None, TypeError),
        (5, TypeError),
    ],
)
def test_ipv4_list(value, expected):
    expect(Validation.ipv4ListValidator, value, expected)


# --- periods --------------------------------------------------------------------------------------


def period(start="08:00", end="17:30"):
    return {"StartTime": start, "EndTime": end}


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ([], True),
        ([period()], True),
        ([period("00:00", "23:59"), period("22:00", "06:00")], True),  # neither ordered nor compared
        ([period("8:5", "0:0")], True),
        (ListSub([period()]), True),
        ([DictSub(period())], True),
        ([{"EndTime": "17:00", "StartTime": "08:00"}], True),
        ([period("24:00")], False),
        ([period(end="10:60")], False),
        ([period("10:00:00")], False),
        ([period(" 10:00")], False),
        ([period("10:00 ")], False),
        ([period("")], False),
        ([period(), period(end="25:00")], False),
        ([dict(period(), Extra="x")], False),
        ([{"StartTime": "08:00"}], False),
        ([{"StartTime": "08:00", "Other": "09:00"}], False),
        ([period(None)], False),
        ([period(800)], False),
        ([period(b"08:00")], False),
        ([["StartTime", "EndTime"]], False),
        (["ab"], False),
        ([5], False),
        ([None], False),
        ((period(),), False),
        (period(), False),
        ("", False),
        (None, False),
        ([BrokenItem(period())], RuntimeError),
    ],
)
def test_periods(value, expected):
    expect(Validation.periodsValidator, value, expected)


# --- log levels -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ("", True),
        ([], True),
        (["ocpp:INFO"], True),
        (["ocpp:info", "modem:Debug", "ui:WARNING"], True),
        ([":DEBUG"], True),
        (["a:WARN"], True),
        (["a:FATAL"], True),
        (["a:NOTSET"], True),
        (["a:15"], True),
        (["a:99999999999999999999"], True),  # no range check
        (["a:" + "9" * 4300], True),
        (["a:\u0663"], True),  # a decimal digit of another script
        (["a b.c-d/e!:ERROR"], True),
        ([StrSub("a:INFO")], True),
        (ListSub(["a:INFO"]), True),
        ("INFO", False),
        ("a:INFO", False),
        (["a:VERBOSE"], False),
        (["a:-5"], False),
        (["a:+5"], False),
        (["a: 5"], False),
        (["a: INFO"], False),
        (["a"], False),
        (["a:"], False),
        (["a:b:INFO"], False),
        (["a\tb:INFO"], False),
        (["a\nb:10"], False),
        (["a:INFO", 5], False),
        ([None], False),
        ([b"a:INFO"], False),
        ([["a:INFO"]], False),
        (("a:INFO",), False),
        ({"a": "INFO"}, False),
        (None, False),
        (5, False),
        # more digits than the interpreter converts to an integer
        (["a:" + LONG_DIGITS], False),
        (["a\t:" + LONG_DIGITS], False),
    ],
)
def test_log_levels(value, expected):
    expect(Validation.logLevelsValidation, value, expected)


def test_log_levels_know_levels_registered_at_run_time(monkeypatch):
    monkeypatch.setattr(logging, "_levelToName", dict(logging._levelToName))
    monkeypatch.setattr(logging, "_nameToLevel", dict(logging._nameToLevel))
    assert Validation.logLevelsValidation(["a:notice"]) is False
    logging.addLevelName(25, "NOTICE")
    assert Validation.logLevelsValidation(["a:notice"]) is True


# --- WebSocket address ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ("ws://backend.example:8080/ocpp", True),
        ("wss://backend.example/ocpp/CB1", True),
        ("ws://", True),
        ("wss://", True),
        (StrSub("wss://x"), True),
        ("WS://x", False),
        ("Wss://x", False),
        ("wss:/x", False),
        ("http://x", False),
        (" ws://x", False),
        ("", False),
        (None, AttributeError),
        (5, AttributeError),
        (["ws://x"], AttributeError),
        (b"ws://x", TypeError),
    ],
)
def test_websocket_address(value, expected):
    expect(Validation.websocketAddressValidator, value, expected)


# --- meter values ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ("Current.Import", True),
        ("Energy.Active.Import.Register,Power.Active.Import,SoC", True),
        ("Temperature.Board", True),  # only the debug container knows it
        ("Power.Active.Net", True),  # bidirectional charging
        ("CurrentImport", True),  # the name with its dots removed
        (StrSub("Voltage"), True),
        ("", False),
        ("Current.Import,", False),
        (",Current.Import", False),
        ("Current.Import,,SoC", False),
        ("Current.Import, SoC", False),
        ("Current..Import", False),
        (".SoC", False),
        ("SoC.", False),
        ("Unknown.Value", False),
        ("current.import", False),
        # names every class has are no measurands
        ("mro", False),
        ("m.r.o", False),
        ("__class__", False),
        ("__init__", False),
        ("__dict__", False),
        ("__.class__", False),
        ("_private", False),
        ("SoC,mro", False),
        (None, AttributeError),
        (5, AttributeError),
        (["SoC"], AttributeError),
        (b"SoC", TypeError),
    ],
)
def test_meter_values(value, expected):
    expect(Validation.meterValueValidator, value, expected)


def test_meter_values_ask_every_class_and_pass_other_lookup_errors(monkeypatch):
    class Failing(type):
        def __getattr__(cls, name):
            raise RuntimeError(name)

    # The first class knows the name, yet the last one is asked too.
    monkeypatch.setattr(Validation, "DebugContainerValues", Failing("Broken", (), {}))
    with pytest.raises(RuntimeError, match="CurrentImport"):
        Validation.meterValueValidator("Current.Import")


# --- IPv6 -----------------------------------------------------------------------------------------

PACKED_V6 = b"\x00" * 15 + b"\x01"


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ("", True),
        ("::1", True),
        ("2001:db8::1", True),
        ("2001:0db8:0000:0000:0000:0000:0000:0001", True),
        ("fe80::1%eth0", True),
        ("::ffff:1.2.3.4", True),
        (StrSub("::"), True),
        ("1.2.3.4", False),
        ("2001:db8::1/64", False),
        (" ::1", False),
        ("::1 ", False),
        ("gggg::", False),
        ("2001:db8:::1", False),
        ("1:2:3:4:5:6:7:8:9", False),
        # no text: the parser would take these as addresses
        (1, False),
        (True, False),
        (PACKED_V6, False),
        (ipaddress.IPv6Address("::1"), False),
        (None, False),
        (["::1"], False),
        (HUGE, False),
    ],
)
def test_ipv6_address(value, expected):
    expect(Validation.ipv6AddressValidator, value, expected)


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ("", True),
        ([], True),
        (["", ""], True),
        (["::1", "2001:db8::1"], True),
        (["", "fe80::1"], True),
        (("::1",), True),
        (["::1", "x"], False),
        (["1.2.3.4"], False),
        ("::1", False),  # each character is tested as an address
        ([1], False),
        ([True], False),
        ([PACKED_V6], False),
        ([None], False),
        (None, TypeError),
        (5, TypeError),
    ],
)
def test_ipv6_address_list(value, expected):
    expect(Validation.ipv6AddressListValidator, value, expected)


class GrowsListsItMeets:
    """An empty sequence whose comparison appends to a list it is compared with."""

    def __eq__(self, other):
        if isinstance(other, list):
            other.append(1)
        return False

    __hash__ = None

    def __iter__(self):
        return iter(())


def test_ipv6_address_list_empty_forms_are_not_changed_by_a_comparison():
    assert Validation.ipv6AddressListValidator(GrowsListsItMeets()) is True
    assert Validation.ipv6AddressListValidator([1]) is False
    assert Validation.ipv6AddressListValidator([]) is True


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ("", True),
        ("2001:db8::/32", True),
        ("2001:db8::1/64", True),  # host bits set
        ("::1", True),  # a bare address: prefix length 128
        ("::/0", True),
        ("::1/128", True),
        ("::1/129", False),
        ("::1/-1", False),
        ("1.2.3.0/24", False),
        ("2001:db8::/ 32", False),
        (" 2001:db8::/32", False),
        ("x", False),
        # no text: the parser would take these as networks
        (1, False),
        (PACKED_V6, False),
        (("::1", 64), False),
        (ipaddress.IPv6Network("::/0"), False),
        (None, False),
        (["::/0"], False),
    ],
)
def test_ipv6_network(value, expected):
    expect(Validation.ipv6NetworkValidator, value, expected)


# --- session-details URL pattern ------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ("", True),
        ("https://portal.example/sessions/{sessionId}", True),
        ("http://[::1]:8080/{chargeBoxId}/{transactionId}", True),
        ("ftp://portal.example/{sessionId}", False),
        ("https://portal.example/{unknown}", False),
        ("https://portal example/", False),
        (None, TypeError),
        (5, TypeError),
    ],
)
def test_session_detail_url_pattern(value, expected):
    expect(Validation.sessionDetailUrlPatternValidator, value, expected)


def test_session_detail_url_pattern_passes_the_host_answer_unchanged(monkeypatch):
    calls = []
    verdict = object()

    class Generator:
        @classmethod
        def validateUrlPattern(cls, pattern):
            calls.append((cls, pattern))
            return verdict

    monkeypatch.setattr(Validation, "ChargeSessionUrlGenerator", Generator)
    assert Validation.sessionDetailUrlPatternValidator("") is True
    assert calls == []
    assert Validation.sessionDetailUrlPatternValidator("x") is verdict
    assert calls == [(Generator, "x")]


# --- key overwrites -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ([], True),
        ([":"], True),
        (["key:value"], True),
        (["key:"], True),
        ([":value"], True),
        (["a:b", "c:d"], True),
        (("a:b",), True),
        ([StrSub("a:b")], True),
        ("", True),  # iterated: no elements
        (":", True),  # iterated: one element ":"
        (["a"], False),
        ([""], False),
        (["a:b:c"], False),
        (["::"], False),
        (["a:b", "c"], False),
        ("a:b", False),
        (None, TypeError),
        (5, TypeError),
        ([b"a:b"], TypeError),
        ([5], AttributeError),
        ([None], AttributeError),
        ([["a", "b"]], AttributeError),
    ],
)
def test_key_overwrites(value, expected):
    expect(Validation.tqvKeyOverwriteValidator, value, expected)


# --- card-hand arrow ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,expected",
    ids=caseId,
    argvalues=[
        ("0", True),
        ("359", True),
        ("360", False),
        ("00359", True),
        ("-1", False),
        ("+5", False),
        (" 5", False),
        ("3.5", False),
        ("", False),
        ("\u0663\u0665\u0669", True),  # 359 in another script's decimal digits
        ("auto", True),
        ("AUTO", True),
        ("AuTo", True),
        ("none", True),
        ("NONE", True),
        ("None", True),
        ("autox", False),
        (" auto", False),
        (StrSub("Auto"), True),
        (None, True),  # its text is "None"
        (0, True),
        (359, True),
        (360, False),
        (-1, False),
        (True, False),
        (5.0, False),
        (float("nan"), False),
        (["auto"], False),
        # more digits than the interpreter converts between text and integer
        ("0" * 4300, True),
        ("0" * 5000, False),
        (LONG_DIGITS, False),
        (HUGE, False),
        (-HUGE, False),
        ([HUGE], False),
    ],
)
def test_card_hand_arrow(value, expected):
    expect(Validation.cardHandArrowValidator, value, expected)


# --- arbitrary objects ----------------------------------------------------------------------------


class Hostile(Exception):
    pass


class HostileObject:
    def __str__(self):
        raise Hostile("str")

    def __eq__(self, other):
        raise Hostile("eq")

    def __hash__(self):
        raise Hostile("hash")

    def __len__(self):
        raise Hostile("len")

    def __iter__(self):
        raise Hostile("iter")

    def __getitem__(self, key):
        raise Hostile("getitem")

    def __repr__(self):
        return "HostileObject()"


class HostileStr(str):
    def __str__(self):
        raise Hostile("str")

    def __eq__(self, other):
        raise Hostile("eq")

    def __hash__(self):
        raise Hostile("hash")

    def __repr__(self):
        return "HostileStr()"


def selfReferential():
    items = ["::1"]
    items.append(items)
    return items


# Errors the checks let through for values of other types; the hostile objects' own errors
# reach the caller from every check.
LET_THROUGH = {
    "ipv4ListValidator": (TypeError,),
    "ipv6AddressListValidator": (TypeError,),
    "websocketAddressValidator": (AttributeError, TypeError),
    "meterValueValidator": (AttributeError, TypeError),
    "sessionDetailUrlPatternValidator": (TypeError,),  # the host's check refuses what is no text
    "tqvKeyOverwriteValidator": (AttributeError, TypeError),
}

texts = st.one_of(
    st.text(),
    st.text(alphabet=":,./_ \t\n\0\x85\u0663%0123456789abcdefABCDEF"),
    st.sampled_from([
        "", "localtime", "zone.tab", "../x", "/etc/localtime", "Europe/", "UTC", "mro", "__class__",
        "ws://", "a:INFO", "SoC,Current.Import", "::1", "1.2.3.4", "359", "auto", "\udc80",
    ]),
    st.sampled_from([4301, 5000]).map(lambda digits: "9" * digits),
    st.text().map(StrSub),
)
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.sampled_from([5000, -5000, 20]).map(lambda digits: 10 ** abs(digits) * (1 if digits > 0 else -1)),
    st.floats(allow_nan=True, allow_infinity=True),
    st.binary(),
    texts,
    st.builds(HostileObject),
    st.builds(HostileStr, st.text()),
    st.builds(selfReferential),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(ListSub),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(st.text(max_size=12), inner, max_size=3),
        st.dictionaries(st.sampled_from(["StartTime", "EndTime", "x"]), inner, max_size=3).map(DictSub),
    ),
    max_leaves=12,
)


@pytest.mark.parametrize("name", CHECK_NAMES)
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(value=values)
def test_every_check_answers_a_boolean_or_a_named_error_for_any_object(name, value):
    allowed = LET_THROUGH.get(name, ()) + (Hostile,)
    try:
        result = getattr(Validation, name)(value)
    except allowed:
        return
    assert result is True or result is False
