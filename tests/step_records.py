"""What the tests of the upgrade steps share: a logger that records the lines the steps write, the
fixture that installs it as the module's logger, exact comparison of documents (member order and
value types included) and the documents hypothesis throws at the steps."""
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

import config.migration.UpgradeSteps as UpgradeSteps
from step_testing import run_anything  # noqa: F401  (the step tests take it from here)

# The errors a step may raise on a document of unexpected structure: those of the failed operation.
LOOKUP_ERRORS = (KeyError, TypeError, AttributeError, ValueError, IndexError, RecursionError)


class RecordingLogger:
    """Stands for the upgrade service's logger: keeps (level, text) of every line, with "%s"
    arguments inserted as the logging facility would."""

    def __init__(self):
        self.records = []

    def _record(self, level, message, *args):
        self.records.append((level, message % args if args else message))

    def info(self, message, *args):
        self._record("info", message, *args)

    def warning(self, message, *args):
        self._record("warning", message, *args)

    def error(self, message, *args):
        self._record("error", message, *args)

    @property
    def lines(self):
        return [text for _, text in self.records]


@pytest.fixture
def log(monkeypatch):
    recorder = RecordingLogger()
    monkeypatch.setattr(UpgradeSteps, "_logger", recorder)
    return recorder


def called(name, *lines):
    """The lines of one call of a wrapped step: the wrapper's line, then the step's own."""
    return [f"Call config mutator {name}", *lines]


def set_line(key, value):
    return f"{key} set to {value}"


def assert_document(actual, expected):
    """Equal, with the same member order and the same value types (True is not 1) at every depth."""
    assert actual == expected
    assert repr(actual) == repr(expected)


def step(name):
    return getattr(UpgradeSteps, name)


def step_settings(max_examples):
    """Hypothesis settings of the step tests, which take the `log` fixture (it holds nothing
    between examples)."""
    return settings(max_examples=max_examples, suppress_health_check=[HealthCheck.function_scoped_fixture],
                    deadline=None)


def run_on_document(name, document):
    """A step on a generated document: the document itself back, or the error of a failed lookup."""
    try:
        result = step(name)(document)
    except LOOKUP_ERRORS:
        return
    assert result is document


# Documents for hypothesis: JSON-like values whose keys are mostly the names the steps look for, so
# that the generated documents reach deep into the steps.
def json_documents(keys, texts=()):
    key = st.sampled_from(sorted(keys)) | st.text(max_size=4)
    leaf = (st.none() | st.booleans() | st.integers(-3, 300) | st.floats(allow_nan=False)
            | st.sampled_from(sorted(texts) + [""]) | st.text(max_size=8))
    value = st.recursive(leaf, lambda inner: st.lists(inner, max_size=4)
                         | st.dictionaries(key, inner, max_size=5), max_leaves=30)
    return st.dictionaries(key, value, max_size=6)


class RaisingGet(dict):
    def get(self, *args):
        raise RuntimeError("get refused")


class NoEquality:
    def __eq__(self, other):
        raise RuntimeError("no equality")

    __hash__ = None


class Opaque:
    pass


# Objects that are not documents at all, for every entry point.
odd_objects = st.sampled_from([
    None, 0, 1, True, False, 1.5, "", "text", b"bytes", [], [1, {}], (), {"a"}, frozenset(),
    RaisingGet(Device={"Type": "x"}), NoEquality(), Opaque(), object, len,
]) | st.builds(lambda value: {"Device": value, "Plugs": value, "PowerUnits": value, "MeterControl": value,
                              "PowerStage": value}, st.sampled_from([RaisingGet(a=1), NoEquality(), Opaque(),
                                                                    b"x", 3, [NoEquality()], "s"]))
