"""The support layer every module is built with, exercised through a test-only module."""
import gc
import inspect
import logging
import subprocess
import sys

import pytest

import _support_probe as probe_module
Probe = probe_module.Probe


@pytest.fixture
def probe():
    return Probe({"A/B": {"Value": 1, "ConfigValue": 5}})


def test_method_binds_and_calls_by_position_and_keyword(probe):
    assert probe.lookup("A/B") == 5
    assert probe.lookup(path="A/B") == 5
    bound = probe.lookup
    assert bound.__self__ is probe and bound("A/B") == 5
    assert Probe.lookup(probe, "A/B") == 5
    assert Probe.__dict__["lookup"].__get__(None, Probe) is Probe.__dict__["lookup"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.lookup(), "Probe.lookup() missing 1 required positional argument: 'path'"),
        (lambda p: Probe.lookup(), "Probe.lookup() missing 2 required positional arguments: 'self' and 'path'"),
        (lambda p: p.lookup("a", "b"), "Probe.lookup() takes 2 positional arguments but 3 were given"),
        (lambda p: p.withDefaults(1, 2, 3, 4), "Probe.withDefaults() takes from 2 to 4 positional arguments but 5 were given"),
        (lambda p: p.withDefaults(1, d=1), "Probe.withDefaults() got an unexpected keyword argument 'd'"),
        (lambda p: p.withDefaults(1, a=1), "Probe.withDefaults() got multiple values for argument 'a'"),
        (lambda p: probe_module.add(), "add() missing 1 required positional argument: 'a'"),
        (lambda p: Probe.twice(1, 2), "Probe.twice() takes 1 positional argument but 2 were given"),
    ],
)
def test_argument_errors_read_like_python(probe, call, message):
    with pytest.raises(TypeError) as info:
        call(probe)
    assert str(info.value) == message


def add(a, b=1):
    return a + b


def test_argument_errors_match_an_equivalent_python_function():
    for args, kwargs in [((), {}), ((1, 2, 3), {}), ((1,), {"a": 1}), ((1,), {"c": 1})]:
        with pytest.raises(TypeError) as python_error:
            add(*args, **kwargs)
        with pytest.raises(TypeError) as native_error:
            probe_module.add(*args, **kwargs)
        assert str(native_error.value) == str(python_error.value)


def test_defaults_and_signature(probe):
    assert probe.withDefaults(1) == (1, 2, None)
    assert probe.withDefaults(1, c=3) == (1, 2, 3)
    assert probe.withDefaults(c=0, b=9, a=8) == (8, 9, 0)
    assert str(inspect.signature(Probe.withDefaults)) == "(self, a, b=2, c=None)"
    assert str(inspect.signature(probe.withDefaults)) == "(a, b=2, c=None)"
    assert Probe.withDefaults.__defaults__ == (2, None)
    assert Probe.lookup.__qualname__ == "Probe.lookup" and Probe.lookup.__name__ == "lookup"
    assert Probe.lookup.__module__ == "_support_probe" and Probe.__module__ == "_support_probe"


@pytest.mark.parametrize("attribute", ["__doc__", "__module__"])
def test_doc_and_module_are_set_and_deleted_as_on_a_python_function(attribute):
    def python_function():
        """A text."""

    for function in (python_function, Probe.lookup):
        setattr(function, attribute, 42)
        assert getattr(function, attribute) == 42
        delattr(function, attribute)
        assert getattr(function, attribute) is None


def test_property_class_and_static_methods(probe):
    assert probe.size == 1
    with pytest.raises(AttributeError):
        probe.size = 3
    made = Probe.make({})
    assert type(made) is Probe and made.size == 0
    assert Probe.twice(21) == 42 and probe.twice("ab") == "abab"


def test_python_subclass_overrides_a_hook_called_through_the_instance(probe):
    class Sub(Probe):
        def hook(self, value):
            return ("python", value)

    assert probe.hookCaller(1) == ("native", 1)
    assert Sub({}).hookCaller(1) == ("python", 1)


