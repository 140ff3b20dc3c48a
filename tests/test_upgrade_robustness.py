"""Arbitrary objects at every entry point of config.migration.UpgradeSupport, and the key-path and
flat-view functions checked against a plain model of their rules on generated documents.

The native walks read exact dicts in place and keep their own path stack; the model below walks
the way the rules are written, so any difference in results, order, sharing or the error raised
shows up here."""
import copy
import json
import math
import pathlib
import tempfile

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import config.migration.UpgradeSupport as us
from config.data.Role import Role
from answers import answer

# --- the model -----------------------------------------------------------------------------------


def model_get(d, keys):
    if not keys:
        return None
    val = d.get(keys[0], None)
    if isinstance(val, dict) and len(keys) > 1:
        return model_get(val, keys[1:])
    return val


def model_set(d, keys, value):
    if not keys:
        return
    key = keys[0]
    if key not in d:
        d[key] = value if len(keys) == 1 else {}
    elif len(keys) == 1:
        d[key] = value
    if len(keys) > 1:
        model_set(d.get(key), keys[1:], value)


def model_remove(d, keys):
    if not keys:
        return
    val = d.get(keys[0], None)
    if len(keys) == 1:
        del d[keys[0]]
    elif val is not None:
        model_remove(val, keys[1:])


def model_call(d, newDict, traversedPath, criterion):
    stop, layer = criterion(d, newDict, traversedPath)
    if stop:
        return
    for key, child in layer.items():
        model_call(child, newDict, traversedPath + [key], criterion)


def model_base_leaf(d, newDict, traversedPath):
    layer = {}
    value = d.get("Value")
    if value is not None:
        key = "/".join(traversedPath)
        d["ConfigValue"] = value
        newDict[key] = d
        return True, layer
    for key, member in d.items():
        layer[key] = member
    return (False, layer) if layer else (True, layer)


def model_leaf_value(d, newDict, traversedPath):
    stop = True
    layer = {}
    for key, value in d.items():
        if isinstance(value, dict):
            stop = False
            layer[key] = value
        else:
            newDict["/".join(traversedPath + [key])] = value
    return stop, layer


def model_to_flat(flat, local, deprecated):
    for path, node in flat.items():
        value = model_get(local, path.split("/"))
        if value is not None:
            node["ConfigValue"] = value
        else:
            value = model_get(deprecated, path.split("/"))
            if value is not None:
                node["ConfigValue"] = value


def model_to_nested(flat, dest):
    for path, node in flat.items():
        model_set(dest, path.split("/"), node.get("ConfigValue", None))


# --- documents -----------------------------------------------------------------------------------


class Section(dict):
    """A dict subclass: every lookup must go through its own methods."""

    def get(self, key, default=None):
        return super().get(key, default)

    def items(self):
        return list(super().items())

    def __deepcopy__(self, memo):
        return Section({k: copy.deepcopy(v, memo) for k, v in dict.items(self)})


class PathList(list):
    pass


KEYS = st.sampled_from(["", "a", "b", "a/b", "Value", "ConfigValue", "/", "x", "Ä"]) | st.integers(0, 2)
LEAVES = (st.none() | st.booleans() | st.integers(-3, 3) | st.floats(allow_nan=False) | st.text("ab/", max_size=3)
          | st.lists(st.integers(0, 2), max_size=2))


def dicts(children):
    plain = st.dictionaries(KEYS, children, max_size=4)
    return plain | plain.map(Section)


DOCUMENTS = st.recursive(LEAVES, dicts, max_leaves=25)
BASES = st.recursive(st.builds(lambda v: {"Value": v}, LEAVES), lambda c: st.dictionaries(KEYS, c, max_size=4),
                     max_leaves=20) | DOCUMENTS
PATHS = st.lists(st.sampled_from(["", "a", "b", "Value", "x"]), min_size=1, max_size=4).map("/".join)
TRAVERSED = st.sampled_from([[], ["p"], ("p",), PathList(["p"]), [1]])


def outcome(function, *args):
    try:
        return ("result", function(*args))
    except Exception as error:  # the type is compared; messages may be worded differently
        return ("error", type(error))


def same(native, model):
    # repr shows order and structure (and "{...}" for self-reference) without recursion limits.
    assert native[0] == model[0] and repr(native[1]) == repr(model[1]), (native, model)


# --- differential checks -------------------------------------------------------------------------

