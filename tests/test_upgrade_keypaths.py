"""Key paths, the flat parameter table and the transfers between flat and nested configurations."""
import copy
import inspect
import json

import pytest

import config.migration.UpgradeSupport as us
from config.migration.UpgradeSupport import (
    WekResources,
    createFlatDictWithLeafDicts,
    createFlatDictWithLeafValues,
    deleteValueFromPath,
    getValueFromPath,
    recursiveDictCall,
    recursiveDictGet,
    recursiveDictRemove,
    recursiveDictSet,
    setValueFromPath,
    stopAtBaseLeafAddDictRef,
    stopAtLeafAddValue,
    transferValuesToFlatStructure,
    transferValuesToNestedStructure,
)

SIGNATURES = {
    getValueFromPath: ["d", "path", "delimiter"],
    setValueFromPath: ["d", "path", "delimiter", "value"],
    deleteValueFromPath: ["d", "path", "delimiter"],
    recursiveDictGet: ["d", "keys"],
    recursiveDictSet: ["d", "keys", "value"],
    recursiveDictRemove: ["d", "keys"],
    recursiveDictCall: ["d", "newDict", "traversedPath", "stoppingCriteria"],
    stopAtBaseLeafAddDictRef: ["d", "newDict", "traversedPath"],
    stopAtLeafAddValue: ["d", "newDict", "traversedPath"],
    createFlatDictWithLeafDicts: ["srcDict", "newDictFlat", "traversedPath"],
    createFlatDictWithLeafValues: ["srcDict", "newDictFlat", "traversedPath"],
    transferValuesToFlatStructure: ["destFlatDict", "srcNestedConfig", "deprecatedConfig"],
    transferValuesToNestedStructure: ["srcFlatDict", "destNestedConfig"],
}


def test_signatures_all_required_positional_or_keyword():
    for function, parameters in SIGNATURES.items():
        signature = inspect.signature(function)
        assert list(signature.parameters) == parameters, function.__name__
        assert all(p.default is inspect.Parameter.empty and p.kind is p.POSITIONAL_OR_KEYWORD
                   for p in signature.parameters.values())
        with pytest.raises(TypeError):
            function()


class Section(dict):
    """A dict subclass whose lookups must be made through its own methods."""

    def get(self, key, default=None):
        return super().get(key, default)


# --- getValueFromPath ----------------------------------------------------------------------------

SHARED = [1, 2]
DOC = {"A": {"B": 5, "L": SHARED, "N": None, "S": "text", "": {"x": "empty key"}, "Sub": Section(k="sub")},
       "": {"": {"": "deep empty"}, "B": "lead"}, "Z": 0}


@pytest.mark.parametrize(
    "path, expected",
    [
        ("A/B", 5),
        ("A/L", SHARED),
        ("A/N", None),
        ("A/missing", None),
        ("missing/B", None),
        ("A/B/C/D", 5),  # a value that is no dictionary ends the walk
        ("A/S/x", "text"),
        ("A/L/0", SHARED),  # lists are never indexed
        ("A/N/x", None),
        ("A//x", "empty key"),  # double delimiter: an empty key
        ("/B", "lead"),  # leading delimiter
        ("//", "deep empty"),
        ("A/Sub/k", "sub"),
        ("Z", 0),
        ("Z/x", 0),
    ],
)
def test_get_value_from_path(path, expected):
    result = getValueFromPath(DOC, path, "/")
    assert result is expected or (result == expected and type(result) is type(expected))
    assert recursiveDictGet(DOC, path.split("/")) == result
    assert getValueFromPath(d=DOC, path=path.replace("/", "::"), delimiter="::") == result


def test_get_returns_live_objects_and_empty_paths():
    assert getValueFromPath(DOC, "A", "/") is DOC["A"]
    assert getValueFromPath(DOC, "A/L", "/") is SHARED
    assert getValueFromPath({"": 7}, "", "/") == 7
    assert getValueFromPath({"A": {"": 1}}, "A/", "/") == 1
    assert recursiveDictGet(DOC, []) is None
    assert recursiveDictGet(DOC, ("A", "B")) == 5
    assert getValueFromPath(DOC, "   ", None) is None  # whitespace split gives no key


@pytest.mark.parametrize(
    "d, path, delimiter, error",
    [
        (DOC, 5, "/", AttributeError),
        (DOC, "A", "", ValueError),
        (DOC, "A", 3, TypeError),
        (None, "A", "/", AttributeError),
        ([1], "A", "/", AttributeError),
        ({(): 1}, "A", "/", None),
    ],
)
def test_get_value_from_path_errors(d, path, delimiter, error):
    if error is None:
        assert getValueFromPath(d, path, delimiter) is None
    else:
        with pytest.raises(error):
            getValueFromPath(d, path, delimiter)


