"""Validated writes and restores: conversion to the parameter's type, each check in its order, the
store into both views, the change notice, the save request, and hooks replaced by subclasses."""
import logging
import math

import pytest

from messaging.Router import Router
from messaging.messages.UserInteraction import ConfigParameterChangedMsg
from test_settings_view_base import files, logs, view, viewsAgree  # noqa: F401

REFUSED = object()  # the write is refused: the current value comes back with False

CONVERT_FAILED = "Failed to convert %s based on %s/%s with %s."
EVALUATION_FAILED = "Exception happened while string evaluation: %s"


def selfReferential():
    value = [1]
    value.append(value)
    return value


@pytest.fixture
def loaded(files):
    """A view loaded from a local file that names no parameter: nothing has changed yet."""
    files.write(files.local, {})
    return files.build()


def lastNotice():
    notices = Router.messagesOfType(ConfigParameterChangedMsg)
    return (notices[-1].path, notices[-1].value) if notices else None


class TestConversion:
    @pytest.mark.parametrize("path, value, stored, warning", [
        ("Flags/Enable", "TRUE", True, None),
        ("Flags/Enable", "0", False, None),
        ("Flags/Enable", "false", False, None),
        ("Flags/Enable", " true", REFUSED, None),
        ("Flags/Enable", 2, True, None),
        ("Flags/Enable", None, False, None),
        ("Net/Port", "42", 42, None),
        ("Net/Port", 3.9, 3, None),
        ("Net/Port", "3.9", REFUSED, CONVERT_FAILED),
        ("Net/Port", True, True, None),
        ("Net/Port", b"17", 17, None),
        ("Net/Port", [1], REFUSED, CONVERT_FAILED),
        ("Limits/Voltage", 240, 240.0, None),
        ("Limits/Voltage", "abc", REFUSED, CONVERT_FAILED),
        ("Text/Name", 5, "5", None),
        ("Text/Name", None, "None", None),
        ("Text/Name", b"caf\xc3\xa9", "café", None),
        ("Lists/Plugs", "[1, 3]", [1, 3], None),
        ("Lists/Plugs", "(3, 1)", [3, 1], None),
        ("Lists/Plugs", "[1,", REFUSED, EVALUATION_FAILED),
        ("Lists/Plugs", "abc", REFUSED, CONVERT_FAILED),
        ("Lists/Plugs", 7, REFUSED, CONVERT_FAILED),
        ("Lists/Plugs", ["2", 1.0], [2, 1], None),
        ("Lists/Plugs", [], [], None),
        ("Lists/Switches", [True], [1], None),
        ("Lists/Ratios", ["1.5"], [1.5], None),
        ("Lists/Names", [1, 2], ["1", "2"], None),
        ("Lists/Free", "[1, 'x', [2]]", [1, "x", [2]], None),
        ("Lists/Free", (1, 2), REFUSED, None),
        ("Lists/Free", "(1, 2)", REFUSED, None),
    ])
    def test_values_convert_to_the_type_of_the_default(self, view, logs, path, value, stored, warning):
        current = view.getValue(path)
        result = view.setValueSucceeded(path, value)
        if stored is REFUSED:
            assert result == (current, False) and view.getValue(path) == current
        else:
            assert result == (stored, True) and type(result[0]) is type(stored)
            assert view.getValue(path) == stored
        warnings = [text for _, text, _ in logs("WARNING") if not text.startswith("Parsing deprecated")]
        assert warnings == ([warning] if warning else [])

    def test_untyped_list_is_stored_as_given(self, view):
        value = [{"a": 1}, None, "x"]
        assert view.setValueSucceeded("Lists/Free", value)[0] is value
        assert view._flatConfigMerged["Lists/Free"]["ConfigValue"] is value
        assert view._localConfig["Lists"]["Free"] is value

    def test_undecodable_bytes_raise(self, view):
        with pytest.raises(UnicodeDecodeError):
            view.setValue("Net/Port", b"\xff")
        assert lastNotice() is None

    def test_object_default_has_no_converter(self, view):
        with pytest.raises(KeyError):
            view.setValue("Objects/Map", "x")
        assert view.setValueSucceeded("Objects/Map", {"b": [1]}) == ({"b": [1]}, True)

    @pytest.mark.parametrize("candidate, expected", [
        ("TRUE", True), ("0", False), ("1", True), ("False", False), (" true", None), ("yes", None),
        (2, True), (0.0, False), (None, False), ([], False), ([0], True),
    ])
    def test_convert_to_bool(self, view, candidate, expected):
        assert view._convertToBool(candidate) is expected

    @pytest.mark.parametrize("candidate, expected", [
        ("abc", b"abc"), ("é", "é".encode()), (3, b"\0\0\0"), ([1, 255], b"\x01\xff"), (b"x", b"x"),
    ])
    def test_convert_to_bytes(self, view, candidate, expected):
        assert view._convertToBytes(candidate) == expected

    @pytest.mark.parametrize("candidate", [None, 1.5, -1, [256]])
    def test_convert_to_bytes_errors(self, view, candidate):
        with pytest.raises((TypeError, ValueError)):
            view._convertToBytes(candidate)

    @pytest.mark.parametrize("arguments, expected", [
        (("[1, 2]", [1], []), [1, 2]),
        (([True, 0], [True], []), [1, 0]),
        ((["1.5"], [], [0.5]), [1.5]),
        (([1], [], ["a"]), ["1"]),
        (([1], [None], []), None),
        (("{'a': 1}", [], []), None),
        (("[[1]]", [], []), [[1]]),
    ])
    def test_convert_to_list(self, view, arguments, expected):
        assert view._convertToList(arguments) == expected

    @pytest.mark.parametrize("arguments, error", [
        (("x", [1]), ValueError),
        ((1, [1], [], 4), ValueError),
        (5, TypeError),
        ((5, [1], []), TypeError),
        (("unknown", [1], []), ValueError),
    ])
    def test_convert_to_list_errors(self, view, arguments, error):
        with pytest.raises(error):
            view._convertToList(arguments)

    def test_type_conversion_dispatch(self, view, logs):
        assert view._typeConversion(b"[1]", [1, 2], [1]) == [1]
        assert view._typeConversion("x", 1, 1) is None
        assert logs("WARNING")[-1] == ("WARNING", CONVERT_FAILED, ("x", 1, 1, logs("WARNING")[-1][2][3]))
        assert isinstance(logs("WARNING")[-1][2][3], ValueError)
        for default in (None, {}, (1,)):
            with pytest.raises(KeyError):
                view._typeConversion("x", default, None)

    def test_converter_table_is_read_from_the_instance(self, view):
        view._conversionToType[int] = lambda candidate: 21
        assert view.setValueSucceeded("Net/Port", "anything") == (21, True)


