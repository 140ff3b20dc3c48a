"""Reads from memory: values with generated values and copies, permissions, deprecated settings,
base-node metadata, key listings, the whole configuration and the version comparison."""
import pytest

from config.data.GeneratedSettings import GeneratedSettings
from test_settings_view_base import BASE, files, logs, view  # noqa: F401

LOGS = "System/LogManager/AvailableLogs"


class TestGeneratedValues:
    @pytest.mark.parametrize("generated, expected", [
        (["main", "ocpp"], ["main", "ocpp"]),
        ("text", "text"),
        (7, 7),
        ([], ["main"]),
        (0, ["main"]),
        (False, ["main"]),
        (None, ["main"]),
        ("", ["main"]),
    ])
    def test_truthy_callback_result_wins(self, view, generated, expected):
        calls = []
        view.addRuntimeConfigParameter(GeneratedSettings.availableLogs, lambda: calls.append(1) or generated)
        assert view.getValue(LOGS) == expected
        assert view.getValuePermission(LOGS) == (expected, None)
        assert len(calls) == 2

    def test_generated_list_is_a_deep_copy(self, view):
        produced = [["a"], "b"]
        view.addRuntimeConfigParameter(GeneratedSettings.availableLogs, lambda: produced)
        value = view.getValue(LOGS)
        assert value == produced and value is not produced and value[0] is not produced[0]

    def test_generated_value_of_invalid_type(self, view, logs):
        view.addRuntimeConfigParameter(GeneratedSettings.availableLogs, lambda: {"a": 1})
        with pytest.raises(TypeError) as caught:
            view.getValue(LOGS)
        message = "Value at %s has invalid type <class 'dict'>" % LOGS
        assert caught.value.args == (message,) and logs("INFO")[-1] == ("INFO", message, ())

    def test_callback_error_reaches_the_caller(self, view):
        def broken():
            raise RuntimeError("no logs")

        view.addRuntimeConfigParameter(GeneratedSettings.availableLogs, broken)
        with pytest.raises(RuntimeError):
            view.getValue(LOGS)
        with pytest.raises(RuntimeError):
            view.getConfigItems()

    def test_registration_by_path_text_is_ignored(self, view):
        assert view.addRuntimeConfigParameter(LOGS, lambda: ["x"]) is None
        assert view.addRuntimeConfigParameter(GeneratedSettings.availableLogs.value, lambda: ["x"]) is None
        assert view._runtimeConfigParam == {} and view.getValue(LOGS) == ["main"]

    def test_second_registration_replaces_the_first(self, view):
        view.addRuntimeConfigParameter(GeneratedSettings.availableLogs, lambda: ["first"])
        view.addRuntimeConfigParameter(GeneratedSettings.availableLogs, lambda: ["second"])
        assert list(view._runtimeConfigParam) == [LOGS] and view.getValue(LOGS) == ["second"]

    def test_callback_without_base_node_helps_nothing(self, view):
        view._runtimeConfigParam["No/Such"] = lambda: 5
        with pytest.raises(ValueError):
            view.getValue("No/Such")
        assert all(item[0] != "/No/Such" for item in view.getConfigItems())


class TestTypedReads:
    @pytest.mark.parametrize("path, value, permission", [
        ("Net/Port", 80, "Read"),
        ("Net/Mode", "dhcp", "ReadWrite"),
        ("Limits/Voltage", 230.0, None),
        ("Flags/Enable", True, "ReadWrite"),
        ("Flags/NoService", False, None),
        ("Lists/Plugs", [1, 2], None),
    ])
    def test_value_and_service_permission(self, view, path, value, permission):
        assert view.getValuePermission(path) == (value, permission)
        assert view.getValue(path) == value and type(view.getValue(path)) is type(value)

    def test_lists_are_deep_copies(self, view):
        view.setValue("Lists/Free", [[1], 2])
        value = view.getValue("Lists/Free")
        value[0].append(9)
        assert view.getValue("Lists/Free") == [[1], 2]

    def test_other_values_are_the_stored_objects(self, view):
        assert view.getValue("Text/Name") is view._flatConfigMerged["Text/Name"]["ConfigValue"]

    def test_missing_parameter(self, view, logs):
        for path in ("No/Such", "/Net/Port", "Net", ""):
            with pytest.raises(ValueError) as caught:
                view.getValue(path)
            assert caught.value.args == ("Config Parameter in Base Config %s not set" % path, path)
            assert logs("INFO")[-1] == ("INFO", "Access to non existing base value %s", (path,))

    def test_parameter_without_value(self, view, logs):
        view.setDefault("Text/NoDefault")
        with pytest.raises(ValueError) as caught:
            view.getValuePermission("Text/NoDefault")
        assert caught.value.args == ("Config Parameter Text/NoDefault not set",)
        assert logs("INFO")[-1] == ("INFO", "Access to non existing value %s", ("Text/NoDefault",))

    def test_section_value_has_an_invalid_type(self, view):
        with pytest.raises(TypeError, match="^Value at Objects/Map has invalid type <class 'dict'>$"):
            view.getValue("Objects/Map")

    @pytest.mark.parametrize("path", [None, 5, ("Net", "Port")])
    def test_path_that_names_no_parameter(self, view, path):
        with pytest.raises(ValueError):
            view.getValue(path)

    def test_unhashable_path(self, view):
        with pytest.raises(TypeError):
            view.getValue(["Net/Port"])