# --- setValueFromPath ----------------------------------------------------------------------------


def test_set_creates_missing_levels_and_stores_the_object_itself():
    d = {}
    value = [1, 2]
    assert setValueFromPath(d, "A/B/C", "/", value) is None
    assert d == {"A": {"B": {"C": [1, 2]}}} and d["A"]["B"]["C"] is value
    assert type(d["A"]) is dict


def test_set_replaces_in_place_keeping_position_and_siblings():
    d = {"X": 1, "A": {"p": 1, "B": 2, "q": 3}, "Y": 2}
    setValueFromPath(d=d, path="A/B", delimiter="/", value="new")
    assert list(d) == ["X", "A", "Y"] and list(d["A"].items()) == [("p", 1), ("B", "new"), ("q", 3)]
    setValueFromPath(d, "A//", "/", 9)
    assert d["A"][""] == {"": 9}
    sub = Section(a=1)
    d["S"] = sub
    setValueFromPath(d, "S/b/c", "/", 2)
    assert d["S"] is sub and sub == {"a": 1, "b": {"c": 2}}


@pytest.mark.parametrize(
    "doc, path, error",
    [
        ({"A": None}, "A/B/C", TypeError),
        ({"A": 5}, "A/B", TypeError),
        ({"A": True}, "A/B", TypeError),
        ({"A": "text"}, "A/B", TypeError),  # item assignment on a text
        ({"A": "text"}, "A/t/x", AttributeError),  # "t" in "text", then text.get
        ({"A": [1]}, "A/B", TypeError),
        ({"A": ["B"]}, "A/B/C", AttributeError),
    ],
)
def test_set_through_a_value_fails_without_change(doc, path, error):
    before = copy.deepcopy(doc)
    with pytest.raises(error):
        setValueFromPath(doc, path, "/", 1)
    assert doc == before


def test_set_with_key_lists():
    d = {}
    recursiveDictSet(d, [], 1)
    assert d == {}
    recursiveDictSet(d, ("a", 1), "x")  # keys need not be texts
    assert d == {"a": {1: "x"}}
    with pytest.raises(TypeError):
        recursiveDictSet(d, [["unhashable"]], 1)


# --- deleteValueFromPath -------------------------------------------------------------------------


def test_delete_cases():
    d = {"A": {"B": 1}, "N": None, "C": {"D": {"E": 1}, "F": 2}}
    deleteValueFromPath(d, "A/B", "/")
    assert d["A"] == {}  # the emptied section stays
    for path in ["missing/x", "N/x", "A/missing/x"]:
        deleteValueFromPath(d, path, "/")
    assert d == {"A": {}, "N": None, "C": {"D": {"E": 1}, "F": 2}}
    recursiveDictRemove(d, ["C", "D"])
    assert d["C"] == {"F": 2}
    recursiveDictRemove(d, [])
    with pytest.raises(KeyError) as caught:
        deleteValueFromPath(d, "A/B", "/")
    assert caught.value.args == ("B",)
    for doc, path in [({"A": "text"}, "A/x/y"), ({"A": [1]}, "A/x/y"), ({"A": 3}, "A/x")]:
        with pytest.raises(AttributeError):
            deleteValueFromPath(doc, path, "/")


# --- flat table ----------------------------------------------------------------------------------


def small_base():
    return {
        "_version": {"Value": "2.0.0", "Default": "2.0.0"},
        "Authentication": {"AuthorizationMaster": {"Value": ["a", "b"], "Default": []},
                           "Mode": {"Value": 0, "Min": 0, "Max": 3}},
        "Empty": {},
        "Net": {"Lan": {"Enable": {"Value": False}, "Name": {"Value": ""}}, "Ids": {"Value": []}},
    }


FLAT_PATHS = ["_version", "Authentication/AuthorizationMaster", "Authentication/Mode", "Net/Lan/Enable",
              "Net/Lan/Name", "Net/Ids"]


