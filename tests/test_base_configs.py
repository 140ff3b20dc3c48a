"""The shipped base configurations of every role and the rescue schema.

The files are data read by the configuration model at every start, so a broken node only shows up
on a device: as a refused write, a TypeError on the first write, a validator error or a rescue copy
that never validates. These tests read the files from the installed package and hold every node to
the rules the model applies when it loads and writes values.
"""
import copy
import importlib.util
import json
import pathlib

import jsonschema
import pytest
from packaging.version import Version

ROLE_TAGS = {
    "CHARGEBOX": "",
    "VEHICLE": "VEHICLE_",
    "POWERSINK": "POWERSINK_",
    "METER": "METER_",
    "QLM": "QLM_",
    "HBQ": "HBQ_",
}
BASE_FILES = {role: tag + "BASE_CONFIG.json" for role, tag in ROLE_TAGS.items()}
CHARGEBOX_FILE = BASE_FILES["CHARGEBOX"]
SCHEMA_FILE = "CONFIG_RESCUEOS.schema.json"

NODE_KEYS = {"Value", "Default", "Format", "Min", "Max", "Select", "Unit", "Permission",
             "ServiceMenuPermission"}
PERMISSION_WORDS = {"Read", "Write", "ReadWrite", "Hidden"}
# Exact types of "Default" that the value converters know.
PARAMETER_TYPES = (bool, int, float, str, list)
# Element types that the list converter can produce; any other reference element refuses every write.
LIST_ELEMENT_TYPES = (int, float, str)

# Format name -> validator function name, as the model's table binds them.
VALIDATOR_NAMES = {
    "IPv4": "iPv4Validator",
    "IPv4List": "ipv4ListValidator",
    "TimeZone": "timeZoneValidator",
    "periods": "periodsValidator",
    "logLevels": "logLevelsValidation",
    "WebsocketAddress": "websocketAddressValidator",
    "MeterValue": "meterValueValidator",
    "IPv6Address": "ipv6AddressValidator",
    "IPv6AddressList": "ipv6AddressListValidator",
    "IPv6Network": "ipv6NetworkValidator",
    "ChargingSessionDetailsUrlPattern": "sessionDetailUrlPatternValidator",
    "tqvKeyOverwrite": "tqvKeyOverwriteValidator",
    "CardHandArrow": "cardHandArrowValidator",
}

CHARGEBOX_SECTIONS = ["_version", "DeviceDetails", "System", "Dispenser", "PowerStage", "ControlHub",
                      "OCPP"]

# Paths that the package's own code reads or writes on the charge box's configuration; a missing one
# is a ValueError at start-up.
CHARGEBOX_PATHS = [
    "Dispenser/Plugs/ConfiguredPlugs",
    "DeviceDetails/Type",
    "Dispenser/UI/DeviceView",
    "OCPP/Enable",
    "Dispenser/Auth/AuthorizationMaster",
    "System/TimeZone",
    "System/LogManager/AvailableLogs",
]
# Read per plug for every plug that may be configured.
PER_PLUG_PATHS = [
    "OCPP/DeviceParameters/Plugs/{plug}/connectorId",
    "Dispenser/Plugs/{plug}/MeterAddress",
]
# Written by the plausibility repairs through the validated write.
REPAIRED_PATHS = ["DeviceDetails/Type", "Dispenser/UI/DeviceView", "Dispenser/Plugs/ConfiguredPlugs"]


class DuplicateKey(ValueError):
    pass


def _noDuplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise DuplicateKey(key)
        seen[key] = value
    return seen


def _load(path):
    # json keeps the last of two equal keys without a word; in a base file that hides a parameter.
    return json.loads(path.read_text(), object_pairs_hook=_noDuplicates)


def _flatten(doc):
    """Parameter path -> node, the way the model builds its flat table."""
    flat = {}

    def walk(section, prefix):
        for key, member in section.items():
            path = prefix + key
            if isinstance(member, dict) and member.get("Value") is not None:
                flat[path] = member
            elif isinstance(member, dict):
                walk(member, path + "/")

    walk(doc, "")
    return flat


def _nest(flat):
    """The local configuration form: every parameter's value at its path."""
    local = {}
    for path, node in flat.items():
        *sections, name = path.split("/")
        target = local
        for key in sections:
            target = target.setdefault(key, {})
        target[name] = node["Value"]
    return local


def _keyTree(schema):
    return {key: (_keyTree(sub) if "properties" in sub else "")
            for key, sub in schema.get("properties", {}).items()}


