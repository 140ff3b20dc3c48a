"""What a hostile user found: call loops through native functions, Python code that frees what a
walk still uses, files that are links, FIFOs or leftovers of a killed write, native functions that
would not copy, and failed hashing tasks that left unretrieved errors behind."""
import asyncio
import copy
import errno
import fcntl
import gc
import json
import logging
import os
import pathlib
import pickle
import resource
import signal
import stat
import subprocess
import sys

import pytest

import config.SettingsView as settings_view_module
import config.Validation as validation
from config.Config import Config
from config.data.Role import Role
from config.migration import UpgradeSupport
from config.migration.UpgradeSupport import WekResources
from config.SettingsView import SettingsView
from taskmanagement import TaskHelpers
from test_settings_view_base import LOGGER, files, logs, view  # noqa: F401

HOST = pathlib.Path(__file__).resolve().parent.parent / "host"


class Blocked(Exception):
    """Raised into a main thread that hangs; no handler of the package catches it."""


@pytest.fixture
def deadline():
    """Turns a hang of the main thread (a blocking open of a FIFO) into a test failure."""
    def expired(signum, frame):
        raise Blocked()

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(10)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


def run(coroutine):
    return asyncio.run(coroutine)


async def build(role=Role.CHARGEBOX, cls=Config):
    config = cls(role)
    if config._configSaveHandle:
        config._configSaveHandle.cancel()
    return config


# --- call loops through native functions ---------------------------------------------------------

LOOP_CHILD = r"""
import asyncio, functools, sys
sys.path.insert(0, sys.argv[1])
from config.Config import Config
from config.data.GeneratedSettings import GeneratedSettings
from config.data.Role import Role

LOGS = "System/LogManager/AvailableLogs"

async def main(scenario):
    if scenario == "hook":
        class Looping(Config):
            _evaluateAndSetValue = Config.setValueSucceeded
        config = Looping(Role.CHARGEBOX)
        call = lambda: config.setValue("OCPP/Enable", True)
    elif scenario == "router":
        config = Config(Role.CHARGEBOX)
        config._router.send = functools.partial(config.setValue, "OCPP/Enable")
        call = lambda: config.setValue("OCPP/Enable", True)
    else:
        config = Config(Role.CHARGEBOX)
        config.addRuntimeConfigParameter(GeneratedSettings.availableLogs, functools.partial(config.getValue, LOGS))
        call = lambda: config.getValue(LOGS)
    config._configSaveHandle.cancel()
    try:
        call()
    except RecursionError:
        print("RecursionError")

asyncio.run(main(sys.argv[2]))
"""


def stack_limit(size):
    """For a child process: its main thread gets a stack of `size` bytes (None: the inherited one)."""
    def apply():
        if size is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (size, resource.getrlimit(resource.RLIMIT_STACK)[1]))
    return apply


@pytest.mark.parametrize("stack", [None, 1 << 20], ids=["inherited stack", "1 MiB stack"])
@pytest.mark.parametrize("scenario", ["hook", "router", "generated"])
def test_a_call_loop_through_native_functions_raises_recursion_error(work_dir, scenario, stack):
    # The interpreter's own level count does not bound the C stack that native levels take (from
    # 3.12 on it is a count only): the loop must end in RecursionError whatever the stack's size.
    child = subprocess.run([sys.executable, "-c", LOOP_CHILD, str(HOST), scenario], capture_output=True, text=True,
                           timeout=120, preexec_fn=stack_limit(stack))
    assert (child.returncode, child.stdout.strip()) == (0, "RecursionError"), child.stderr[-2000:]


def test_the_recursion_check_is_left_after_every_call(view):
    # A level kept by each call, returning or raising, would end in RecursionError within the loop.
    for _ in range(3 * sys.getrecursionlimit()):
        view.getValue("Net/Port")
        with pytest.raises(ValueError):
            view.getValue("No/Such")


# --- copying and pickling native functions ---------------------------------------------------------

NATIVE_FUNCTIONS = [
    pytest.param(lambda: validation.iPv4Validator, id="validator"),
    pytest.param(lambda: Config.setValue, id="inherited method"),
    pytest.param(lambda: Config._writeConfig, id="own method"),
    pytest.param(lambda: SettingsView.getValue, id="model method"),
    pytest.param(lambda: settings_view_module.hashPasswordPbkdf2, id="module function"),
    pytest.param(lambda: UpgradeSupport.writeConfigFile, id="upgrade function"),
]


