"""The standalone reader: values by parameter path with fallbacks for everything missing or false,
and the one printed line when the file cannot be read."""
import gc
import json
import locale
import pathlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import config.QuickSettingsRead as Q
from config.QuickSettingsRead import _getConfigKey, quickSettingsRead

from answers import answer

LINE = "Error in QuickSettingsRead: use fallback\n"
DOCUMENT = {"OCPP": {"Enable": False, "Id": 0, "Url": "x"}, "Name": "", "Node": {"A": 1}}


@pytest.fixture
def config_file(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(DOCUMENT))
    return path


@pytest.mark.parametrize("path, fallback, expected", [
    ("OCPP/Enable", True, True),      # a stored false takes the fallback
    ("OCPP/Id", 5, 5),                # so does 0
    ("Name", "n", "n"),               # and the empty text
    ("OCPP/Url", "unused", "x"),
    ("Node/", None, {"A": 1}),        # a trailing "/" gives the whole value under the last key
    ("Node/X/Y", "f", "f"),           # a missing intermediate value
    ("OCPP/Url/", None, "x"),
    ("/Node", "f", "f"),              # the empty key at the top
    ("Node//A", "f", "f"),
    ("Missing", 0, 0),                # a fallback that tests false is returned as it is
])
def test_values_and_fallbacks(config_file, capsys, path, fallback, expected):
    assert quickSettingsRead((path,), {path: fallback}, config_file) == {path: expected}
    assert capsys.readouterr().out == ""


def test_a_found_value_needs_no_fallback(config_file):
    assert quickSettingsRead(["OCPP/Url", "Node/"], {}, config_file) == {"OCPP/Url": "x", "Node/": {"A": 1}}


@pytest.mark.parametrize("path, error", [
    ("Node/A/B", AttributeError),     # 1 tests true and is not an object
    ("OCPP/Url/B", AttributeError),
    ("Missing", KeyError),            # no fallback for a missing value
    ("OCPP/Enable", KeyError),
])
def test_errors_of_a_path(config_file, path, error):
    with pytest.raises(error):
        quickSettingsRead([path], {}, config_file)


def test_result_order_duplicates_and_identity(config_file):
    fallback = ["shared"]
    result = quickSettingsRead(iter(["Name", "OCPP/Url", "Name", "Node/"]), {"Name": fallback}, config_file)
    assert list(result) == ["Name", "OCPP/Url", "Node/"]
    assert result["Name"] is fallback
    assert quickSettingsRead(configKeys=(), backupConfig={}, configFile=config_file) == {}


def unreadable(tmp_path, kind):
    path = tmp_path / "config.json"
    if kind == "missing":
        return path
    if kind == "directory":
        path.mkdir()
        return path
    if kind == "input/output error":
        class Failing(type(path)):
            def read_text(self, *args, **kwargs):
                raise OSError(5, "Input/output error")
        return Failing(path)
    if kind == "permission":
        class Refused(type(path)):
            def read_text(self, *args, **kwargs):
                raise PermissionError(13, "Permission denied")
        return Refused(path)
    path.write_text({"empty": "", "invalid": "{\"a\": ", "bom": "\ufeff{}", "trailing": "{} x",
                     "nan only": "NaN x", "whitespace": " \n"}[kind])
    return path


@pytest.mark.parametrize("kind", ["missing", "directory", "input/output error", "permission", "empty", "invalid",
                                  "bom", "trailing", "nan only", "whitespace"])
def test_unreadable_or_invalid_file_prints_one_line_and_gives_every_fallback(tmp_path, capsys, kind):
    path = unreadable(tmp_path, kind)
    fallbacks = {"OCPP/Enable": True, "Name": "n", "a/b/c": [1]}
    assert quickSettingsRead(list(fallbacks), fallbacks, path) == fallbacks
    assert capsys.readouterr().out == LINE
    assert quickSettingsRead((), {}, path) == {}  # the file is read even for no paths
    assert capsys.readouterr().out == LINE


def test_printed_line_goes_through_the_module_print(monkeypatch, tmp_path):
    lines = []
    monkeypatch.setattr(Q, "print", lambda *a: lines.append(a), raising=False)
    quickSettingsRead(["a"], {"a": 1}, tmp_path / "missing.json")
    assert lines == [("Error in QuickSettingsRead: use fallback",)]


@pytest.mark.parametrize("content, outcome", [
    ("[]", {"a": "f"}), ("0", {"a": "f"}), ('""', {"a": "f"}), ("null", {"a": "f"}), ("false", {"a": "f"}),
    ("[1]", AttributeError), ("1", AttributeError), ('"text"', AttributeError), ("true", AttributeError),
])
def test_file_holding_a_value_other_than_an_object(tmp_path, capsys, content, outcome):
    path = tmp_path / "config.json"
    path.write_text(content)
    if isinstance(outcome, dict):
        assert quickSettingsRead(["a"], {"a": "f"}, path) == outcome
    else:
        with pytest.raises(outcome):
            quickSettingsRead(["a"], {"a": "f"}, path)
    assert capsys.readouterr().out == ""


