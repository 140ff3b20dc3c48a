"""What the tests of the upgrade steps share: the module with a recording logger, a check of whole
documents with their member order, and generated JSON-like documents for the hypothesis tests."""
import copy
import json
import math

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

import config.migration.UpgradeSteps as UpgradeSteps

from answers import answer

# The errors a step may end with: the interpreter's errors of the failed operation.
STEP_ERRORS = (KeyError, TypeError, AttributeError, ValueError)


class RecordingLogger:
    """Records every call as (level, format text, arguments); `lines` gives the texts as the
    logging facility would format them."""

    def __init__(self):
        self.records = []

    def _record(self, level, msg, *args):
        self.records.append((level, msg, args))

    def info(self, msg, *args):
        self._record("info", msg, *args)

    def warning(self, msg, *args):
        self._record("warning", msg, *args)

    def error(self, msg, *args):
        self._record("error", msg, *args)

    @property
    def lines(self):
        return [(level, msg % args if args else msg) for level, msg, args in self.records]

    def clear(self):
        self.records.clear()


@pytest.fixture
def log(monkeypatch):
    """A recording logger, installed as the module's `_logger`."""
    logger = RecordingLogger()
    monkeypatch.setattr(UpgradeSteps, "_logger", logger)
    return logger


@pytest.fixture
def steps(log):
    """The module, logging to `log`."""
    return UpgradeSteps


def called(name, *lines):
    """The log of a step that was called: the wrapper's line, then the step's own lines (a bare
    text is an info line)."""
    return [("info", f"Call config mutator {name}")] + [
        line if isinstance(line, tuple) else ("info", line) for line in lines
    ]


def ordered(value):
    """A document with its member order made visible, for comparisons that include it."""
    if isinstance(value, dict):
        return ("object", [(key, ordered(member)) for key, member in value.items()])
    if isinstance(value, list):
        return ("list", [ordered(element) for element in value])
    return (type(value).__name__, value)


def assert_document(actual, expected):
    assert actual == expected
    assert ordered(actual) == ordered(expected)


# The hypothesis tests take the fixtures above, which hold nothing between examples.
hypothesis_settings = settings(suppress_health_check=[HealthCheck.function_scoped_fixture], max_examples=150)


# --- generated documents -------------------------------------------------------------------------

leaves = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=False),
    st.text(max_size=12),
)


def documents(names, values=(), max_leaves=30):
    """JSON-like documents whose member names are mostly drawn from `names` (the step's own words)
    and whose texts are often `values`, so that the steps get past their first tests."""
    key = st.one_of(st.sampled_from(sorted(names)), st.text(max_size=8))
    leaf = st.one_of(leaves, st.sampled_from(sorted(values))) if values else leaves
    tree = st.recursive(
        leaf,
        lambda children: st.one_of(st.lists(children, max_size=4), st.dictionaries(key, children, max_size=5)),
        max_leaves=max_leaves,
    )
    return st.dictionaries(key, tree, max_size=6)


def is_json_like(value):
    """The document still holds only what a JSON text can: no object of ours leaked into it."""
    if isinstance(value, dict):
        return all(isinstance(k, str) and is_json_like(v) for k, v in value.items())
    if isinstance(value, list):
        return all(is_json_like(v) for v in value)
    if isinstance(value, float):
        return not math.isnan(value)
    return value is None or isinstance(value, (bool, int, str))


def run_arbitrary(step, document, unchanged_on_error=False):
    """Runs a step on a generated document: it ends normally or with an interpreter's error. With
    `unchanged_on_error`, a step that fails must have written nothing."""
    before = copy.deepcopy(document)
    try:
        step(document)
    except STEP_ERRORS:
        if unchanged_on_error:
            assert ordered(document) == ordered(before)
    assert is_json_like(document)
    json.dumps(document)


class Awkward:
    """An object that refuses comparison, truth and hashing."""

    __hash__ = None

    def __eq__(self, other):
        raise RuntimeError("not comparable")

    def __bool__(self):
        raise RuntimeError("no truth value")


class Mapping(dict):
    """A dict subclass whose lookups go through Python code."""

    def get(self, key, default=None):
        return super().get(key, default)


def _odd_values():
    return st.one_of(
        st.binary(max_size=4),
        st.tuples(leaves, leaves),
        st.frozensets(st.integers(), max_size=3),
        st.builds(Awkward),
        st.builds(object),
    )


def anything(names, values=()):
    """Documents as above with odd objects among them, and odd objects in place of a document."""
    key = st.one_of(st.sampled_from(sorted(names)), st.text(max_size=8))
    leaf = st.one_of(leaves, _odd_values(), st.sampled_from(sorted(values))) if values else st.one_of(
        leaves, _odd_values())
    tree = st.recursive(
        leaf,
        lambda children: st.one_of(
            st.lists(children, max_size=4),
            st.dictionaries(key, children, max_size=5),
            st.dictionaries(key, children, max_size=5).map(Mapping),
        ),
        max_leaves=30,
    )
    return st.one_of(tree, st.dictionaries(key, tree, max_size=6))


# Any object at an entry point: a result or a Python exception, never a crash nor a SystemError.
run_anything = answer