class TestChecks:
    @pytest.mark.parametrize("path, value, result, info", [
        ("Lists/Plugs", [4], REFUSED, "List element validation failed at %s for %s"),
        ("Lists/Plugs", "[3, 3]", [3, 3], None),
        ("Flags/Locked", True, REFUSED, "Permission check failed at %s"),
        ("Flags/ServiceOnly", True, True, None),
        ("Flags/NoService", True, True, None),
        ("Net/Address", "10.0.0.1", "10.0.0.1", None),
        ("Net/Address", "", "", None),
        ("Net/Address", "300.1.1.1", REFUSED, "Format validation failed at %s for %s"),
        ("Text/EmptyFormat", "y", "y", None),
        ("Net/Mode", "static", "static", None),
        ("Net/Mode", "wifi", REFUSED, "Select validation failed at %s for %s"),
        ("Text/NoChoice", "a", REFUSED, "Select validation failed at %s for %s"),
        ("Text/NullSelect", "z", "z", None),
        ("Net/Port", 70000, 65535, "Applied boundaries to %s resulting in %s"),
        ("Net/Port", 0, 1, "Applied boundaries to %s resulting in %s"),
        ("Limits/OnlyMin", -5, -5, None),
        ("Limits/NullMax", -5, -5, None),
        # a clamp to a limit of the other number type keeps the parameter's type
        ("Limits/Ratio", 3, 1.0, "Applied boundaries to %s resulting in %s"),
        ("Limits/Ratio", -0.5, 0.0, "Applied boundaries to %s resulting in %s"),
        ("Limits/Steps", 20, 10, "Applied boundaries to %s resulting in %s"),
        ("Limits/Steps", -3, 1, "Applied boundaries to %s resulting in %s"),
        # values that order against no limit or that the save could not write
        ("Limits/Voltage", math.nan, REFUSED, "Number validation failed at %s for %s"),
        ("Limits/Voltage", "nan", REFUSED, "Number validation failed at %s for %s"),
        ("Limits/Voltage", "-inf", REFUSED, "Number validation failed at %s for %s"),
        ("Net/Port", math.inf, REFUSED, "Number validation failed at %s for %s"),
        ("Text/Name", math.nan, REFUSED, "Number validation failed at %s for %s"),
        ("Lists/Free", [1, -math.inf], REFUSED, "Number validation failed at %s for %s"),
        ("Lists/Free", [[math.nan]], REFUSED, "Number validation failed at %s for %s"),
        ("Lists/Free", [{1, 2}], REFUSED, "JSON validation failed at %s for %s"),
        ("Lists/Free", "[b'x']", REFUSED, "JSON validation failed at %s for %s"),
        ("Lists/Free", "[{1, 2}]", REFUSED, "JSON validation failed at %s for %s"),
        ("Lists/Free", [{1: "a"}], REFUSED, "JSON validation failed at %s for %s"),
        ("Lists/Free", [object()], REFUSED, "JSON validation failed at %s for %s"),
        ("Lists/Free", selfReferential(), REFUSED, "JSON validation failed at %s for %s"),
        ("Lists/Free", [{"a": [1, None, True, 1.5, "x"]}, (1, 2)], [{"a": [1, None, True, 1.5, "x"]}, (1, 2)],
         None),
    ])
    def test_each_check(self, loaded, logs, path, value, result, info):
        before = (loaded._configChanged, loaded.getValue(path))
        outcome = loaded.setValueSucceeded(path, value)
        infos = [text for _, text, _ in logs("INFO") if text != "Set value at %s %s with value %s"]
        if result is REFUSED:
            assert outcome == (before[1], False)
            assert (loaded._configChanged, loaded.getValue(path)) == before
        else:
            assert outcome == (result, True) and type(outcome[0]) is type(result)
            assert loaded.getValue(path) == result and loaded._configChanged is True
        assert infos[-1:] == ([info] if info else [])

    def test_deeply_nested_value_is_refused(self, view):
        value = []
        for _ in range(5000):
            value = [value]
        # A logger of its own that keeps records unformatted: the value has no text form within the
        # recursion limit, and a capturing handler that formats would fail on it.
        logger = logging.Logger("deep_value")
        records = []
        handler = logging.Handler()
        handler.emit = records.append
        logger.addHandler(handler)
        view._configLog = logger
        assert view.setValueSucceeded("Lists/Free", value) == ([], False)
        assert [(r.msg, r.args[0]) for r in records] == [("JSON validation failed at %s for %s", "Lists/Free"),
                                                         ("Set value at %s %s with value %s", "Lists/Free")]
        assert records[0].args[1] is value

    def test_format_name_unknown_to_the_table(self, view):
        with pytest.raises(KeyError):
            view.setValue("Text/Unknown", "y")

    def test_format_table_of_the_class_itself(self, files, monkeypatch):
        from config.SettingsView import SettingsView

        sub = type(SettingsView)("Sub", (SettingsView,), {"FORMAT_VALIDATION_DICT": {}})
        view = files.build(sub)
        assert view.setValueSucceeded("Net/Address", "300.1.1.1") == ("192.168.0.10", False)
        monkeypatch.setitem(SettingsView.FORMAT_VALIDATION_DICT, "IPv4", lambda value: True)
        assert view.setValueSucceeded("Net/Address", "300.1.1.1") == ("300.1.1.1", True)

    @pytest.mark.parametrize("path, error, message", [
        ("No/Such", ValueError, "Config Parameter in Base Config No/Such not set"),
        ("/Net/Port", ValueError, "Config Parameter in Base Config /Net/Port not set"),
        ("Numbers/Mismatch", TypeError, "Type mismatch: 2 is <class 'int'> but default 1.5 is <class 'float'>"),
        ("Numbers/NullDefault", TypeError,
         "Type mismatch: 1 is <class 'int'> but default None is <class 'NoneType'>"),
        ("Text/NoDefault", TypeError, "Type mismatch: x is <class 'str'> but default None is <class 'NoneType'>"),
    ])
    def test_errors_reach_the_caller_before_any_effect(self, loaded, logs, path, error, message):
        with pytest.raises(error) as caught:
            loaded.setValue(path, 1)
        assert caught.value.args == (message,)
        assert lastNotice() is None and loaded._configChanged is False
        assert not [r for r in logs() if r[1].startswith("Set value")]
        if error is TypeError:
            assert logs("INFO")[-1] == ("INFO", message, ())
        else:
            assert logs("INFO")[-1] == ("INFO", "Access to non existing base value %s", (path,))

    def test_parameter_without_value(self, view, logs):
        view.setDefault("Text/NoDefault")
        with pytest.raises(ValueError) as caught:
            view.setValue("Text/NoDefault", "y")
        assert caught.value.args == ("Config Parameter Text/NoDefault not set",)
        assert logs("INFO")[-1] == ("INFO", "Access to non existing value %s", ("Text/NoDefault",))