def test_flat_table_holds_the_node_objects_in_document_order():
    base = small_base()
    flat = {}
    assert createFlatDictWithLeafDicts(srcDict=base, newDictFlat=flat, traversedPath=[]) is None
    assert list(flat) == FLAT_PATHS
    assert flat["_version"] is base["_version"]
    node = flat["Authentication/AuthorizationMaster"]
    assert node is base["Authentication"]["AuthorizationMaster"]
    assert node["ConfigValue"] is node["Value"]
    assert list(node) == ["Value", "Default", "ConfigValue"]
    assert all(flat[p]["ConfigValue"] is flat[p]["Value"] for p in FLAT_PATHS)
    # A change through the table is a change of the base configuration.
    flat["Net/Lan/Enable"]["ConfigValue"] = True
    assert base["Net"]["Lan"]["Enable"]["ConfigValue"] is True


def test_flat_table_two_node_example_and_prefix_and_existing_entries():
    base = {"_version": {"Value": "1"}, "Authentication": {"AuthorizationMaster": {"Value": "x", "ConfigValue": "old"}}}
    flat = {"keep": 1, "_version": "replaced"}
    createFlatDictWithLeafDicts(base, flat, ["Root"])
    assert list(flat) == ["keep", "_version", "Root/_version", "Root/Authentication/AuthorizationMaster"]
    assert flat["_version"] == "replaced"
    assert flat["Root/Authentication/AuthorizationMaster"]["ConfigValue"] == "x"
    top = {"Value": 3}
    flat = {}
    createFlatDictWithLeafDicts(top, flat, [])
    assert flat == {"": top} and top["ConfigValue"] == 3


def test_caller_path_list_is_not_changed():
    path = ["P"]
    createFlatDictWithLeafDicts(small_base(), {}, path)
    createFlatDictWithLeafValues({"a": {"b": 1}}, {}, path)
    assert path == ["P"]


def test_section_member_named_value_and_null_value():
    base = {"S": {"Value": {"nested": 1}, "Other": {"Value": 1}}}
    flat = {}
    createFlatDictWithLeafDicts(base, flat, [])
    assert list(flat) == ["S"]  # taken as a node; nothing below it is visited
    assert "ConfigValue" not in base["S"]["Other"]

    base = {"A": {"Value": 1}, "B": {"Value": None, "Default": 2}, "C": {"Value": 3}}
    flat = {}
    with pytest.raises(AttributeError):
        createFlatDictWithLeafDicts(base, flat, [])
    assert list(flat) == ["A"] and "ConfigValue" not in base["C"]


@pytest.mark.parametrize("member", ["text", 5, True, [1], None])
def test_section_member_that_is_no_dictionary_fails(member):
    with pytest.raises(AttributeError):
        createFlatDictWithLeafDicts({"S": {"x": member}}, {}, [])


def test_non_text_keys_fail_at_the_join():
    flat = {}
    with pytest.raises(TypeError):
        createFlatDictWithLeafDicts({"A": {"Value": 1}, 5: {"B": {"Value": 2}}}, flat, [])
    assert list(flat) == ["A"]
    with pytest.raises(TypeError):
        createFlatDictWithLeafValues({1: 2}, {}, [])


def test_flat_keys_join_texts_of_every_width():
    # One-byte, two-byte and four-byte texts in one path: the key is "/".join of them.
    wide = {"A": {"Ä": {"Ω": {"😀": {"Value": 1}}, "x": {"Value": 2}}}}
    flat = {}
    createFlatDictWithLeafDicts(copy.deepcopy(wide), flat, ["ü"])
    assert list(flat) == ["ü/A/Ä/Ω/😀", "ü/A/Ä/x"]
    flat = {}
    createFlatDictWithLeafValues({**wide, "Ω": {"a": 3}}, flat, [])
    assert flat == {"Ω/a": 3, "A/Ä/Ω/😀/Value": 1, "A/Ä/x/Value": 2}


def test_duplicate_flat_keys_keep_the_first_position():
    base = {"a/b": {"Value": 1}, "x": {"Value": 0}, "a": {"b": {"Value": 2}}}
    flat = {}
    createFlatDictWithLeafDicts(base, flat, [])
    assert list(flat) == ["a/b", "x"] and flat["a/b"] is base["a"]["b"]


def test_leaf_values_come_before_deeper_members():
    d = {"A": {"x": 1, "L": [1], "E": {}}, "b": 2, "C": {"D": {"n": None}}, "s": "t"}
    flat = {}
    createFlatDictWithLeafValues(srcDict=d, newDictFlat=flat, traversedPath=[])
    assert list(flat.items()) == [("b", 2), ("s", "t"), ("A/x", 1), ("A/L", [1]), ("C/D/n", None)]
    assert flat["A/L"] is d["A"]["L"]
    flat = {}
    createFlatDictWithLeafValues({}, flat, [])
    assert flat == {}
    with pytest.raises(AttributeError):
        createFlatDictWithLeafValues([1], {}, [])


