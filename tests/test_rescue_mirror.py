"""The rescue copy: key tree of the schema, filtering, the cache of the last accepted copy,
validation against the schema and the direct writer."""
import json
import logging
import pathlib

import jsonschema
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import config.RescueMirror as RM
from config.RescueMirror import RescueMirrorSanitizer, extractKeysFromSchema, filterJson
from messaging.Router import Router

from answers import answer

SCHEMA = {
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object",
    "properties": {
        "Net": {"type": "object", "properties": {
            "Enable": {"type": "boolean"},
            "Port": {"type": "integer", "minimum": 1, "maximum": 65535},
            "Servers": {"type": "array", "items": {"type": "string"}},
        }},
        "Whole": {"type": "object"},
        "Empty": {"type": "object", "properties": {}},
        "Name": {"type": "string", "maxLength": 8},
    },
}


@pytest.fixture
def schema_file(tmp_path, monkeypatch):
    """Points the module's RescueResources at a schema file of the test's own."""
    path = tmp_path / "schema.json"
    path.write_text(json.dumps(SCHEMA))

    class Resources(RM.RescueResources):
        @classmethod
        def getConfigSchemaFile(cls):
            return path

    monkeypatch.setattr(RM, "RescueResources", Resources)
    return path


@pytest.fixture
def sanitizer(schema_file):
    return RescueMirrorSanitizer()


def errors_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]


def test_module_binds_its_names_in_order():
    names = [n for n in vars(RM) if not n.startswith("__")]
    assert names == ["json", "logging", "Path", "validateJsonSchema", "ValidationError", "SchemaError",
                     "RescueResources", "Router", "extractKeysFromSchema", "filterJson", "RescueMirrorSanitizer"]
    assert RM.validateJsonSchema is jsonschema.validate
    assert RescueMirrorSanitizer.__bases__ == (object,) and type(RescueMirrorSanitizer) is type
    assert RescueMirrorSanitizer.LOGGER_NAME == "Config_"


@pytest.mark.parametrize("schema, keys", [
    ({}, {}),
    ({"type": "object"}, {}),
    (SCHEMA, {"Net": {"Enable": "", "Port": "", "Servers": ""}, "Whole": "", "Empty": {}, "Name": ""}),
    ({"properties": {"R": {"$ref": "#/definitions/x"}, "A": {"anyOf": [{"properties": {"x": {}}}]},
                     "L": {"type": "array", "items": {"properties": {"y": {}}}}}},
     {"R": "", "A": "", "L": ""}),
    ({"properties": {"b": {}, "a": {"properties": {"z": {}, "y": {"properties": {}}}}}},
     {"b": "", "a": {"z": "", "y": {}}}),
])
def test_key_tree_follows_only_properties_in_schema_order(schema, keys):
    result = extractKeysFromSchema(schema)
    assert result == keys and list(result) == list(keys)
    assert extractKeysFromSchema(schema=schema) == keys


@pytest.mark.parametrize("schema, error", [
    ({"properties": ["a"]}, AttributeError),
    ({"properties": {"a": 5}}, TypeError),
    (5, TypeError),
])
def test_key_tree_of_a_malformed_schema_raises(schema, error):
    with pytest.raises(error):
        extractKeysFromSchema(schema)


def test_filter_keeps_the_listed_keys_in_configuration_order_and_shares_leaves():
    whole = {"anything": [1]}
    servers = ["a", "b"]
    source = {"Name": "n", "Other": 1, "Net": {"Port": 5, "Extra": 2, "Servers": servers, "Enable": True},
              "Whole": whole, "Empty": {"x": 1}}
    keys = extractKeysFromSchema(SCHEMA)
    result = filterJson(source, keys)
    assert result == {"Name": "n", "Net": {"Port": 5, "Servers": servers, "Enable": True}, "Whole": whole,
                      "Empty": {}}
    assert list(result["Net"]) == ["Port", "Servers", "Enable"]
    assert result["Whole"] is whole and result["Net"]["Servers"] is servers
    assert result is not source and result["Net"] is not source["Net"]
    assert source["Net"]["Extra"] == 2  # the source is never changed


@pytest.mark.parametrize("source, allowed", [
    ([1, 2], {"a": ""}), ("text", {}), (None, {}), ({"a": 1}, ""), ({"a": 1}, None), ({"a": 1}, [("a", "")]),
])
def test_filter_returns_a_non_dict_source_or_any_source_with_a_non_dict_key_tree_itself(source, allowed):
    assert filterJson(source, allowed) is source


def test_filter_keeps_values_that_are_no_object_where_the_tree_expects_one():
    tree = {"Net": {"Port": ""}}
    for value in ("text", 5, [1], None):
        assert filterJson({"Net": value}, tree)["Net"] is value


def test_filter_treats_dict_subclasses_as_dicts():
    class Section(dict):
        pass

    result = filterJson(Section(a=Section(b=1, c=2), d=3), {"a": {"b": ""}})
    assert result == {"a": {"b": 1}} and type(result) is dict and type(result["a"]) is dict


