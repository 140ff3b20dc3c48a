"""Resource locations, role tags and whole-file reading and writing of config.migration.UpgradeSupport."""
import __future__
import errno
import inspect
import json
import os
import subprocess
import sys
import typing
from pathlib import Path

import pytest

import config.migration.UpgradeSupport as us
from config import SettingFields
from config.data.Role import Role
from config.migration.UpgradeSupport import BaseResources, RescueResources, WekResources

WEK_DEFAULT = "/mnt/persistent-data/sarvo-wek-data"
RESCUE_DEFAULT = "/mnt/rescue-data/sarvo-wek-data"
UPLOADS = Path("/mnt/persistent-data/uploads")
PACKAGE_ROOT = Path(us.__file__).resolve().parent.parent
ROLES_AND_TAGS = [(None, ""), (Role.CHARGEBOX, ""), ("CHARGEBOX", "")] + [
    (role, role.value + "_") for role in Role if role is not Role.CHARGEBOX
]


@pytest.fixture
def no_work_env(monkeypatch):
    monkeypatch.delenv("WEK_WORK_FILES_DIR", raising=False)
    monkeypatch.delenv("RESCUEOS_WORK_FILES_DIR", raising=False)


# --- module and classes ------------------------------------------------------------------------


def test_module_namespace_binds_imports_then_classes_then_functions():
    import json as json_module
    from pathlib import Path as PathType

    assert us.__file__.endswith(".so")
    names = [n for n in vars(us) if not n.startswith("__")]
    assert names == [
        "annotations", "os", "dumps", "loads", "sync", "Path",
        "Any", "Callable", "Dict", "List", "Optional", "Union",
        "BASE_VALUE", "CONFIG_DELIMITER", "CONFIG_VALUE", "Role",
        "BaseResources", "WekResources", "RescueResources",
        "getRoleTag", "readConfigFile", "writeConfigFile",
        "getValueFromPath", "setValueFromPath", "deleteValueFromPath",
        "recursiveDictGet", "recursiveDictSet", "recursiveDictRemove", "recursiveDictCall",
        "stopAtBaseLeafAddDictRef", "stopAtLeafAddValue",
        "createFlatDictWithLeafDicts", "createFlatDictWithLeafValues",
        "transferValuesToFlatStructure", "transferValuesToNestedStructure",
    ]
    assert us.annotations is __future__.annotations
    assert us.os is os and us.sync is os.sync and us.Path is PathType
    assert us.dumps is json_module.dumps and us.loads is json_module.loads
    assert all(getattr(us, n) is getattr(typing, n) for n in ["Any", "Callable", "Dict", "List", "Optional", "Union"])
    assert (us.BASE_VALUE, us.CONFIG_DELIMITER, us.CONFIG_VALUE) == (
        SettingFields.BASE_VALUE, SettingFields.CONFIG_DELIMITER, SettingFields.CONFIG_VALUE)
    assert us.Role is Role


BASE_ATTRIBUTES = {
    "WORK_DIR_VAR": "",
    "DEFAULT_WORK_DIR": "",
    "CONFIG_DIR": "config",
    "CONFIG_FILE": "config.json",
    "BASE_CONFIG_DATA_DIR": "data",
    "CONFIG_SCHEMAS_DIR": "schemas",
    "CERTIFICATES_DIR": "certificates",
    "CUSTOM_CENTRAL_SYSTEM_ROOT_CERTIFICATES_DIR": "cs_root",
}
WEK_OWN = {
    "WORK_DIR_VAR": "WEK_WORK_FILES_DIR",
    "DEFAULT_WORK_DIR": WEK_DEFAULT,
    "BACKUP_FILE": "backup_config.json",
    "UPLOAD_DIR": UPLOADS,
    "UPLOADED_FILE": "uploaded_config.json",
    "DEPRECATED_FILE": "deprecated_config.json",
    "BASE_CONFIG_FILE": "BASE_CONFIG.json",
}
RESCUE_OWN = {
    "WORK_DIR_VAR": "RESCUEOS_WORK_FILES_DIR",
    "DEFAULT_WORK_DIR": RESCUE_DEFAULT,
    "SCHEMA_FILE": "CONFIG_RESCUEOS.schema.json",
}


