"""Password hashing: the stored-hash format, one event-loop task per parameter path, and the
results and failures that its future reports."""
import asyncio
import base64
import collections.abc
import hashlib
import re

import pytest

import config.SettingsView as module
from messaging.Router import Router
from messaging.messages.UserInteraction import ConfigParameterChangedMsg
from taskmanagement import TaskHelpers
from test_settings_view_base import files, view  # noqa: F401

PATH = "Secret/Password"
HASH = re.compile(r"^pbkdf2_sha256\$(\d+)\$([A-Za-z0-9_-]+)\$([A-Za-z0-9_-]+)$")


@pytest.fixture
def fastHashing(monkeypatch):
    """Most tests need a hash, not its cost: the count is read when each task runs."""
    monkeypatch.setattr(module, "PBKDF2_ITERATIONS", 1000)


@pytest.fixture(autouse=True)
def noFinishedTasks():
    TaskHelpers.finishedTasks.clear()
    yield
    TaskHelpers.finishedTasks.clear()


def unpadded(data):
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def run(coroutine):
    return asyncio.run(coroutine)


async def settle():
    for _ in range(5):
        await asyncio.sleep(0)


class TestHashFunction:
    def test_format_and_derivation(self):
        salt = bytes(range(16))
        text = module.hashPasswordPbkdf2(b"secret", salt, 1000)
        key = hashlib.pbkdf2_hmac("sha256", b"secret", salt, 1000, 32)
        assert text == "pbkdf2_sha256$1000$%s$%s" % (unpadded(salt), unpadded(key))
        assert module.hashPasswordPbkdf2(b"secret", salt, 1000) == text

    def test_default_count(self):
        salt = b"s" * 16
        assert module.hashPasswordPbkdf2(b"", salt) == module.hashPasswordPbkdf2(b"", salt, 310000)
        assert len(module.hashPasswordPbkdf2(b"", salt)) == 87

    def test_default_is_the_count_at_import(self, monkeypatch):
        monkeypatch.setattr(module, "PBKDF2_ITERATIONS", 1)
        assert module.hashPasswordPbkdf2.__defaults__ == (310000,)

    def test_annotations(self):
        assert module.hashPasswordPbkdf2.__annotations__ == {"password": bytes, "salt": bytes, "iterations": int,
                                                             "return": str}

    @pytest.mark.parametrize("password, salt, iterations, error", [
        ("text", b"salt", 1, TypeError),
        (b"x", None, 1, TypeError),
        (b"x", b"salt", 0, ValueError),
        (b"x", b"salt", "1", TypeError),
        (b"x", b"salt", 2**70, OverflowError),
    ])
    def test_errors_reach_the_caller(self, password, salt, iterations, error):
        with pytest.raises(error):
            module.hashPasswordPbkdf2(password, salt, iterations)


