"""The writable configuration: debounced saves through write orders, the rescue copy as a second
order, the delayed backup and the shutdown write, on a real event loop with short delays."""
import asyncio
import inspect
import json
import logging
import os
import stat

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import config.Config as C
import config.RescueMirror as RM
from config.Config import Config
from config.data.Role import Role
from config.migration.UpgradeSupport import RescueResources, WekResources
from config.RescueMirror import RescueMirrorSanitizer
from config.SettingsView import SettingsView
from messaging.messages.Application import ShutdownExecutionNotificationMsg, WriteToFile
from messaging.messages.UserInteraction import ConfigParameterChangedMsg
from messaging.Router import Router
from utils.io.FileWritingMode import FileWritingMode

from answers import answer, answer_awaited

DELAY = 0.05
HEARTBEAT = "OCPP/ConfigurationParameters/HeartbeatInterval"  # limits 30..86400
SERIAL = "DeviceDetails/SerialNumber"  # read-only
DNS = "System/LAN/LAN-STATIC/DNS-Servers"


@pytest.fixture(autouse=True)
def short_delays(monkeypatch):
    monkeypatch.setattr(Config, "SAVE_DELAY_S", DELAY)
    monkeypatch.setattr(Config, "BACKUP_DELAY_S", DELAY)
    monkeypatch.setattr(Config, "SAVE_MAX_DELAY_S", 20 * DELAY)


def local_path(role=Role.CHARGEBOX):
    return WekResources.getConfigFilePath(role)


def backup_path(role=Role.CHARGEBOX):
    return WekResources.getConfigBackupFilePath(role)


def write_local(document, role=Role.CHARGEBOX):
    local_path(role).write_text(json.dumps(document, indent=4, sort_keys=True))


def text_of(document):
    return json.dumps(document, indent=4, sort_keys=True)


def orders():
    return Router.messagesOfType(WriteToFile)


def paths_of_orders():
    return [o.path for o in orders()]


def run(coroutine_function, *args):
    return asyncio.run(coroutine_function(*args))


async def settle(seconds=DELAY * 2.5):
    await asyncio.sleep(seconds)


def levels(caplog, level):
    return [r.getMessage() for r in caplog.records if r.levelno == level and r.name.startswith("Config_")]


@pytest.fixture
def local_file(work_dir):
    """A local file whose values all lie within their limits."""
    write_local({"_version": "2.1.44", "OCPP": {"ConfigurationParameters": {"HeartbeatInterval": 300}}})
    return local_path()


@pytest.fixture
def rescue_file(work_dir):
    path = RescueResources.getConfigFilePath()
    path.write_text("{}")
    return path


# --- the module and the class ---------------------------------------------------------------------

def test_module_binds_its_names_and_builds_the_class_through_the_metaclass_of_the_model():
    names = [n for n in vars(C) if not n.startswith("__")]
    assert names == ["asyncio", "json", "shutil", "SettingsView", "RescueMirrorSanitizer", "RescueResources",
                     "ShutdownExecutionNotificationMsg", "WriteToFile", "FileWritingMode", "Role", "Config"]
    assert Config.__bases__ == (SettingsView,) and type(Config) is type(SettingsView)
    assert Config.__module__ == "config.Config" and Config.__qualname__ == "Config"
    methods = [k for k in vars(Config) if callable(vars(Config)[k])]
    assert methods == ["__init__", "shutdownConfigWrite", "_checkConfig", "_writeConfig", "_copyWrapperFunction",
                       "createConfigBackup", "_scheduleConfigSave", "_shutdownConfigWrite"]
    assert str(inspect.signature(Config.shutdownConfigWrite)) == "(self, message=None)"
    assert Config._writeConfig.__annotations__ == {"return": "bool"}
    assert C.Config.SAVE_MAX_DELAY_S == 20 * DELAY


def test_class_attributes_have_their_values(monkeypatch):
    monkeypatch.undo()
    assert (Config.SAVE_DELAY_S, Config.BACKUP_DELAY_S, Config.SAVE_MAX_DELAY_S) == (10, 300, 60)


def test_construction_outside_a_running_loop_raises_before_anything_else(local_file):
    with pytest.raises(RuntimeError):
        Config(Role.CHARGEBOX)
    assert Router.sentMessages == []


def test_one_object_per_role(local_file):
    async def main():
        a, b = Config(Role.CHARGEBOX), Config(role=Role.CHARGEBOX)
        assert a is b and a._loop is asyncio.get_running_loop()
        a._configSaveHandle.cancel()

    run(main)


# --- construction and the debounced save ----------------------------------------------------------