quick = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@quick
@given(DOCUMENTS, PATHS, LEAVES)
def test_key_paths_follow_the_rules(doc, path, value):
    same(outcome(us.getValueFromPath, doc, path, "/"), outcome(model_get, doc, path.split("/")))
    for native_fn, model_fn, extra in [(us.setValueFromPath, model_set, (value,)),
                                       (us.deleteValueFromPath, model_remove, ())]:
        native_doc, model_doc = copy.deepcopy(doc), copy.deepcopy(doc)
        native = outcome(native_fn, native_doc, path, "/", *extra)
        model = outcome(model_fn, model_doc, path.split("/"), *extra)
        same(native, model)
        assert repr(native_doc) == repr(model_doc)
    keys = path.split("/")
    for as_keys in (keys, tuple(keys)):
        same(outcome(us.recursiveDictGet, doc, as_keys), outcome(model_get, doc, keys))


@quick
@given(BASES, TRAVERSED)
def test_flat_builds_follow_the_rules(base, traversed):
    for build, criterion in [(us.createFlatDictWithLeafDicts, model_base_leaf),
                             (us.createFlatDictWithLeafValues, model_leaf_value)]:
        native_doc, model_doc = copy.deepcopy(base), copy.deepcopy(base)
        native_flat, model_flat = {"pre": 1}, {"pre": 1}
        native = outcome(build, native_doc, native_flat, copy.copy(traversed))
        model = outcome(model_call, model_doc, model_flat, copy.copy(traversed), criterion)
        same(native, model)
        assert repr(native_flat) == repr(model_flat) and repr(native_doc) == repr(model_doc)
        if build is us.createFlatDictWithLeafDicts and native[0] == "result":
            # Values are the document's own node objects.
            nodes = {id(n) for n in native_flat.values()}
            assert nodes <= {id(n) for n in walk(native_doc)} | {id(1)}
        # The generic walk with the module's own criterion gives the same.
        generic_doc, generic_flat = copy.deepcopy(base), {"pre": 1}
        native_criterion = (us.stopAtBaseLeafAddDictRef if criterion is model_base_leaf else us.stopAtLeafAddValue)
        same(outcome(us.recursiveDictCall, generic_doc, generic_flat, copy.copy(traversed), native_criterion), model)
        assert repr(generic_flat) == repr(model_flat)


def walk(d):
    yield d
    if isinstance(d, dict):
        for v in d.values():
            yield from walk(v)


@quick
@given(BASES, DOCUMENTS, DOCUMENTS)
def test_transfers_follow_the_rules(base, local, deprecated):
    flat = {}
    try:
        us.createFlatDictWithLeafDicts(base, flat, [])
    except Exception:
        pass
    model_flat = copy.deepcopy(flat)
    same(outcome(us.transferValuesToFlatStructure, flat, local, deprecated),
         outcome(model_to_flat, model_flat, local, deprecated))
    assert repr(flat) == repr(model_flat)
    for dest in ({}, copy.deepcopy(local)):
        native_dest, model_dest = copy.deepcopy(dest), copy.deepcopy(dest)
        same(outcome(us.transferValuesToNestedStructure, flat, native_dest),
             outcome(model_to_nested, flat, model_dest))
        assert repr(native_dest) == repr(model_dest)


# --- arbitrary objects ---------------------------------------------------------------------------


class Nasty:
    def __eq__(self, other):
        raise ValueError("eq")

    def __hash__(self):
        raise ValueError("hash")

    def __str__(self):
        raise ValueError("str")

    __repr__ = __str__

    def __len__(self):
        raise ValueError("len")

    def __iter__(self):
        raise ValueError("iter")

    def get(self, *args):
        raise ValueError("get")


class FakeDict:
    """Claims to be a dict to isinstance."""

    @property
    def __class__(self):
        return dict

    def get(self, *args):
        return self

    def items(self):
        return [("k", self)]


class Mutating(dict):
    """Changes itself while it is read."""

    def get(self, key, default=None):
        self.clear()
        self[object()] = 1
        return super().get(key, default)

    def items(self):
        self["new"] = {}
        return super().items()


def self_list():
    x = [1]
    x.append(x)
    return x


def self_dict():
    x = {"Value": None}
    x["a"] = x
    return x


OBJECTS = st.deferred(lambda: st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=2**70), st.floats(),
    st.sampled_from([math.nan, math.inf, -math.inf]), st.text(max_size=5), st.binary(max_size=5),
    st.builds(Nasty), st.builds(FakeDict), st.builds(self_list), st.builds(self_dict),
    st.builds(lambda: Mutating(a={"Value": 1}, b=2)), st.sampled_from(list(Role)),
    st.builds(pathlib.Path, st.sampled_from(["", "/", "/nonexistent/x.json", "."])),
    st.lists(OBJECTS, max_size=3), st.tuples(OBJECTS, OBJECTS),
    st.dictionaries(st.text("aV/", max_size=2), OBJECTS, max_size=3),
    st.dictionaries(st.text("aV/", max_size=2), OBJECTS, max_size=3).map(Section),
    st.just(lambda *args: (False, {"x": {}})), st.just(lambda *args: (False, FakeDict())),
))

