"""The configuration model as a module and a class, and the small base configuration that the
other settings-view test modules build their objects from (role HBQ, in a temporary work dir)."""
import copy
import inspect
import json
import logging

import pytest

from config.data.Role import Role
from config.migration.UpgradeSupport import WekResources, getValueFromPath

LOGGER = "Config_main"

# Every kind of parameter the model treats differently, in one small document.
BASE = {
    "_version": {"Value": "2.0.0", "Default": "2.0.0", "Permission": "Read", "ServiceMenuPermission": "Read"},
    "Net": {
        "Mode": {"Value": "dhcp", "Default": "dhcp", "Select": ["dhcp", "static"], "Permission": "ReadWrite",
                 "ServiceMenuPermission": "ReadWrite"},
        "Address": {"Value": "192.168.0.10", "Default": "192.168.0.10", "Format": "IPv4",
                    "Permission": "ReadWrite", "ServiceMenuPermission": "ReadWrite"},
        "Port": {"Value": 80, "Default": 80, "Min": 1, "Max": 65535, "Unit": "", "Permission": "ReadWrite",
                 "ServiceMenuPermission": "Read"},
    },
    "NetX": {"Port": {"Value": 81, "Default": 81}},
    "Limits": {
        "Current": {"Value": 16, "Default": 16, "Min": 6, "Max": 32, "Unit": "A"},
        "Voltage": {"Value": 230.0, "Default": 230.0, "Min": 200.0, "Max": 250.0, "Unit": "V"},
        "Ratio": {"Value": 0.5, "Default": 0.5, "Min": 0, "Max": 1},
        "Steps": {"Value": 5, "Default": 5, "Min": 0.5, "Max": 10.5},
        "OnlyMin": {"Value": 3, "Default": 3, "Min": 1},
        "NullMax": {"Value": 3, "Default": 3, "Min": 1, "Max": None},
    },
    "Flags": {
        "Enable": {"Value": True, "Default": False, "Permission": "ReadWrite", "ServiceMenuPermission": "ReadWrite"},
        "Locked": {"Value": False, "Default": False, "Permission": "Read", "ServiceMenuPermission": "Read"},
        "ServiceOnly": {"Value": False, "Default": False, "Permission": "Read", "ServiceMenuPermission": "Write"},
        "NoService": {"Value": False, "Default": False, "Permission": "Read"},
    },
    "Lists": {
        "Plugs": {"Value": [1, 2], "Default": [1, 2, 3]},
        "Free": {"Value": [], "Default": []},
        "Switches": {"Value": [True], "Default": [True, False]},
        "Names": {"Value": ["a"], "Default": []},
        "Ratios": {"Value": [0.5], "Default": [0.5, 1.5]},
    },
    "Text": {
        "Name": {"Value": "box", "Default": "station", "Unit": "", "Permission": "ReadWrite"},
        "NoDefault": {"Value": "x"},
        "Unknown": {"Value": "x", "Default": "x", "Format": "NoSuchFormat"},
        "EmptyFormat": {"Value": "x", "Default": "x", "Format": ""},
        "NoChoice": {"Value": "a", "Default": "a", "Select": []},
        "NullSelect": {"Value": "a", "Default": "a", "Select": None},
    },
    "Numbers": {
        "Mismatch": {"Value": 2, "Default": 1.5},
        "NullDefault": {"Value": 1, "Default": None},
    },
    "Objects": {"Map": {"Value": {"a": 1}, "Default": {}}},
    "Secret": {"Password": {"Value": "", "Default": ""}},
    "System": {"LogManager": {"AvailableLogs": {"Value": ["main"], "Default": []}}},
    "Empty": {},
}


def flatPaths(doc, prefix=""):
    """Parameter path -> node of a base document, in document order."""
    out = {}
    for key, member in doc.items():
        if member.get("Value") is not None:
            out[prefix + key] = member
        else:
            out.update(flatPaths(member, prefix + key + "/"))
    return out