def test_functions_call_themselves_through_their_module_level_names(monkeypatch):
    calls = []
    original_filter, original_extract = RM.filterJson, RM.extractKeysFromSchema

    def spy_filter(source, allowedKeys):
        calls.append(("filter", allowedKeys))
        return original_filter(source, allowedKeys)

    def spy_extract(schema):
        calls.append(("extract", schema))
        return original_extract(schema)

    monkeypatch.setattr(RM, "filterJson", spy_filter)
    monkeypatch.setattr(RM, "extractKeysFromSchema", spy_extract)
    original_filter({"a": {"b": {"c": 1}}}, {"a": {"b": ""}})
    original_extract({"properties": {"a": {"properties": {}}}})
    assert calls == [("filter", {"b": ""}), ("filter", ""), ("extract", {"properties": {}})]


def test_sanitizer_builds_its_state_from_the_schema_file(schema_file, monkeypatch):
    monkeypatch.setattr(Router, "PROCESS_IDENTITY", 42)
    monkeypatch.setattr(RescueMirrorSanitizer, "LOGGER_NAME", "Rescue_")
    s = RescueMirrorSanitizer()
    assert isinstance(s._router, Router)
    assert s._configLog is logging.getLogger("Rescue_42")
    assert s._schema == SCHEMA
    assert s._rescueMirrorKeys == extractKeysFromSchema(SCHEMA)
    assert s._cashedConfig == {} and bool(s)


def test_shipped_schema_is_read_from_the_package():
    s = RescueMirrorSanitizer()
    installed = pathlib.Path(RM.__file__).parent / "data" / "schemas" / "CONFIG_RESCUEOS.schema.json"
    assert s._schema == json.loads(installed.read_text())
    assert s._configLog.name == "Config_main"


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    ("{not json", json.JSONDecodeError),
])
def test_unreadable_schema_is_logged_and_raised_again(schema_file, caplog, content, error):
    if content is None:
        schema_file.unlink()
    else:
        schema_file.write_text(content)
    with pytest.raises(error) as raised:
        RescueMirrorSanitizer()
    assert errors_of(caplog) == [f"Error reading schema from {schema_file}: {raised.value}"]


def test_generate_filters_by_the_key_tree_and_compares_with_the_cache(sanitizer):
    local = {"Net": {"Enable": True, "Port": 80, "Servers": ["a"], "Secret": "x"}, "Other": 1}
    first = sanitizer.generate(local)
    assert first == {"Net": {"Enable": True, "Port": 80, "Servers": ["a"]}} and first is not local
    assert sanitizer.generate(source=local) == first
    assert sanitizer.hasChanged(first) is True
    sanitizer.updateCache(first)
    assert sanitizer.hasChanged(sanitizer.generate(local)) is False
    # numbers compare by value across types
    local["Net"]["Port"] = 80.0
    assert sanitizer.hasChanged(sanitizer.generate(local)) is False
    local["Net"]["Enable"] = 1
    assert sanitizer.hasChanged(sanitizer.generate(local)) is False
    local["Other"] = 2
    assert sanitizer.hasChanged(sanitizer.generate(local)) is False
    local["Net"]["Port"] = 81
    assert sanitizer.hasChanged(sanitizer.generate(local)) is True


def test_empty_copy_counts_as_unchanged_against_the_new_cache(sanitizer):
    assert sanitizer.hasChanged(sanitizer.generate({"Other": 1})) is False


def test_cache_keeps_a_deep_copy_so_a_change_inside_a_list_is_seen(sanitizer):
    local = {"Net": {"Servers": ["a"]}, "Whole": {"x": [1]}}
    sanitizer.updateCache(sanitizer.generate(local))
    local["Net"]["Servers"].append("b")
    assert sanitizer.hasChanged(sanitizer.generate(local)) is True
    sanitizer.updateCache(sanitizer.generate(local))
    local["Whole"]["x"][0] = 2
    assert sanitizer.hasChanged(sanitizer.generate(local)) is True


def test_has_changed_returns_the_comparison_as_it_comes(sanitizer):
    class Odd:
        def __ne__(self, other):
            return "different"

    assert sanitizer.hasChanged(Odd()) == "different"


INVALID_COPIES = [
    {"Net": {"Port": 0}},
    {"Net": {"Enable": "yes", "Port": 70000}},
    {"Name": "far too long"},
    {"Net": {"Servers": ["a", 5]}},
    {"Whole": []},
]


@pytest.mark.parametrize("copy", INVALID_COPIES)
def test_invalid_copy_is_refused_with_the_message_of_jsonschema(sanitizer, caplog, copy):
    with pytest.raises(jsonschema.ValidationError) as raised:
        jsonschema.validate(copy, SCHEMA)
    for _ in range(2):
        assert sanitizer.validate(copy) is False
    assert errors_of(caplog) == [f"Schema validation error: {raised.value}"] * 2