class TestHashingTask:
    def test_coroutine_of_the_native_type(self, view, fastHashing):
        assert asyncio.iscoroutinefunction(type(view)._hashConfigValue)

        async def body():
            future = asyncio.get_running_loop().create_future()
            coroutine = view._hashConfigValue(PATH, "pw", future)
            assert isinstance(coroutine, collections.abc.Coroutine)
            assert type(coroutine).__name__ == "native_coroutine"
            assert coroutine.__qualname__ == "SettingsView._hashConfigValue"
            assert await coroutine is None
            return future.result()

        stored, success = run(body())
        assert success is True and HASH.match(stored) and view.getValue(PATH) == stored

    def test_two_requests_for_one_path(self, view, fastHashing):
        async def body():
            assert view.setValueHashed(PATH, "first") is True
            task, future = view.setValueHashedResults[PATH]
            assert view.setValueHashed(PATH, "second") is False
            assert view.setValueHashedResults[PATH] == (task, future) and not future.done()
            await task
            return task, future

        task, future = run(body())
        assert future.result() == (view.getValue(PATH), True)
        assert TaskHelpers.finishedTasks == [task]
        assert [m.path for m in Router.messagesOfType(ConfigParameterChangedMsg)] == [PATH]

    def test_finished_request_makes_room_for_the_next(self, view, fastHashing):
        async def body():
            view.setValueHashed(PATH, "same")
            first = view.setValueHashedResults[PATH]
            await first[0]
            firstHash = view.getValue(PATH)
            assert view.setValueHashed(PATH, "same") is True
            second = view.setValueHashedResults[PATH]
            assert second[0] is not first[0] and second[1] is not first[1]
            await second[0]
            return firstHash, view.getValue(PATH)

        first, second = run(body())
        assert first != second  # a new salt every time

    def test_two_paths_are_hashed_one_after_another(self, files, fastHashing):
        files.base["Secret"]["Other"] = {"Value": "", "Default": ""}
        view = files.build()

        async def body():
            assert view.setValueHashed(PATH, "a") is True
            assert view.setValueHashed("Secret/Other", "b") is True
            await asyncio.gather(*(task for task, _ in view.setValueHashedResults.values()))

        run(body())
        assert HASH.match(view.getValue(PATH)) and HASH.match(view.getValue("Secret/Other"))

    def test_task_does_not_run_before_the_caller_lets_the_loop_run(self, view, fastHashing):
        async def body():
            view.setValueHashed(PATH, "pw")
            assert view.getValue(PATH) == ""
            await settle()
            return view.getValue(PATH)

        assert HASH.match(run(body()))

    @pytest.mark.parametrize("clearText", ["", "pässwörd ✓", "x" * 1000])
    def test_stored_hash_with_the_real_count(self, view, clearText):
        async def body():
            view.setValueHashed(PATH, clearText)
            await view.setValueHashedResults[PATH][0]

        run(body())
        stored = view.getValue(PATH)
        match = HASH.match(stored)
        assert match and len(stored) == 87 and match.group(1) == "310000"
        salt = base64.urlsafe_b64decode(match.group(2) + "==")
        assert len(salt) == 16
        assert stored == module.hashPasswordPbkdf2(clearText.encode("utf-8"), salt, 310000)

    def test_refused_write_resolves_with_the_current_value(self, files, fastHashing):
        files.base["Secret"]["Password"]["Select"] = []
        view = files.build()

        async def body():
            view.setValueHashed(PATH, "pw")
            task, future = view.setValueHashedResults[PATH]
            await task
            return future.result()

        assert run(body()) == ("", False)
        notices = Router.messagesOfType(ConfigParameterChangedMsg)
        assert [(m.path, m.value) for m in notices] == [(PATH, "")]

    @pytest.mark.parametrize("path, value, error", [
        (PATH, b"bytes", AttributeError),
        (PATH, None, AttributeError),
        (PATH, "\ud800", UnicodeEncodeError),
        ("No/Such", "pw", ValueError),
    ])
    def test_failed_task_passes_its_error_and_frees_the_path(self, view, fastHashing, path, value, error):
        async def body():
            assert view.setValueHashed(path, value) is True
            task, future = view.setValueHashedResults[path]
            await settle()
            assert task.done() and isinstance(task.exception(), error)
            assert future.done() and future.exception() is task.exception()
            assert TaskHelpers.finishedTasks == [task]
            # the path is not locked: a sound request is accepted
            return view.setValueHashed(path, "pw")

        assert run(body()) is True

    def test_cancelled_task_frees_the_path(self, view, fastHashing):
        async def body():
            view.setValueHashed(PATH, "pw")
            task, future = view.setValueHashedResults[PATH]
            task.cancel()
            await settle()
            assert task.cancelled() and not future.done()
            return view.setValueHashed(PATH, "again")

        assert run(body()) is True

    def test_no_running_loop(self, view):
        with pytest.raises(RuntimeError):
            view.setValueHashed(PATH, "pw")
        assert view.setValueHashedResults == {}

    def test_hashing_writes_through_the_instance(self, files, fastHashing):
        from config.SettingsView import SettingsView

        written = []

        class Sub(SettingsView):
            def setValueSucceeded(self, path, value):
                written.append((path, value))
                return ("stored", "yes")

        view = files.build(Sub)

        async def body():
            view.setValueHashed(PATH, "pw")
            await view.setValueHashedResults[PATH][0]
            return view.setValueHashedResults[PATH][1].result()

        assert run(body()) == ("stored", "yes")
        assert len(written) == 1 and HASH.match(written[0][1])