def nestedValues(doc):
    """The local-file form of a base document: every parameter's base value at its path."""
    out = {}
    for key, member in doc.items():
        if member.get("Value") is not None:
            out[key] = copy.deepcopy(member["Value"])
        elif member:
            out[key] = nestedValues(member)
    return out


class Files:
    """The files of role HBQ: the base file in a temporary place, the others in the work dir."""

    def __init__(self, base_path, base):
        self.base_path = base_path
        self.base = base
        self.local = WekResources.getConfigFilePath(Role.HBQ)
        self.backup = WekResources.getConfigBackupFilePath(Role.HBQ)
        self.deprecated = WekResources.getDeprecatedConfigFilePath(Role.HBQ)

    @staticmethod
    def write(path, content):
        if isinstance(content, bytes):
            path.write_bytes(content)
        elif isinstance(content, str):
            path.write_text(content)
        else:
            path.write_text(json.dumps(content))

    def build(self, cls=None, role=Role.HBQ):
        from config.SettingsView import SettingsView

        self.write(self.base_path, self.base)
        return (cls or SettingsView)(role)


@pytest.fixture
def files(work_dir, tmp_path, monkeypatch):
    """The HBQ files; `files.base` may be edited before `files.build()`."""
    base_path = tmp_path / "HBQ_BASE_CONFIG.json"
    real = WekResources.getBaseConfigFilePath

    def baseFile(cls, role):
        return base_path if role == Role.HBQ else real(role)

    monkeypatch.setattr(WekResources, "getBaseConfigFilePath", classmethod(baseFile))
    return Files(base_path, copy.deepcopy(BASE))


@pytest.fixture
def view(files):
    """A view built without a local file: every parameter holds its base value in both views."""
    return files.build()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def records(level=None):
        return [(r.levelname, r.msg, r.args) for r in caplog.records
                if r.name == LOGGER and (level is None or r.levelname == level)]

    return records


def viewsAgree(view):
    """Every parameter's current value is the object the nested local configuration holds."""
    return [path for path, node in view._flatConfigMerged.items()
            if getValueFromPath(d=view._localConfig, path=path, delimiter="/") is not node["ConfigValue"]]


# --------------------------------------------------------------------------------------------------


def test_module_binds_its_imports_constants_and_class():
    import asyncio
    import copy as copyModule

    import config.SettingsView as module
    from config import SettingFields, Validation
    from config.data.GeneratedSettings import GeneratedSettings
    from messaging.messages import UserInteraction
    from utils.singleton.RoleSingleton import RoleSingleton

    assert (module.PBKDF2_ALG, module.PBKDF2_ITERATIONS, module.SALT_BYTES, module.DK_BYTES) == (
        "pbkdf2_sha256", 310000, 16, 32)
    assert module.asyncio is asyncio and module.deepcopy is copyModule.deepcopy
    assert module.UserInteraction is UserInteraction and module.GeneratedSettings is GeneratedSettings
    assert module.CONFIG_DELIMITER == SettingFields.CONFIG_DELIMITER
    assert module.iPv4Validator is Validation.iPv4Validator
    assert module.readConfigFile is __import__("config.migration.UpgradeSupport", fromlist=["x"]).readConfigFile
    names = list(vars(module))
    assert names.index("websocketAddressValidator") < names.index("PBKDF2_ALG") < names.index(
        "hashPasswordPbkdf2") < names.index("SettingsView")
    assert type(module.SettingsView) is RoleSingleton and module.SettingsView.__bases__ == (object,)
    assert inspect.signature(module.hashPasswordPbkdf2).parameters["iterations"].default == 310000