@pytest.mark.parametrize("function", NATIVE_FUNCTIONS)
def test_native_functions_copy_and_pickle_as_themselves(function):
    f = function()
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f


def test_the_format_table_deep_copies_with_its_validators():
    table = SettingsView.FORMAT_VALIDATION_DICT
    duplicate = copy.deepcopy(table)
    assert duplicate == table and duplicate is not table
    assert all(duplicate[name] is validator for name, validator in table.items())
    assert pickle.loads(pickle.dumps(table)) == table


def test_pickling_is_by_reference_and_fails_like_python_for_a_name_that_leads_nowhere():
    f = Config.getValue
    try:
        f.__qualname__ = "SettingsView.noSuchMethod"
        with pytest.raises(pickle.PicklingError):
            pickle.dumps(f)
    finally:
        f.__qualname__ = "SettingsView.getValue"


# --- Python code that frees what the loading walk still uses ---------------------------------------

def fill_free_lists():
    """Fills the interpreter's lists of recycled dicts, so that the next dict released goes back
    to the allocator instead of waiting, intact, for its next use as a dict."""
    spare = [{} for _ in range(200)]
    del spare


def overwrite_freed_memory(keeper):
    """Fills blocks of the sizes just released with junk, so that a read of released memory
    meets garbage rather than the old content (the interpreter itself is not instrumented)."""
    keeper.setdefault("_junk", []).extend(bytearray(b"\xff" * n) for n in range(8, 3000, 4))


class CollidingKey:
    """A key of a loaded document that hashes like a base key and, when compared, drops the base
    section that the loading walk is iterating."""

    def __init__(self, name, base):
        self.name, self.base = name, base

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if "Net" in self.base:
            fill_free_lists()
            del self.base["Net"]
            overwrite_freed_memory(self.base)
        return False


def test_the_loading_walk_holds_what_python_code_may_release(files):
    class Hostile(SettingsView):
        def _parseLocalConfig(self):
            self._localConfig = {"Net": {CollidingKey("Mode", self._baseConfig): "static", "Port": 8080},
                                 "Limits": {"Current": 20}}
            return False

        def _parseDeprecatedConfigFile(self):
            self._deprecatedConfig = {"Net": {}}

    # A section of many members: its table is the allocator's, not a recycled small one.
    files.base["Net"].update({"Extra%d" % i: {"Value": i, "Default": i} for i in range(12)})
    loaded = files.build(type(SettingsView)("Hostile", (Hostile,), {}))
    flat = loaded._flatConfigMerged
    assert "Net" not in loaded._baseConfig and flat["Net/Mode"]["ConfigValue"] == "dhcp"
    assert flat["Net/Port"]["ConfigValue"] == 8080 and flat["Limits/Current"]["ConfigValue"] == 20
    assert [flat["Net/Extra%d" % i]["ConfigValue"] for i in range(12)] == list(range(12))


# --- the logger's own answer --------------------------------------------------------------------

