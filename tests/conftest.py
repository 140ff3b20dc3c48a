import os
import pathlib
import sys

import pytest
from hypothesis import settings

# The sanitizer build runs every check several times slower: its profile tries fewer generated
# cases where a test does not set its own number. Neither profile has a deadline, since timings
# depend on the build and on the machine's load.
settings.register_profile("default", deadline=None)
settings.register_profile("sanitize", deadline=None, max_examples=30)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))

HOST_DIR = pathlib.Path(__file__).resolve().parent.parent / "host"
# The stand-in host application's modules are imported by absolute module path.
sys.path.insert(0, str(HOST_DIR))

import config  # noqa: E402

# The tests must exercise the installed package, never a source tree that could shadow it.
assert "site-packages" in pathlib.Path(config.__path__[0]).as_posix(), config.__path__


@pytest.fixture
def work_dir(tmp_path, monkeypatch):
    """A temporary work directory for the normal and the rescue system, with their config folders."""
    wek = tmp_path / "wek"
    rescue = tmp_path / "rescue"
    (wek / "config").mkdir(parents=True)
    (rescue / "config").mkdir(parents=True)
    monkeypatch.setenv("WEK_WORK_FILES_DIR", str(wek))
    monkeypatch.setenv("RESCUEOS_WORK_FILES_DIR", str(rescue))
    return wek


@pytest.fixture(autouse=True)
def fresh_host():
    """Each test starts with an empty router record and no configuration objects."""
    from messaging.Router import Router
    from utils.singleton.RoleSingleton import RoleSingleton

    Router.reset()
    RoleSingleton.reset()
    yield
    Router.reset()
    RoleSingleton.reset()
