"""The start-up checks: connector numbering and the AC energy meters on a real configuration of the
charge box in an event loop, and the update marker files in a redirected upload directory."""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import types

import pytest

import config.SettingsChecks as SC
from config.Config import Config
from config.data.Role import Role
from config.migration.UpgradeSupport import WekResources
from init.data.HbqPlugData import HBQ_PLUG_COLLECTION, HbqPlug, HbqPlugType
from init.SystemInfo import SystemInfo
from utils.singleton.RoleSingleton import RoleSingleton

PLUGS = "Dispenser/Plugs/ConfiguredPlugs"


def connector(plug):
    return f"OCPP/DeviceParameters/Plugs/{plug}/connectorId"


def meter(plug):
    return f"Dispenser/Plugs/{plug}/MeterAddress"


def nested(values):
    document = {"_version": "2.1.44"}
    for path, value in values.items():
        *sections, name = path.split("/")
        target = document
        for key in sections:
            target = target.setdefault(key, {})
        target[name] = value
    return document


class Reads:
    """A configuration that records the paths read from it."""

    def __init__(self, config):
        self.config = config
        self.paths = []

    def getValue(self, path):
        self.paths.append(path)
        return self.config.getValue(path)


class Fixed:
    """A read-only configuration answering from a table."""

    def __init__(self, values):
        self.values = values
        self.paths = []

    def getValue(self, path):
        self.paths.append(path)
        return self.values[path]


def chargebox(values=None):
    """The charge box's configuration built in an event loop from `values`; reads need no loop."""
    WekResources.getConfigFilePath(Role.CHARGEBOX).write_text(json.dumps(nested(values or {})))
    RoleSingleton.reset()

    async def build():
        return Config(Role.CHARGEBOX)

    return asyncio.run(build())


@pytest.fixture
def manyPlugs(work_dir, tmp_path, monkeypatch):
    """A small base file of the charge box with the plugs Plug0 to Plug12."""
    plugs = [f"Plug{i}" for i in range(13)]
    base = {
        "_version": {"Value": "2.1.44", "Default": "2.1.44"},
        "Dispenser": {"Plugs": {"ConfiguredPlugs": {"Value": [], "Default": plugs}}},
        "OCPP": {"DeviceParameters": {"Plugs": {
            p: {"connectorId": {"Value": 0, "Default": 0, "Min": 0, "Max": 20}} for p in plugs}}},
    }
    path = tmp_path / "BASE_CONFIG.json"
    path.write_text(json.dumps(base))
    real = WekResources.getBaseConfigFilePath
    monkeypatch.setattr(WekResources, "getBaseConfigFilePath",
                        classmethod(lambda cls, role=None: path if role == Role.CHARGEBOX else real(role)))


# --- connector numbering --------------------------------------------------------------------

@pytest.mark.parametrize("plugs, numbers, expected", [
    (["Plug3", "Plug0"], [0, 5], {"Plug0": 1, "Plug3": 2}),
    (["Plug0", "Plug1"], [2, 2], {"Plug0": 2, "Plug1": 2}),
    (["Plug2", "Plug0"], [7, 3], {"Plug0": 3, "Plug2": 7}),
    (["Plug4"], [9], {"Plug4": 9}),
    (["Plug1", "Plug2"], [False, 4], {"Plug1": 1, "Plug2": 2}),
    (["Plug1", "Plug2"], [4, 0.0], {"Plug1": 1, "Plug2": 2}),
    (["Plug0", "Plug1", "Plug2"], [1, 1, 0], {"Plug0": 1, "Plug1": 2, "Plug2": 3}),
], ids=["auto-and-own", "repeated", "gaps", "single", "false", "float-zero", "all-renumbered"])
def test_connector_numbers(work_dir, plugs, numbers, expected):
    config = chargebox({PLUGS: plugs, **{connector(p): n for p, n in zip(plugs, numbers)}})
    result = SC.autoConnectorIdAssignment(config)
    assert result == expected and list(result) == list(expected)
    assert [type(v) for v in result.values()] == [type(v) for v in expected.values()]


def test_plug10_sorts_after_plug3_and_plug4(manyPlugs):
    config = chargebox({PLUGS: ["Plug10", "Plug4", "Plug3"],
                        connector("Plug10"): 1, connector("Plug4"): 2, connector("Plug3"): 3})
    assert list(SC.autoConnectorIdAssignment(config).items()) == [("Plug3", 3), ("Plug4", 2), ("Plug10", 1)]
    config = chargebox({PLUGS: ["Plug12", "Plug10", "Plug3"], connector("Plug10"): 0})
    assert list(SC.autoConnectorIdAssignment(config).items()) == [("Plug3", 1), ("Plug10", 2), ("Plug12", 3)]