def test_class_namespace_in_order():
    from config.SettingsView import SettingsView

    members = [k for k in vars(SettingsView) if not k.startswith("__") or k == "__init__"]
    assert members == [
        "FORMAT_VALIDATION_DICT", "LOGGER_NAME", "__init__", "_prepareConfigs", "_parseConfigs",
        "_parseLocalConfig", "_parseDeprecatedConfigFile", "_prepareInternalFlatDict", "_checkConfig",
        "_applyBoundaries", "_typeConversion", "_convertToBool", "_convertToBytes", "_convertToList",
        "_evaluateAndSetValue", "_setFromBase", "_writeConfig", "_scheduleConfigSave", "_hashConfigValue",
        "isFullyMigrated", "checkLocalValuePresent", "getNestedKeys", "getValue", "getValuePermission",
        "getLegacyValue", "getBaseNode", "setValueHashed", "setValue", "setValueSucceeded", "getConfigDict",
        "setDefault", "setBaseConfigValue", "getConfigItems", "addRuntimeConfigParameter"]
    assert SettingsView.LOGGER_NAME == "Config_"
    assert isinstance(vars(SettingsView)["isFullyMigrated"], property)
    assert SettingsView.__module__ == "config.SettingsView" and SettingsView.__qualname__ == "SettingsView"


@pytest.mark.parametrize("method, parameters", [
    ("__init__", ["self", "role"]),
    ("_applyBoundaries", ["self", "value", "baseMin", "baseMax"]),
    ("_typeConversion", ["self", "valueCandidate", "baseDefault", "baseValue"]),
    ("_convertToList", ["self", "arguments"]),
    ("_evaluateAndSetValue", ["self", "path", "value"]),
    ("_setFromBase", ["self", "source", "path"]),
    ("_hashConfigValue", ["self", "path", "value", "taskResult"]),
    ("setValueSucceeded", ["self", "path", "value"]),
    ("addRuntimeConfigParameter", ["self", "key", "callback"]),
])
def test_parameter_names_are_interface(method, parameters):
    from config.SettingsView import SettingsView

    assert list(inspect.signature(getattr(SettingsView, method)).parameters) == parameters


def test_format_table():
    from config import Validation
    from config.SettingsView import SettingsView

    table = SettingsView.FORMAT_VALIDATION_DICT
    assert list(table) == ["IPv4", "IPv4List", "TimeZone", "periods", "logLevels", "WebsocketAddress",
                           "MeterValue", "IPv6Address", "IPv6AddressList", "IPv6Network",
                           "ChargingSessionDetailsUrlPattern", "tqvKeyOverwrite", "CardHandArrow"]
    assert table["IPv4"] is Validation.iPv4Validator
    assert table["logLevels"] is Validation.logLevelsValidation


def test_instance_attributes_in_constructor_order(view):
    from messaging.Router import Router

    assert list(vars(view)) == [
        "_router", "role", "_configLog", "_baseConfigFilePath", "_configFilePath", "_backupFilePath",
        "_deprecatedFilePath", "_parsingFailureConfigFlag", "_configChanged", "_localConfig", "_baseConfig",
        "_flatConfigMerged", "_deprecatedConfig", "_runtimeConfigParam", "_conversionToType",
        "setValueHashedResults"]
    assert isinstance(view._router, Router) and view.role is Role.HBQ
    assert view._configLog is logging.getLogger(LOGGER)
    assert view._configFilePath.name == "HBQ_config.json"
    assert view._backupFilePath.name == "HBQ_backup_config.json"
    assert view._deprecatedFilePath.name == "HBQ_deprecated_config.json"
    table = view._conversionToType
    assert list(table) == [bool, int, float, bytes, str, list]
    assert table[int] is int and table[float] is float and table[str] is str
    assert table[bool] == view._convertToBool and table[bool].__self__ is view
    assert table[list] == view._convertToList and table[bytes] == view._convertToBytes
    assert view.setValueHashedResults == {}


def test_logger_follows_process_identity(files):
    from messaging.Router import Router

    Router.PROCESS_IDENTITY = 4711
    assert files.build()._configLog.name == "Config_4711"


def test_one_object_per_role(files):
    from config.SettingsView import SettingsView

    first = files.build()
    assert SettingsView(Role.HBQ) is first
    assert SettingsView(role=Role.HBQ) is first


def test_flat_table_shares_the_base_nodes(view):
    assert list(view._flatConfigMerged) == list(flatPaths(BASE))
    for path, node in view._flatConfigMerged.items():
        keys = path.split("/")
        assert node is getValueFromPath(d=view._baseConfig, path=path, delimiter="/"), keys
        assert node["ConfigValue"] is node["Value"]