def test_bytes_that_are_no_text_and_a_plain_string_path_reach_the_caller(tmp_path, capsys):
    path = tmp_path / "config.json"
    path.write_bytes(b'{"a": "\xff\xfe"}')
    try:
        b"\xff\xfe".decode(locale.getpreferredencoding(False))
    except UnicodeDecodeError:
        with pytest.raises(ValueError):
            quickSettingsRead(["a"], {"a": 1}, path)
    with pytest.raises(AttributeError):
        quickSettingsRead(["a"], {"a": 1}, str(path))
    assert capsys.readouterr().out == ""


def test_other_errors_of_the_reader_are_not_caught(tmp_path, monkeypatch):
    path = tmp_path / "config.json"
    path.write_text("{}")

    class Broken:
        @staticmethod
        def loads(text):
            raise RuntimeError("reader")

    monkeypatch.setattr(Q, "json", Broken)
    with pytest.raises(RuntimeError, match="reader"):
        quickSettingsRead(["a"], {"a": 1}, path)


@pytest.mark.parametrize("config, key, expected", [
    (None, "a", None), ({}, "a", None), ([], "a/b", None), (0, "a", None), ("", "a", None),
    ({"a": {"b": 2}}, "a/b", 2), ({"a": {"b": 2}}, "a/", {"b": 2}), ({"a": {"b": 2}}, "a/c", None),
    ({"": {"a": 3}}, "/a", 3), ({"a/b": 1}, "a/b", None),  # no escaping: "a/b" is two keys
])
def test_get_config_key(config, key, expected):
    assert _getConfigKey(config, key) == expected


def test_walk_uses_the_objects_get_and_the_module_name_at_every_level(monkeypatch, config_file):
    class Mapping:
        def get(self, key):
            return {"a": {"b": 7}}.get(key)

    assert _getConfigKey(Mapping(), "a/b") == 7
    calls = []
    monkeypatch.setattr(Q, "_getConfigKey", lambda c, k: (calls.append(k), _getConfigKey(c, k))[1])
    assert _getConfigKey({"a": {"b": {"c": 1}}}, "a/b/c") == 1
    assert calls == ["b/c", "c"]
    calls.clear()
    assert quickSettingsRead(["Node/A"], {}, config_file) == {"Node/A": 1}
    assert calls == ["Node/A", "A"]


def test_deep_self_containing_document_raises_recursion_error():
    document = {}
    document["a"] = document
    with pytest.raises(RecursionError):
        _getConfigKey(document, "a/" * 10_000 + "a")


# --- the reader against its description, on generated documents and paths ---

def reference_get(config, key):
    if not config:
        return None
    head, _, rest = key.partition("/")
    if rest:
        return reference_get(config.get(head), rest)
    return config.get(head)


def reference_read(keys, fallbacks, document):
    result = {}
    for key in keys:
        value = reference_get(document, key)
        if not value:
            value = fallbacks[key]
        result[key] = value
    return result


keys = st.lists(st.sampled_from(["a", "b", "", "0"]), min_size=1, max_size=4).map("/".join)
json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-2, 2) | st.floats(allow_nan=False) | st.text(max_size=2),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.sampled_from(["a", "b", "", "0"]),
                                                                      children, max_size=3),
    max_leaves=10)


def outcome(call):
    try:
        return call()
    except (AttributeError, KeyError) as error:
        return type(error)


@settings(max_examples=300, deadline=None)
@given(document=json_values, paths=st.lists(keys, max_size=4), fallbacks=st.dictionaries(keys, json_values))
def test_reader_matches_its_description(tmp_path_factory, document, paths, fallbacks):
    path = tmp_path_factory.mktemp("q") / "config.json"
    path.write_text(json.dumps(document))
    assert outcome(lambda: quickSettingsRead(paths, fallbacks, path)) == \
        outcome(lambda: reference_read(paths, fallbacks, json.loads(path.read_text())))


objects = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=3) | st.binary(max_size=3)
    | st.builds(pathlib.PurePosixPath, st.text(max_size=3)),
    lambda children: st.lists(children, max_size=3) | st.tuples(children)
    | st.dictionaries(st.text(max_size=2), children, max_size=3),
    max_leaves=8)


@settings(max_examples=300, deadline=None)
@given(a=objects, b=objects, c=objects)
def test_entry_points_answer_any_object_with_a_result_or_an_error(a, b, c):
    for call in (lambda: quickSettingsRead(a, b, c), lambda: quickSettingsRead(a, b, pathlib.Path("/nonexistent")),
                 lambda: _getConfigKey(a, b), lambda: _getConfigKey(b, "a/b/"), lambda: quickSettingsRead(a, b)):
        answer(call)


def test_a_document_emptied_by_its_own_lookup_answers_what_the_lookup_gave():
    class Emptying(dict):
        def get(self, key):
            found = dict.get(self, key)
            self.clear()
            gc.collect()
            return found

    document = Emptying(a=Emptying(b=[1]))
    assert _getConfigKey(document, "a/b") == [1]
    assert document == {}


def test_a_key_whose_split_never_ends_raises_recursion_error():
    class Endless(str):
        def partition(self, separator):
            return ("a", separator, self)

    document = {}
    document["a"] = document
    with pytest.raises(RecursionError):
        _getConfigKey(document, Endless("a"))
