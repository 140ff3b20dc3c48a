"""The package's JSON text encoder against json.dumps(indent=4, sort_keys=True) (the configuration
files) and json.dumps(indent=2) (the upgrade writer): the same text for every document, the same
exception for every fault."""
import collections
import enum
import json
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _json_probe as probe

# From CPython 3.13 on, json.dumps with an indent takes the C encoder, whose rules differ from the
# pure-Python encoder's for objects beyond plain documents: it tests types without consulting
# __class__, wants a dict's items as 2-tuples, judges a dict empty by its size, reads a float
# subclass without comparing it and guards depth by the C recursion limit. The package writes its
# files as the target 3.10 does, along the pure-Python encoder; cases that check those rules run
# on 3.10 only.
pure_python_rules = pytest.mark.skipif(
    sys.version_info >= (3, 13), reason="json.dumps with indent takes the C encoder from 3.13 on")


def reference(obj):
    return json.dumps(obj, indent=4, sort_keys=True)


def outcome(function, obj):
    try:
        return "ok", function(obj)
    except Exception as error:  # the comparison is the point: any error, same type and text
        return type(error), str(error)


def assert_same(obj):
    expected = outcome(reference, obj)
    assert outcome(probe.dumps, obj) == expected
    return expected


def reference_in_order(obj):
    return json.dumps(obj, indent=2)


def assert_same_in_order(obj):
    expected = outcome(reference_in_order, obj)
    assert outcome(probe.dumpsInOrder, obj) == expected
    return expected


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class LoudInt(int):
    def __repr__(self):
        return "loud"

    __str__ = __repr__


class LoudFloat(float):
    def __repr__(self):
        return "loud"


class LoudText(str):
    def __str__(self):
        return "loud"

    def __repr__(self):
        return "loud"


class Mapping(dict):
    pass


class Sequence(list):
    pass


texts = st.text(st.characters(blacklist_categories=()), max_size=12)
floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from(
    [0.0, -0.0, 1e16, 1e-7, 5e-324, 1.7976931348623157e308, 0.1 + 0.2, 1e22, 123456789.0])
integers = st.integers() | st.integers(min_value=-(10**200), max_value=10**200) | st.sampled_from(
    [2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 2**31, -(2**31) - 1])
scalars = (st.none() | st.booleans() | integers | floats | texts
           | integers.map(LoudInt) | floats.map(LoudFloat) | texts.map(LoudText)
           | st.sampled_from([Level.LOW, Level.HIGH]))
keys = texts | texts.map(LoudText)
odd_keys = st.none() | st.booleans() | integers | floats | texts


def containers(children):
    return (st.lists(children, max_size=5)
            | st.lists(children, max_size=5).map(tuple)
            | st.lists(children, max_size=3).map(Sequence)
            | st.dictionaries(keys, children, max_size=5)
            | st.dictionaries(keys, children, max_size=4).map(Mapping)
            | st.dictionaries(keys, children, max_size=4).map(collections.OrderedDict)
            # keys of one further kind per dict: they sort among themselves (or fail the same way)
            | st.dictionaries(odd_keys, children, max_size=4))


documents = st.recursive(scalars, containers, max_leaves=40)


@settings(max_examples=600, suppress_health_check=[HealthCheck.too_slow])
@given(documents)
def test_same_text_or_same_error_as_json_dumps(document):
    assert_same(document)


@settings(max_examples=300, suppress_health_check=[HealthCheck.too_slow])
@given(documents)
def test_same_text_or_same_error_as_json_dumps_in_document_order(document):
    assert_same_in_order(document)


def test_a_configuration_document_in_detail():
    document = {
        "b": {"z": [1, 2.5, None, True, False, "x"], "a": {}, "m": []},
        "a": "ünïcødé \u2028 \U0001f600 \ud800 \x7f \"q\" \\ \n\t\r\b\f \x00",
        "_version": "2.1.44",
        "n": [[], {}, [[{}]]],
        "f": [float("nan"), float("inf"), -float("inf"), -0.0, 1e16, 1e-5],
    }
    kind, text = assert_same(document)
    assert kind == "ok" and text.isascii() and not text.endswith("\n")


def test_subclasses_of_numbers_text_and_containers_as_the_standard_encoder_treats_them():
    document = Mapping(b=LoudInt(3), a=LoudFloat(0.5), c=Level.HIGH, d=LoudText("t"),
                       e=Sequence([LoudInt(1)]), f=(1, (2,)), g=collections.OrderedDict(y=1, x=2))
    assert assert_same(document)[1].count("loud") == 0


class Claims:
    """An object that only claims to be of another type through __class__."""

    def __init__(self, cls):
        self._cls = cls

    @property
    def __class__(self):
        return self._cls


class BadEq(float):
    def __ne__(self, other):
        raise ArithmeticError("no comparison")


class NanLike(float):
    def __ne__(self, other):
        return True


class BadKey(str):
    def __lt__(self, other):
        raise LookupError("no order")

    __gt__ = __lt__
    __hash__ = str.__hash__


class Items(dict):
    def __init__(self, items):
        super().__init__(a=1)
        self._items = items

    def items(self):
        return self._items


class Falsy(dict):
    def __len__(self):
        return 0


