"""Something other than a regular file at a path a reader of the package reads: a FIFO without a
writer, a link to an endless device, a directory. Each reader answers at once, as it answers for
a file it cannot read, instead of blocking for good or reading until memory runs out. Every case
runs in a child process with a time and a memory limit, so that a reader that hangs fails its
test instead of holding the run."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

HOST = pathlib.Path(__file__).resolve().parent.parent / "host"

CHILD = r"""
import contextlib, io, json, logging, pathlib, sys
sys.path.insert(0, sys.argv[1])
reader, path = sys.argv[2], pathlib.Path(sys.argv[3])


def outcome(call):
    try:
        return {"result": call()}
    except Exception as error:
        return {"error": type(error).__name__, "errno": getattr(error, "errno", None),
                "filename": getattr(error, "filename", None)}


if reader == "readConfigFile":
    from config.migration.UpgradeSupport import readConfigFile
    answer = outcome(lambda: readConfigFile(path))
elif reader == "quickSettingsRead":
    from config.QuickSettingsRead import quickSettingsRead
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        answer = outcome(lambda: quickSettingsRead(["a/b"], {"a/b": "fallback"}, path))
    answer["printed"] = printed.getvalue()
else:
    import config.migration.UpgradeToYRB as yrb
    if reader == "power sink file, tested as a file":
        # The file was a regular one when it was tested and is something else when it is opened.
        class Swapped(type(pathlib.Path())):
            def is_file(self):
                return True
        yrb.Path = Swapped
    warnings = []
    handler = logging.Handler()
    handler.emit = lambda record: warnings.append(record.getMessage())
    logging.getLogger("Migration").addHandler(handler)
    answer = outcome(lambda: yrb.migrateChargeboxConfigToYrb({"Device": {"Type": "quillon"}}))
    answer["warnings"] = warnings
print(json.dumps(answer))
"""

MEMORY_LIMIT = 1 << 30


def limited_memory():
    """For a child process: an address space of MEMORY_LIMIT, so that an endless read ends in
    MemoryError. The sanitizer runtime reserves far more address space than it uses; it is held to
    a resident size instead (see run_reader)."""
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, resource.getrlimit(resource.RLIMIT_AS)[1]))


def run_reader(reader, path, work):
    environment = dict(os.environ, WEK_WORK_FILES_DIR=str(work))
    sanitized = "libasan" in environment.get("LD_PRELOAD", "")
    if sanitized:
        environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + f":hard_rss_limit_mb={MEMORY_LIMIT >> 20}"
    try:
        child = subprocess.run([sys.executable, "-c", CHILD, str(HOST), reader, str(path)], env=environment,
                               capture_output=True, text=True, timeout=60,
                               preexec_fn=None if sanitized else limited_memory)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{reader} blocked on {path}")
    assert child.returncode == 0, child.stderr[-2000:]
    return json.loads(child.stdout.splitlines()[-1])


def fifo(path):
    os.mkfifo(path)


def link_to(device):
    def make(path):
        path.symlink_to(device)
    return make


def directory(path):
    path.mkdir()


KINDS = {
    "fifo without a writer": fifo,
    "link to /dev/zero": link_to("/dev/zero"),
    "link to /dev/urandom": link_to("/dev/urandom"),
    "directory": directory,
}


@pytest.fixture
def work(tmp_path):
    (tmp_path / "config").mkdir()
    return tmp_path


@pytest.fixture(params=list(KINDS))
def special(request, work):
    """Something other than a regular file at the power sink's file path, the one path all readers
    are given here."""
    path = work / "config" / "POWERSINK_config.json"
    KINDS[request.param](path)
    return path


def not_regular(path):
    """The error of a reader that finds no regular file at `path`."""
    directory = path.is_dir()
    return {"error": "IsADirectoryError" if directory else "OSError",
            "errno": 21 if directory else 22, "filename": str(path)}


def test_read_config_file_raises_an_os_error(work, special):
    assert run_reader("readConfigFile", special, work) == not_regular(special)


def test_quick_settings_read_takes_the_road_of_an_unreadable_file(work, special):
    assert run_reader("quickSettingsRead", special, work) == {
        "result": {"a/b": "fallback"}, "printed": "Error in QuickSettingsRead: use fallback\n"}


@pytest.mark.parametrize("reader", ["power sink file", "power sink file, tested as a file"])
def test_the_conversion_skips_a_power_sink_file_that_is_not_regular(work, special, reader):
    assert run_reader(reader, special, work) == {
        "result": {"_version": "2.0.0", "DeviceDetails": {"Type": "quillon"}, "System": {}, "Dispenser": {},
                   "PowerStage": {"ConfiguredPowerUnits": []}, "ControlHub": {}, "OCPP": {}},
        "warnings": [f"{special} does not exist or is not a file. Skip."]}


@pytest.mark.parametrize("reader", ["readConfigFile", "quickSettingsRead", "power sink file"])
def test_a_link_to_a_regular_file_is_read(work, tmp_path, reader):
    target = tmp_path / "elsewhere.json"
    target.write_text(json.dumps({"a": {"b": 1}, "LogManager": {"MaxLogAge": 3}}))
    path = work / "config" / "POWERSINK_config.json"
    path.symlink_to(target)
    answer = run_reader(reader, path, work)
    if reader == "readConfigFile":
        assert answer == {"result": {"a": {"b": 1}, "LogManager": {"MaxLogAge": 3}}}
    elif reader == "quickSettingsRead":
        assert answer == {"result": {"a/b": 1}, "printed": ""}
    else:
        assert answer["result"]["System"]["LogManager"] == {"MaxLogAge": 3} and answer["warnings"] == []