def test_criteria_results():
    node = {"Value": 0}
    new = {}
    stop, layer = stopAtBaseLeafAddDictRef(node, new, ["a", "b"])
    assert (stop, layer, new) == (True, {}, {"a/b": node}) and node["ConfigValue"] == 0
    section = {"x": 1, "y": {"Value": 2}}
    stop, layer = stopAtBaseLeafAddDictRef(section, new, [])
    assert stop is False and layer == section and layer is not section
    assert stopAtBaseLeafAddDictRef({}, new, []) == (True, {})
    stop, layer = stopAtLeafAddValue({"a": 1, "b": {"c": 2}}, new, ["p"])
    assert stop is False and layer == {"b": {"c": 2}} and new["p/a"] == 1
    assert stopAtLeafAddValue({"s": {}}, {}, ()) == (False, {"s": {}})
    with pytest.raises(TypeError):  # () + [key]
        stopAtLeafAddValue({"a": 1}, {}, ("p",))


def test_recursive_dict_call_with_a_python_criterion():
    seen = []

    def criterion(d, newDict, traversedPath):
        seen.append(traversedPath)
        if "leaf" in d:
            newDict[tuple(traversedPath)] = d["leaf"]
            return True, None
        return [False, d]

    start = []
    new = {}
    recursiveDictCall({"a": {"leaf": 1}, "b": {"c": {"leaf": 2}}}, new, start, criterion)
    assert new == {("a",): 1, ("b", "c"): 2}
    assert seen == [[], ["a"], ["b"], ["b", "c"]] and seen[0] is start and start == []
    assert len({id(p) for p in seen}) == 4


@pytest.mark.parametrize(
    "result, error",
    [(None, TypeError), ((True,), ValueError), ((True, {}, 3), ValueError), ((False, 5), AttributeError),
     ((False, {"k": 5}), AttributeError)],
)
def test_recursive_dict_call_criterion_errors(result, error):
    calls = []

    def criterion(d, newDict, traversedPath):
        calls.append(d)
        if len(calls) > 1:
            return d.get("x"), {}
        return result

    with pytest.raises(error):
        recursiveDictCall({}, {}, [], criterion)


def test_generic_path_objects_follow_the_concatenation_rules():
    # A tuple path joins at the top but cannot be extended by a list.
    top = {"Value": 1}
    flat = {}
    createFlatDictWithLeafDicts(top, flat, ("p", "q"))
    assert flat == {"p/q": top}
    with pytest.raises(TypeError):
        createFlatDictWithLeafDicts({"a": {"Value": 1}}, {}, ("p",))

    flat = {}
    createFlatDictWithLeafDicts({"a": {"b": {"Value": 1}}}, flat, PathList(["r"]))
    assert list(flat) == ["r/a/b"]


class PathList(list):
    pass


def test_self_containing_and_absurdly_deep_documents_raise_recursion_error():
    loop = {}
    loop["again"] = loop
    deep = inner = {}
    for level in range(100000):
        inner["d"] = {}
        inner = inner["d"]
        if level == 49999:
            halfway = inner
    for build in (createFlatDictWithLeafDicts, createFlatDictWithLeafValues):
        for doc in (loop, deep):
            with pytest.raises(RecursionError):
                build(doc, {}, [])
            with pytest.raises(RecursionError):
                build(doc, {}, PathList())  # the walk through the criterion as a callable
    with pytest.raises(RecursionError):
        recursiveDictCall(loop, {}, [], stopAtLeafAddValue)
    # Key paths walk only as deep as their keys reach.
    assert getValueFromPath(loop, "/".join(["again"] * 5000), "/") is loop
    assert getValueFromPath(deep, "/".join(["d"] * 50000), "/") is halfway


# --- transfers -----------------------------------------------------------------------------------


def flat_of(base):
    flat = {}
    createFlatDictWithLeafDicts(base, flat, [])
    return flat