class Exploding(list):
    def __iter__(self):
        raise KeyError("iteration")


def circular_list():
    a = []
    a.append(a)
    return a


def circular_dict():
    d = {}
    d["self"] = [d]
    return d


def deep(depth):
    document = []
    for _ in range(depth):
        document = [document]
    return document


FAULTS = [
    (circular_list(), ValueError),
    (circular_dict(), ValueError),
    ({1, 2}, TypeError),
    (b"bytes", TypeError),
    ({"a": object()}, TypeError),
    ({(1, 2): 3}, TypeError),
    ({1: "a", "b": 2}, TypeError),
    ({None: 1, "b": 2}, TypeError),
    pytest.param({"k": Claims(str)}, TypeError, marks=pure_python_rules),
    pytest.param({"k": Claims(int)}, TypeError, marks=pure_python_rules),
    pytest.param({"k": Claims(float)}, TypeError, marks=pure_python_rules),
    pytest.param({"k": Claims(dict)}, AttributeError, marks=pure_python_rules),
    pytest.param(Claims(list), TypeError, marks=pure_python_rules),
    pytest.param({"k": BadEq(1.0)}, ArithmeticError, marks=pure_python_rules),
    pytest.param({"k": NanLike(1.0)}, None, marks=pure_python_rules),
    ({BadKey("a"): 1, BadKey("b"): 2}, LookupError),
    pytest.param(Items([("a", 1, 2)]), ValueError, marks=pure_python_rules),
    pytest.param(Items([("a",)]), ValueError, marks=pure_python_rules),
    pytest.param(Items([5]), TypeError, marks=pure_python_rules),
    pytest.param(Items(7), TypeError, marks=pure_python_rules),
    (Items([("b", 1), ("a", {1, 2})]), TypeError),
    pytest.param(Falsy(a=1), None, marks=pure_python_rules),
    (Exploding([1]), KeyError),
    (10 ** 5000, ValueError),
    ([10 ** 5000], ValueError),
]


@pytest.mark.parametrize("document, error", FAULTS, ids=lambda value: type(value).__name__)
def test_faults_raise_what_json_dumps_raises(document, error):
    kind, text = assert_same(document)
    assert kind == (error or "ok")


@pytest.mark.parametrize("document, error", FAULTS + [
    # Members in the dict's own order: keys of different kinds are never compared.
    ({1: "a", "b": 2, None: 3, 2.5: 4, True: 5}, None),
], ids=lambda value: type(value).__name__)
def test_faults_in_document_order_raise_what_json_dumps_raises(document, error):
    assert_same_in_order(document)


@pure_python_rules
@pytest.mark.parametrize("sort_keys", [True, False])
def test_items_are_unpacked_when_their_turn_comes(sort_keys):
    # The first member's fault is raised before the malformed second pair is unpacked.
    document = Items([("a", object()), ("b", 1, 2)])
    expected = outcome(lambda obj: json.dumps(obj, indent=4 if sort_keys else 2, sort_keys=sort_keys), document)
    assert expected[0] is TypeError
    assert outcome(probe.dumps if sort_keys else probe.dumpsInOrder, document) == expected


@pure_python_rules
def test_a_dict_changed_while_it_is_encoded_in_document_order_fails_as_its_iterator_does():
    class Growing(float):
        def __ne__(self, other):
            target["more"] = 1
            return False

    outcomes = []
    for function in (reference_in_order, probe.dumpsInOrder):
        target = {"a": Growing(1.0), "b": 2}
        outcomes.append(outcome(function, target))
    assert outcomes[0] == outcomes[1] and outcomes[0][0] is RuntimeError


def test_text_in_document_order_in_detail():
    document = {"z": [1, 2.5, {"y": None, "x": True}], "a": {}, "m": [], "é": "\U0001f600", 3: -0.0}
    kind, text = assert_same_in_order(document)
    assert kind == "ok" and text.splitlines()[:3] == ["{", '  "z": [', "    1,"]


@pure_python_rules
def test_depth_is_guarded_with_recursion_error():
    document = deep(sys.getrecursionlimit() * 2)
    with pytest.raises(RecursionError):
        reference(document)
    with pytest.raises(RecursionError):
        probe.dumps(document)
    assert_same(deep(100))


@pure_python_rules
def test_a_list_changed_while_it_is_encoded_is_walked_as_the_list_iterator_does():
    class Growing(float):
        def __ne__(self, other):
            if len(target) < 6:
                target.append(Growing(len(target)))
            return False

    texts = []
    for function in (reference, probe.dumps):
        target = [Growing(0.0), 1]
        texts.append(function(target))
    assert texts[0] == texts[1] and texts[1].count("\n") == 7


def test_float_text_is_the_interpreters_repr_across_the_whole_range():
    import random
    import struct

    rng = random.Random(7)
    values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(20000)]
    values += [rng.randint(-10**17, 10**17) / 10 ** rng.randint(0, 22) for _ in range(20000)]
    values += [1e16, 1e15, 9999999999999998.0, 1e-4, 9.999e-5, 5e-324, 2.2250738585072014e-308,
               1.7976931348623157e308, 2.0**53, 2.0**53 + 2, 0.1, 1 / 3, -1e-7, 123456789012345678.0]
    assert probe.dumps(values) == reference(values)
