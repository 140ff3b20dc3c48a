"""Loading a role's configuration: the base file, the local file or its backup, the deprecated file,
the flat table, the load check that clamps into limits, and the hooks for saving."""
import json
import math

import pytest

from test_settings_view_base import BASE, files, logs, nestedValues, view, viewsAgree  # noqa: F401

PARSE_FAILED = "Parsing local config from %s failed with %s"


class Recording:
    """Hooks of a Python subclass that record their calls and then run the model's own."""

    calls = []

    def _scheduleConfigSave(self):
        Recording.calls.append("_scheduleConfigSave")
        return super()._scheduleConfigSave()

    def _checkConfig(self):
        Recording.calls.append("_checkConfig")
        return super()._checkConfig()


@pytest.fixture
def recordingClass():
    from config.SettingsView import SettingsView

    Recording.calls = []
    return type(SettingsView)("RecordingView", (Recording, SettingsView), {})


class TestCandidates:
    def test_no_local_file_rebuilds_from_base(self, files, logs, recordingClass):
        files.write(files.deprecated, {"Net": {"Port": 99}})
        view = files.build(recordingClass)
        assert view._localConfig == nestedValues(BASE)
        assert "Empty" not in view._localConfig
        assert view._configChanged is True and view._parsingFailureConfigFlag is True
        assert view.getValue("Net/Port") == 80  # deprecated values are not used
        assert Recording.calls == ["_scheduleConfigSave"]
        assert ("DEBUG", "Parsing local config from %s", ([],)) in logs()
        assert ("INFO", "Parsing local config %s", ("failed",)) in logs()
        assert viewsAgree(view) == []

    def test_rebuild_does_not_clamp(self, files):
        files.base["Limits"]["Current"]["Value"] = 99
        view = files.build()
        assert view.getValue("Limits/Current") == 99 and view._localConfig["Limits"]["Current"] == 99

    def test_valid_local_file_is_the_only_one_read(self, files, logs, recordingClass):
        files.write(files.local, {"Net": {"Port": 8080}, "Extra": {"Kept": 1}})
        files.write(files.backup, {"Net": {"Port": 9090}})
        view = files.build(recordingClass)
        assert view.getValue("Net/Port") == 8080
        assert view._localConfig == {"Net": {"Port": 8080}, "Extra": {"Kept": 1}}
        assert view._configChanged is False and view._parsingFailureConfigFlag is False
        assert Recording.calls == ["_checkConfig"]
        assert ("INFO", "Parsing local config %s", ("succeeded",)) in logs()
        assert [r for r in logs("WARNING") if r[1] == PARSE_FAILED] == []

    @pytest.mark.parametrize("broken", [
        pytest.param("{not json", id="invalid-json"),
        pytest.param(b'{"Net": {"Port": "\xff\xfe"}}', id="undecodable-bytes"),
        pytest.param("[1, 2]", id="array-document"),
        pytest.param("null", id="null-document"),
        pytest.param("[" * 100000 + "]" * 100000, id="too-deep"),
    ])
    def test_unusable_local_file_falls_back_to_backup(self, files, logs, broken):
        files.write(files.local, broken)
        files.write(files.backup, {"Net": {"Port": 9090}})
        view = files.build()
        assert view.getValue("Net/Port") == 9090
        warnings = [r for r in logs("WARNING") if r[1] == PARSE_FAILED]
        assert len(warnings) == 1 and warnings[0][2][0] == files.local
        assert ("INFO", "Parsing local config %s", ("succeeded",)) in logs()
        # The broken local file must be rewritten before a backup copy could spread it.
        assert view._configChanged is True

    def test_nothing_usable_rebuilds(self, files, logs):
        files.write(files.local, "{")
        files.write(files.backup, "[]")
        view = files.build()
        assert len([r for r in logs("WARNING") if r[1] == PARSE_FAILED]) == 2
        assert view._parsingFailureConfigFlag is True and view._localConfig == nestedValues(BASE)

    def test_directory_is_no_candidate(self, files, logs):
        files.local.mkdir()
        files.write(files.backup, {"Net": {"Port": 9090}})
        view = files.build()
        assert ("DEBUG", "Parsing local config from %s", ([files.backup],)) in logs()
        assert view.getValue("Net/Port") == 9090 and view._configChanged is False

    def test_missing_base_file(self, files):
        from config.SettingsView import SettingsView
        from config.data.Role import Role

        with pytest.raises(FileNotFoundError):
            SettingsView(Role.HBQ)

    @pytest.mark.parametrize("member", [5, None, "text", [1]])
    def test_base_section_member_that_is_no_object(self, files, member):
        files.base["Net"]["Broken"] = member
        with pytest.raises(AttributeError):
            files.build()