def test_valid_copies_pass(sanitizer, caplog):
    for copy in ({}, {"Net": {"Enable": True, "Port": 1, "Servers": []}}, {"Whole": {"a": 1}}, {"Other": object()}):
        assert sanitizer.validate(copy) is True
    assert sanitizer.validate(data={"Name": "short"}) is True
    assert errors_of(caplog) == []


def test_shipped_schema_accepts_the_copy_of_the_chargebox_base_values():
    from config.data.Role import Role
    from config.migration.UpgradeSupport import WekResources, readConfigFile

    def values(node):
        return {k: (v["Value"] if "Value" in v else values(v)) for k, v in node.items() if isinstance(v, dict)}

    local = values(readConfigFile(WekResources.getBaseConfigFilePath(Role.CHARGEBOX)))
    s = RescueMirrorSanitizer()
    copy = s.generate(local)
    assert copy["OCPP"]["ConnectionParameters"]["CsAddress"] and copy["System"]["LAN"]
    assert s.validate(copy) is True


def test_invalid_schema_refuses_every_copy_with_the_schema_error(sanitizer, caplog):
    sanitizer._schema = {"type": "no-such-type"}
    with pytest.raises(jsonschema.SchemaError) as raised:
        jsonschema.validate({}, sanitizer._schema)
    assert sanitizer.validate({}) is False
    assert sanitizer.validate({"a": 1}) is False
    assert errors_of(caplog) == [f"Schema validation error: {raised.value}"] * 2


def test_a_new_schema_object_is_used_at_once(sanitizer):
    assert sanitizer.validate({"Name": "x" * 20}) is False
    sanitizer._schema = {"properties": {"Name": {"type": "string"}}}
    assert sanitizer.validate({"Name": "x" * 20}) is True


def test_validate_calls_the_module_level_function_and_catches_the_module_level_errors(sanitizer, monkeypatch, caplog):
    seen = []

    class Refusal(Exception):
        pass

    def fake(instance, schema):
        seen.append((instance, schema))
        raise Refusal("nope")

    monkeypatch.setattr(RM, "validateJsonSchema", fake)
    with pytest.raises(Refusal):
        sanitizer.validate({"Name": "x"})
    monkeypatch.setattr(RM, "SchemaError", Refusal)
    assert sanitizer.validate({"Name": "y"}) is False
    assert seen == [({"Name": "x"}, sanitizer._schema), ({"Name": "y"}, sanitizer._schema)]
    assert errors_of(caplog) == ["Schema validation error: nope"]


def test_other_errors_of_validation_reach_the_caller(sanitizer):
    sanitizer._schema = 5
    with pytest.raises(TypeError):
        jsonschema.validate({}, 5)
    with pytest.raises(TypeError):
        sanitizer.validate({})


def test_write_stores_the_document_as_sorted_indented_json(sanitizer, tmp_path):
    target = tmp_path / "rescue.json"
    document = {"b": [1, {"z": "ü"}], "a": None}
    assert sanitizer.write(document, target) is True
    assert target.read_text(encoding="utf-8") == json.dumps(document, indent=4, sort_keys=True)
    assert sanitizer.write(data=document, destinationPath=target) is True


@pytest.mark.parametrize("document, destination", [
    ({"a": 1}, "missing-dir/rescue.json"),
    ({"a": {1, 2}}, "rescue.json"),
    ({"a": 1}, None),
])
def test_write_failures_are_logged_and_answered_false(sanitizer, tmp_path, caplog, document, destination):
    target = str(tmp_path) if destination is None else tmp_path / destination
    assert sanitizer.write(document, target) is False
    [message] = errors_of(caplog)
    assert message.startswith(f"Error writing JSON to {target}: ")


objects = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text() | st.binary()
    | st.sampled_from(["properties", "", "Net", "Port"]),
    lambda children: (st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=3) | st.sampled_from(
        ["properties", "Net", "Port"]), children, max_size=4)),
    max_leaves=20)


class Hostile:
    def __eq__(self, other):
        raise RuntimeError("eq")

    def __hash__(self):
        raise RuntimeError("hash")

    def __str__(self):
        raise RuntimeError("str")

    def __contains__(self, item):
        raise RuntimeError("contains")


def self_referential():
    a = {"properties": {}}
    a["properties"]["a"] = a
    return a


hostile = objects | st.one_of(st.builds(Hostile), st.builds(self_referential), st.builds(lambda: [Hostile()]),
                              st.builds(lambda: {"Net": Hostile()}))


@settings(max_examples=300, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(a=hostile, b=hostile)
def test_every_entry_point_answers_any_object_with_a_result_or_an_error(sanitizer, tmp_path, a, b):
    calls = [
        lambda: extractKeysFromSchema(a),
        lambda: filterJson(a, b),
        lambda: sanitizer.generate(a),
        lambda: sanitizer.hasChanged(a),
        lambda: sanitizer.validate(a),
        lambda: sanitizer.write(a, tmp_path / "out.json"),
        lambda: sanitizer.write(a, b),
        lambda: sanitizer.updateCache(a),
    ]
    for call in calls:
        answer(call)
