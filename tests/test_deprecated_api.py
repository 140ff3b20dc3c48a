"""The built modules import no function of the C API that the running interpreter deprecates
without a compiler mark (the compiler fails the build on a marked one)."""
import importlib.util
import pathlib
import shutil
import subprocess
import sys

import pytest

import config

# Deprecated from 3.12 on in favour of PyErr_GetRaisedException / PyErr_SetRaisedException.
DEPRECATED_SINCE = {
    (3, 12): {"PyErr_Fetch", "PyErr_Restore", "PyErr_NormalizeException"},
}

PROBES = ["_coroutine_probe", "_json_probe", "_support_probe"]


def built_modules():
    modules = sorted(pathlib.Path(config.__path__[0]).rglob("*.so"))
    for name in PROBES:
        spec = importlib.util.find_spec(name)
        if spec is not None:
            modules.append(pathlib.Path(spec.origin))
    return modules


def imported_functions(module):
    listing = subprocess.run(["nm", "-D", "--undefined-only", str(module)], capture_output=True, text=True,
                             check=True).stdout
    # "                 U PyErr_Fetch" (a versioned import carries "@..." after the name)
    return {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}


def deprecated_here():
    return set().union(*(names for version, names in DEPRECATED_SINCE.items() if sys.version_info >= version))


@pytest.mark.skipif(not deprecated_here(), reason="nothing on the list is deprecated in this interpreter")
@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils), as the build does")
def test_built_modules_import_no_deprecated_function():
    modules = built_modules()
    assert len(modules) >= 16
    found = {module.name: sorted(imported_functions(module) & deprecated_here()) for module in modules}
    assert {name: names for name, names in found.items() if names} == {}