class TestStore:
    def test_accepted_value_is_one_object_in_both_views(self, loaded):
        value, success = loaded.setValueSucceeded("Lists/Plugs", "[3]")
        assert success is True
        assert loaded._flatConfigMerged["Lists/Plugs"]["ConfigValue"] is value
        assert loaded._localConfig == {"Lists": {"Plugs": value}}
        assert loaded._configChanged is True

    def test_failed_nested_store_leaves_both_views_as_they_were(self, files):
        files.write(files.local, {"Limits": 3})
        view = files.build()
        with pytest.raises(TypeError):
            view.setValue("Limits/Current", 20)
        assert view.getValue("Limits/Current") == 16 and view._localConfig == {"Limits": 3}
        assert view._configChanged is False

    def test_set_value_returns_the_first_item(self, view):
        assert view.setValue("Net/Port", "81") == 81
        assert view.setValue("Net/Mode", "wifi") == "dhcp"


class TestChangeNotice:
    @pytest.mark.parametrize("value, notice, status", [
        (8080, 8080, "succeeded"),
        ("abc", 80, "failed"),
        (70000, 65535, "succeeded"),
    ])
    def test_every_write_is_announced(self, view, logs, value, notice, status):
        view.setValueSucceeded("Net/Port", value)
        assert lastNotice() == ("Net/Port", notice)
        assert logs("INFO")[-1] == ("INFO", "Set value at %s %s with value %s", ("Net/Port", status, value))

    def test_the_router_of_the_instance_sends(self, view):
        sent = []
        view._router = type("QuietRouter", (), {"send": lambda self, message: sent.append(message)})()
        view.setValue("Net/Port", 81)
        assert [(m.path, m.value) for m in sent] == [("Net/Port", 81)] and lastNotice() is None

    def test_router_error_reaches_the_caller_after_the_store(self, view):
        def fail(message):
            raise OSError("router down")

        view._router = type("BrokenRouter", (), {"send": staticmethod(fail)})()
        with pytest.raises(OSError):
            view.setValue("Net/Port", 81)
        assert view.getValue("Net/Port") == 81 and viewsAgree(view) == []


    def test_names_rebound_after_earlier_writes_take_effect(self, view, monkeypatch):
        """The message type and the nested store are looked up anew once their names are rebound,
        in the model's namespace or in the messages module, however often writes ran before."""
        import config.SettingsView as module
        from messaging.messages import UserInteraction

        for port in (81, 82):
            view.setValue("Net/Port", port)

        class Other(ConfigParameterChangedMsg):
            pass

        def sentType(port):
            view.setValue("Net/Port", port)
            return type(Router.messagesOfType(ConfigParameterChangedMsg)[-1])

        monkeypatch.setattr(UserInteraction, "ConfigParameterChangedMsg", Other)
        assert sentType(83) is Other
        monkeypatch.setattr(UserInteraction, "ConfigParameterChangedMsg", ConfigParameterChangedMsg)
        assert sentType(84) is ConfigParameterChangedMsg
        monkeypatch.setattr(module, "UserInteraction", type("Messages", (), {"ConfigParameterChangedMsg": Other}))
        assert sentType(85) is Other
        monkeypatch.undo()
        assert sentType(85) is ConfigParameterChangedMsg

        stores = []
        monkeypatch.setattr(module, "setValueFromPath", lambda **kw: stores.append(kw))
        view.setValue("Net/Port", 86)
        assert stores == [{"d": view._localConfig, "path": "Net/Port", "delimiter": "/", "value": 86}]
        assert view._localConfig["Net"]["Port"] == 85


