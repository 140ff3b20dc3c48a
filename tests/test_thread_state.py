"""Errors of work done with the thread state released (file system calls) reach the caller as
Python exceptions, raised once the state is held again. Each case runs in a process of its own:
raising without the thread state crashes the interpreter."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

HOST = pathlib.Path(__file__).resolve().parent.parent / "host"

# The sanitizer runtime reserves its shadow memory in the address space: a limit on the address
# space keeps the process from starting there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_child(code, *args):
    child = subprocess.run([sys.executable, "-c", code, str(HOST), *map(str, args)], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    return json.loads(child.stdout)


THROW_RELEASED = r"""
import json, sys
import _support_probe
outcome = []
for memory in (True, False):
    try:
        _support_probe.throwReleased(memory)
    except BaseException as error:
        outcome.append([type(error).__name__, str(error)])
print(json.dumps(outcome))
"""


def test_exceptions_thrown_without_the_thread_state_become_python_errors():
    pytest.importorskip("_support_probe")
    assert run_child(THROW_RELEASED) == [["MemoryError", ""], ["SystemError", "failed without the thread state"]]


# The backup reads the whole local file: one larger than the address space left ends the copy with
# MemoryError, and the process goes on (a second copy of a small file succeeds).
BACKUP_OF_A_HUGE_FILE = r"""
import asyncio, json, mmap, os, resource, sys
sys.path.insert(0, sys.argv[1])
from config.Config import Config
from config.data.Role import Role

limit, size = int(sys.argv[2]), int(sys.argv[3])

async def make():
    config = Config(Role.CHARGEBOX)
    config._configSaveHandle.cancel()
    return config

config = asyncio.run(make())
local = str(config._configFilePath)
os.truncate(local, size)  # sparse: no disk space, but read in full
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    mmap.mmap(-1, limit).close()  # an emulator may take the limit without enforcing it
    print(json.dumps("limit not enforced"))
    sys.exit()
except OSError:
    pass
outcome = []
try:
    config._copyWrapperFunction()
    outcome.append("copied")
except MemoryError:
    outcome.append("MemoryError")
os.truncate(local, 0)
with open(local, "w") as f:
    f.write('{"OCPP": {}}')
config._copyWrapperFunction()
with open(str(config._backupFilePath)) as f:
    outcome.append(f.read())
print(json.dumps(outcome))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime cannot run under an address-space limit")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS is enforced on Linux")
def test_backup_of_a_file_too_large_for_memory_raises_memory_error(work_dir):
    (work_dir / "config" / "config.json").write_text("{}")
    outcome = run_child(BACKUP_OF_A_HUGE_FILE, 1536 << 20, 3 << 30)
    if outcome == "limit not enforced":
        pytest.skip("the address-space limit is not enforced here")
    assert outcome == ["MemoryError", '{"OCPP": {}}']