def test_a_name_configured_twice_keeps_the_number_of_its_later_position(manyPlugs):
    config = chargebox({PLUGS: ["Plug1", "Plug0", "Plug1"], connector("Plug1"): 4})
    assert list(SC.autoConnectorIdAssignment(config).items()) == [("Plug0", 1), ("Plug1", 3)]


def test_names_of_equal_number_keep_their_configured_order():
    config = Fixed({PLUGS: ["Plug1", "Plug01", "Plug2", "Plug001"],
                    **{connector(p): 0 for p in ["Plug1", "Plug01", "Plug2", "Plug001"]}})
    assert list(SC.autoConnectorIdAssignment(config)) == ["Plug1", "Plug01", "Plug001", "Plug2"]
    assert config.paths[1:] == [connector(p) for p in ["Plug1", "Plug01", "Plug001", "Plug2"]]


@pytest.mark.parametrize("plugs", [[], None, "", 0, False, ()])
def test_no_plugs_give_an_empty_map_without_reading_a_connector_number(plugs):
    config = Fixed({PLUGS: plugs})
    first, second = SC.autoConnectorIdAssignment(config), SC.autoConnectorIdAssignment(config)
    assert first == {} and type(first) is dict and first is not second
    assert config.paths == [PLUGS, PLUGS]


def test_the_configured_list_is_not_changed(work_dir):
    config = chargebox({PLUGS: ["Plug2", "Plug0"]})
    SC.autoConnectorIdAssignment(config)
    assert config.getValue(PLUGS) == ["Plug2", "Plug0"]
    plugs = ["Plug2", "Plug0"]
    SC.autoConnectorIdAssignment(Fixed({PLUGS: plugs, connector("Plug0"): 1, connector("Plug2"): 2}))
    assert plugs == ["Plug2", "Plug0"]


@pytest.mark.parametrize("plugs, error", [
    (["Plug0", "PlugX"], ValueError),
    (["Plug0", "Socket1"], ValueError),
    (["Plug0", 1], AttributeError),
    (7, TypeError),
])
def test_a_plug_name_without_a_number_ends_the_numbering(plugs, error):
    config = Fixed({PLUGS: plugs, connector("Plug0"): 0})
    with pytest.raises(error):
        SC.autoConnectorIdAssignment(config)
    assert config.paths == [PLUGS]


def test_a_plug_without_a_connector_parameter_is_a_value_error(manyPlugs):
    config = chargebox({PLUGS: ["Plug0", "Plug13"]})
    with pytest.raises(ValueError, match="Plug13/connectorId"):
        SC.autoConnectorIdAssignment(config)


# --- AC energy meters -----------------------------------------------------------------------
# In the stand-in hardware Plug2, Plug5 and Plug6 are the AC plugs; the base configuration puts
# their meters on spidev2.1, spidev2.2 and spidev2.3.

@pytest.mark.parametrize("plugs, found, expected", [
    (["Plug0", "Plug1", "Plug2"], ["/dev/spidev2.1"], True),
    (["Plug0", "Plug1", "Plug2"], [], False),
    (["Plug0", "Plug1", "Plug2"], ["spidev2.1", "/dev/spidev2.10"], False),
    (["Plug2", "Plug5"], ["/dev/spidev2.2"], False),
    (["Plug2", "Plug5"], ["/dev/spidev2.1"], False),
    (["Plug6", "Plug2", "Plug5"], ["/dev/other", "/dev/spidev2.3", "/dev/spidev2.2", "/dev/spidev2.1"], True),
])
def test_every_spi_meter_of_a_configured_ac_plug_must_have_been_found(work_dir, plugs, found, expected):
    config = chargebox({PLUGS: plugs})
    assert SC.validateACEnergyMeters(config, SystemInfo(found)) is expected


@pytest.mark.parametrize("values", [
    {PLUGS: ["Plug0", "Plug1"]},
    {PLUGS: []},
    {PLUGS: ["Plug2"], meter("Plug2"): ""},
    {PLUGS: ["Plug2", "Plug5"], meter("Plug2"): "tcp://192.0.2.7:502", meter("Plug5"): "/dev/ttyS1"},
    {PLUGS: ["Plug0", "Plug1"], meter("Plug0"): "spidev9.9", meter("Plug1"): "spidev9.8"},
], ids=["no-ac-plug", "no-plug", "empty-address", "other-meters", "dc-plugs-with-spi"])
def test_without_an_spi_meter_on_an_ac_plug_the_found_meters_are_not_looked_at(work_dir, values):
    config = chargebox(values)
    assert SC.validateACEnergyMeters(config, object()) is True