@pytest.mark.parametrize(
    "local, deprecated, expected",
    [
        ({"Authentication": {"Mode": False}}, {}, False),
        ({"Authentication": {"Mode": None}}, {"Authentication": {"Mode": 3}}, 3),
        ({}, {"Authentication": {"Mode": ""}}, ""),
        ({}, {}, 0),
        ({"Authentication": 7}, {"Authentication": {"Mode": 3}}, 7),  # a number where a section should be
    ],
)
def test_transfer_to_flat_structure(local, deprecated, expected):
    flat = flat_of(small_base())
    local_before, deprecated_before = copy.deepcopy(local), copy.deepcopy(deprecated)
    transferValuesToFlatStructure(destFlatDict=flat, srcNestedConfig=local, deprecatedConfig=deprecated)
    assert flat["Authentication/Mode"]["ConfigValue"] == expected
    assert type(flat["Authentication/Mode"]["ConfigValue"]) is type(expected)
    assert (local, deprecated) == (local_before, deprecated_before)


def test_transfer_holds_the_local_objects_by_reference():
    flat = flat_of(small_base())
    ids = ["x"]
    local = {"Net": {"Ids": ids}, "Extra": 1}
    transferValuesToFlatStructure(flat, local, {})
    assert flat["Net/Ids"]["ConfigValue"] is ids
    assert local == {"Net": {"Ids": ["x"]}, "Extra": 1}
    with pytest.raises(AttributeError):  # the deprecated file is read for paths without a local value
        transferValuesToFlatStructure(flat, local, None)
    transferValuesToFlatStructure({"Net/Ids": flat["Net/Ids"]}, local, None)


def test_nested_rebuild_round_trip_on_a_small_base_configuration():
    base = small_base()
    flat = flat_of(base)
    nested = {}
    transferValuesToNestedStructure(srcFlatDict=flat, destNestedConfig=nested)
    assert nested == {"_version": "2.0.0",
                      "Authentication": {"AuthorizationMaster": ["a", "b"], "Mode": 0},
                      "Net": {"Lan": {"Enable": False, "Name": ""}, "Ids": []}}
    assert list(nested) == ["_version", "Authentication", "Net"]
    assert nested["Authentication"]["AuthorizationMaster"] is base["Authentication"]["AuthorizationMaster"]["Value"]
    for path, node in flat.items():
        assert getValueFromPath(nested, path, "/") is node["ConfigValue"]
    # And back: a fresh table filled from the rebuilt configuration holds the same objects.
    again = flat_of(small_base())
    transferValuesToFlatStructure(again, nested, {})
    assert all(again[p]["ConfigValue"] is flat[p]["ConfigValue"] for p in flat)


def test_nested_transfer_writes_none_and_fails_on_a_value_in_the_way():
    flat = {"A/B": {"Value": 1}, "C": {"ConfigValue": 2}, "D/E": {"ConfigValue": 3}}
    nested = {"D": 5}
    with pytest.raises(TypeError):
        transferValuesToNestedStructure(flat, nested)
    assert nested == {"D": 5, "A": {"B": None}, "C": 2}


def test_round_trip_of_every_shipped_base_configuration(work_dir):
    from config.data.Role import Role

    for role in Role:
        base = us.readConfigFile(WekResources.getBaseConfigFilePath(role))
        text_before = json.dumps(base)
        flat = flat_of(base)
        nested = {}
        transferValuesToNestedStructure(flat, nested)
        assert nested["_version"] == base["_version"]["Value"]
        leaf_values = {}
        createFlatDictWithLeafValues(nested, leaf_values, [])
        assert sorted(leaf_values) == sorted(flat)
        assert all(leaf_values[p] is flat[p]["Value"] for p in flat)
        # The build added one "ConfigValue" member to each node and changed nothing else.
        for node in flat.values():
            assert node.pop("ConfigValue") is node["Value"]
        assert json.dumps(base) == text_before


def test_many_distinct_paths_and_paths_seen_by_the_flat_build_split_as_texts():
    # Key lists of paths are remembered; neither a flood of new paths nor keys that hold the
    # delimiter may change what a path addresses.
    d = {}
    for i in range(9000):
        setValueFromPath(d, f"S{i % 7}/k{i}", "/", i)
    assert all(getValueFromPath(d, f"S{i % 7}/k{i}", "/") == i for i in range(0, 9000, 97))
    base = {"a/b": {"Value": 1}, "a": {"b": {"Value": 2}, "": {"Value": 3}}, "": {"Value": 4}}
    flat = {}
    createFlatDictWithLeafDicts(base, flat, [])
    assert list(flat) == ["a/b", "a/", ""]
    local = {"a/b": "slash key", "a": {"b": "nested", "": "empty"}, "": "top"}
    transferValuesToFlatStructure(flat, local, {})
    assert [n["ConfigValue"] for n in flat.values()] == ["nested", "empty", "top"]
