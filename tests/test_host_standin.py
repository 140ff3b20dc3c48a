import asyncio
import enum
import gc
import logging
import os
import pathlib

import pytest

from messaging.Router import Router
from messaging.messages.Application import (
    ShutdownExecutionNotificationMsg,
    UpdateAvailableLoggersMsg,
    WriteToFile,
)
from messaging.messages.UserInteraction import ConfigParameterChangedMsg
from taskmanagement import TaskHelpers
from utils.io.FileWriter import FileWriter
from utils.io.FileWritingMode import FileWritingMode
from utils.singleton.RoleSingleton import RoleSingleton
from wekocpp.ocpp16.data.DebugContainerValues import DebugContainerValues
from wekocpp.ocpp16.data.OCPPMeterValues import OCPPMeterValues
from wekocpp.ocpp16.data.V2XMeterValues import V2XMeterValues
from zrn.ChargeSessionUrlGenerator import ChargeSessionUrlGenerator


@pytest.fixture(autouse=True)
def cleanHost():
    Router.reset()
    RoleSingleton.reset()
    TaskHelpers.finishedTasks.clear()
    yield
    Router.reset()
    RoleSingleton.reset()
    TaskHelpers.finishedTasks.clear()


class Role(str, enum.Enum):
    CHARGEBOX = "CHARGEBOX"
    METER = "METER"


# --- router -----------------------------------------------------------------

class SpecialChange(ConfigParameterChangedMsg):
    pass


def test_router_instances_share_state_and_deliver_directly_without_loop():
    got = []
    Router().register(ConfigParameterChangedMsg, got.append)
    Router().register(WriteToFile, lambda m: got.append(("wrong", m)))
    plain = ConfigParameterChangedMsg(path="OCPP/Enable", value=True)
    special = SpecialChange(path="A/B", value=1)

    assert Router().send(plain) is None
    Router().send(special)  # a handler for a base class also receives it

    assert got == [plain, special]
    assert Router.sentMessages == [plain, special]
    assert Router.messagesOfType(SpecialChange) == [special]
    assert Router.messagesOfType(WriteToFile) == []


def test_router_identity_and_reset():
    Router.PROCESS_IDENTITY = "ocpp"
    assert Router().getProcessIdentity() == "ocpp"
    got = []
    Router().register(ConfigParameterChangedMsg, got.append)
    Router().send(ConfigParameterChangedMsg(path="a", value=1))

    Router.reset()

    assert Router().getProcessIdentity() == "main"
    assert Router.sentMessages == []
    Router().send(ConfigParameterChangedMsg(path="a", value=2))
    assert len(got) == 1  # the handler is gone


def test_router_with_running_loop_defers_delivery():
    got = []

    async def main():
        Router().register(ConfigParameterChangedMsg, got.append)
        msg = ConfigParameterChangedMsg(path="x", value=0)
        Router().send(msg)
        assert got == []  # never runs the receiver inside send
        assert Router.sentMessages == [msg]
        await asyncio.sleep(0)
        assert got == [msg]

    asyncio.run(main())


def test_router_failing_handler_does_not_reach_sender_nor_stop_others(caplog):
    got = []

    def broken(msg):
        raise AttributeError("boom")

    Router().register(UpdateAvailableLoggersMsg, broken)
    Router().register(UpdateAvailableLoggersMsg, got.append)
    msg = UpdateAvailableLoggersMsg(processPid=7, availableLoggers=["a"])
    with caplog.at_level(logging.ERROR, logger="Router"):
        Router().send(msg)
    assert got == [msg]
    assert [type(e) for _, e in Router.handlerErrors] == [AttributeError]
    assert "boom" in caplog.text


def test_messages_keyword_only_equality_and_repr():
    a = ConfigParameterChangedMsg(path="OCPP/Enable", value=[1, 2])
    assert a == ConfigParameterChangedMsg(path="OCPP/Enable", value=[1, 2])
    assert a != ConfigParameterChangedMsg(path="OCPP/Enable", value=[1])
    assert "OCPP/Enable" in repr(a)
    with pytest.raises(TypeError):
        ConfigParameterChangedMsg("p", 1)
    assert ShutdownExecutionNotificationMsg().reason is None
    w = WriteToFile(path=pathlib.Path("/x"), data="{}", mode=FileWritingMode.WRITE_TEXT_OVERRIDE)
    assert (w.path, w.data, w.mode) == (pathlib.Path("/x"), "{}", FileWritingMode.WRITE_TEXT_OVERRIDE)


# --- RoleSingleton ------------------------------------------------------------

def makeClasses():
    built = []

    def __init__(self, role=None, fail=False):
        if fail:
            raise RuntimeError("no")
        self.role = role
        built.append(self)

    base = RoleSingleton("SettingsView", (), {"__init__": __init__, "__module__": __name__})
    sub = type(base)("Config", (base,), {"__module__": __name__})
    return base, sub, built


def test_singleton_one_object_per_class_and_role():
    SettingsView, Config, built = makeClasses()
    assert type(Config) is RoleSingleton

    a = Config(Role.CHARGEBOX)
    assert Config(role=Role.CHARGEBOX) is a  # keyword and positional are the same role
    assert Config(Role.METER) is not a
    assert SettingsView(Role.CHARGEBOX) is not a  # each class has its own objects
    assert Config() is Config()  # no role is a role of its own
    assert len(built) == 4


def test_singleton_reset_and_failed_constructor_not_kept():
    _, Config, built = makeClasses()
    a = Config(Role.CHARGEBOX)
    RoleSingleton.reset()
    assert Config(Role.CHARGEBOX) is not a

    with pytest.raises(RuntimeError):
        Config(Role.METER, fail=True)
    b = Config(Role.METER)
    assert b.role is Role.METER and Config(Role.METER) is b