@pytest.mark.parametrize(
    "cls, own, annotated",
    [
        (BaseResources, BASE_ATTRIBUTES, list(BASE_ATTRIBUTES)),
        (WekResources, WEK_OWN, ["BACKUP_FILE", "UPLOADED_FILE", "DEPRECATED_FILE", "BASE_CONFIG_FILE"]),
        (RescueResources, RESCUE_OWN, ["WORK_DIR_VAR", "DEFAULT_WORK_DIR", "SCHEMA_FILE"]),
    ],
)
def test_class_attributes_and_annotations(cls, own, annotated):
    assert cls.__module__ == "config.migration.UpgradeSupport" and cls.__qualname__ == cls.__name__
    assert cls.__bases__ == ((object,) if cls is BaseResources else (BaseResources,))
    for name, value in own.items():
        assert vars(cls)[name] == value and type(vars(cls)[name]) is type(value), name
    assert cls.__dict__["__annotations__"] == {name: "str" for name in annotated}
    # Everything else comes from BaseResources.
    for name, value in BASE_ATTRIBUTES.items():
        assert getattr(cls, name) == own.get(name, value)
    assert all(not hasattr(cls, name) for name in {**WEK_OWN, **RESCUE_OWN}.keys() - own.keys() - BASE_ATTRIBUTES.keys())


BASE_METHODS = ["getWorkingDir", "getConfigDir", "getDataDir", "getSchemaDir", "getConfigFilePath",
                "getCertificatesDir", "getCustomCentralSystemRootCertificatesDir"]
WEK_METHODS = ["getBaseConfigFilePath", "getConfigFilePath", "getConfigBackupFilePath",
               "getDeprecatedConfigFilePath", "getUploadConfigFilePath"]


@pytest.mark.parametrize(
    "cls, methods, per_role",
    [(BaseResources, BASE_METHODS, False), (WekResources, WEK_METHODS, True),
     (RescueResources, ["getConfigSchemaFile"], False)],
)
def test_class_methods_signatures(cls, methods, per_role):
    own_methods = [n for n, v in vars(cls).items() if isinstance(v, classmethod)]
    assert own_methods == methods
    for name in methods:
        function = vars(cls)[name].__func__
        assert function.__qualname__ == f"{cls.__name__}.{name}"
        expected = ["cls", "role"] if per_role else ["cls"]
        assert list(inspect.signature(function).parameters) == expected
        assert all(p.default is inspect.Parameter.empty for p in inspect.signature(function).parameters.values())
        assert function.__annotations__ == ({"role": "Role", "return": "Path"} if per_role else {"return": "Path"})


def test_function_signatures_and_annotations():
    cases = {
        us.getRoleTag: ({"role": None}, {"role": "Optional[Role]", "return": "str"}),
        us.readConfigFile: ({"filename": inspect.Parameter.empty}, {"filename": "Path", "return": "Dict[str, Any]"}),
        us.writeConfigFile: (
            {"outfilePath": inspect.Parameter.empty, "config": inspect.Parameter.empty},
            {"outfilePath": "Path", "config": "Dict[str, Any]", "return": "None"},
        ),
    }
    for function, (parameters, annotations) in cases.items():
        signature = inspect.signature(function)
        assert {n: p.default for n, p in signature.parameters.items()} == parameters
        assert function.__annotations__ == annotations
        assert function.__module__ == "config.migration.UpgradeSupport"


# --- role tag ------------------------------------------------------------------------------------