def test_only_the_meter_addresses_of_configured_ac_plugs_are_read(work_dir):
    config = Reads(chargebox({PLUGS: ["Plug9", "Plug6", "Plug0", "Plug2"]}))
    assert SC.validateACEnergyMeters(config, SystemInfo(["/dev/spidev2.1", "/dev/spidev2.3"])) is True
    # in the order of the hardware's collection, not of the configuration
    assert config.paths == [PLUGS, meter("Plug2"), meter("Plug6")]


def test_an_address_that_tests_false_counts_as_empty():
    config = Fixed({PLUGS: ["Plug2", "Plug5"], meter("Plug2"): None, meter("Plug5"): 0})
    assert SC.validateACEnergyMeters(config, object()) is True


def test_an_spi_address_without_a_device_name_is_an_attribute_error(work_dir):
    config = chargebox({PLUGS: ["Plug2"], meter("Plug2"): "spidev"})
    with pytest.raises(AttributeError, match="group"):
        SC.validateACEnergyMeters(config, SystemInfo())


def test_the_hardware_collection_pattern_and_plug_type_are_looked_up_at_each_call(work_dir, monkeypatch):
    config = chargebox({PLUGS: ["Plug0", "Plug1"], meter("Plug0"): "spidev1.0", meter("Plug1"): "meter@spidev7.7"})
    assert SC.validateACEnergyMeters(config, SystemInfo()) is True
    monkeypatch.setattr(SC, "HBQ_PLUG_COLLECTION", [HbqPlug("Plug1", HbqPlugType.AC), HbqPlug("Plug0", "AC")])
    assert SC.validateACEnergyMeters(config, SystemInfo()) is False
    assert SC.validateACEnergyMeters(config, SystemInfo(["/dev/spidev7.7"])) is True
    monkeypatch.setattr(SC, "HbqPlugType", types.SimpleNamespace(AC="AC"))
    assert SC.validateACEnergyMeters(config, SystemInfo(["/dev/spidev7.7"])) is False
    import re
    monkeypatch.setattr(SC, "REGEX_SPI_DEVICE", re.compile(r"(spidev)"))
    assert SC.validateACEnergyMeters(config, SystemInfo(["/dev/spidev"])) is True


def test_the_stand_in_hardware_changed_in_place_is_seen(work_dir):
    config = chargebox({PLUGS: ["Plug0"], meter("Plug0"): "spidev1.0"})
    assert SC.validateACEnergyMeters(config, SystemInfo()) is True
    original = HBQ_PLUG_COLLECTION[0]
    HBQ_PLUG_COLLECTION[0] = HbqPlug("Plug0", HbqPlugType.AC)
    try:
        assert SC.validateACEnergyMeters(config, SystemInfo()) is False
    finally:
        HBQ_PLUG_COLLECTION[0] = original


# --- update marker files --------------------------------------------------------------------

REAL_UPDATE_SUCCESS = "/mnt/persistent-data/uploads/updateSuccess"
REAL_FIRMWARE_REQUEST = "/mnt/persistent-data/uploads/firmwareRequest"


def test_the_markers_lie_in_the_upload_directory():
    assert SC.UPDATE_SUCCESS_MARKER == REAL_UPDATE_SUCCESS
    assert SC.FIRMWARE_REQUEST_MARKER == REAL_FIRMWARE_REQUEST


@pytest.fixture
def uploads(tmp_path, monkeypatch):
    """The upload directory, redirected into the test's own directory."""
    directory = tmp_path / "uploads"
    directory.mkdir()
    monkeypatch.setattr(SC, "UPDATE_SUCCESS_MARKER", str(directory / "updateSuccess"))
    monkeypatch.setattr(SC, "FIRMWARE_REQUEST_MARKER", str(directory / "firmwareRequest"))
    return directory


def environment():
    return types.SimpleNamespace(statistics=types.SimpleNamespace())


UNSET = "unset"


def firstRun(env):
    return getattr(env.statistics, "isWekVersionFirstRun", UNSET)


