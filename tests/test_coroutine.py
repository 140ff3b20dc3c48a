"""The native coroutine type, exercised through a test-only module."""
import asyncio
import collections.abc
import gc
import json
import pathlib
import subprocess
import sys
import warnings

import pytest

import _coroutine_probe as probe

HOST = pathlib.Path(__file__).resolve().parent.parent / "host"


def run(coro):
    return asyncio.run(coro)


async def answer(value, delay=0):
    await asyncio.sleep(delay)
    return value


async def fail_later():
    await asyncio.sleep(0)
    raise KeyError("late")


def test_is_a_coroutine_for_asyncio():
    coro = probe.awaitAll(())
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    coro.close()


def test_awaits_python_awaitables_in_a_task():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_later(0.01, fut.set_result, "future")
        task = asyncio.create_task(probe.awaitAll((answer(1), asyncio.sleep(0.01, "slept"), fut, answer((2, 3)))))
        return await task

    assert run(main()) == (1, "slept", "future", (2, 3))


def test_awaited_directly_and_nested_in_itself():
    async def main():
        inner = probe.awaitAll((answer("x"),))
        return await probe.awaitAll((inner, answer("y")))

    assert run(main()) == (("x",), "y")


def test_errors_of_awaited_objects_reach_the_body_or_the_awaiter():
    assert run(probe.awaitAll((fail_later(), answer(1)), True)) == ("KeyError('late')", 1)
    with pytest.raises(KeyError):
        run(probe.awaitAll((fail_later(),)))


@pytest.mark.parametrize("cpp, error", [(False, ValueError), (True, SystemError)])
def test_body_errors_end_the_coroutine(cpp, error):
    with pytest.raises(error):
        run(probe.raising(cpp))


def test_cancelling_a_task_during_an_await():
    async def main():
        task = asyncio.create_task(probe.awaitAll((asyncio.sleep(10),)))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert run(main()) is True


def test_generator_protocol_rules():
    coro = probe.awaitAll(())
    with pytest.raises(TypeError, match="just-started"):
        coro.send(1)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == ()
    with pytest.raises(RuntimeError, match="reuse"):
        coro.send(None)

    coro = probe.awaitAll((Suspending(),))
    with pytest.raises(ValueError):
        coro.throw(ValueError("thrown before start"))
    with pytest.raises(RuntimeError):
        coro.send(None)


class Suspending:
    """An awaitable that suspends once and records what happens to it."""

    def __init__(self):
        self.closed = False

    def __await__(self):
        try:
            received = yield "suspended"
        except GeneratorExit:
            self.closed = True
            raise
        return ("resumed with", received)


def test_send_throw_and_close_while_suspended_are_delegated():
    coro = probe.awaitAll((Suspending(),))
    assert coro.send(None) == "suspended"
    with pytest.raises(StopIteration) as stop:
        coro.send(42)
    assert stop.value.value == (("resumed with", 42),)

    coro = probe.awaitAll((Suspending(),), True)
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(LookupError("into the awaitable"))
    assert stop.value.value == ("LookupError('into the awaitable')",)

    awaitable = Suspending()
    coro = probe.awaitAll((awaitable,))
    coro.send(None)
    assert coro.close() is None and awaitable.closed
    assert coro.close() is None


def test_never_awaited_coroutine_warns_and_nothing_leaks():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.awaitAll(())
        gc.collect()
    assert any("was never awaited" in str(w.message) for w in caught)

    gc.collect()
    before = len(gc.get_objects())
    for _ in range(200):
        run(probe.awaitAll((answer([1]),)))
    gc.collect()
    assert len(gc.get_objects()) - before < 100


# Drops a coroutine that was never awaited under a warnings filter, in a process of its own (a
# warning given from a dead object crashes the interpreter). Prints what the warning became: the
# warnings shown, and the errors reported as unraisable (type of error, type of object).
DROP_UNAWAITED = r"""
import asyncio, gc, json, sys, warnings
sys.path.insert(0, sys.argv[1])
action, maker = sys.argv[2], sys.argv[3]
unraisable = []
sys.unraisablehook = lambda u: unraisable.append([type(u.exc_value).__name__, type(u.object).__name__])

def probe():
    import _coroutine_probe
    return _coroutine_probe.awaitAll(())

async def backup():
    from config.Config import Config
    from config.data.Role import Role
    config = Config(Role.CHARGEBOX)
    config._configSaveHandle.cancel()
    return config.createConfigBackup()

def in_a_cycle():
    import _coroutine_probe
    holder = []
    holder.append(_coroutine_probe.awaitAll((holder,)))

def make():
    return {"probe": probe, "cycle": in_a_cycle, "backup": lambda: asyncio.run(backup())}[maker]()

with warnings.catch_warnings(record=True) as shown:
    warnings.simplefilter(action)
    make()
    gc.collect()
print(json.dumps({"shown": [str(w.message) for w in shown], "unraisable": unraisable}))
"""


@pytest.mark.parametrize("maker, qualname", [
    ("probe", "awaitAll"),
    ("cycle", "awaitAll"),  # found by the collector
    ("backup", "Config.createConfigBackup"),
])
@pytest.mark.parametrize("action", ["always", "error"])
def test_dropped_unawaited_coroutine_warns_once_without_crashing(work_dir, maker, qualname, action):
    child = subprocess.run([sys.executable, "-c", DROP_UNAWAITED, str(HOST), action, maker],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr[-3000:]
    outcome = json.loads(child.stdout)
    if action == "always":
        assert outcome == {"shown": [f"coroutine '{qualname}' was never awaited"], "unraisable": []}
    else:
        # As for the interpreter's own coroutines: the failed warning is reported on the coroutine.
        assert outcome == {"shown": [], "unraisable": [["RuntimeWarning", "native_coroutine"]]}


class FailsToBuild(Exception):
    def __init__(self, *args):
        raise RuntimeError("no instance")


@pytest.mark.parametrize("args", [
    (KeyError,),
    (KeyError, "x"),
    (KeyError, ("a", 1)),
    (KeyError, None),
    (LookupError, KeyError("given")),  # an instance of the class is raised itself
    (KeyError, ValueError("other")),  # any other value is the argument of a new instance
    (FailsToBuild, "x"),  # the error of making the instance is raised in its place
])
def test_throw_makes_the_exception_as_a_python_coroutine_does(args):
    async def reference():
        pass

    def raised(coro):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the (type, value) form, from 3.12
            with pytest.raises(BaseException) as caught:
                coro.throw(*args)
        return type(caught.value), repr(caught.value.args)

    assert raised(probe.awaitAll(())) == raised(reference())