class TestLoadedValues:
    def test_local_then_deprecated_then_base(self, files):
        files.write(files.local, {"Net": {"Port": None, "Mode": "static"}, "Flags": {"Enable": False}})
        files.write(files.deprecated, {"Net": {"Port": 99, "Mode": "dhcp"}, "Gone": {"Old": [1]}})
        view = files.build()
        assert view.getValue("Net/Mode") == "static"
        assert view.getValue("Flags/Enable") is False  # false is a value
        assert view.getValue("Net/Port") == 99
        assert view.getValue("Limits/Current") == 16
        assert view._localConfig == {"Net": {"Port": None, "Mode": "static"}, "Flags": {"Enable": False}}
        assert view.getLegacyValue("Gone/Old") == [1]

    def test_values_are_the_loaded_objects(self, files):
        files.write(files.local, {"Lists": {"Plugs": [1, 3]}})
        view = files.build()
        assert view._flatConfigMerged["Lists/Plugs"]["ConfigValue"] is view._localConfig["Lists"]["Plugs"]

    @pytest.mark.parametrize("content", [
        pytest.param("{", id="invalid-json"),
        pytest.param(b"\xff\xfe{}", id="undecodable-bytes"),
        pytest.param("[]", id="array-document"),
        pytest.param(None, id="directory"),
    ])
    def test_unusable_deprecated_file_is_absent(self, files, logs, content):
        if content is None:
            files.deprecated.mkdir()
        else:
            files.write(files.deprecated, content)
        files.write(files.local, {})
        view = files.build()
        assert view._deprecatedConfig == {} and view.getValue("Net/Port") == 80
        warnings = [r for r in logs("WARNING") if r[1].startswith("Parsing deprecated config from ")]
        assert len(warnings) == 1 and warnings[0][2] == ()
        assert warnings[0][1].startswith("Parsing deprecated config from %s failed with " % files.deprecated)

    def test_missing_deprecated_file_warns_at_every_start(self, files, logs):
        files.build()
        [(level, text, args)] = [r for r in logs() if r[1].startswith("Parsing deprecated")]
        assert level == "WARNING" and str(files.deprecated) in text and "No such file" in text

    @pytest.mark.parametrize("local", [
        pytest.param({"Net": 5}, id="number"),
        pytest.param({"Net": "text"}, id="text"),
        pytest.param({"Net": [1, 2]}, id="list"),
    ])
    def test_plain_value_in_place_of_a_section(self, files, logs, local):
        files.write(files.local, local)
        view = files.build()
        assert view.getValue("Net/Port") == 80 and view.getValue("Net/Mode") == "dhcp"
        warned = [r[2][1] for r in logs("WARNING") if r[1].startswith("Local value %s in place of a section")]
        assert warned == ["Net/Mode", "Net/Address", "Net/Port"]

    def test_plain_value_in_place_of_a_deprecated_section(self, files, logs):
        files.write(files.local, {})
        files.write(files.deprecated, {"Net": 7})
        view = files.build()
        assert view.getValue("Net/Port") == 80
        assert any(r[1].startswith("Deprecated value %s in place of a section") for r in logs("WARNING"))