def _treePaths(tree, prefix=""):
    for key, sub in tree.items():
        yield prefix + key, isinstance(sub, dict)
        if isinstance(sub, dict):
            yield from _treePaths(sub, prefix + key + "/")


def _filter(source, allowed):
    if not isinstance(source, dict) or not isinstance(allowed, dict):
        return source
    return {key: _filter(value, allowed[key]) for key, value in source.items() if key in allowed}


def _setPath(doc, path, value):
    *sections, name = path.split("/")
    for key in sections:
        doc = doc[key]
    doc[name] = value


@pytest.fixture(scope="module")
def dataDir():
    package = importlib.util.find_spec("config")
    assert package is not None and package.submodule_search_locations, "package config is not installed"
    return pathlib.Path(list(package.submodule_search_locations)[0]) / "data"


@pytest.fixture(scope="module", params=sorted(BASE_FILES.values()))
def baseFile(request, dataDir):
    return request.param, _load(dataDir / request.param)


@pytest.fixture(scope="module")
def flatNodes(baseFile):
    name, doc = baseFile
    return name, _flatten(doc)


@pytest.fixture(scope="module")
def chargebox(dataDir):
    return _load(dataDir / CHARGEBOX_FILE)


@pytest.fixture(scope="module")
def chargeboxFlat(chargebox):
    return _flatten(chargebox)


@pytest.fixture(scope="module")
def schema(dataDir):
    return _load(dataDir / "schemas" / SCHEMA_FILE)


@pytest.fixture(scope="module")
def formatValidators():
    # The validators exactly as a write looks them up: in the class table of the model.
    from config import Validation
    from config.SettingsView import SettingsView

    table = SettingsView.FORMAT_VALIDATION_DICT
    assert {fmt: check.__name__ for fmt, check in table.items()} == VALIDATOR_NAMES
    assert all(check is getattr(Validation, check.__name__) for check in table.values())
    return table


def _failures(flat, check):
    return {path: problem for path, node in flat.items() if (problem := check(node))}


def test_every_role_ships_one_base_file(dataDir):
    assert sorted(p.name for p in dataDir.glob("*BASE_CONFIG.json")) == sorted(BASE_FILES.values())


class TestStructure:
    def test_only_version_is_a_top_level_parameter(self, baseFile):
        name, doc = baseFile
        assert isinstance(doc, dict)
        topNodes = [k for k, v in doc.items() if isinstance(v, dict) and v.get("Value") is not None]
        assert topNodes == ["_version"], name

    def test_version_node(self, baseFile):
        name, doc = baseFile
        node = doc["_version"]
        assert isinstance(node["Value"], str) and node["Value"] == node["Default"], name
        Version(node["Value"])

    def test_sections_hold_only_objects(self, baseFile):
        """A plain member or a null "Value" in a section makes the flat-table build fail."""
        name, doc = baseFile
        bad = []

        def walk(section, prefix):
            for key, member in section.items():
                path = prefix + key
                if not isinstance(member, dict) or ("Value" in member and member["Value"] is None):
                    bad.append(path)
                elif member.get("Value") is None:
                    if not member:
                        bad.append(path + " (empty section)")
                    walk(member, path + "/")

        walk(doc, "")
        assert bad == [], name

    def test_nodes_hold_only_known_members(self, flatNodes):
        name, flat = flatNodes
        assert _failures(flat, lambda n: sorted(set(n) - NODE_KEYS)) == {}, name