def test_values_within_limits_send_nothing_until_a_change(local_file, caplog):
    caplog.set_level(logging.DEBUG)

    async def main():
        config = Config(Role.CHARGEBOX)
        assert orders() == [] and config._configSaveHandle is not None
        await settle()
        assert orders() == [] and config._configSaveHandle is not None  # spent, not cleared
        assert config._writeConfig() is False

    run(main)
    assert "Send WriteToFile router message from writeConfig" not in levels(caplog, logging.DEBUG)


def test_a_clamped_value_is_written_at_once_and_again_after_the_delay(work_dir, caplog):
    caplog.set_level(logging.DEBUG)
    write_local({"OCPP": {"ConfigurationParameters": {"HeartbeatInterval": 5}}})

    async def main():
        config = Config(Role.CHARGEBOX)
        assert config.getValue(HEARTBEAT) == 30
        [first] = orders()
        assert first.path == local_path() and first.mode is FileWritingMode.WRITE_TEXT_OVERRIDE
        assert first.data == text_of(config._localConfig)
        assert json.loads(first.data)["OCPP"]["ConfigurationParameters"]["HeartbeatInterval"] == 30
        await settle()
        assert [o.data for o in orders()] == [first.data] * 2
        assert config._configSaveHandle is None

    run(main)
    assert levels(caplog, logging.DEBUG).count("Send WriteToFile router message from writeConfig") == 2


def test_no_readable_local_file_gives_one_order_after_the_delay(work_dir):
    async def main():
        config = Config(Role.CHARGEBOX)
        assert orders() == []
        await settle()
        [order] = orders()
        assert order.data == text_of(config._localConfig) and order.path == local_path()

    run(main)


def test_an_unreadable_local_file_with_a_good_backup_is_written_by_the_shutdown_write(work_dir):
    local_path().write_text("{broken")
    backup_path().write_text(text_of({"OCPP": {"ConfigurationParameters": {"HeartbeatInterval": 400}}}))

    async def main():
        config = Config(Role.CHARGEBOX)
        await config.shutdownConfigWrite()
        assert json.loads(local_path().read_text())["OCPP"]["ConfigurationParameters"]["HeartbeatInterval"] == 400

    run(main)


def test_requests_postpone_the_write_and_every_request_counts(local_file):
    async def main():
        config = Config(Role.CHARGEBOX)
        config.setValue(HEARTBEAT, 120)
        await asyncio.sleep(DELAY * 0.6)
        config.setValue(SERIAL, "refused")  # refused, still re-arms the timer
        await asyncio.sleep(DELAY * 0.6)
        assert orders() == []
        await settle()
        [order] = orders()
        assert json.loads(order.data)["OCPP"]["ConfigurationParameters"]["HeartbeatInterval"] == 120
        config.setValue(SERIAL, "refused again")
        await settle()
        assert [o.data for o in orders()] == [order.data] * 2

    run(main)


def test_a_refused_request_before_any_change_sends_nothing(local_file):
    async def main():
        config = Config(Role.CHARGEBOX)
        config.setValue(SERIAL, "refused")
        await settle()
        assert orders() == []

    run(main)


def test_the_debounce_has_an_upper_bound(local_file, monkeypatch):
    monkeypatch.setattr(Config, "SAVE_MAX_DELAY_S", 4 * DELAY)

    async def main():
        config = Config(Role.CHARGEBOX)
        loop = asyncio.get_running_loop()
        start = loop.time()
        value = 100
        sent_at = []
        while loop.time() - start < 10 * DELAY:
            value += 1
            config.setValue(HEARTBEAT, value)
            if orders() and not sent_at:
                sent_at.append(loop.time() - start)
            await asyncio.sleep(DELAY / 3)
        # requests kept coming every third of the delay: without the bound nothing would be sent
        assert sent_at and sent_at[0] <= 4 * DELAY + DELAY
        assert len(orders()) >= 2
        await settle()
        assert json.loads(orders()[-1].data)["OCPP"]["ConfigurationParameters"]["HeartbeatInterval"] == value

    run(main)


def test_delays_are_read_from_the_class_config_itself(local_file):
    class Slow(Config):
        SAVE_DELAY_S = 1000

    async def main():
        config = Slow(Role.CHARGEBOX)
        config.setValue(HEARTBEAT, 99)
        await settle()
        assert len(orders()) == 1

    run(main)