@pytest.mark.parametrize("role, tag", ROLES_AND_TAGS)
def test_role_tag(role, tag):
    assert us.getRoleTag(role) == tag
    assert us.getRoleTag(role=role) == tag


def test_role_tag_default_and_errors():
    assert us.getRoleTag() == ""
    with pytest.raises(AttributeError):
        us.getRoleTag("POWERSINK")
    with pytest.raises(AttributeError):
        us.getRoleTag(3)


# --- locations -----------------------------------------------------------------------------------


@pytest.mark.parametrize("role, tag", ROLES_AND_TAGS)
def test_default_locations_per_role(no_work_env, role, tag):
    config_dir = Path(WEK_DEFAULT) / "config"
    assert WekResources.getConfigFilePath(role) == config_dir / f"{tag}config.json"
    assert WekResources.getConfigBackupFilePath(role) == config_dir / f"{tag}backup_config.json"
    assert WekResources.getDeprecatedConfigFilePath(role) == config_dir / f"{tag}deprecated_config.json"
    assert WekResources.getUploadConfigFilePath(role) == UPLOADS / f"{tag}uploaded_config.json"
    assert WekResources.getBaseConfigFilePath(role) == PACKAGE_ROOT / "data" / f"{tag}BASE_CONFIG.json"
    assert WekResources.getBaseConfigFilePath(role=role).is_file()


def test_default_directories(no_work_env):
    assert WekResources.getWorkingDir() == Path(WEK_DEFAULT)
    assert WekResources.getConfigDir() == Path(WEK_DEFAULT, "config")
    assert WekResources.getCertificatesDir() == Path(WEK_DEFAULT, "certificates")
    assert WekResources.getCustomCentralSystemRootCertificatesDir() == Path(WEK_DEFAULT, "certificates", "cs_root")
    assert RescueResources.getConfigFilePath() == Path(RESCUE_DEFAULT, "config", "config.json")
    assert RescueResources.getConfigSchemaFile() == PACKAGE_ROOT / "data" / "schemas" / "CONFIG_RESCUEOS.schema.json"
    assert BaseResources.getConfigFilePath() == Path("config", "config.json")
    assert BaseResources.getWorkingDir() == Path("")


def test_work_directory_set_moves_work_files_only(monkeypatch, tmp_path):
    monkeypatch.setenv("WEK_WORK_FILES_DIR", str(tmp_path / "wek"))
    monkeypatch.setenv("RESCUEOS_WORK_FILES_DIR", str(tmp_path / "rescue"))
    wek = tmp_path / "wek"
    assert WekResources.getConfigDir() == wek / "config"
    assert WekResources.getConfigFilePath(Role.METER) == wek / "config" / "METER_config.json"
    assert WekResources.getConfigBackupFilePath(None) == wek / "config" / "backup_config.json"
    assert WekResources.getDeprecatedConfigFilePath(Role.QLM) == wek / "config" / "QLM_deprecated_config.json"
    assert WekResources.getCustomCentralSystemRootCertificatesDir() == wek / "certificates" / "cs_root"
    assert RescueResources.getConfigFilePath() == tmp_path / "rescue" / "config" / "config.json"
    # Not under the work directory.
    assert WekResources.getBaseConfigFilePath(None) == PACKAGE_ROOT / "data" / "BASE_CONFIG.json"
    assert WekResources.getSchemaDir() == PACKAGE_ROOT / "data" / "schemas"
    assert WekResources.getUploadConfigFilePath(Role.METER) == UPLOADS / "METER_uploaded_config.json"
    # Nothing is created or checked.
    assert not (wek / "config").exists()