class TestFillRules:
    """The loaded values follow the key-path rules whatever the shape of the documents."""

    @pytest.fixture
    def slashed(self, files):
        files.base["Odd"] = {"A/B": {"Value": 1, "Default": 1}, "C": {"Value": 2, "Default": 2}}
        files.write(files.local, {"Odd": {"A": {"B": 10}, "A/B": 99, "C": 20}, "Net": {"Port": 81}})
        return files

    def test_name_with_a_slash_is_looked_up_as_levels(self, slashed):
        view = slashed.build()
        assert view.getValue("Odd/A/B") == 10 and view.getValue("Odd/C") == 20 and view.getValue("Net/Port") == 81

    def test_later_node_of_the_same_path_wins(self, files):
        files.base["Dup"] = {"A/B": {"Value": 1, "Default": 1}, "A": {"B": {"Value": 2, "Default": 2}}}
        files.write(files.local, {"Dup": {"A": {"B": 7}}})
        view = files.build()
        assert view.getValue("Dup/A/B") == 7
        assert view._flatConfigMerged["Dup/A/B"] is view._baseConfig["Dup"]["A"]["B"]
        assert view._baseConfig["Dup"]["A/B"]["ConfigValue"] == 1

    def test_flat_table_in_another_order(self, files, monkeypatch):
        import config.SettingsView as module

        real = module.createFlatDictWithLeafDicts

        def reversedBuild(srcDict, newDictFlat, traversedPath):
            real(srcDict=srcDict, newDictFlat=newDictFlat, traversedPath=traversedPath)
            items = list(newDictFlat.items())
            newDictFlat.clear()
            newDictFlat.update(reversed(items))

        monkeypatch.setattr(module, "createFlatDictWithLeafDicts", reversedBuild)
        files.write(files.local, {"Net": {"Port": 81}, "Text": {"Name": "x"}})
        files.write(files.deprecated, {"Net": {"Mode": "static"}})
        view = files.build()
        assert (view.getValue("Net/Port"), view.getValue("Text/Name"), view.getValue("Net/Mode")) == (81, "x", "static")

    def test_local_configuration_of_a_dict_subclass(self, files):
        from config.SettingsView import SettingsView

        class Local(dict):
            def get(self, key, default=None):
                return {"Port": 82} if key == "Net" else super().get(key, default)

        class Sub(SettingsView):
            def _parseLocalConfig(self):
                self._localConfig = Local()
                return False

        view = files.build(Sub)
        assert view.getValue("Net/Port") == 82 and view.getValue("Net/Mode") == "dhcp"