def test_a_python_subclass_overrides_the_hooks(local_file):
    calls = []

    class Recording(Config):
        def _scheduleConfigSave(self):
            calls.append("schedule")
            super()._scheduleConfigSave()

        def _writeConfig(self) -> bool:
            calls.append("write")
            return super()._writeConfig()

    async def main():
        config = Recording(Role.CHARGEBOX)
        assert calls == ["write", "schedule"]  # the load check's write attempt, then the request
        config.setValue(HEARTBEAT, 77)
        await settle()
        assert calls == ["write", "schedule", "schedule", "write"]
        assert len(orders()) == 1

    run(main)


def test_change_notices_come_with_every_request(local_file):
    async def main():
        config = Config(Role.CHARGEBOX)
        config.setValue(HEARTBEAT, 10)
        config.setValue(SERIAL, "x")
        notices = [(m.path, m.value) for m in Router.messagesOfType(ConfigParameterChangedMsg)]
        assert notices == [(HEARTBEAT, 30), (SERIAL, "")]
        config._configSaveHandle.cancel()

    run(main)


def test_errors_of_a_write_started_by_the_timer_are_logged_on_the_configuration_logger(local_file, caplog):
    class Broken(Exception):
        pass

    async def main():
        loop = asyncio.get_running_loop()
        handled = []
        loop.set_exception_handler(lambda loop, context: handled.append(context))
        config = Config(Role.CHARGEBOX)
        config.setValue(HEARTBEAT, 100)

        def send(message):
            raise Broken("router down")

        config._router.send = send
        await settle()
        assert handled == [] and config._configSaveHandle is not None
        # the change is not lost: the next request repeats the whole write
        del config._router.send
        config.setValue(SERIAL, "x")
        await settle()
        assert len(orders()) == 1

    run(main)
    [message] = levels(caplog, logging.ERROR)
    assert message.startswith("Saving the config failed: ") and "router down" in message


def test_errors_of_an_immediate_write_reach_the_caller(work_dir, monkeypatch):
    write_local({"OCPP": {"ConfigurationParameters": {"HeartbeatInterval": 5}}})
    monkeypatch.setattr(C, "WriteToFile", None)

    async def main():
        with pytest.raises(TypeError):
            Config(Role.CHARGEBOX)

    run(main)


# --- the rescue copy --------------------------------------------------------------------------------

def rescue_orders():
    return [o for o in orders() if o.path == RescueResources.getConfigFilePath()]


def test_without_a_rescue_file_no_sanitizer_is_made(local_file):
    async def main():
        config = Config(Role.CHARGEBOX)
        config.setValue(HEARTBEAT, 100)
        await settle()
        assert paths_of_orders() == [local_path()] and config._rescueMirrorSanitizer is None

    run(main)


def test_the_rescue_copy_follows_the_main_order_and_is_sent_only_when_it_changed(local_file, rescue_file, caplog):
    caplog.set_level(logging.DEBUG)

    async def main():
        config = Config(Role.CHARGEBOX)
        config.setValue(HEARTBEAT, 100)
        await settle()
        assert paths_of_orders() == [local_path(), rescue_file]
        sanitizer = config._rescueMirrorSanitizer
        assert isinstance(sanitizer, RescueMirrorSanitizer)
        copy = sanitizer.generate(config._localConfig)
        assert orders()[1].data == text_of(copy) and orders()[1].mode is FileWritingMode.WRITE_TEXT_OVERRIDE
        assert "Dispenser" not in json.loads(orders()[1].data)
        # a change outside the rescue keys: only the main order
        config.setValue("Dispenser/Language", "de")
        await settle()
        assert paths_of_orders() == [local_path(), rescue_file, local_path()]
        # a change of a rescue key: both again, with the same sanitizer
        config.setValue(HEARTBEAT, 200)
        await settle()
        assert paths_of_orders()[-2:] == [local_path(), rescue_file]
        assert config._rescueMirrorSanitizer is sanitizer

    run(main)
    debug = levels(caplog, logging.DEBUG)
    assert debug.count("Update Rescue Config") == 2
    assert debug.count("Send WriteToFile router message from writeConfig-Rescue") == 2


def test_a_change_inside_a_list_of_the_rescue_copy_is_still_sent(local_file, rescue_file):
    async def main():
        config = Config(Role.CHARGEBOX)
        config.setValue(DNS, ["1.1.1.1"])
        await settle()
        assert len(rescue_orders()) == 1
        config.getConfigDict()["System"]["LAN"]["LAN-STATIC"]["DNS-Servers"].append("9.9.9.9")
        config.setValue(HEARTBEAT, 100)
        await settle()
        assert len(rescue_orders()) == 2
        assert "9.9.9.9" in rescue_orders()[-1].data

    run(main)


