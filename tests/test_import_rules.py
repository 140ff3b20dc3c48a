"""A host module that cannot be imported fails the import of every module that needs it, and no
module of a failed import is left in sys.modules: the next import, with the host module back,
runs the module body afresh and succeeds. Each case runs in a fresh interpreter, so the test
worker's sys.modules stays as it was."""
import json
import pathlib
import subprocess
import sys

import pytest

HOST = pathlib.Path(__file__).resolve().parent.parent / "host"

MODULES = ["config.SettingsView", "config.RescueMirror", "config.Config", "config.LoggerRoster"]

CHILD = r"""
import importlib, json, sys
sys.path.insert(0, sys.argv[1])
target, missing, modules = sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
sys.modules[missing] = None
try:
    importlib.import_module(target)
    error = [None, ""]
except ImportError as caught:
    error = [type(caught).__name__, caught.name]
left = [name for name in modules if name in sys.modules]
del sys.modules[missing]
module = importlib.import_module(target)
print(json.dumps({"error": error, "left": left, "second import": module.__name__}))
"""

ROUTER = "messaging.Router"
MESSAGES = "messaging.messages"
APPLICATION = "messaging.messages.Application"


@pytest.mark.parametrize("target, missing, left", [
    ("config.SettingsView", ROUTER, []),
    ("config.SettingsView", MESSAGES, []),
    ("config.RescueMirror", ROUTER, []),
    ("config.Config", ROUTER, []),
    ("config.Config", MESSAGES, []),
    # The modules it imported before its own import failed stay, as they do for a Python module.
    ("config.Config", APPLICATION, ["config.SettingsView", "config.RescueMirror"]),
    ("config.LoggerRoster", ROUTER, []),
    ("config.LoggerRoster", MESSAGES, []),
    ("config.LoggerRoster", APPLICATION, []),
])
def test_a_missing_host_module_fails_the_import_and_leaves_no_module_behind(target, missing, left):
    child = subprocess.run([sys.executable, "-c", CHILD, str(HOST), target, missing, json.dumps(MODULES)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    answer = json.loads(child.stdout)
    kind, name = answer.pop("error")
    # The interpreter names the missing module, or the module below it that was asked for.
    assert kind == "ModuleNotFoundError" and (name == missing or name.startswith(missing + "."))
    assert answer == {"left": left, "second import": target}