def test_work_directory_read_at_every_call_and_empty_means_current_directory(monkeypatch, tmp_path):
    monkeypatch.setenv("WEK_WORK_FILES_DIR", str(tmp_path))
    assert WekResources.getConfigDir() == tmp_path / "config"
    monkeypatch.setenv("WEK_WORK_FILES_DIR", "")
    monkeypatch.setenv("RESCUEOS_WORK_FILES_DIR", "")
    assert WekResources.getConfigDir() == Path("config") and not WekResources.getConfigDir().is_absolute()
    assert RescueResources.getConfigFilePath() == Path("config/config.json")
    monkeypatch.delenv("WEK_WORK_FILES_DIR")
    assert WekResources.getConfigDir() == Path(WEK_DEFAULT, "config")
    # No expansion of users or variables.
    monkeypatch.setenv("WEK_WORK_FILES_DIR", "~/$HOME")
    assert WekResources.getWorkingDir() == Path("~/$HOME")


def test_data_directory_is_the_installed_package_whatever_the_working_directory(monkeypatch, tmp_path, work_dir):
    monkeypatch.chdir(tmp_path)
    data = WekResources.getDataDir()
    assert data.is_absolute() and data == PACKAGE_ROOT / "data"
    assert "site-packages" in data.as_posix()
    assert (data / "BASE_CONFIG.json").is_file()
    assert RescueResources.getConfigSchemaFile().is_file()


def test_per_role_methods_require_a_role():
    for name in WEK_METHODS:
        with pytest.raises(TypeError):
            getattr(WekResources, name)()
        with pytest.raises(AttributeError):
            getattr(WekResources, name)("METER")


def test_locations_are_composed_through_the_class(monkeypatch, tmp_path, no_work_env):
    class Moved(WekResources):
        WORK_DIR_VAR = "MOVED_WORK_DIR"
        DEFAULT_WORK_DIR = str(tmp_path)
        CONFIG_DIR = "cfg"
        BACKUP_FILE = "bak.json"

    assert Moved.getConfigFilePath(Role.HBQ) == tmp_path / "cfg" / "HBQ_config.json"
    assert Moved.getConfigBackupFilePath(None) == tmp_path / "cfg" / "bak.json"
    monkeypatch.setenv("MOVED_WORK_DIR", "/elsewhere")
    assert Moved.getCertificatesDir() == Path("/elsewhere/certificates")

    class Fixed(RescueResources):
        @classmethod
        def getWorkingDir(cls):
            return Path("/fixed")

    assert Fixed.getConfigFilePath() == Path("/fixed/config/config.json")
    assert Fixed.getCustomCentralSystemRootCertificatesDir() == Path("/fixed/certificates/cs_root")


def test_role_tag_and_path_are_looked_up_in_the_module_namespace(monkeypatch, no_work_env):
    monkeypatch.setattr(us, "getRoleTag", lambda role: "X_")
    assert WekResources.getConfigFilePath(Role.METER) == Path(WEK_DEFAULT, "config", "X_config.json")
    monkeypatch.setattr(us, "Path", lambda text: Path("/patched") / text.lstrip("/"))
    assert WekResources.getWorkingDir() == Path("/patched", WEK_DEFAULT.lstrip("/"))


# --- readConfigFile ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"b": 1, "a": {"y": [1, 2], "x": null}}', {"b": 1, "a": {"y": [1, 2], "x": None}}),
        ("[1, 2]", [1, 2]),
        ('"text"', "text"),
        ('{"v": NaN}', None),
    ],
)
def test_read_config_file_returns_the_whole_document(tmp_path, text, expected):
    path = tmp_path / "c.json"
    path.write_text(text)
    result = us.readConfigFile(path)
    if expected is None:
        assert result["v"] != result["v"]
    else:
        assert result == expected and type(result) is type(expected)
        if isinstance(result, dict):
            assert list(result) == list(expected) and list(result["a"]) == ["y", "x"]


@pytest.mark.parametrize(
    "content, error",
    [("", json.JSONDecodeError), ("{", json.JSONDecodeError), (b"\xff\xfe{}", UnicodeDecodeError)],
)
def test_read_config_file_errors(tmp_path, content, error):
    path = tmp_path / "c.json"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(error):
        us.readConfigFile(path)