class TestLegacyValues:
    @pytest.fixture
    def legacy(self, files):
        files.write(files.local, {})
        files.write(files.deprecated, {"Old": {"Speed": 3, "Names": [["a"]], "Section": {"x": 1}, "Nothing": None},
                                       "Flat": 7})
        return files.build()

    @pytest.mark.parametrize("path, expected", [
        ("Old/Speed", 3), ("Old/Names", [["a"]]), ("Old/Nothing", None), ("Old/Missing", None),
        ("Missing/Path", None), ("Flat/Below", 7),
    ])
    def test_value_of_the_deprecated_configuration(self, legacy, path, expected):
        assert legacy.getLegacyValue(path) == expected

    def test_list_is_a_deep_copy(self, legacy):
        value = legacy.getLegacyValue("Old/Names")
        value[0].append("b")
        assert legacy._deprecatedConfig["Old"]["Names"] == [["a"]]

    def test_section_has_an_invalid_type(self, legacy, logs):
        with pytest.raises(TypeError) as caught:
            legacy.getLegacyValue("Old/Section")
        assert caught.value.args == ("Legacy value at Old/Section has invalid type <class 'dict'>",)
        assert logs("INFO")[-1][1] == caught.value.args[0]

    def test_no_deprecated_configuration(self, view):
        assert view.getLegacyValue("Net/Port") is None


class TestMetadata:
    def test_base_node(self, view):
        node = view.getBaseNode("Net/Mode")
        assert list(node.items()) == [("Min", None), ("Max", None), ("Unit", None), ("Value", "dhcp"),
                                      ("Default", "dhcp"), ("Select", ["dhcp", "static"])]
        assert node["Select"] is view._flatConfigMerged["Net/Mode"]["Select"]
        assert view.getBaseNode("Net/Port") == {"Min": 1, "Max": 65535, "Unit": "", "Value": 80, "Default": 80,
                                                "Select": None}

    def test_base_node_gives_the_base_value(self, view):
        view.setValue("Net/Port", 81)
        assert view.getBaseNode("Net/Port")["Value"] == 80

    @pytest.mark.parametrize("path", ["No/Such", "Net", "/Net/Port"])
    def test_base_node_of_no_parameter(self, view, path):
        assert view.getBaseNode(path) is None

    def test_empty_node_counts_as_none(self, view):
        view._flatConfigMerged["Hollow"] = {}
        assert view.getBaseNode("Hollow") is None
        assert view.checkLocalValuePresent("Hollow") is False
        assert all(item[0] != "/Hollow" for item in view.getConfigItems())

    @pytest.mark.parametrize("prefix, expected", [
        ("Net", {"/Mode", "/Address", "/Port", "X/Port"}),
        ("Net/", {"Mode", "Address", "Port"}),
        ("Net/Port", {""}),
        ("Nothing", set()),
    ])
    def test_nested_keys(self, view, prefix, expected):
        assert view.getNestedKeys(prefix) == expected

    def test_nested_keys_of_the_empty_prefix(self, view):
        assert view.getNestedKeys("") == set(view._flatConfigMerged)

    @pytest.mark.parametrize("prefix", [None, 5, b"Net"])
    def test_nested_keys_need_a_text(self, view, prefix):
        with pytest.raises(TypeError):
            view.getNestedKeys(prefix)

    def test_local_value_present(self, files):
        files.write(files.local, {"Net": {"Port": 81}})
        view = files.build()
        assert view.checkLocalValuePresent("Net/Port") is True
        assert view.checkLocalValuePresent("Net/Mode") is True  # the base defines it
        assert view.checkLocalValuePresent("Net") is False
        assert view.checkLocalValuePresent("No/Such") is False


class TestWholeConfiguration:
    def test_config_dict_is_the_live_local_configuration(self, view):
        local = view.getConfigDict()
        assert local is view._localConfig and view.getConfigDict() is local
        local["Net"]["Port"] = 1234
        assert view._localConfig["Net"]["Port"] == 1234 and view.getValue("Net/Port") == 80

    def test_config_items(self, view):
        items = view.getConfigItems()
        flat = view._flatConfigMerged
        assert [item[0] for item in items] == ["/" + path for path in flat]
        for (shown, value, node), path in zip(items, flat):
            assert node is flat[path] and value is node["ConfigValue"]

    def test_config_items_hold_live_values_and_generated_ones(self, view):
        view.addRuntimeConfigParameter(GeneratedSettings.availableLogs, lambda: ["generated"])
        items = {item[0]: item for item in view.getConfigItems()}
        assert items["/" + LOGS][1] == ["generated"] and items["/" + LOGS][2]["ConfigValue"] == ["main"]
        items["/Lists/Plugs"][1].append(3)
        assert view.getValue("Lists/Plugs") == [1, 2, 3]

    def test_config_items_list_a_parameter_without_value(self, view):
        view.setDefault("Text/NoDefault")
        items = {item[0]: item[1] for item in view.getConfigItems()}
        assert "/Text/NoDefault" in items and items["/Text/NoDefault"] is None


class TestMigrationState:
    @pytest.mark.parametrize("local, baseVersion, expected", [
        ({"_version": "2.0.0"}, "2.0.0", True),
        ({"_version": "1.9.0"}, "2.0.0", False),
        ({}, "2.0.0", False),
        ({}, "0.1.0", True),
        ({"_version": None}, "0.1.0", False),
    ])
    def test_is_fully_migrated(self, files, local, baseVersion, expected):
        files.base["_version"]["Value"] = baseVersion
        files.write(files.local, local)
        assert files.build().isFullyMigrated is expected

    def test_base_without_version(self, files):
        del files.base["_version"]
        files.write(files.local, {"_version": "2.0.0"})
        assert files.build().isFullyMigrated is False

    def test_property_is_read_only(self, view):
        with pytest.raises(AttributeError):
            view.isFullyMigrated = True