class TestNodes:
    def test_value_has_type_of_default(self, flatNodes):
        """A mismatch makes every write of the parameter raise TypeError."""
        name, flat = flatNodes

        def check(node):
            if "Default" not in node:
                return "no Default"
            kind = type(node["Default"])
            if kind not in PARAMETER_TYPES:
                return "unsupported type %s" % kind.__name__
            if not isinstance(node["Value"], kind):
                return "Value %r is not %s" % (node["Value"], kind.__name__)
            return None

        assert _failures(flat, check) == {}, name

    def test_list_elements(self, flatNodes):
        name, flat = flatNodes

        def check(node):
            default, value = node.get("Default"), node["Value"]
            if not isinstance(default, list):
                return None
            if default and any(element not in default for element in value):
                return "Value elements outside Default"
            reference = default[0] if default else (value[0] if value else None)
            if reference is None:
                return None
            if type(reference) not in LIST_ELEMENT_TYPES:
                return "elements of type %s cannot be written" % type(reference).__name__
            if any(type(e) is not type(reference) for e in value + default):
                return "mixed element types"
            return None

        assert _failures(flat, check) == {}, name

    def test_select_holds_value_and_default(self, flatNodes):
        name, flat = flatNodes

        def check(node):
            if "Select" not in node:
                return None
            select = node["Select"]
            if not isinstance(select, list) or not select:
                return "Select is not a non-empty list"
            if node["Value"] not in select or node.get("Default") not in select:
                return "Value or Default not allowed"
            if any(type(s) is not type(node.get("Default")) for s in select):
                return "Select element of another type"
            return None

        assert _failures(flat, check) == {}, name

    def test_limits(self, flatNodes):
        name, flat = flatNodes

        def isNumber(x):
            return isinstance(x, (int, float)) and not isinstance(x, bool)

        def check(node):
            if "Min" not in node and "Max" not in node:
                return None
            low, high = node.get("Min"), node.get("Max")
            if not all(isNumber(x) for x in (low, high) if x is not None):
                return "limits are not numbers"
            kind = type(node.get("Default"))
            if kind not in (int, float):
                return "limits on a %s parameter" % kind.__name__
            # a limit of another type turns a clamped value into that type
            if any(type(x) is not kind for x in (low, high) if x is not None):
                return "limit type differs from parameter type"
            for which in ("Value", "Default"):
                v = node[which]
                if (low is not None and v < low) or (high is not None and v > high):
                    return "%s %r outside [%r, %r]" % (which, v, low, high)
            if low is not None and high is not None and low > high:
                return "Min above Max"
            return None

        assert _failures(flat, check) == {}, name

    def test_permissions_and_unit(self, flatNodes):
        name, flat = flatNodes

        def check(node):
            for key in ("Permission", "ServiceMenuPermission"):
                if key in node and node[key] not in PERMISSION_WORDS:
                    return "%s %r" % (key, node[key])
            if "Unit" in node and not isinstance(node["Unit"], str):
                return "Unit is no text"
            return None

        assert _failures(flat, check) == {}, name

    def test_formats_accept_value_and_default(self, flatNodes, formatValidators):
        name, flat = flatNodes

        def check(node):
            fmt = node.get("Format")
            if not fmt:
                return None
            if fmt not in formatValidators:
                return "unknown format %r" % fmt
            for which in ("Value", "Default"):
                if not formatValidators[fmt](node[which]):
                    return "%s %r refused by %s" % (which, node[which], fmt)
            return None

        assert _failures(flat, check) == {}, name


@pytest.mark.parametrize("role", sorted(ROLE_TAGS))
class TestThroughTheModel:
    """Every shipped base file as the configuration model loads and writes it."""

    @pytest.fixture
    def view(self, work_dir, role):
        from config.SettingsView import SettingsView
        from config.data.Role import Role

        return SettingsView(Role[role])

    def test_loads_with_every_parameter(self, view, dataDir, role):
        flat = _flatten(_load(dataDir / BASE_FILES[role]))
        assert list(view._flatConfigMerged) == list(flat)
        assert {path: view.getValue(path) for path in flat} == {path: node["Value"] for path, node in flat.items()}

    def test_saved_base_values_load_unchanged(self, work_dir, dataDir, role, caplog):
        from config.SettingsView import SettingsView
        from config.data.Role import Role

        local = _nest(_flatten(_load(dataDir / BASE_FILES[role])))
        (work_dir / "config" / (ROLE_TAGS[role] + "config.json")).write_text(json.dumps(local))
        caplog.set_level("INFO")
        view = SettingsView(Role[role])
        assert view._configChanged is False and view._localConfig == local
        problems = [r.getMessage() for r in caplog.records
                    if r.levelname == "WARNING" and not r.msg.startswith("Parsing deprecated config")]
        assert problems == [] and not [r for r in caplog.records if r.msg.startswith("Applied boundaries")]

    @pytest.mark.parametrize("which", ["Value", "Default"])
    def test_every_base_value_passes_its_own_checks(self, view, which):
        refused = {}
        for path, node in view._flatConfigMerged.items():
            # read-only parameters refuse every write by design; all other checks must pass
            if (node.get("Permission"), node.get("ServiceMenuPermission")) == ("Read", "Read"):
                node["Permission"] = "ReadWrite"
            value = copy.deepcopy(node[which])
            result = view.setValueSucceeded(path, value)
            if result != (node[which], True) or type(result[0]) is not type(node[which]):
                refused[path] = result
        assert refused == {}