FUNCTIONS = [
    (us.getValueFromPath, 3), (us.setValueFromPath, 4), (us.deleteValueFromPath, 3),
    (us.recursiveDictGet, 2), (us.recursiveDictSet, 3), (us.recursiveDictRemove, 2),
    (us.recursiveDictCall, 4), (us.stopAtBaseLeafAddDictRef, 3), (us.stopAtLeafAddValue, 3),
    (us.createFlatDictWithLeafDicts, 3), (us.createFlatDictWithLeafValues, 3),
    (us.transferValuesToFlatStructure, 3), (us.transferValuesToNestedStructure, 2),
    (us.getRoleTag, 1), (us.readConfigFile, 1),
    (us.WekResources.getBaseConfigFilePath, 1), (us.WekResources.getConfigFilePath, 1),
    (us.WekResources.getConfigBackupFilePath, 1), (us.WekResources.getDeprecatedConfigFilePath, 1),
    (us.WekResources.getUploadConfigFilePath, 1),
]


def call_survives(function, args):
    answer(function, *args)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.sampled_from(FUNCTIONS), st.lists(OBJECTS, min_size=5, max_size=5), st.integers(0, 2))
def test_every_entry_point_answers_arbitrary_objects(entry, objects, arity_shift):
    function, arity = entry
    call_survives(function, objects[:arity])
    # Wrong argument counts and keywords give the interpreter's own errors.
    call_survives(function, objects[: max(0, arity - arity_shift)] + objects[arity: arity + arity_shift])
    # A path-shaped third argument reaches the walks beyond the first checks.
    if arity >= 3:
        call_survives(function, [objects[0], "a/V", "/", *objects[1:arity - 2]][:arity])


@settings(max_examples=150, deadline=None)
@given(OBJECTS)
def test_write_config_file_writes_the_text_or_leaves_the_old_file(document):
    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory, "config.json")
        path.write_bytes(b"old content")
        try:
            expected = json.dumps(document, indent=2)
        except Exception as error:
            expected = type(error)
        try:
            us.writeConfigFile(path, document)
        except Exception as error:
            assert type(error) is expected, (error, expected)
            assert path.read_bytes() == b"old content"
        else:
            assert path.read_text() == expected
        assert [p.name for p in pathlib.Path(directory).iterdir()] == ["config.json"]
        call_survives(us.writeConfigFile, [document, path])


@settings(max_examples=100, deadline=None)
@given(st.binary(max_size=40) | st.text(max_size=20).map(str.encode))
def test_read_config_file_answers_any_content(content):
    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory, "config.json")
        path.write_bytes(content)
        try:
            expected = ("result", json.loads(content.decode("utf-8")))
        except Exception as error:
            expected = ("error", type(error))
        same(outcome(us.readConfigFile, path), expected)


RESOURCE_ATTRIBUTES = ["WORK_DIR_VAR", "DEFAULT_WORK_DIR", "CONFIG_DIR", "CONFIG_FILE", "BASE_CONFIG_DATA_DIR",
                       "CONFIG_SCHEMAS_DIR", "CERTIFICATES_DIR", "CUSTOM_CENTRAL_SYSTEM_ROOT_CERTIFICATES_DIR",
                       "BACKUP_FILE", "UPLOAD_DIR", "UPLOADED_FILE", "DEPRECATED_FILE", "BASE_CONFIG_FILE",
                       "SCHEMA_FILE"]


@settings(max_examples=150, deadline=None)
@given(st.sampled_from(RESOURCE_ATTRIBUTES), OBJECTS, OBJECTS)
def test_resource_methods_answer_arbitrary_class_attributes(attribute, value, role):
    for base in (us.WekResources, us.RescueResources):
        cls = type("Odd", (base,), {attribute: value})
        for name, member in vars(us.BaseResources).items():
            if isinstance(member, classmethod):
                call_survives(getattr(cls, name), [role] if base is us.WekResources and name == "getConfigFilePath" else [])
        for name in ("getBaseConfigFilePath", "getConfigBackupFilePath", "getDeprecatedConfigFilePath",
                     "getUploadConfigFilePath"):
            call_survives(getattr(us.WekResources, name).__func__, [cls, role])
        if base is us.RescueResources:
            call_survives(cls.getConfigSchemaFile, [])