def test_exceptions_reach_the_caller(probe):
    with pytest.raises(ValueError, match="boom"):
        probe.fail("boom")
    with pytest.raises(ZeroDivisionError):
        probe.failThrough(lambda: 1 / 0)
    with pytest.raises(SystemError, match="broken invariant"):
        probe.cppThrow()
    with pytest.raises(KeyError):
        probe.lookup("missing")


def test_logging_passes_arguments_apart_from_the_format(probe, caplog):
    logger = logging.getLogger("probe.test")
    value = [1, 2]
    with caplog.at_level(logging.INFO, logger="probe.test"):
        probe.logValue(logger, value)
    (record,) = caplog.records
    assert record.msg == "Value %s" and record.args == (value,) and record.getMessage() == "Value [1, 2]"
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="probe.test"):
        probe.logValue(logger, value)
    assert caplog.records == []


def test_function_objects_are_collected_without_leaks(probe):
    gc.collect()
    before = sys.getrefcount(Probe.lookup)
    for _ in range(1000):
        probe.lookup("A/B")
        probe.withDefaults(1, c=2)
        probe.lookup
    after = sys.getrefcount(Probe.lookup)
    assert after == before


class TestVariadicFunction:
    """A native `def f(*args, **kwargs)`, as the upgrade steps' wrapper is made."""

    @pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((1, "a", None), {"k": 2, "z": [3]})])
    def test_takes_any_arguments(self, args, kwargs):
        assert probe_module.echo(*args, **kwargs) == ("context", args, kwargs)

    def test_binds_like_a_function_and_reports_its_signature(self):
        class Holder:
            method = probe_module.echo

        holder = Holder()
        assert holder.method(1) == ("context", (holder, 1), {})
        assert str(inspect.signature(probe_module.echo)) == "(*args, **kwargs)"
        assert probe_module.echo.__defaults__ is None

    def test_wrapper_reports_the_wrapped_signature_like_functools_wraps(self):
        import functools

        def wrapped(previousConfig, order: int = 0):
            return previousConfig

        wrapper = functools.update_wrapper(probe_module.makeEcho(), wrapped)
        assert inspect.signature(wrapper) == inspect.signature(wrapped)
        assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (
            "wrapped", wrapped.__qualname__, __name__)
        assert wrapper.__annotations__ == {"order": int} and wrapper.__wrapped__ is wrapped
        assert wrapper(5, x=1) == ("context", (5,), {"x": 1})

    def test_annotations_behave_as_a_python_function_s(self):
        def python(): pass

        native = probe_module.add
        assert native.__annotations__ == python.__annotations__ == {}
        native.__annotations__ = {"a": int}
        assert native.__annotations__ == {"a": int} and "__annotations__" not in vars(native)
        for target in (python, native):
            with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
                target.__annotations__ = [1]
            target.__annotations__ = None
            assert target.__annotations__ == {}


    @pytest.mark.skipif(sys.version_info < (3, 12), reason="functions have type parameters from 3.12 on")
    def test_type_parameters_behave_as_a_python_function_s(self):
        def python(): pass

        native = probe_module.makeEcho()
        assert native.__type_params__ == python.__type_params__ == ()
        for target in (python, native):
            with pytest.raises(TypeError, match="__type_params__ must be set to a tuple"):
                target.__type_params__ = [1]
        assert "__type_params__" not in vars(native)


class TestImportFrom:
    def test_binds_the_named_attribute(self):
        import pathlib

        assert probe_module.importName("pathlib", "Path") is pathlib.Path

    def test_missing_name_fails_like_the_import_statement(self):
        with pytest.raises(ImportError) as caught:
            probe_module.importName("json", "noSuchName")
        with pytest.raises(ImportError) as expected:
            from json import noSuchName  # noqa: F401
        assert str(caught.value) == str(expected.value)
        assert caught.value.name == "json"

    def test_missing_module_raises_module_not_found(self):
        with pytest.raises(ModuleNotFoundError):
            probe_module.importName("no_such_module_here", "x")