class Recorded(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        self.messages.append(record.msg)


def logging_to(view, logger):
    handler = Recorded()
    logger.addHandler(handler)
    view._configLog = logger
    return handler.messages


def test_a_logger_whose_state_changes_while_it_is_asked(view):
    logger = logging.Logger("Config_changing")
    messages = logging_to(view, logger)
    # The logger's own answers, more of them than a small table holds.
    logger.isEnabledFor(logging.WARNING)
    logger.__dict__["_cache"].update({level: False for level in range(100, 130)})

    class Flag:
        def __bool__(self):
            logger.__dict__["_cache"] = {}  # the answers are dropped while the flag is read
            overwrite_freed_memory(logger.__dict__)
            return False

    logger.disabled = Flag()
    assert view._writeConfig() is False
    assert messages == ["Not allowed writing call from %s"]


# --- links, FIFOs and leftovers in the work directory -----------------------------------------

def linked(path, target):
    target.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(target)
    return path


def test_the_shutdown_write_goes_through_a_link_into_its_target(work_dir, tmp_path):
    target = tmp_path / "elsewhere" / "config.json"
    target.parent.mkdir()
    target.write_text(json.dumps({"OCPP": {"ConfigurationParameters": {"HeartbeatInterval": 300}}}))
    os.chmod(target, 0o640)
    link = linked(WekResources.getConfigFilePath(Role.CHARGEBOX), target)

    async def body():
        config = await build()
        config.setValue("OCPP/ConfigurationParameters/HeartbeatInterval", 600)
        await config.shutdownConfigWrite()
        return config

    config = run(body())
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_text() == json.dumps(config._localConfig, indent=4, sort_keys=True)
    assert json.loads(target.read_text())["OCPP"]["ConfigurationParameters"]["HeartbeatInterval"] == 600
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(p.name for p in target.parent.iterdir()) == ["config.json"]


def test_the_backup_copy_goes_through_a_link_into_its_target(work_dir, tmp_path, monkeypatch):
    monkeypatch.setattr(Config, "BACKUP_DELAY_S", 0)
    local = WekResources.getConfigFilePath(Role.CHARGEBOX)
    local.write_text(json.dumps({"OCPP": {"ConfigurationParameters": {"HeartbeatInterval": 300}}}))
    os.chmod(local, 0o604)
    target = tmp_path / "elsewhere" / "backup_config.json"
    target.parent.mkdir()
    target.write_text("{}")
    link = linked(WekResources.getConfigBackupFilePath(Role.CHARGEBOX), target)

    async def body():
        config = await build()
        await config.createConfigBackup()

    run(body())
    assert link.is_symlink() and target.read_bytes() == local.read_bytes()
    assert stat.S_IMODE(target.stat().st_mode) == 0o604  # the local file's bits, as shutil.copy gives them


def fifo(path):
    os.mkfifo(path)
    return path


def test_a_fifo_in_place_of_the_deprecated_file_is_absent(work_dir, deadline, caplog):
    path = fifo(WekResources.getDeprecatedConfigFilePath(Role.CHARGEBOX))
    caplog.set_level(logging.WARNING)
    config = run(build())
    assert config._deprecatedConfig == {}
    warnings = [r.getMessage() for r in caplog.records if r.name.startswith("Config_")]
    assert any(m.startswith("Parsing deprecated config from %s failed with " % path) for m in warnings), warnings


class SwappedPath(type(pathlib.Path())):
    """A path whose file was a regular one when it was tested, and is something else when read."""

    def is_file(self):
        return True


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_a_local_file_that_is_no_longer_regular_when_read_is_unusable(files, logs, monkeypatch, deadline, kind):
    local = files.local
    fifo(local) if kind == "fifo" else local.mkdir()
    files.write(files.backup, {"Net": {"Port": 8080}})
    monkeypatch.setattr(WekResources, "getConfigFilePath", classmethod(lambda cls, role: SwappedPath(local)))
    loaded = files.build()
    assert loaded._flatConfigMerged["Net/Port"]["ConfigValue"] == 8080
    failed = [args for level, msg, args in logs("WARNING") if msg == "Parsing local config from %s failed with %s"]
    assert [str(path) for path, _ in failed] == [str(local)] and isinstance(failed[0][1], OSError)


def test_a_backup_file_that_is_no_longer_regular_when_read_is_unusable(files, logs, monkeypatch, deadline):
    backup = fifo(files.backup)
    monkeypatch.setattr(WekResources, "getConfigBackupFilePath", classmethod(lambda cls, role: SwappedPath(backup)))
    loaded = files.build()
    assert loaded._parsingFailureConfigFlag is True and loaded._configChanged is True
    assert [args[0] for _, msg, args in logs("WARNING") if msg.startswith("Parsing local config from")] == [backup]


def test_a_fifo_in_place_of_the_local_file_ends_the_backup_copy_with_an_error(work_dir, monkeypatch):
    monkeypatch.setattr(Config, "BACKUP_DELAY_S", 0)
    local = fifo(WekResources.getConfigFilePath(Role.CHARGEBOX))

    async def body():
        config = await build()
        try:
            await asyncio.wait_for(config.createConfigBackup(), 10)
        finally:
            # Frees an executor thread that a blocking open of the FIFO would hold.
            try:
                os.close(os.open(local, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass

    with pytest.raises(OSError) as caught:
        run(body())
    assert caught.value.filename == str(local) and not isinstance(caught.value, asyncio.TimeoutError)
    assert not WekResources.getConfigBackupFilePath(Role.CHARGEBOX).exists()


def test_the_shutdown_write_into_a_fifo_writes_through_or_fails_without_a_reader(work_dir):
    local = fifo(WekResources.getConfigFilePath(Role.CHARGEBOX))

    async def body():
        config = await build()
        config._localConfig = {"a": 1}
        with pytest.raises(OSError) as caught:
            await asyncio.wait_for(config.shutdownConfigWrite(), 10)
        assert caught.value.errno == errno.ENXIO
        reader = os.open(local, os.O_RDONLY | os.O_NONBLOCK)
        try:
            await asyncio.wait_for(config.shutdownConfigWrite(), 10)
            return os.read(reader, 1000)
        finally:
            os.close(reader)

    assert run(body()) == b'{\n    "a": 1\n}'
    assert stat.S_ISFIFO(os.lstat(local).st_mode)


ABANDONED = [".{}.4242.7.tmp", ".{}.4242.1.0.tmp", ".{}.1.tmp"]
KEPT = [".{}.tmp", ".{}.x1.tmp", ".{}.1.tmp.bak", "{}.1.tmp"]


def write_with(writer, path):
    if writer == "writeConfigFile":
        UpgradeSupport.writeConfigFile(path, {"a": 1})
        return
    config = run(build())
    if writer == "shutdown":
        config._localConfig = {"a": 1}
        config._shutdownConfigWrite()
    else:
        config._copyWrapperFunction()


@pytest.mark.parametrize("writer, name", [
    ("writeConfigFile", "config.json"),
    ("shutdown", "config.json"),
    ("backup", "backup_config.json"),
])
def test_a_later_write_removes_what_a_killed_write_of_the_file_left(work_dir, writer, name):
    directory = WekResources.getConfigDir()
    local = WekResources.getConfigFilePath(Role.CHARGEBOX)
    local.write_text(json.dumps({"OCPP": {"Enable": True}}))
    for pattern in ABANDONED + KEPT:
        (directory / pattern.format(name)).write_text("{")
    other = directory / ABANDONED[0].format("other.json")
    other.write_text("{")
    # The temporary file of a write that is still running: its writer holds the lock.
    running = directory / ".{}.4243.9.tmp".format(name)
    running.write_text("{")
    held = os.open(running, os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        write_with(writer, directory / name)
    finally:
        os.close(held)
    left = {p.name for p in directory.iterdir()}
    assert not {pattern.format(name) for pattern in ABANDONED} & left
    assert {pattern.format(name) for pattern in KEPT} | {other.name, running.name, name} <= left
    assert json.loads((directory / name).read_text()) in ({"a": 1}, {"OCPP": {"Enable": True}})


# --- failed hashing tasks -----------------------------------------------------------------------

def test_a_failed_hashing_task_leaves_no_unretrieved_exception(view, monkeypatch):
    monkeypatch.setattr(settings_view_module, "PBKDF2_ITERATIONS", 1000)
    reported = []

    async def body():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context["message"]))
        TaskHelpers.finishedTasks.clear()  # the stand-in host keeps every finished task
        assert view.setValueHashed("Secret/Password", None) is True
        for _ in range(5):
            await asyncio.sleep(0)
        task, future = view.setValueHashedResults["Secret/Password"]
        assert future.done() and task.done()
        del task, future
        # The failure unlocked the path; the next request replaces the failed entry.
        assert view.setValueHashed("Secret/Password", "pw") is True
        for _ in range(5):
            await asyncio.sleep(0)
        TaskHelpers.finishedTasks.clear()
        gc.collect()

    run(body())
    assert view.getValue("Secret/Password").startswith("pbkdf2_sha256$1000$")
    assert not [m for m in reported if "never retrieved" in m], reported


WRAPPER_LOOP_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
from config.migration import UpgradeSteps

UpgradeSteps.setLogger(None)


class Step:
    pass

# The step's call is the wrapper itself: the loop passes only through native code and the
# interpreter's slot call, and the first error that any native code of this library releases is
# the RecursionError at the limit.
wrapper = UpgradeSteps.configMutator(Step())
Step.__call__ = wrapper
try:
    wrapper({"a": 1})
except RecursionError:
    print("RecursionError")
"""


def test_a_loop_through_a_step_wrapper_in_a_fresh_process_raises_recursion_error(work_dir):
    child = subprocess.run([sys.executable, "-c", WRAPPER_LOOP_CHILD, str(HOST)], capture_output=True, text=True,
                           timeout=120)
    assert (child.returncode, child.stdout.strip()) == (0, "RecursionError"), child.stderr[-2000:]
