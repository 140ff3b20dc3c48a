"""The logging set-up of the service scripts. The set-up changes the process's root logger, so every
case runs in a child process of its own; the child reports what it saw as JSON on its last line.

The tests run as root here, as the service scripts do, so ownership changes are real; the cases
that need a plain user switch the child to one."""
import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

import config.serviceLogging as SL

ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not ROOT, reason="changes file owners")
SERVICE_UID = 1000
OTHER_ID = 4321

PREAMBLE = r"""
import json, logging, logging.handlers, os, pathlib, stat, sys
import config.serviceLogging as SL
from config.serviceLogging import setupLogging

def report(**values):
    sys.stdout.flush()
    print("\nREPORT " + json.dumps(values), flush=True)

def owner(path):
    st = os.lstat(path)
    return [st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)]

def describe_root():
    root = logging.getLogger()
    return {
        "level": root.level,
        "handlers": [[type(h).__name__, [c.__name__ for c in type(h).__mro__], h.level,
                      h.formatter._fmt if h.formatter else None, h.formatter.datefmt if h.formatter else None,
                      getattr(h, "baseFilename", None), getattr(h, "maxBytes", None),
                      getattr(h, "backupCount", None), getattr(h, "stream", None) is sys.stdout]
                     for h in root.handlers],
    }

def attempt(name):
    try:
        setupLogging(name)
    except BaseException as error:
        return [type(error).__name__, isinstance(error, OSError), str(error)]
    return None

def as_user(uid, gid):
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
"""


def run_child(body, env=None, timeout=30):
    environment = dict(os.environ)
    environment.pop("WEK_WORK_FILES_DIR", None)
    environment.update(env or {})
    script = PREAMBLE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=environment,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    head, _, tail = done.stdout.rpartition("\nREPORT ")
    assert tail, done.stdout + done.stderr
    return json.loads(tail), head, done.stderr


@pytest.fixture
def work():
    """A work directory with its log directory, both writable by the service user, in a place that
    a plain user can reach."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="service-log-"))
    base.chmod(0o755)
    directory = base / "work"
    (directory / "log").mkdir(parents=True)
    if ROOT:
        os.chown(directory, SERVICE_UID, SERVICE_UID)
        os.chown(directory / "log", SERVICE_UID, SERVICE_UID)
    yield directory
    shutil.rmtree(base)


def test_constants():
    assert (SL.LOGFILE_OWNER_UID, SL.LOGFILE_OWNER_GID) == (1000, 1000)
    assert SL.LOG_FOLDER == "/log/"
    assert SL.DEFAULT_LOG_PATH == "/mnt/persistent-data/sarvo-wek-data/log/"


@needs_root
def test_set_up_gives_the_root_logger_a_rotating_file_and_standard_output(work):
    (work / "log").rmdir()
    seen, output, _ = run_child("""
        os.umask(0o022)
        setupLogging("service.log")
        log = logging.getLogger("service.log")
        log.debug("a debug line")
        log.info("an info line")
        log.warning("a warning line")
        report(root=describe_root(), owner=owner(os.environ["WEK_WORK_FILES_DIR"] + "/log/service.log"))
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    log_file = work / "log" / "service.log"
    fmt = "%(asctime)s [%(levelname)s] %(message)s"
    assert seen["root"]["level"] == 10
    (file_name, file_mro, file_level, file_fmt, file_datefmt, base, max_bytes, backups, _), \
        (out_name, _, out_level, out_fmt, out_datefmt, _, _, _, on_stdout) = seen["root"]["handlers"]
    assert "RotatingFileHandler" in file_mro
    assert (file_level, file_fmt, file_datefmt, base, max_bytes, backups) == (20, fmt, None, str(log_file), 64000, 2)
    assert (out_name, out_level, out_fmt, out_datefmt, on_stdout) == ("StreamHandler", 10, fmt, None, True)
    assert seen["owner"] == [SERVICE_UID, SERVICE_UID, 0o644]

    lines = log_file.read_text().splitlines()
    assert [line.split(" ", 2)[2] for line in lines] == ["[INFO] an info line", "[WARNING] a warning line"]
    assert lines[0][:4].isdigit() and lines[0][19] == ","  # the facility's default time format
    assert [line.split(" ", 2)[2] for line in output.strip().splitlines()] == [
        "[DEBUG] a debug line", "[INFO] an info line", "[WARNING] a warning line"]
    # The directory keeps the owner with which it was made; only the file is given away.
    directory = (work / "log").stat()
    assert (directory.st_uid, stat.S_IMODE(directory.st_mode)) == (0, 0o755)


