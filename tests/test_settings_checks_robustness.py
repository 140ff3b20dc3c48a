"""Arbitrary objects thrown at every entry point of the checks: as arguments, as the values that a
configuration answers and as host facilities. Each call ends in a result or a Python exception."""
import gc
import os
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import config.SettingsChecks as SC
from init.SystemInfo import SystemInfo
from ui.engine import UITypes
from utils import FeatureFlags
from utils.weklogging import MultiProcessHelpers
from WEKDefinitions import DeviceType

from answers import answer


class Boom(Exception):
    pass


class RaisingEquality:
    def __eq__(self, other):
        raise Boom("eq")

    __ne__ = __eq__
    __hash__ = object.__hash__


class RaisingTruth:
    def __bool__(self):
        raise Boom("bool")


class RaisingFormat:
    def __format__(self, how):
        raise Boom("format")


class WrongFormat:
    def __format__(self, how):
        return 5


class EqualToEverything:
    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = object.__hash__


class TruthRaisingEquality:
    """Comparisons answer an object whose truth test raises."""

    def __eq__(self, other):
        return RaisingTruth()

    __ne__ = __eq__
    __hash__ = object.__hash__


class RaisingIteration:
    def __iter__(self):
        raise Boom("iter")


class FailingIterator:
    def __init__(self):
        self.left = 2

    def __iter__(self):
        return self

    def __next__(self):
        self.left -= 1
        if self.left < 0:
            raise Boom("next")
        return "Plug9"


class OddText(str):
    def replace(self, *args):
        return [self]

    def startswith(self, *args):
        return RaisingTruth()

    def __contains__(self, item):
        return True


class SelfChanging(list):
    """A list that grows while it is walked (up to a bound)."""

    def __iter__(self):
        for item in list.__iter__(self):
            if len(self) < 20:
                self.append("Plug5")
            yield item


NASTY = st.sampled_from([RaisingEquality, RaisingTruth, RaisingFormat, WrongFormat, EqualToEverything,
                         TruthRaisingEquality, RaisingIteration, FailingIterator]).map(lambda cls: cls())
NAMES = st.sampled_from(["Plug0", "Plug1", "Plug2", "Plug3", "Plug4", "Plug5", "Plug10", "PlugX", "Plug", "",
                         "spidev2.1", "/dev/spidev2.1", "drv", "OCPP", "wss:///x", "https://h", "localtime",
                         "Europe/Berlin", "../x", DeviceType.KOVR40, DeviceType.KOVR75XA, DeviceType.QUEX_HUB,
                         UITypes.UI_VIEW_CUSTOM_10, UITypes.UI_VIEW_QX])
LEAVES = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True), st.text(max_size=8),
                   st.binary(max_size=4), NAMES, NAMES.map(OddText), NASTY)
VALUES = st.recursive(
    LEAVES,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.lists(inner, max_size=4).map(SelfChanging),
                            st.tuples(inner, inner), st.dictionaries(NAMES, inner, max_size=3),
                            st.frozensets(st.one_of(NAMES, st.integers()), max_size=3)),
    max_leaves=8,
)


class DrawnConfig:
    """A configuration whose every answer is drawn by hypothesis: a value or an exception."""

    def __init__(self, data):
        self.data = data

    def _answer(self, label):
        if self.data.draw(st.integers(0, 12), label="fails " + label) == 0:
            raise Boom(label)
        return self.data.draw(VALUES, label=label)

    def getValue(self, path):
        return self._answer(str(path))

    def setValue(self, path, value):
        return self._answer("set " + str(path))

    def setDefault(self, path):
        return self._answer("default " + str(path))


