"""Arbitrary paths, values and objects at every public entry point of the configuration model: a
result or a Python exception, never a crash, and the flat and nested views always agree."""
import asyncio
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import config.SettingsView as module
from answers import answer
from test_settings_view_base import BASE, files, flatPaths, viewsAgree  # noqa: F401

PATHS = list(flatPaths(BASE))


class Hostile:
    """Refuses every comparison, hash and text form."""

    def __eq__(self, other):
        raise RuntimeError("eq")

    __ne__ = __lt__ = __gt__ = __le__ = __ge__ = __eq__

    def __hash__(self):
        raise RuntimeError("hash")

    def __str__(self):
        raise RuntimeError("str")

    __repr__ = __str__

    def __bool__(self):
        raise RuntimeError("bool")


class HostileDict(dict):
    def get(self, *args):
        raise RuntimeError("get")

    def __getitem__(self, key):
        raise RuntimeError("getitem")


class TextSubclass(str):
    def lower(self):
        raise RuntimeError("lower")

    def encode(self, *args):
        return 5


def selfReferential():
    value = [1]
    value.append(value)
    return value


# Integers that convert to small byte strings or not at all: bytes(n) of a big n would allocate n bytes.
integers = st.one_of(st.integers(-1000, 1000), st.integers(min_value=2**64, max_value=10**400),
                     st.integers(min_value=-(10**400), max_value=-(2**64)))
scalars = st.one_of(
    st.none(), st.booleans(), integers, st.floats(), st.just(math.nan), st.just(-math.inf),
    st.text(max_size=12), st.binary(max_size=8), st.sampled_from(["[1, 2]", "[1,", "(1,)", "TRUE", "nan", "{1}"]),
    st.builds(Hostile), st.builds(selfReferential), st.builds(TextSubclass, st.text(max_size=5)),
    st.sampled_from([object(), int, len, Ellipsis, 1j, frozenset({1})]),
)
values = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=4),
        st.tuples(children, children),
        st.dictionaries(st.one_of(st.text(max_size=4), integers), children, max_size=3),
        st.builds(HostileDict, st.dictionaries(st.text(max_size=3), children, max_size=2)),
    ),
    max_leaves=8,
)
paths = st.one_of(st.sampled_from(PATHS + ["No/Such", "", "/Net/Port", "Net", "Net/"]), st.text(max_size=16), values)
operations = st.lists(
    st.tuples(st.sampled_from(["setValue", "setValueSucceeded", "getValue", "setDefault", "setBaseConfigValue"]),
              paths, values),
    min_size=1, max_size=6,
)

FUZZ = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


def fresh(files):
    from utils.singleton.RoleSingleton import RoleSingleton

    RoleSingleton.reset()
    return files.build()


def attempt(function, *args):
    """The result of the call, or None where it raised a Python error."""
    result = answer(function, *args)
    return None if isinstance(result, Exception) else result


@FUZZ
@given(steps=operations)
def test_writes_and_reads_keep_both_views_in_agreement(files, steps):
    view = fresh(files)
    for name, path, value in steps:
        method = getattr(view, name)
        attempt(method, path) if name in ("getValue", "setDefault", "setBaseConfigValue") else attempt(method, path, value)
        assert viewsAgree(view) == []
    for path in PATHS:
        attempt(view.getValue, path)
    assert len(view.getConfigItems()) == len(PATHS)


@FUZZ
@given(path=st.sampled_from(PATHS), value=values)
def test_an_accepted_value_can_be_saved_and_read_back(files, path, value):
    import json

    view = fresh(files)
    outcome = attempt(view.setValueSucceeded, path, value)
    if outcome is not None and outcome[1]:
        json.dumps(view._localConfig, sort_keys=True, allow_nan=False)
        assert attempt(view.getValue, path) is not None or path.startswith("Objects/")


@FUZZ
@given(arguments=st.lists(values, min_size=1, max_size=3), data=st.data())
def test_every_entry_point_answers_arbitrary_objects(files, arguments, data):
    view = fresh(files)
    entries = {
        "getValue": 1, "getValuePermission": 1, "getLegacyValue": 1, "getBaseNode": 1, "getNestedKeys": 1,
        "checkLocalValuePresent": 1, "setValue": 2, "setValueSucceeded": 2, "setDefault": 1,
        "setBaseConfigValue": 1, "addRuntimeConfigParameter": 2, "_typeConversion": 3, "_convertToBool": 1,
        "_convertToBytes": 1, "_convertToList": 1, "_applyBoundaries": 3, "_evaluateAndSetValue": 2,
        "_setFromBase": 2, "setValueHashed": 2,
    }
    name = data.draw(st.sampled_from(sorted(entries)))
    count = entries[name]
    args = (arguments * count)[:count]
    attempt(getattr(view, name), *args)
    attempt(getattr(view, name), *args[:-1])  # a missing argument is a TypeError
    attempt(module.hashPasswordPbkdf2, *(arguments + [b"salt", 1])[:3])
    assert viewsAgree(view) == []


@FUZZ
@given(callback=values)
def test_generated_values_of_any_kind(files, callback):
    from config.data.GeneratedSettings import GeneratedSettings

    view = fresh(files)
    view.addRuntimeConfigParameter(GeneratedSettings.availableLogs, lambda: callback)
    attempt(view.getValue, "System/LogManager/AvailableLogs")
    attempt(view.getConfigItems)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(requests=st.lists(st.tuples(paths, values), min_size=1, max_size=4))
def test_hashing_requests_of_any_kind(files, monkeypatch, requests):
    monkeypatch.setattr(module, "PBKDF2_ITERATIONS", 1)
    view = fresh(files)

    async def body():
        for path, value in requests:
            attempt(view.setValueHashed, path, value)
        for _ in range(3):
            await asyncio.sleep(0)

    asyncio.run(body())
    assert viewsAgree(view) == []


@pytest.mark.parametrize("content", [
    b"\x00\x01", b"{}" * 3, b'{"Net": {"Port": {"deep": [1, {"x": NaN}]}}}', b'{"_version": 5, "Net": null}',
    b'{"Limits": {"Current": [1, 2], "Voltage": "230", "Ratio": true}}', b'{"Lists": {"Plugs": "[1]"}}',
])
def test_construction_survives_any_local_content(files, content):
    files.write(files.local, content)
    files.write(files.deprecated, content)
    view = files.build()
    assert len(view._flatConfigMerged) == len(PATHS)