# --- file writer ----------------------------------------------------------------

def test_file_writer_replaces_file_atomically(tmp_path):
    writer = FileWriter(Router())
    target = tmp_path / "config.json"
    target.write_text("old")
    os.chmod(target, 0o640)
    text = '{\n    "Name": "B\\u00e4r \u00e4"\r\n}'

    Router().send(WriteToFile(path=target, data=text, mode=FileWritingMode.WRITE_TEXT_OVERRIDE))

    assert target.read_bytes() == text.encode("utf-8")  # exact, no newline translation
    assert (target.stat().st_mode & 0o777) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json"]
    assert writer.writtenPaths == [target]


def test_file_writer_failed_replace_keeps_old_file_and_no_temp(tmp_path, monkeypatch):
    writer = FileWriter(Router())
    target = tmp_path / "config.json"
    target.write_text("old")

    def failingReplace(src, dst):
        raise OSError("disk gone")

    monkeypatch.setattr(os, "replace", failingReplace)
    Router().send(WriteToFile(path=target, data="new", mode=FileWritingMode.WRITE_TEXT_OVERRIDE))

    assert target.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json"]
    assert writer.writtenPaths == []
    assert isinstance(Router.handlerErrors[0][1], OSError)


def test_file_writer_append_and_binary(tmp_path):
    FileWriter(Router())
    log = tmp_path / "log.txt"
    blob = tmp_path / "blob.bin"
    for chunk in ("a\n", "b\n"):
        Router().send(WriteToFile(path=str(log), data=chunk, mode=FileWritingMode.WRITE_TEXT_APPEND))
    Router().send(WriteToFile(path=blob, data=b"\x00\xff", mode=FileWritingMode.WRITE_BINARY_OVERRIDE))
    assert log.read_text() == "a\nb\n"
    assert blob.read_bytes() == b"\x00\xff"


def test_file_writer_runs_on_loop(tmp_path):
    target = tmp_path / "c.json"

    async def main():
        FileWriter(Router())
        Router().send(WriteToFile(path=target, data="{}", mode=FileWritingMode.WRITE_TEXT_OVERRIDE))
        assert not target.exists()
        await asyncio.sleep(0)
        assert target.read_text() == "{}"

    asyncio.run(main())


# --- task helper ----------------------------------------------------------------

def test_handle_task_result(caplog):
    async def ok():
        return 1

    async def bad():
        raise ValueError("broken hash")

    async def slow():
        await asyncio.sleep(10)

    results = {}

    async def main():
        for name, coro in (("ok", ok()), ("bad", bad()), ("cancelled", slow())):
            task = asyncio.create_task(coro)
            task.add_done_callback(
                lambda t, n=name: results.__setitem__(n, TaskHelpers.handleTaskResultShouldStop(t)))
            if name == "cancelled":
                await asyncio.sleep(0)
                task.cancel()
        await asyncio.sleep(0.01)

    with caplog.at_level(logging.ERROR):
        asyncio.run(main())
        assert results == {"ok": False, "bad": True, "cancelled": True}
        assert len(TaskHelpers.finishedTasks) == 3
        # The failure was retrieved, so a dying task has nothing to complain about.
        TaskHelpers.finishedTasks.clear()
        gc.collect()

    assert any(r.name == "TaskHelpers" and "broken hash" in r.getMessage() for r in caplog.records)
    assert "never retrieved" not in caplog.text


# --- URL pattern ------------------------------------------------------------------

@pytest.mark.parametrize("pattern, expected", [
    ("https://example.com/session/{sessionId}", True),
    ("http://example.com:8080/{chargeBoxId}/{connectorId}?tx={transactionId}", True),
    ("https://user@[fe80::1]:443/x/{idTag}", True),
    ("https://{chargeBoxId}.example.com/{startTime}-{stopTime}", True),
    ("https://example.com", True),
    ("ftp://example.com/{sessionId}", False),
    ("HTTPS://example.com/", False),
    ("https:///path/{sessionId}", False),
    ("https://:80/x", False),
    ("https://example.com:port/x", False),
    ("https://example.com/{unknown}", False),
    ("https://example.com/{}", False),
    ("https://example.com/{sessionId", False),
    ("https://example.com/sessionId}", False),
    ("https://example.com/{{sessionId}}", False),
    ("https://example.com/a b", False),
    ("", False),
])
def test_url_pattern(pattern, expected):
    assert ChargeSessionUrlGenerator.validateUrlPattern(pattern) is expected


@pytest.mark.parametrize("value", [None, 5, b"https://example.com"])
def test_url_pattern_non_text_raises(value):
    with pytest.raises(TypeError):
        ChargeSessionUrlGenerator.validateUrlPattern(value)


# --- meter values -----------------------------------------------------------------

@pytest.mark.parametrize("cls, sample", [
    (OCPPMeterValues, "Energy.Active.Import.Register"),
    (V2XMeterValues, "SoC.Target"),
    (DebugContainerValues, "Voltage.Cp"),
])
def test_meter_value_classes_name_measurands_without_dots(cls, sample):
    public = {k: v for k, v in vars(cls).items() if not k.startswith("_")}
    assert sample in public.values()
    assert all(k == v.replace(".", "") for k, v in public.items())


def test_meter_value_classes_know_distinct_measurands():
    ocpp = {k for k in vars(OCPPMeterValues) if not k.startswith("_")}
    assert len(ocpp) == 22
    assert not hasattr(OCPPMeterValues, "TemperatureBoard")
    assert not hasattr(OCPPMeterValues, "EnergyActiveNet")