class TestRestore:
    @pytest.mark.parametrize("method, source, value", [
        ("setDefault", "Default", "station"), ("setBaseConfigValue", "Value", "box"),
    ])
    def test_restore(self, loaded, logs, method, source, value):
        loaded.setValue("Text/Name", "other")
        assert getattr(loaded, method)("Text/Name") == value
        node = loaded._flatConfigMerged["Text/Name"]
        assert node["ConfigValue"] is node[source] and loaded._localConfig["Text"]["Name"] is node[source]
        assert lastNotice() == ("Text/Name", value)
        assert logs("INFO")[-1] == ("INFO", "Restored %s from base %s", ("Text/Name", source))

    def test_restore_applies_no_check(self, view):
        view._flatConfigMerged["Net/Port"]["Default"] = "not a number"
        assert view.setDefault("Net/Port") == "not a number"

    def test_restore_announces_before_it_stores(self, view):
        seen = []
        view._router = type("R", (), {"send": lambda self, m: seen.append(view.getValue("Text/Name"))})()
        view.setDefault("Text/Name")
        assert seen == ["box"] and view.getValue("Text/Name") == "station"

    @pytest.mark.parametrize("method", ["setDefault", "setBaseConfigValue"])
    def test_restore_of_a_missing_path(self, loaded, logs, method):
        assert getattr(loaded, method)("No/Such") is None
        assert lastNotice() is None and loaded._configChanged is False
        assert logs("INFO")[-1] == ("INFO", "Access to non existing base value %s in _setFromBase", ("No/Such",))

    def test_restore_from_another_source_is_refused_before_anything(self, loaded):
        with pytest.raises(ValueError):
            loaded._setFromBase("Unit", "Net/Port")
        assert lastNotice() is None and loaded._localConfig == {}