def test_read_config_file_missing_or_plain_text(tmp_path):
    with pytest.raises(FileNotFoundError):
        us.readConfigFile(tmp_path / "missing.json")
    (tmp_path / "c.json").write_text("{}")
    with pytest.raises(AttributeError):
        us.readConfigFile(str(tmp_path / "c.json"))
    with pytest.raises(IsADirectoryError):
        us.readConfigFile(filename=tmp_path)


def test_read_config_file_asks_a_path_with_a_reader_of_its_own(tmp_path):
    calls = []

    class Remote(type(tmp_path)):
        def read_text(self, *args, **kwargs):
            calls.append((args, kwargs))
            return '{"remote": true}'

    assert us.readConfigFile(Remote(tmp_path / "nowhere.json")) == {"remote": True}
    assert calls == [((), {"encoding": "utf-8"})]


def test_read_config_file_decodes_utf8_whatever_the_locale(tmp_path):
    path = tmp_path / "c.json"
    path.write_bytes('{"Name": "Grüße €"}'.encode("utf-8"))
    script = (
        "import locale, sys, pathlib\n"
        "from config.migration.UpgradeSupport import readConfigFile\n"
        "assert locale.getpreferredencoding(False).lower() in ('ascii', 'ansi_x3.4-1968'), locale.getpreferredencoding(False)\n"
        "print(ascii(readConfigFile(pathlib.Path(sys.argv[1]))['Name']))\n"
    )
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONCOERCECLOCALE="0", PYTHONUTF8="0")
    out = subprocess.run([sys.executable, "-X", "utf8=0", "-c", script, str(path)], env=env,
                         capture_output=True, text=True, check=True).stdout
    assert out.strip() == ascii("Grüße €")


# --- writeConfigFile -----------------------------------------------------------------------------

SAMPLE = {"b": 1, "a": {"list": [1, 2.5, None, True], "empty": {}, "none": []}, "ü": "€😀", "n": float("nan"),
          "i": float("inf"), "j": -float("inf")}
SAMPLE_TEXT = (
    '{\n  "b": 1,\n  "a": {\n    "list": [\n      1,\n      2.5,\n      null,\n      true\n    ],\n'
    '    "empty": {},\n    "none": []\n  },\n  "\\u00fc": "\\u20ac\\ud83d\\ude00",\n  "n": NaN,\n'
    '  "i": Infinity,\n  "j": -Infinity\n}'
)


def test_write_config_file_text_form(tmp_path):
    path = tmp_path / "out.json"
    assert us.writeConfigFile(path, SAMPLE) is None
    data = path.read_bytes()
    assert data.decode("ascii") == SAMPLE_TEXT == json.dumps(SAMPLE, indent=2)
    assert not data.endswith(b"\n")
    assert list(us.readConfigFile(path)) == ["b", "a", "ü", "n", "i", "j"]


