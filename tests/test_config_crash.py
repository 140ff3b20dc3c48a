"""A process killed at any moment of its own file work leaves files that load: the shutdown write
and the backup replace their file atomically."""
import json
import pathlib
import random
import signal
import subprocess
import sys
import time

from config.data.Role import Role
from config.migration.UpgradeSupport import WekResources

HOST = pathlib.Path(__file__).resolve().parent.parent / "host"

CHILD = r"""
import asyncio, sys
sys.path.insert(0, sys.argv[1])
from config.Config import Config
from config.data.Role import Role

Config.BACKUP_DELAY_S = 0
Config.SAVE_DELAY_S = 1000

async def main():
    config = Config(Role.CHARGEBOX)
    print("ready", flush=True)
    i = 0
    while True:
        i += 1
        config.setValue("OCPP/ConfigurationParameters/HeartbeatInterval", 30 + i % 1000)
        # the file grows and shrinks, so a torn write would show as a broken document
        config.setValue("System/Location/Address", "x" * (i * 7919 % 20000))
        await config.shutdownConfigWrite()
        await config.createConfigBackup()

asyncio.run(main())
"""


def assert_loads(path):
    document = json.loads(path.read_text())
    assert isinstance(document, dict) and document["OCPP"]["ConfigurationParameters"]["HeartbeatInterval"] >= 30


def test_killed_during_shutdown_writes_and_backups_never_leaves_a_broken_file(work_dir):
    local = WekResources.getConfigFilePath(Role.CHARGEBOX)
    backup = WekResources.getConfigBackupFilePath(Role.CHARGEBOX)
    local.write_text(json.dumps({"OCPP": {"ConfigurationParameters": {"HeartbeatInterval": 300}}}))
    rng = random.Random(20240611)
    kills = 0
    deadline = time.monotonic() + 6
    while kills < 3 or time.monotonic() < deadline and kills < 12:
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(HOST)], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(rng.uniform(0.02, 0.25))
            assert child.poll() is None, "the writer stopped by itself"
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        kills += 1
        assert_loads(local)
        if backup.exists():
            assert_loads(backup)
    assert backup.exists()
    # What the killed writes left behind goes with the next write of each file.
    child = subprocess.run([sys.executable, "-c", CHILD.replace("while True", "for _ in range(1)"), str(HOST)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert sorted(p.name for p in local.parent.iterdir()) == ["backup_config.json", "config.json"]