@pytest.mark.parametrize(
    "key, value, text",
    [
        ("Port", 80, "Port set to 80"),
        ("List", [1, "a"], "List set to [1, 'a']"),
        ("Flag", None, "Flag set to None"),
        (3.5, True, "3.5 set to True"),
    ],
)
def test_message_text_is_the_f_string_form(key, value, text):
    assert probe_module.describe(key, value) == text == f"{key} set to {value}"


def test_walk_depth_guard_raises_recursion_error():
    nested = []
    nested.append(nested)
    with pytest.raises(RecursionError):
        probe_module.walk(nested)
    assert probe_module.walk([[1], [[2]]]) is True


class NeverEqual:
    def __eq__(self, other):
        return False

    __hash__ = object.__hash__


class EqualAnswersText:
    def __eq__(self, other):
        return "yes"  # truthy, not a bool

    __hash__ = object.__hash__


class EqualRaises:
    def __eq__(self, other):
        raise ArithmeticError("no comparison")

    __hash__ = object.__hash__


NAN = float("nan")
NEVER = NeverEqual()
TEXT = EqualAnswersText()
TEXT_KEY = "Mode"


@pytest.mark.parametrize("a, b", [
    (NAN, NAN), (NEVER, NEVER), (TEXT, TEXT), (TEXT, 1), (TEXT_KEY, TEXT_KEY), ("Mode", "Mo" + "de"),
    (1, 1.0), (True, 1), (None, None), ([NAN], [NAN]), ({"a": NAN}, {"a": NAN}), ("1", 1),
], ids=["nan itself", "never-equal itself", "truthy answer itself", "truthy answer", "same text",
        "equal texts", "int and float", "bool and int", "None", "list holding nan", "dict holding nan",
        "text and int"])
def test_equality_is_python_s_double_equals(a, b):
    assert probe_module.isEqual(a, b) is bool(a == b)


def test_equality_passes_on_the_comparison_s_error():
    value = EqualRaises()
    with pytest.raises(ArithmeticError, match="no comparison"):
        probe_module.isEqual(value, value)


NAME_TABLE_RUN = """
import _support_probe as probe
try:
    probe.fillTwoTexts("first", "second", True)
except ValueError as error:
    print("failed:", error)
print(probe.readTwoTexts())
probe.fillTwoTexts("first", "second", False)
print(probe.readTwoTexts())
probe.fillTwoTexts("other", "texts", False)
print(probe.readTwoTexts())
"""


def test_a_failed_name_table_fill_leaves_the_table_empty_and_the_first_complete_fill_stays():
    # In a process of its own: the table lives as long as the process.
    done = subprocess.run([sys.executable, "-c", NAME_TABLE_RUN], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "failed: the fill fails",
        "(None, None)",
        "('first', 'second')",
        "('first', 'second')",
    ]


class Taker:
    def take(self, first, second="default"):
        return ("method", first, second)


def positional_only(first, /, *rest):
    return (first, rest)


@pytest.mark.parametrize("call, expected", [
    (lambda: probe_module.callWithSecond(lambda first, second="default": (first, second), 1, 2), (1, 2)),
    (lambda: probe_module.callWithSecond(lambda **kw: kw, 1, 2), TypeError),
    (lambda: probe_module.callWithSecond(lambda *args, **kw: (args, kw), 1, 2), ((1,), {"second": 2})),
    (lambda: probe_module.takeWithSecond(Taker(), 1, 2), ("method", 1, 2)),
    (lambda: probe_module.takeWithSecond(object(), 1, 2), AttributeError),
    (lambda: probe_module.callWithSecond(positional_only, 1, 2), TypeError),
], ids=["by name", "no positional parameter", "split", "method", "no such method", "positional only"])
def test_keyword_calls_pass_the_leading_arguments_by_position_and_the_rest_by_name(call, expected):
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected):
            call()
    else:
        assert call() == expected
