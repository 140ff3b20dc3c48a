"""The built modules import no function of the C API that the running interpreter deprecates
without a compiler mark (the compiler fails the build on a marked one)."""
import sys

import pytest

from module_imports import built_modules, imported_symbols

# Deprecated from 3.12 on in favour of PyErr_GetRaisedException / PyErr_SetRaisedException.
DEPRECATED_SINCE = {
    (3, 12): {"PyErr_Fetch", "PyErr_Restore", "PyErr_NormalizeException"},
}


def deprecated_here():
    return set().union(*(names for version, names in DEPRECATED_SINCE.items() if sys.version_info >= version))


@pytest.mark.skipif(not deprecated_here(), reason="nothing on the list is deprecated in this interpreter")
def test_built_modules_import_no_deprecated_function():
    modules = built_modules()
    assert len(modules) >= 16
    found = {module.name: sorted(imported_symbols(module) & deprecated_here()) for module in modules}
    assert {name: names for name, names in found.items() if names} == {}