def test_write_config_file_replaces_content_and_syncs(tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(us, "sync", lambda: calls.append("sync"))
    path = tmp_path / "out.json"
    path.write_text("x" * 10000)
    us.writeConfigFile(outfilePath=path, config={"k": "v"})
    assert path.read_text() == '{\n  "k": "v"\n}'
    assert calls == ["sync"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.json"]


@pytest.mark.parametrize(
    "document, error",
    [
        ({"a": {1, 2}}, TypeError),
        ({"a": b"bytes"}, TypeError),
        ({(1, 2): 1}, TypeError),
        ({"a": object()}, TypeError),
    ],
)
def test_unserialisable_document_leaves_the_old_file_byte_for_byte(tmp_path, document, error):
    path = tmp_path / "config.json"
    old = b'{\n  "keep": "me"\n}'
    path.write_bytes(old)
    os.chmod(path, 0o640)
    before = path.stat()
    with pytest.raises(error) as caught:
        us.writeConfigFile(path, document)
    with pytest.raises(error) as direct:
        json.dumps(document, indent=2)
    assert str(caught.value) == str(direct.value)
    assert path.read_bytes() == old
    after = path.stat()
    assert (after.st_ino, after.st_mtime_ns, after.st_mode) == (before.st_ino, before.st_mtime_ns, before.st_mode)
    assert [p.name for p in tmp_path.iterdir()] == ["config.json"]


def test_self_containing_document_raises_value_error_and_touches_nothing(tmp_path):
    document = {"a": []}
    document["a"].append(document)
    path = tmp_path / "config.json"
    path.write_text("old")
    with pytest.raises(ValueError):
        us.writeConfigFile(path, document)
    assert path.read_text() == "old" and len(list(tmp_path.iterdir())) == 1


def test_write_config_file_path_errors(tmp_path):
    with pytest.raises(AttributeError):
        us.writeConfigFile(str(tmp_path / "plain.json"), {})
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(FileNotFoundError) as caught:
        us.writeConfigFile(tmp_path / "missing" / "c.json", {})
    assert caught.value.filename == str(tmp_path / "missing" / "c.json")
    with pytest.raises(IsADirectoryError):
        us.writeConfigFile(tmp_path, {})
    assert list(tmp_path.iterdir()) == []


def test_write_keeps_mode_of_the_replaced_file_and_gives_new_files_the_usual_mode(tmp_path):
    path = tmp_path / "config.json"
    path.write_text("{}")
    os.chmod(path, 0o604)
    us.writeConfigFile(path, {"a": 1})
    assert path.stat().st_mode & 0o7777 == 0o604
    umask = os.umask(0o027)
    try:
        fresh = tmp_path / "fresh.json"
        us.writeConfigFile(fresh, {})
    finally:
        os.umask(umask)
    assert fresh.stat().st_mode & 0o7777 == 0o640


@pytest.mark.skipif(os.geteuid() != 0, reason="changing the owner needs root")
def test_write_keeps_owner_of_the_replaced_file(tmp_path):
    path = tmp_path / "config.json"
    path.write_text("{}")
    os.chown(path, 1000, 1000)
    us.writeConfigFile(path, {"a": 1})
    assert (path.stat().st_uid, path.stat().st_gid) == (1000, 1000)


def test_write_through_a_symbolic_link_keeps_the_link(tmp_path):
    real = tmp_path / "real" / "config.json"
    real.parent.mkdir()
    real.write_text("{}")
    link = tmp_path / "config.json"
    link.symlink_to(Path("real") / "config.json")
    us.writeConfigFile(link, {"a": 1})
    assert link.is_symlink() and real.read_text() == '{\n  "a": 1\n}'
    assert sorted(p.name for p in real.parent.iterdir()) == ["config.json"]


def test_a_device_is_written_through_not_replaced():
    null = Path("/dev/null")
    before = null.stat()
    us.writeConfigFile(null, {"a": 1})
    after = null.stat()
    assert (after.st_ino, after.st_rdev, after.st_mode) == (before.st_ino, before.st_rdev, before.st_mode)
    assert not [p for p in Path("/dev").iterdir() if p.name.startswith(".null.")]


def test_full_disk_leaves_the_old_file_and_no_temporary(tmp_path):
    resource = pytest.importorskip("resource")
    path = tmp_path / "config.json"
    old = json.dumps({"keep": "x" * 100}, indent=2)
    path.write_text(old)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    # CPython ignores SIGXFSZ, so a write beyond the limit fails with EFBIG like a full disk would.
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))
    try:
        with pytest.raises(OSError) as caught:
            us.writeConfigFile(path, {"big": "y" * 100000})
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert caught.value.errno == errno.EFBIG and caught.value.filename == str(path)
    assert path.read_text() == old
    assert [p.name for p in tmp_path.iterdir()] == ["config.json"]