@pytest.fixture(autouse=True)
def quiet(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(FeatureFlags, "DOCKER", False)
    yield
    MultiProcessHelpers.reset()


HYPOTHESIS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
ENTRY_POINTS = [
    (SC.checkConfigPlausibility, 1),
    (SC._checkTimeZoneMatchesConfigured, 2),
    (SC.autoConnectorIdAssignment, 1),
    (SC.validateACEnergyMeters, 2),
    (SC.checkUpdateForConfigCompatibility, 2),
]


@HYPOTHESIS
@given(data=st.data())
def test_configurations_answering_anything(data):
    config = DrawnConfig(data)
    result = answer(lambda: SC.checkConfigPlausibility(config))
    if not isinstance(result, Exception):
        assert type(result) is tuple and len(result) == 2 and all(type(flag) is bool for flag in result)
    result = answer(lambda: SC.autoConnectorIdAssignment(config))
    assert isinstance(result, (dict, Exception))
    initInfo = SystemInfo(data.draw(st.lists(st.sampled_from(["/dev/spidev2.1", "/dev/spidev2.2", ""]))))
    result = answer(lambda: SC.validateACEnergyMeters(config, initInfo))
    assert isinstance(result, (bool, Exception))
    answer(lambda: SC._checkTimeZoneMatchesConfigured(config, print))


@HYPOTHESIS
@given(arguments=st.lists(VALUES, min_size=0, max_size=3))
def test_arbitrary_arguments(arguments):
    for function, _ in ENTRY_POINTS:
        answer(lambda: function(*arguments))


@HYPOTHESIS
@given(value=VALUES, logFn=st.sampled_from([print, len, lambda text: 1 / 0, None, object()]))
def test_arbitrary_report_functions_and_messages(value, logFn):
    config = types.SimpleNamespace(getValue=lambda path: value)
    answer(lambda: SC._checkTimeZoneMatchesConfigured(config, logFn))
    seen = []
    answer(lambda: SC._checkTimeZoneMatchesConfigured(config, lambda text: seen.append(text)))
    assert all(type(text) is str for text in seen)


@HYPOTHESIS
@given(value=VALUES)
def test_every_message_reaches_the_notification(value, monkeypatch):
    captured = []

    def timeZoneCheck(config, logFn):
        captured.append(answer(lambda: logFn(value)))

    monkeypatch.setattr(SC, "_checkTimeZoneMatchesConfigured", timeZoneCheck)
    config = types.SimpleNamespace(getValue=lambda path: None, setValue=None, setDefault=None)
    assert SC.checkConfigPlausibility(config) == (False, False)
    assert captured[0] is None or isinstance(captured[0], Exception)


@HYPOTHESIS
@given(hosts=st.fixed_dictionaries({
    "DeviceType": VALUES, "UITypes": VALUES, "FeatureFlags": VALUES, "logToWarnings": VALUES,
    "HBQ_PLUG_COLLECTION": VALUES, "HbqPlugType": VALUES, "REGEX_SPI_DEVICE": VALUES,
    "timeZoneValidator": VALUES, "os": VALUES, "urlsplit": VALUES,
    "UPDATE_SUCCESS_MARKER": VALUES, "FIRMWARE_REQUEST_MARKER": VALUES,
}), data=st.data())
def test_arbitrary_host_facilities(hosts, data, monkeypatch):
    for name, value in hosts.items():
        monkeypatch.setattr(SC, name, value)
    config = DrawnConfig(data)
    answer(lambda: SC.checkConfigPlausibility(config))
    answer(lambda: SC.validateACEnergyMeters(config, SystemInfo()))
    answer(lambda: SC.checkUpdateForConfigCompatibility(config, types.SimpleNamespace(statistics=None)))


@HYPOTHESIS
@given(environment=VALUES, present=st.sets(st.sampled_from(["updateSuccess", "firmwareRequest"])))
def test_arbitrary_environments_with_markers(environment, present, tmp_path, monkeypatch):
    uploads = tmp_path / "uploads"
    uploads.mkdir(exist_ok=True)
    monkeypatch.setattr(SC, "UPDATE_SUCCESS_MARKER", str(uploads / "updateSuccess"))
    monkeypatch.setattr(SC, "FIRMWARE_REQUEST_MARKER", str(uploads / "firmwareRequest"))
    for name in present:
        (uploads / name).write_text("")
    answer(lambda: SC.checkUpdateForConfigCompatibility(None, environment))
    if present:
        assert os.listdir(uploads) == []


@pytest.mark.parametrize("function, count", ENTRY_POINTS)
def test_argument_errors_read_like_python(function, count):
    with pytest.raises(TypeError, match="missing"):
        function()
    with pytest.raises(TypeError, match="positional argument"):
        function(*([None] * (count + 1)))
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        function(*([None] * count), nope=1)


# --- values that change what the checks walk while they walk it ---

class ClearingPlug(str):
    """A plug name whose every comparison empties the list it was configured in."""

    def __new__(cls, text, owner):
        plug = super().__new__(cls, text)
        plug.owner = owner
        return plug

    def __eq__(self, other):
        self.owner.clear()
        gc.collect()
        return str.__eq__(self, other)

    __ne__ = lambda self, other: not self.__eq__(other)  # noqa: E731
    __hash__ = str.__hash__


class RecordingConfig:
    def __init__(self, values):
        self.values = values
        self.writes = []

    def getValue(self, path):
        return self.values[path]

    def setValue(self, path, value):
        self.writes.append((path, list(value) if isinstance(value, list) else value))
        return value

    def setDefault(self, path):
        self.writes.append((path, "default"))


def test_a_plug_list_emptied_while_it_is_walked_counts_the_plugs_seen(capsys):
    plugs = []
    plugs.extend([ClearingPlug("Plug9", plugs), "Plug7", "Plug0"])
    config = RecordingConfig({"Dispenser/Plugs/ConfiguredPlugs": plugs, "DeviceDetails/Type": DeviceType.KOVR40,
                              "Dispenser/UI/DeviceView": UITypes.UI_VIEW_CUSTOM_10, "OCPP/Enable": False,
                              "Dispenser/Auth/AuthorizationMaster": "FreeCharging", "System/TimeZone": "UTC"})
    os.makedirs("ui/uiqx")
    assert SC.checkConfigPlausibility(config) == (True, True)
    assert config.writes == [("Dispenser/Plugs/ConfiguredPlugs", ["Plug0"])]
    assert "Device ['Plug9'] ,set to ['Plug0']" in capsys.readouterr().out


class ClearingNumber:
    """A connector number equal to 0 whose comparison empties the configured plug list."""

    def __init__(self, owner):
        self.owner = owner

    def __eq__(self, other):
        self.owner.clear()
        gc.collect()
        return other == 0

    __hash__ = object.__hash__


def test_connector_numbers_that_empty_the_plug_list_still_number_every_plug():
    plugs = ["Plug3", "Plug0", "Plug1"]
    numbers = {"Plug0": 4, "Plug1": ClearingNumber(plugs), "Plug3": 7}
    config = types.SimpleNamespace(getValue=lambda path: plugs if path.endswith("ConfiguredPlugs")
                                   else numbers[path.split("/")[3]])
    assert SC.autoConnectorIdAssignment(config) == {"Plug0": 1, "Plug1": 2, "Plug3": 3}