@pytest.mark.parametrize("present, expected", [
    (["updateSuccess", "firmwareRequest"], True),
    (["updateSuccess"], True),
    (["firmwareRequest"], False),
    ([], UNSET),
])
def test_markers_are_consumed_and_tell_whether_this_is_the_first_run(uploads, present, expected):
    for name in present:
        (uploads / name).write_text("")
    env = environment()
    assert SC.checkUpdateForConfigCompatibility(object(), env) is None
    assert firstRun(env) is expected
    assert list(uploads.iterdir()) == []
    again = environment()
    SC.checkUpdateForConfigCompatibility(None, again)
    assert firstRun(again) is UNSET


@pytest.mark.parametrize("vanishing, present, expected", [
    ("updateSuccess", ["updateSuccess", "firmwareRequest"], True),
    ("firmwareRequest", ["updateSuccess", "firmwareRequest"], True),
    ("updateSuccess", ["updateSuccess"], True),
    ("firmwareRequest", ["firmwareRequest"], False),
])
def test_a_marker_removed_by_someone_else_after_it_was_found_counts_as_consumed(
        uploads, monkeypatch, vanishing, present, expected):
    for name in present:
        (uploads / name).write_text("")
    realExists = os.path.exists

    def exists(path):
        found = realExists(path)
        if found and os.path.basename(path) == vanishing:
            os.remove(path)  # the other party is quicker than the delete
        return found

    monkeypatch.setattr(SC, "os", types.SimpleNamespace(path=types.SimpleNamespace(exists=exists),
                                                        remove=os.remove, environ=os.environ))
    env = environment()
    SC.checkUpdateForConfigCompatibility(None, env)
    assert firstRun(env) is expected
    assert list(uploads.iterdir()) == []


def test_a_marker_that_cannot_be_deleted_stops_before_the_attribute_is_set(uploads):
    (uploads / "updateSuccess").mkdir()
    (uploads / "firmwareRequest").write_text("")
    env = environment()
    with pytest.raises(IsADirectoryError):
        SC.checkUpdateForConfigCompatibility(None, env)
    assert firstRun(env) is UNSET
    assert sorted(p.name for p in uploads.iterdir()) == ["firmwareRequest", "updateSuccess"]


def test_a_second_marker_that_cannot_be_deleted_leaves_the_first_deleted(uploads):
    (uploads / "updateSuccess").write_text("")
    (uploads / "firmwareRequest").mkdir()
    env = environment()
    with pytest.raises(OSError):
        SC.checkUpdateForConfigCompatibility(None, env)
    assert firstRun(env) is UNSET
    assert [p.name for p in uploads.iterdir()] == ["firmwareRequest"]


def test_other_errors_of_the_delete_reach_the_caller(uploads, monkeypatch):
    (uploads / "firmwareRequest").write_text("")

    def remove(path):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(SC, "os", types.SimpleNamespace(path=os.path, remove=remove, environ=os.environ))
    env = environment()
    with pytest.raises(PermissionError):
        SC.checkUpdateForConfigCompatibility(None, env)
    assert firstRun(env) is UNSET


def test_an_environment_without_statistics_fails_after_the_markers_are_consumed(uploads):
    (uploads / "firmwareRequest").write_text("")
    with pytest.raises(AttributeError, match="statistics"):
        SC.checkUpdateForConfigCompatibility(None, object())
    assert list(uploads.iterdir()) == []


def _mountNamespaceAvailable():
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs none /mnt"], capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(not _mountNamespaceAvailable(), reason="no private mount namespace available")
def test_the_real_upload_directory_in_a_private_mount_namespace(tmp_path):
    """The machine's own /mnt stays untouched: an empty file system is mounted over it inside a
    namespace of this test alone."""
    host = os.path.dirname(os.path.dirname(SC.FeatureFlags.__file__))
    program = (
        "import os, types, config.SettingsChecks as S\n"
        "os.makedirs('/mnt/persistent-data/uploads')\n"
        "results = []\n"
        "for names in (['updateSuccess', 'firmwareRequest'], ['firmwareRequest'], []):\n"
        "    for name in names:\n"
        "        open('/mnt/persistent-data/uploads/' + name, 'w').close()\n"
        "    env = types.SimpleNamespace(statistics=types.SimpleNamespace())\n"
        "    S.checkUpdateForConfigCompatibility(None, env)\n"
        "    results.append((getattr(env.statistics, 'isWekVersionFirstRun', None),\n"
        "                    os.listdir('/mnt/persistent-data/uploads')))\n"
        "print(results)\n"
    )
    script = tmp_path / "markers.py"
    script.write_text(program)
    done = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs none /mnt && exec "$0" "$1"',
                           sys.executable, str(script)],
                          env={**os.environ, "PYTHONPATH": host}, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[(True, []), (False, []), (None, [])]"