class TestLoadCheck:
    @pytest.mark.parametrize("path, loaded, stored", [
        ("Limits/Current", 40, 32),
        ("Limits/Current", 1, 6),
        ("Limits/Voltage", 300.0, 250.0),
        # a limit of the other number type does not change the parameter's type
        ("Limits/Ratio", 2.5, 1.0),
        ("Limits/Ratio", -1.0, 0.0),
        ("Limits/Steps", 20, 10),
        ("Limits/Steps", 0, 1),
    ])
    def test_out_of_range_is_clamped_into_both_views(self, files, logs, path, loaded, stored):
        section, name = path.split("/")
        files.write(files.local, {section: {name: loaded}})
        view = files.build()
        value = view.getValue(path)
        assert value == stored and type(value) is type(BASE[section][name]["Default"])
        assert view._localConfig[section][name] is value
        assert view._configChanged is True
        assert logs("INFO").count(("INFO", "Applied boundaries to %s resulting in %s", (loaded, BASE[section][name]["Min" if loaded < stored else "Max"]))) == 1
        # the clamped value can be written again: no type lock
        assert view.setValueSucceeded(path, stored) == (stored, True)

    @pytest.mark.parametrize("path", ["Limits/OnlyMin", "Limits/NullMax"])
    def test_one_limit_is_no_range(self, files, path):
        section, name = path.split("/")
        files.write(files.local, {section: {name: -50}})
        view = files.build()
        assert view.getValue(path) == -50 and view._configChanged is False

    def test_value_on_a_limit_is_untouched(self, files, logs):
        files.write(files.local, {"Limits": {"Current": 32}})
        view = files.build()
        assert view._configChanged is False
        assert not [r for r in logs() if r[1].startswith("Applied boundaries")]

    def test_base_value_outside_its_limits_is_clamped_at_every_start(self, files):
        files.base["Limits"]["Current"]["Value"] = 50
        files.write(files.local, {})
        view = files.build()
        assert view.getValue("Limits/Current") == 32 and view._localConfig == {"Limits": {"Current": 32}}

    def test_deprecated_value_is_clamped_into_the_local_configuration(self, files):
        files.write(files.local, {})
        files.write(files.deprecated, {"Limits": {"Current": 0}})
        view = files.build()
        assert view._localConfig == {"Limits": {"Current": 6}}

    @pytest.mark.parametrize("source", ["local", "deprecated"])
    def test_nan_is_replaced_by_the_base_value(self, files, logs, source):
        files.write(files.local, "{}")
        files.write(getattr(files, source), '{"Limits": {"Voltage": NaN}, "Text": {"Name": NaN}}')
        view = files.build()
        assert view.getValue("Limits/Voltage") == 230.0 and view.getValue("Text/Name") == "box"
        assert view._localConfig == {"Limits": {"Voltage": 230.0}, "Text": {"Name": "box"}}
        assert view._configChanged is True
        warned = [r[2][1] for r in logs("WARNING") if "out of range" in r[1]]
        assert warned == ["Limits/Voltage", "Text/Name"]
        assert viewsAgree(view) == [p for p in view._flatConfigMerged if p not in ("Limits/Voltage", "Text/Name")]

    @pytest.mark.parametrize("loaded", ["many", [1], {"a": 1}])
    def test_value_that_cannot_be_compared_with_its_limits(self, files, logs, loaded):
        files.write(files.local, {"Limits": {"Current": loaded}})
        view = files.build()
        assert view.getValue("Limits/Current") == 16 and view._localConfig["Limits"]["Current"] == 16
        assert any("cannot be compared with its limits" in r[1] for r in logs("WARNING"))
        assert view.setValue("Limits/Current", 20) == 20

    def test_infinity_is_clamped(self, files):
        files.write(files.local, '{"Limits": {"Voltage": Infinity, "Current": -Infinity}}')
        view = files.build()
        assert view.getValue("Limits/Voltage") == 250.0
        assert view.getValue("Limits/Current") == 6 and type(view.getValue("Limits/Current")) is int

    def test_repair_below_a_plain_local_value_keeps_construction_alive(self, files, logs):
        files.base["Limits"]["Current"]["Value"] = 50
        files.write(files.local, {"Limits": 3})
        view = files.build()
        assert view.getValue("Limits/Current") == 32 and view._localConfig == {"Limits": 3}
        assert any(r[1].startswith("Storing %s at %s in the local config failed") for r in logs("WARNING"))


class TestSaveHooks:
    def test_write_hook_refuses(self, view, logs):
        assert view._writeConfig() is False
        assert logs("WARNING")[-1] == ("WARNING", "Not allowed writing call from %s", ("config.SettingsView",))

    def test_write_hook_names_the_subclass_module(self, files, logs):
        from config.SettingsView import SettingsView

        sub = type(SettingsView)("Sub", (SettingsView,), {"__module__": "some.where"})
        assert files.build(sub)._writeConfig() is False
        assert logs("WARNING")[-1][2] == ("some.where",)

    def test_schedule_hook_does_nothing(self, view):
        assert view._scheduleConfigSave() is None

    def test_subclass_hooks_see_every_attribute_but_the_hash_table(self, files):
        from config.SettingsView import SettingsView

        seen = {}

        def _checkConfig(self):
            seen["attributes"] = list(vars(self))
            return SettingsView._checkConfig(self)

        files.write(files.local, {})
        view = files.build(type(SettingsView)("Sub", (SettingsView,), {"_checkConfig": _checkConfig}))
        assert "setValueHashedResults" not in seen["attributes"]
        assert seen["attributes"] == list(vars(view))[:-1]


def test_logs_of_a_normal_start(files, logs):
    files.write(files.local, {"Net": {"Port": 81}})
    files.build()
    texts = [(level, text) for level, text, _ in logs()]
    assert texts[0][0] == "DEBUG" and texts[0][1].startswith("New Instance <config.SettingsView.SettingsView object")
    assert texts[1:4] == [("INFO", "Parsing base config was successful"),
                          ("DEBUG", "Parsing local config from %s"), ("INFO", "Parsing local config %s")]


def test_loaded_file_text_is_json_as_written(files):
    # NaN and friends are parsed as Python's json does; nothing else of the file is interpreted
    files.write(files.local, json.dumps({"Limits": {"Voltage": 210.5}}))
    assert math.isclose(files.build().getValue("Limits/Voltage"), 210.5)