def test_an_invalid_rescue_copy_is_offered_again_at_every_save(local_file, rescue_file, caplog):
    async def main():
        config = Config(Role.CHARGEBOX)
        config.getConfigDict()["OCPP"]["Enable"] = "not a boolean"
        config.setValue(HEARTBEAT, 100)
        await settle()
        config.setValue(HEARTBEAT, 101)
        await settle()
        assert paths_of_orders() == [local_path(), local_path()]

    run(main)
    errors = levels(caplog, logging.ERROR)
    assert len(errors) == 2 and all(e.startswith("Schema validation error: ") for e in errors)


def test_the_rescue_cache_is_updated_only_after_its_order_was_sent(local_file, rescue_file):
    async def main():
        config = Config(Role.CHARGEBOX)
        router = config._router
        original = router.send

        def send(message):
            if message.path == rescue_file:
                raise OSError("router stopped")
            original(message)

        router.send = send
        config.setValue(HEARTBEAT, 100)
        await settle()
        assert paths_of_orders() == [local_path()]
        del router.send
        config.setValue(HEARTBEAT, 100)
        await settle()
        assert paths_of_orders() == [local_path(), local_path(), rescue_file]

    run(main)


@pytest.mark.parametrize("fault", ["missing schema", "broken schema", "validator error"])
def test_faults_of_the_rescue_copy_never_stop_construction_or_the_main_order(work_dir, rescue_file, monkeypatch,
                                                                             tmp_path, caplog, fault):
    schema = tmp_path / "schema.json"
    if fault == "broken schema":
        schema.write_text("{")
    if fault == "validator error":
        def fail(instance, schema):
            raise RuntimeError("validator failed")
        monkeypatch.setattr(RM, "validateJsonSchema", fail)
    else:
        monkeypatch.setattr(RM.RescueResources, "getConfigSchemaFile", classmethod(lambda cls: schema))
    write_local({"OCPP": {"ConfigurationParameters": {"HeartbeatInterval": 5}}})  # clamped: writes at once

    async def main():
        config = Config(Role.CHARGEBOX)
        assert paths_of_orders() == [local_path()]
        assert config._writeConfig() is True
        assert config._configSaveHandle is None
        assert paths_of_orders() == [local_path(), local_path()]
        config._configSaveHandle = None

    run(main)
    errors = levels(caplog, logging.ERROR)
    assert sum(e.startswith("Rescue config not written: ") for e in errors) == 2


# --- the backup ---------------------------------------------------------------------------------------

def test_backup_copies_the_local_file_once_after_its_delay_keeping_its_mode(local_file, caplog):
    caplog.set_level(logging.DEBUG)
    os.chmod(local_file, 0o640)

    async def main():
        config = Config(Role.CHARGEBOX)
        task = asyncio.create_task(config.createConfigBackup())
        await asyncio.sleep(DELAY / 2)
        assert not backup_path().exists()
        assert await task is None
        config._configSaveHandle.cancel()

    run(main)
    assert backup_path().read_bytes() == local_file.read_bytes()
    assert stat.S_IMODE(os.stat(backup_path()).st_mode) == 0o640
    assert levels(caplog, logging.DEBUG).count("Automatic backup of config file") == 1
    assert sorted(p.name for p in local_file.parent.iterdir()) == ["backup_config.json", "config.json"]


@pytest.mark.parametrize("content", ["{broken", "[1, 2]", "", "\xff"])
def test_backup_never_replaces_a_good_backup_by_a_broken_file(local_file, caplog, content):
    good = text_of({"OCPP": {"Enable": True}})
    backup_path().write_text(good)

    async def main():
        config = Config(Role.CHARGEBOX)
        local_file.write_text(content, encoding="latin-1")
        await config.createConfigBackup()
        config._configSaveHandle.cancel()

    run(main)
    assert backup_path().read_text() == good
    [warning] = [w for w in levels(caplog, logging.WARNING) if w.startswith("Automatic backup")]
    assert warning.startswith(f"Automatic backup of config file skipped: {local_file} is no JSON object")


def test_backup_without_a_local_file_ends_with_file_not_found(work_dir):
    async def main():
        config = Config(Role.CHARGEBOX)
        config._configSaveHandle.cancel()
        with pytest.raises(FileNotFoundError):
            await config.createConfigBackup()

    run(main)
    assert not backup_path().exists()


