"""A long-running controller process reads, writes, hashes and saves for months: a mixed workload
repeated many times must not grow the number of live objects or allocated memory blocks."""
import asyncio
import gc
import logging
import sys

import pytest
from taskmanagement import TaskHelpers

import config.Config
import config.SettingsView
from config.data.Role import Role

HEARTBEAT = "OCPP/ConfigurationParameters/HeartbeatInterval"
TIME_ZONE = "System/TimeZone"
DNS = "System/LAN/LAN-STATIC/DNS-Servers"
SOURCES = "System/PWM/Output0/Sources"
PASSWORD = "System/ServicePassword"


def live_counts():
    gc.collect()
    # With the interpreter's own allocator every object lives in a counted block; under the
    # sanitizer build (plain malloc) the count is 0 and only the tracked objects are compared.
    return len(gc.get_objects()), sys.getallocatedblocks()


class QuietRouter:
    def send(self, message):
        self.last = message

    def getProcessIdentity(self):
        return "leakcheck"


def quiet_logger(logger):
    """Every log line is made (level DEBUG) but none is kept: the test's log capture would grow."""
    previous = (logger.level, logger.propagate, list(logger.handlers))
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    logger.handlers[:] = [logging.NullHandler()]
    return previous


@pytest.fixture(autouse=True)
def restore_loggers():
    saved = {name: (lg.level, lg.propagate, list(lg.handlers))
             for name, lg in logging.root.manager.loggerDict.items() if isinstance(lg, logging.Logger)}
    yield
    for name, (level, propagate, handlers) in saved.items():
        lg = logging.getLogger(name)
        lg.setLevel(level)
        lg.propagate = propagate
        lg.handlers[:] = handlers


def one_round(view, i):
    view.getValue(HEARTBEAT)
    view.getValue(DNS)
    view.getValuePermission(TIME_ZONE)
    view.getBaseNode(HEARTBEAT)
    view.getNestedKeys("OCPP")
    view.checkLocalValuePresent(HEARTBEAT)
    view.isFullyMigrated
    view.setValueSucceeded(HEARTBEAT, 60 + i % 50)  # accepted
    view.setValueSucceeded(HEARTBEAT, 10**9)  # clamped
    view.setValueSucceeded(HEARTBEAT, float("nan"))  # refused
    view.setValue(TIME_ZONE, "Europe/Paris" if i % 2 else "Europe/Berlin")
    # Refused by its validator; a key the zone database refuses up front, since an unknown zone
    # makes the database try an import, and the test runner's import hook remembers every name.
    view.setValue(TIME_ZONE, "../Berlin")
    view.setValue(DNS, "['10.0.0.1', '10.0.0.2']")  # list text, parsed
    view.setValue(SOURCES, ["DiodeOutput1"])
    for bad in ("no/such/path", None, 3):
        try:
            view.setValueSucceeded(bad, 1)
        except Exception:
            pass
    view.setDefault(SOURCES)
    view.setBaseConfigValue(DNS)


async def workload(view, rounds):
    for i in range(rounds):
        one_round(view, i)
        if view.setValueHashed(PASSWORD, "secret-%d" % (i % 3)):
            task, future = view.setValueHashedResults[PASSWORD]
            await task
            future.result()
            TaskHelpers.finishedTasks.clear()  # the stand-in host's own record of finished tasks
        # Lets a due save timer fire (the writable configuration saves through it).
        await asyncio.sleep(0)
        await asyncio.sleep(0)


# Rounds that fill the bounded caches before the batches are counted. On 3.13 the allocated
# blocks of this workload keep growing for some thousand rounds before they level off (batches of
# 3000 rounds: 557, 32, 7, 3 blocks; the zone lookup of a refused key and the parse of a list
# text weigh most), against a hundred rounds on 3.10.
WARM_ROUNDS = 100 if sys.version_info < (3, 13) else 3000


def assert_no_growth(make_view, rounds=300):
    loop = asyncio.new_event_loop()
    try:
        view = loop.run_until_complete(make_view())
        view._router = QuietRouter()
        quiet_logger(view._configLog)
        loop.run_until_complete(workload(view, WARM_ROUNDS))  # warm caches
        growth = []
        for _ in range(2):
            before = live_counts()
            loop.run_until_complete(workload(view, rounds))
            after = live_counts()
            growth.append((after[0] - before[0], after[1] - before[1]))
    finally:
        loop.close()
    # A leak of one object per round shows as at least `rounds` in every batch; the interpreter's
    # own bounded caches (imports, free lists) fill once, so one of the two batches stays flat.
    objects = min(g[0] for g in growth)
    blocks = min(g[1] for g in growth)
    assert objects < rounds // 3, f"{growth}: live objects grow with every round"
    assert blocks < rounds // 3, f"{growth}: allocated blocks grow with every round"


@pytest.fixture
def fast_hashing(monkeypatch):
    monkeypatch.setattr(config.SettingsView, "PBKDF2_ITERATIONS", 10)


@pytest.mark.usefixtures("work_dir", "fast_hashing")
def test_settings_view_workload_does_not_leak():
    async def make():
        return config.SettingsView.SettingsView(Role.CHARGEBOX)

    assert_no_growth(make)


@pytest.mark.usefixtures("work_dir", "fast_hashing")
def test_config_workload_with_saves_does_not_leak(monkeypatch):
    monkeypatch.setattr(config.Config.Config, "SAVE_DELAY_S", 0)
    saved = []

    async def make():
        cfg = config.Config.Config(Role.CHARGEBOX)
        original = cfg._writeConfig
        cfg._writeConfig = lambda: saved.append(1) or original()  # counts the saves, keeps no state
        return cfg

    assert_no_growth(make)
    assert len(saved) > 300  # the workload really saved, round after round