class TestHooks:
    def test_save_is_requested_after_every_write_and_restore(self, files):
        from config.SettingsView import SettingsView

        requests = []
        sub = type(SettingsView)("Sub", (SettingsView,), {"_scheduleConfigSave": lambda self: requests.append(1)})
        view = files.build(sub)
        requests.clear()
        view.setValue("Net/Port", 81)
        view.setValue("Net/Mode", "wifi")
        view.setDefault("Net/Port")
        view.setDefault("No/Such")
        with pytest.raises(ValueError):
            view.setValue("No/Such", 1)
        assert len(requests) == 3

    def test_overrides_of_a_python_subclass_are_called(self, files):
        from config.SettingsView import SettingsView

        calls = []

        class Sub(SettingsView):
            def _typeConversion(self, valueCandidate, baseDefault, baseValue):
                calls.append("convert")
                return 33

            def _applyBoundaries(self, value, baseMin, baseMax):
                calls.append("bound")
                return value + 1

        view = files.build(Sub)
        assert view.setValueSucceeded("Net/Port", "x") == (34, True)
        assert calls == ["convert", "bound"]

    def test_write_steps_called_through_the_instance(self, files):
        from config.SettingsView import SettingsView

        class Sub(SettingsView):
            def _evaluateAndSetValue(self, path, value):
                return [value * 2, 0]

            def getValuePermission(self, path):
                return ("generated", "Read")

        view = files.build(Sub)
        assert view.setValueSucceeded("Net/Port", 4) == (8, 0)
        assert lastNotice() == ("Net/Port", 8)
        assert view.setValue("Net/Port", 4) == 8
        assert view.getValue("Net/Port") == "generated"

    def test_overrides_on_the_instance_and_later_on_the_class(self, files):
        from config.SettingsView import SettingsView

        sub = type(SettingsView)("Sub", (SettingsView,), {})
        view = files.build(sub)
        assert view.setValue("Net/Port", 81) == 81
        view._evaluateAndSetValue = lambda path, value: ("instance", True)
        assert view.setValue("Net/Port", 82) == "instance"
        del view._evaluateAndSetValue
        sub._evaluateAndSetValue = lambda self, path, value: ("class", True)
        assert view.setValue("Net/Port", 83) == "class"
        del sub._evaluateAndSetValue
        assert view.setValue("Net/Port", 84) == 84

    def test_result_of_an_override_is_unpacked_like_a_pair(self, files):
        from config.SettingsView import SettingsView

        view = files.build(type(SettingsView)("Sub", (SettingsView,), {
            "_evaluateAndSetValue": lambda self, path, value: (1, 2, 3)}))
        with pytest.raises(ValueError, match="too many values to unpack"):
            view.setValue("Net/Port", 1)