def test_backup_cancelled_during_the_wait_copies_nothing(local_file):
    async def main():
        config = Config(Role.CHARGEBOX)
        task = asyncio.create_task(config.createConfigBackup())
        await asyncio.sleep(DELAY / 3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await settle()
        config._configSaveHandle.cancel()

    run(main)
    assert not backup_path().exists()


# --- the shutdown write ---------------------------------------------------------------------------------

def local_heartbeat():
    return json.loads(local_path().read_text())["OCPP"]["ConfigurationParameters"]["HeartbeatInterval"]


def test_shutdown_with_a_pending_timer_cancels_it_and_writes_directly(local_file):
    os.chmod(local_file, 0o600)

    async def main():
        config = Config(Role.CHARGEBOX)
        config.setValue(HEARTBEAT, 111)
        handle = config._configSaveHandle
        assert await config.shutdownConfigWrite(ShutdownExecutionNotificationMsg()) is None
        assert handle.cancelled() and config._configSaveHandle is handle
        await settle()
        assert orders() == []
        assert local_path().read_text() == text_of(config._localConfig)

    run(main)
    assert local_heartbeat() == 111 and stat.S_IMODE(os.stat(local_file).st_mode) == 0o600
    assert [p.name for p in local_file.parent.iterdir()] == ["config.json"]


def test_shutdown_after_the_spent_timer_of_construction_rewrites_the_file(local_file):
    async def main():
        config = Config(Role.CHARGEBOX)
        await settle()
        local_file.write_text("{}")
        await config.shutdownConfigWrite()
        assert local_path().read_text() == text_of(config._localConfig)
        local_file.write_text("{}")
        await config.shutdownConfigWrite()  # a cancelled handle: written again
        assert local_path().read_text() == text_of(config._localConfig)

    run(main)


def test_shutdown_writes_also_after_a_sent_order_when_the_configuration_changed(local_file):
    async def main():
        config = Config(Role.CHARGEBOX)
        config.setValue(HEARTBEAT, 222)
        await settle()
        assert len(orders()) == 1 and config._configSaveHandle is None
        # the order never reached the file writer (no writer listens here)
        assert local_heartbeat() == 300
        await config.shutdownConfigWrite()
        assert local_heartbeat() == 222

    run(main)


def test_shutdown_leaves_an_unchanged_configuration_without_pending_save_alone(local_file):
    async def main():
        config = Config(Role.CHARGEBOX)
        config._configSaveHandle.cancel()
        config._configSaveHandle = None
        local_file.write_text("untouched")
        await config.shutdownConfigWrite()

    run(main)
    assert local_path().read_text() == "untouched"


def test_errors_of_the_shutdown_write_reach_the_owner(local_file, monkeypatch, tmp_path):
    async def main():
        config = Config(Role.CHARGEBOX)
        config._configFilePath = tmp_path / "missing" / "config.json"
        with pytest.raises(FileNotFoundError):
            await config.shutdownConfigWrite()
        config._configFilePath = local_file
        config._localConfig["bad"] = {1, 2}
        with pytest.raises(TypeError):
            await config.shutdownConfigWrite()
        del config._localConfig["bad"]

    run(main)


def test_the_shutdown_text_is_serialised_on_the_loop_thread(local_file):
    import threading

    seen = []

    class Watched(float):
        def __ne__(self, other):
            seen.append(threading.current_thread() is threading.main_thread())
            return False

    async def main():
        config = Config(Role.CHARGEBOX)
        config._localConfig["watched"] = Watched(1.5)
        await config.shutdownConfigWrite()
        del config._localConfig["watched"]

    run(main)
    assert seen == [True] and json.loads(local_path().read_text())["watched"] == 1.5


# --- any object at the entry points ------------------------------------------------------------------

objects = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=5) | st.binary(max_size=5)
    | st.sampled_from(list(Role) + ["CHARGEBOX", "POWERSINK"]),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=3), children, max_size=3),
    max_leaves=10)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(role=objects, message=objects, document=objects)
def test_entry_points_answer_any_object_with_a_result_or_an_error(local_file, role, message, document):
    from utils.singleton.RoleSingleton import RoleSingleton

    async def main():
        RoleSingleton.reset()
        answer(Config, role)
        RoleSingleton.reset()
        config = Config(Role.CHARGEBOX)
        config._configSaveHandle.cancel()
        for call in (lambda: config.shutdownConfigWrite(message), lambda: config.shutdownConfigWrite(message=message)):
            await answer_awaited(call)
        config._localConfig = document
        config._configChanged = True
        for call in (config._writeConfig, lambda: config._shutdownConfigWrite(document)):
            answer(call)
        if config._configSaveHandle:
            config._configSaveHandle.cancel()

    run(main)
    write_local({"OCPP": {"ConfigurationParameters": {"HeartbeatInterval": 300}}})