@pytest.mark.parametrize("env, text", [
    ({}, "/mnt/persistent-data/sarvo-wek-data/log/"),
    ({"WEK_WORK_FILES_DIR": ""}, "/log/"),
    ({"WEK_WORK_FILES_DIR": "/mnt/persistent-data/sarvo-wek-data"}, "/mnt/persistent-data/sarvo-wek-data/log/"),
    ({"WEK_WORK_FILES_DIR": "/data/"}, "/data//log/"),
    ({"WEK_WORK_FILES_DIR": "relative"}, "relative/log/"),
])
def test_log_directory_is_the_work_directory_text_followed_by_the_log_folder(monkeypatch, env, text):
    """The path is made from the text alone; the set-up stops at the first file-system use, so no
    system directory is touched."""
    made = []

    class Stop(Exception):
        pass

    class RecordingPath(type(pathlib.Path())):
        def exists(self):
            made.append(str(self))
            raise Stop

    monkeypatch.delenv("WEK_WORK_FILES_DIR", raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(SL, "Path", lambda t: (made.append(t), RecordingPath(t))[1])
    with pytest.raises(Stop):
        SL.setupLogging("x.log")
    assert made == [text, str(pathlib.Path(text))]


def test_missing_log_directory_is_created_one_level_only(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    seen, _, _ = run_child("""
        SL.LOGFILE_OWNER_UID, SL.LOGFILE_OWNER_GID = os.getuid(), os.getgid()
        first = attempt("a.log")
        os.environ["WEK_WORK_FILES_DIR"] += "/missing"
        report(first=first, second=attempt("b.log"), handlers=len(logging.getLogger().handlers))
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    assert seen["first"] is None and (work / "log" / "a.log").is_file()
    assert seen["second"][0] == "FileNotFoundError"
    assert not (work / "missing").exists()
    assert seen["handlers"] == 2


@pytest.mark.parametrize("plant, error", [
    ("file", "NotADirectoryError"),
    ("missing-parent", "FileNotFoundError"),
])
def test_unusable_log_directory_raises_and_adds_no_handler(tmp_path, plant, error):
    work = tmp_path / "work"
    if plant == "file":
        work.mkdir()
        (work / "log").write_text("not a directory")
    seen, _, _ = run_child("""
        report(error=attempt("a.log"), handlers=len(logging.getLogger().handlers))
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    assert seen == {"error": [error, True, seen["error"][2]], "handlers": 0}


def test_log_directory_created_concurrently_is_no_error(work):
    """Another process creates the directory between the test for it and its creation."""
    (work / "log").rmdir()
    seen, _, _ = run_child("""
        SL.LOGFILE_OWNER_UID, SL.LOGFILE_OWNER_GID = os.getuid(), os.getgid()
        class Racing(type(pathlib.Path())):
            def exists(self):
                os.mkdir(self)
                return False
        SL.Path = Racing
        report(error=attempt("a.log"), handlers=len(logging.getLogger().handlers))
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    assert seen == {"error": None, "handlers": 2}
    assert (work / "log" / "a.log").is_file()


@needs_root
@pytest.mark.parametrize("uid, gid", [(0, 1000), (1000, 0), (0, 0), (OTHER_ID, OTHER_ID)])
def test_existing_log_file_is_given_to_the_service_user(work, uid, gid):
    log_file = work / "log" / "a.log"
    log_file.write_text("kept\n")
    os.chown(log_file, uid, gid)
    log_file.chmod(0o600)
    seen, _, _ = run_child("""
        error = attempt("a.log")
        logging.getLogger("a").info("new line")
        report(error=error, owner=owner(os.environ["WEK_WORK_FILES_DIR"] + "/log/a.log"))
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    assert seen == {"error": None, "owner": [SERVICE_UID, SERVICE_UID, 0o600]}
    assert log_file.read_text().startswith("kept\n") and log_file.read_text().endswith("new line\n")


@needs_root
def test_log_file_of_the_service_user_needs_no_privilege(work):
    log_file = work / "log" / "a.log"
    log_file.write_text("")
    os.chown(log_file, SERVICE_UID, SERVICE_UID)
    seen, _, _ = run_child("""
        as_user(1000, 1000)
        report(error=attempt("a.log"), handlers=len(logging.getLogger().handlers))
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    assert seen == {"error": None, "handlers": 2}


@needs_root
def test_missing_privilege_to_change_the_owner_raises_after_the_file_is_made(work):
    log_file = work / "log" / "a.log"
    log_file.write_text("")
    os.chown(log_file, SERVICE_UID, 0)
    seen, _, _ = run_child("""
        as_user(1000, 4321)
        report(error=attempt("a.log"), handlers=len(logging.getLogger().handlers))
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    assert seen["error"][0] == "PermissionError" and seen["handlers"] == 0
    assert (log_file.stat().st_uid, log_file.stat().st_gid) == (SERVICE_UID, 0)


def victim(tmp_path):
    """A file of root's elsewhere, that a service user would like to own or fill."""
    path = tmp_path / "victim"
    path.write_text("secret\n")
    path.chmod(0o640)
    return path


def plant(kind, log_file, target):
    if kind == "link":
        log_file.symlink_to(target)
    elif kind == "dangling link":
        log_file.symlink_to(target.with_name("created-through-the-link"))
    elif kind == "link to a directory":
        log_file.symlink_to(target.parent)
    elif kind == "fifo":
        os.mkfifo(log_file)
    elif kind == "directory":
        log_file.mkdir()
    elif kind == "hard link":
        os.link(target, log_file)


PLANTS = ["link", "dangling link", "link to a directory", "fifo", "directory", "hard link"]


@pytest.mark.parametrize("kind", PLANTS)
def test_planted_log_file_is_refused_without_blocking_and_without_a_handler(tmp_path, work, kind):
    target = victim(tmp_path)
    before = (target.stat().st_uid, target.stat().st_gid, target.stat().st_mode, target.read_bytes())
    log_file = work / "log" / "a.log"
    plant(kind, log_file, target)
    seen, _, _ = run_child("""
        report(error=attempt("a.log"), handlers=len(logging.getLogger().handlers))
    """, env={"WEK_WORK_FILES_DIR": str(work)}, timeout=20)
    assert seen["error"][1], seen  # an OSError
    assert seen["handlers"] == 0
    assert (target.stat().st_uid, target.stat().st_gid, target.stat().st_mode, target.read_bytes()) == before
    assert not target.with_name("created-through-the-link").exists()


def test_fifo_with_a_reader_is_refused_too(work):
    log_file = work / "log" / "a.log"
    os.mkfifo(log_file)
    reader = os.open(log_file, os.O_RDONLY | os.O_NONBLOCK)
    try:
        seen, _, _ = run_child("""
            report(error=attempt("a.log"), handlers=len(logging.getLogger().handlers))
        """, env={"WEK_WORK_FILES_DIR": str(work)}, timeout=20)
        assert os.read(reader, 100) == b""
    finally:
        os.close(reader)
    assert seen["error"][:2] == ["OSError", True] and "regular file" in seen["error"][2]
    assert seen["handlers"] == 0


@needs_root
def test_rotation_keeps_two_backups_below_64000_bytes_each_owned_by_the_service_user(work):
    seen, _, _ = run_child("""
        sys.stdout = open(os.devnull, "w")  # the lines also go to standard output
        setupLogging("big.log")
        handler = logging.getLogger().handlers[0]
        log = logging.getLogger("big")
        for i in range(4000):
            log.info("%05d %s", i, "x" * 60)
        sys.stdout = sys.__stdout__
        names = sorted(os.listdir(os.environ["WEK_WORK_FILES_DIR"] + "/log"))
        report(names=names, base=handler.baseFilename,
               owners=[owner(os.environ["WEK_WORK_FILES_DIR"] + "/log/" + n)[:2] for n in names])
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    assert seen["names"] == ["big.log", "big.log.1", "big.log.2"]
    assert seen["owners"] == [[SERVICE_UID, SERVICE_UID]] * 3
    sizes = [(work / "log" / name).stat().st_size for name in seen["names"]]
    assert all(size < 64000 for size in sizes) and sizes[1] > 63000 and sizes[2] > 63000
    lines = [line for name in reversed(seen["names"]) for line in (work / "log" / name).read_text().splitlines()]
    numbers = [int(line.split("] ")[1].split()[0]) for line in lines]
    assert numbers == list(range(numbers[0], 4000))  # the newest records, in order, none lost between files


@pytest.mark.parametrize("kind", ["link", "fifo", "directory"])
def test_reopening_after_a_rollover_never_follows_what_was_planted(tmp_path, work, kind):
    """The handler reopens its file by name after each rollover: a link planted at that moment is
    refused like one planted before the set-up, and logging goes on without it."""
    target = victim(tmp_path)
    before = target.read_bytes()
    seen, _, errors = run_child(f"""
        SL.LOGFILE_OWNER_UID, SL.LOGFILE_OWNER_GID = os.getuid(), os.getgid()
        setupLogging("a.log")
        handler = logging.getLogger().handlers[0]
        handler.maxBytes = 200
        original = handler.rotate
        def rotate(source, dest):
            original(source, dest)
            path = pathlib.Path(source)
            kind = {kind!r}
            if kind == "link":
                path.symlink_to({str(target)!r})
            elif kind == "fifo":
                os.mkfifo(path)
            else:
                path.mkdir()
        handler.rotate = rotate
        for i in range(5):
            logging.getLogger("a").warning("line %d %s", i, "y" * 80)
        report(stream=handler.stream is not None)
    """, env={"WEK_WORK_FILES_DIR": str(work)}, timeout=20)
    assert target.read_bytes() == before
    assert "--- Logging error ---" in errors
    assert seen["stream"] is False


def test_a_reopening_that_fails_in_the_text_layer_leaves_no_descriptor_open(work):
    """The handler retries its opening at every record while it has no stream: a failure after the
    file was opened (here the text layer refusing the handler's encoding or error handler) must not
    leave the descriptor behind, and reads as the interpreter's own open() would."""
    seen, _, _ = run_child("""
        SL.LOGFILE_OWNER_UID, SL.LOGFILE_OWNER_GID = os.getuid(), os.getgid()
        setupLogging("a.log")
        handler = logging.getLogger().handlers[0]
        handler.stream.close()
        handler.stream = None
        before = len(os.listdir("/proc/self/fd"))
        errors = []
        for attribute, value in [("encoding", 5), ("encoding", "no-such-codec"), ("errors", 5)] * 3:
            saved = getattr(handler, attribute)
            setattr(handler, attribute, value)
            try:
                handler._open()
            except Exception as error:
                errors.append(type(error).__name__)
            setattr(handler, attribute, saved)
        leaked = len(os.listdir("/proc/self/fd")) - before
        name = handler.baseFilename
        handler.baseFilename = sys.stdout.fileno()  # a number is no path, never a descriptor
        try:
            handler._open()
        except TypeError:
            errors.append("TypeError")
        handler.baseFilename = name
        stream = handler._open()
        report(errors=errors, leaked=leaked, name=stream.name == handler.baseFilename, mode=stream.mode)
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    assert seen["errors"] == ["TypeError", "LookupError", "TypeError"] * 3 + ["TypeError"]
    assert seen["leaked"] == 0
    assert seen["name"] is True and seen["mode"] == "a"


def test_absolute_file_name_replaces_the_log_directory(tmp_path, work):
    elsewhere = tmp_path / "elsewhere.log"
    seen, _, _ = run_child(f"""
        SL.LOGFILE_OWNER_UID, SL.LOGFILE_OWNER_GID = os.getuid(), os.getgid()
        report(error=attempt({str(elsewhere)!r}), base=logging.getLogger().handlers[0].baseFilename)
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    assert seen == {"error": None, "base": str(elsewhere)}
    assert elsewhere.is_file() and not (work / "log" / "elsewhere.log").exists()


def test_second_call_keeps_the_first_set_up(work):
    seen, _, _ = run_child("""
        SL.LOGFILE_OWNER_UID, SL.LOGFILE_OWNER_GID = os.getuid(), os.getgid()
        setupLogging("first.log")
        first = describe_root()
        setupLogging("second.log")
        logging.getLogger("x").info("only in the first")
        report(same=describe_root() == first, base=first["handlers"][0][5])
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    assert seen["same"] and seen["base"].endswith("first.log")
    assert (work / "log" / "second.log").read_text() == ""
    assert "only in the first" in (work / "log" / "first.log").read_text()


def test_non_text_file_names_raise_type_errors(work):
    seen, _, _ = run_child("""
        report(errors=[attempt(v) for v in (None, 5, b"a.log", ["a.log"])],
               handlers=len(logging.getLogger().handlers))
    """, env={"WEK_WORK_FILES_DIR": str(work)})
    assert [e[0] for e in seen["errors"]] == ["TypeError"] * 4 and seen["handlers"] == 0


def test_set_up_answers_any_object_with_a_result_or_an_error(work):
    """Arbitrary objects as the file name and as the owner constants, in one child process."""
    seen, _, _ = run_child("""
        from hypothesis import given, settings, strategies as st
        names = st.text(alphabet="ab.-_\\x00", min_size=1, max_size=6).filter(lambda t: not t.startswith(".."))
        objects = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.binary(max_size=4),
                            names, st.lists(names, max_size=2), st.builds(pathlib.PurePosixPath, names))
        owners = st.one_of(st.integers(min_value=-2, max_value=2**40), st.none(), st.text(max_size=2),
                           st.just(os.getuid()))
        outcomes = set()
        sys.stdout = open(os.devnull, "w")

        @settings(max_examples=200, deadline=None, database=None)
        @given(name=objects, uid=owners, gid=owners)
        def run(name, uid, gid):
            SL.LOGFILE_OWNER_UID, SL.LOGFILE_OWNER_GID = uid, gid
            try:
                setupLogging(name)
                outcomes.add("ok")
            except Exception as error:
                outcomes.add(type(error).__name__)

        run()
        sys.stdout = sys.__stdout__
        report(outcomes=sorted(outcomes))
    """, env={"WEK_WORK_FILES_DIR": str(work)}, timeout=120)
    assert "ok" in seen["outcomes"] and "TypeError" in seen["outcomes"]