def test_no_upgrade_step_beyond_the_base_version(dataDir):
    """The base version is the destination of every upgrade; a later step would never run."""
    from config.data.Role import Role
    from config.migration.UpgradeStepCollector import _collector

    for role, fileName in BASE_FILES.items():
        version = _load(dataDir / fileName)["_version"]["Value"]
        assert _collector.filterRules(version, "99999", Role[role]) == [], role


class TestChargebox:
    def test_sections(self, chargebox):
        assert list(chargebox) == CHARGEBOX_SECTIONS
        assert all(chargebox[s] for s in CHARGEBOX_SECTIONS)

    def test_every_format_is_used(self, chargeboxFlat):
        used = {node["Format"] for node in chargeboxFlat.values() if node.get("Format")}
        assert used == set(VALIDATOR_NAMES)

    def test_paths_read_by_the_package_exist(self, chargeboxFlat):
        plugs = chargeboxFlat["Dispenser/Plugs/ConfiguredPlugs"]["Default"]
        paths = CHARGEBOX_PATHS + [p.format(plug=plug) for p in PER_PLUG_PATHS for plug in plugs]
        assert [p for p in paths if p not in chargeboxFlat] == []

    def test_plausibility_repairs_can_be_written(self, chargeboxFlat):
        for path in REPAIRED_PATHS:
            node = chargeboxFlat[path]
            words = (node.get("Permission"), node.get("ServiceMenuPermission"))
            assert words != ("Read", "Read"), path
        # the plug repair falls back to Plug0 alone
        assert "Plug0" in chargeboxFlat["Dispenser/Plugs/ConfiguredPlugs"]["Default"]

    def test_authorization_default_works_without_ocpp(self, chargeboxFlat):
        """The repair of an OCPP authorisation without OCPP restores this default."""
        assert chargeboxFlat["Dispenser/Auth/AuthorizationMaster"]["Default"] != "OCPP"


class TestRescueSchema:
    def test_is_a_draft7_schema(self, schema):
        assert schema["$schema"].startswith("http://json-schema.org/draft-07/schema")
        jsonschema.Draft7Validator.check_schema(schema)

    def test_every_property_is_a_chargebox_parameter_or_section(self, schema, chargeboxFlat):
        wrong = []
        for path, isObject in _treePaths(_keyTree(schema)):
            if isObject:
                if path in chargeboxFlat or not any(p.startswith(path + "/") for p in chargeboxFlat):
                    wrong.append(path)
            elif path not in chargeboxFlat:
                wrong.append(path)
        assert wrong == []

    def test_accepts_the_chargebox_base_values(self, schema, chargeboxFlat):
        local = _nest(chargeboxFlat)
        validator = jsonschema.Draft7Validator(schema)
        for document in (local, _filter(local, _keyTree(schema))):
            errors = ["%s: %s" % ("/".join(map(str, e.path)), e.message)
                      for e in validator.iter_errors(document)]
            assert errors == []

    @pytest.mark.parametrize("document", [{}, {"OCPP": {"Enable": True}}, {"System": {"LAN": {}}}])
    def test_accepts_a_partial_configuration(self, schema, document):
        jsonschema.validate(document, schema)

    @pytest.mark.parametrize("path, value", [
        ("System/LAN/LAN-STATIC/IP", "192.168.0.300"),
        ("System/LAN/LAN-STATIC/DNS-Servers", ["8.8.8.8", ""]),
        ("System/LAN/DHCP/Enable", "yes"),
        ("System/MobileBroadband/Technology", "5g"),
        ("OCPP/ConnectionParameters/CsAddress", "http://backend.example.com"),
        ("OCPP/ConfigurationParameters/SecurityParameters/SecurityProfile", 4),
        ("System/TimeZone", ""),
    ])
    def test_rejects_values_that_cannot_reach_the_backend(self, schema, chargeboxFlat, path, value):
        local = _filter(_nest(chargeboxFlat), _keyTree(schema))
        _setPath(local, path, value)
        with pytest.raises(jsonschema.ValidationError):
            jsonschema.validate(local, schema)

    def test_other_roles_leave_the_rescue_copy_alone(self, schema, dataDir):
        """Every role's configuration goes through the same filter; keys it shares with the schema
        would let that role overwrite the charge box's rescue copy."""
        tree = _keyTree(schema)
        for role, fileName in BASE_FILES.items():
            if role != "CHARGEBOX":
                assert set(_load(dataDir / fileName)) & set(tree) == set(), role
