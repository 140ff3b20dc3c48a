"""The modules keep their state per process: an interpreter of its own cannot import them, and a
module imported again after its removal from sys.modules works on the state of the first."""
import subprocess
import sys

import pytest

MODULES = [
    "config.SettingFields",
    "config.data.Role",
    "config.data.GeneratedSettings",
    "config.migration.UpgradeSupport",
    "config.Validation",
    "config.SettingsView",
    "config.RescueMirror",
    "config.Config",
    "config.migration.UpgradeToYRB",
    "config.migration.UpgradeSteps",
    "config.migration.UpgradeStep",
    "config.migration.UpgradeStepCollector",
    "config.SettingsChecks",
    "config.LoggerRoster",
    "config.serviceLogging",
    "config.QuickSettingsRead",
]


def error_in_isolated_interpreter(code):
    """The text of the exception that `code` raises in an isolated interpreter, or None."""
    try:
        from test.support import interpreters
    except ImportError:
        interpreters = None
    if interpreters is not None and hasattr(interpreters, "ExecutionFailed"):
        interpreter = interpreters.create()
        try:
            interpreter.exec(code)
        except interpreters.ExecutionFailed as failed:
            return f"{failed.excinfo.type.__name__}: {failed.excinfo.msg}"
        finally:
            interpreter.close()
        return None
    import _xxsubinterpreters as subinterpreters  # CPython 3.12

    interpreter = subinterpreters.create()
    try:
        subinterpreters.run_string(interpreter, code)
    except subinterpreters.RunFailedError as failed:
        return str(failed)
    finally:
        subinterpreters.destroy(interpreter)
    return None


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters of their own from CPython 3.12 on")
@pytest.mark.parametrize("module", MODULES)
def test_an_isolated_interpreter_cannot_import_a_module(module):
    error = error_in_isolated_interpreter(f"import {module}")
    assert error == f"ImportError: module {module} does not support loading in subinterpreters"


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters of their own from CPython 3.12 on")
def test_the_main_interpreter_still_imports_after_a_refused_import():
    assert error_in_isolated_interpreter("import config.data.Role") is not None
    done = subprocess.run([sys.executable, "-c", "import config.data.Role as r; print(r.Role.METER.value)"],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "METER\n"), done.stderr


REIMPORT = """
import importlib, sys
sys.path.insert(0, {host!r})
first = {{}}
for name in {modules!r}:
    first[name] = importlib.import_module(name)
for name in reversed({modules!r}):
    del sys.modules[name]
for name in {modules!r}:
    again = importlib.import_module(name)
    assert again is not first[name], name

from config.migration.UpgradeSupport import getRoleTag, WekResources
from config.data.Role import Role
from config.Validation import iPv4ValidatorStrict
from config.migration.UpgradeToYRB import createNestedKeysFromFlat
from config.migration.UpgradeStep import UpgradeStep
print(repr(getRoleTag(Role.METER)), WekResources.getConfigFilePath(Role.METER).name)
print(iPv4ValidatorStrict("1.2.3.4"), iPv4ValidatorStrict("1.2.3"))
print(createNestedKeysFromFlat({{"A/B": 1}}))
print(UpgradeStep("1.0", [], None))
"""


def test_modules_imported_again_work_on_the_names_of_the_first_import(tmp_path):
    host = str(__import__("pathlib").Path(__file__).resolve().parent.parent / "host")
    code = REIMPORT.format(host=host, modules=MODULES)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "'METER_' METER_config.json",
        "True False",
        "{'A': {'B': 1}}",
        "UpgradeStep(target='1.0', roles=[], mutator=None, order=0, desc=None)",
    ]
