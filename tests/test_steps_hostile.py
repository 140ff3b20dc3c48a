"""Every wrapped step of config.migration.UpgradeSteps on a document whose objects and lists run
Python code at each lookup, containment test, iteration, comparison and assignment, and at the n-th
such call change the document under the step: clear the whole document or the object asked, fill
it with new members, raise, collect garbage or switch the logger off. A step must end with its
result or with a Python error, never with a crash, a memory error or a C++ error (SystemError)."""
import gc
import sys

import pytest

import config.migration.UpgradeSteps as UpgradeSteps
from step_testing import STEP_ERRORS

# One document that gets every step past its first tests.
DOCUMENT = {
    "Pricing": {
        "BasicValues": {"Currency": "EUR", "ElectricityPrice": 1},
        "DiscountValues": {"Discount": 5, "DiscountStartTimeHour": 8, "DiscountStartTimeMin": 0,
                           "DiscountEndTimeHour": 18, "DiscountEndTimeMin": 30},
        "OverstayValues": {"Fee": 1},
        "Tariff1": {"Discount": {"Discount": 5, "DiscountStartTimeHour": 8, "DiscountStartTimeMin": "7",
                                 "DiscountEndTimeHour": 18, "DiscountEndTimeMin": 30}},
    },
    "Plugs": {
        "ConfiguredPlugs": [0, 1],
        "Plug0": {"GFDMeasurement": "Off", "DisableInsulationMonitor": True, "MeterAddress": "spidev2.2"},
        "Plug1": {"ProtocolNo": "0.8", "GFDMeasurement": "On"},
        "Plug3": {"MeterAddress": "spidev1"},
        "Plug4": {"ProtocolNo": "0.9.1"},
        "Plug6": {"MeterAddress": "spidev2.2"},
        "Plug7": {"MeterAddress": "spidev2.1"},
    },
    "Interfaces": {
        "GPRS": {"Enable": True, "AuthPassword": "secret"},
        "WAN": {"Mode": "static", "IP": "10.0.0.2", "Mask": "255.0.0.0", "Gateway": "10.0.0.1", "DNS": "10.0.0.1"},
        "Network": {"DHCP": "dhcp", "LAN-Management": {"Mode": "static", "IP": "1", "Netmask": "2", "Gateway": "3"},
                    "DNS-Servers": ["10.0.0.1"]},
        "Modbus": {"Enable": True},
        "MobileBroadband": {"Technology": "LTE"},
        "BaseHat": {
            "Enable": True,
            "Outputs": {"Output0": {"Sources": ["DiodeOutput1", "DiodeOutput0"]}},
            "Output1": {"Sources": ["b", "a"]},
            "Inputs": {"Input0": {"Type": "NTC", "Parameter": "B3988-R10000",
                                  "Signal": ["Plug0TPriDiode", "PUGCombined"]},
                       "Input1": {"Type": "PT", "Signal": ["Other"]}},
        },
    },
    "Device": {
        "Role": "PowerSinkControl", "MeterControl": True, "HalvorMaster": "Master3", "Type": "tellin",
        "Variant": "QN6-primary",
        "DiodeControl": {"DiodeDeratingTemp": 1, "DiodeShutdownTemp": 2, "Enable": True, "DiodeStartCoolingTemp": 3,
                         "PlugDiodeDeratingTemp": 4, "PUGCombinedDiodeDeratingTemp": 5},
        "ExtensionTemp": {"Sensor2": {"Cooling": {}, "Derating": {}, "Signal": ["Plug0"]},
                          "Sensor3": {"Cooling": {}, "Derating": {}, "Signal": ["PowerUnit"]}},
    },
    "OCPP": {"Enable": True, "ConfigurationParameters": {"ChargeProfileMaxStackLevel": 3,
                                                         "SecurityParameters": {"AuthorizationKey": "zz\u00e9"}}},
    "PowerUnits": {"PU0": {"BaseCanIdAT": 5}, "PU1": {"BaseCanIdAT": 6, "ControllerCanId": 1}},
    "PowerStage": {"ConfiguredPowerUnits": ["PowerUnit0"], "PowerUnit0": {"ControllerCanId": 1, "Fan": 2},
                   "PowerUnit1": {"ControllerCanId": 9}},
    "MeterControl": {"Consumers": {"Meters": ["a:b:c", "x"], "Type": "T"},
                     "ConsumersDecremental": {"Meters": ["a:b:c"], "Type": "U"}},
    "RFID": {"Type": "Custom", "Parameter": ["Payter-P6X-Series:10.0.0.5:80:1", "SL025B:::1", "bad"],
             "Whitelist": [1], "TerminalDisplayText": "Pay here"},
    "Authentication": {"AllowedAuthMethods": {"RFID": True}},
    "UserInterface": {"UserInterfaceMode": "DoubleUserInterface"},
}

STEPS = sorted(name for name in dir(UpgradeSteps)
               if hasattr(getattr(UpgradeSteps, name), "__wrapped__") and name != "migrateToYRB_4_5_x")


class Trip(Exception):
    """The error a hostile hook raises on purpose."""


class Trigger:
    """Counts the hook calls of one run and acts at the chosen one."""

    def __init__(self, at, action, root):
        self.calls, self.at, self.action, self.root = 0, at, action, root

    def __call__(self, target):
        self.calls += 1
        if self.calls == self.at:
            self.action(self, target)


class HostileDict(dict):
    trigger = None
    __hash__ = None

    def _hook(self):
        if HostileDict.trigger:
            HostileDict.trigger(self)

    def get(self, *args):
        self._hook()
        return dict.get(self, *args)

    def __getitem__(self, key):
        self._hook()
        return dict.__getitem__(self, key)

    def __contains__(self, key):
        self._hook()
        return dict.__contains__(self, key)

    def __iter__(self):
        self._hook()
        return dict.__iter__(self)

    def items(self):
        self._hook()
        return dict.items(self)

    def keys(self):
        self._hook()
        return dict.keys(self)

    def __eq__(self, other):
        self._hook()
        return dict.__eq__(self, other)

    def __setitem__(self, key, value):
        self._hook()
        dict.__setitem__(self, key, value)


class HostileList(list):
    def __iter__(self):
        if HostileDict.trigger:
            HostileDict.trigger(self)
        return list.__iter__(self)

    def __contains__(self, item):
        if HostileDict.trigger:
            HostileDict.trigger(self)
        return list.__contains__(self, item)

    def __getitem__(self, index):
        if HostileDict.trigger:
            HostileDict.trigger(self)
        return list.__getitem__(self, index)


def hostile(value):
    if isinstance(value, dict):
        return HostileDict({key: hostile(member) for key, member in value.items()})
    if isinstance(value, list):
        return HostileList(hostile(element) for element in value)
    return value


def clear_document(trigger, target):
    trigger.root.clear()


def clear_target(trigger, target):
    (dict.clear if isinstance(target, dict) else list.clear)(target)


def fill_target(trigger, target):
    if isinstance(target, dict):
        for i in range(50):
            dict.__setitem__(target, f"k{i}", {"x": i})
    else:
        list.extend(target, range(50))


def raise_trip(trigger, target):
    raise Trip()


def clear_and_collect(trigger, target):
    trigger.root.clear()
    gc.collect()


def logger_off(trigger, target):
    UpgradeSteps._logger = None


ACTIONS = [clear_document, clear_target, fill_target, raise_trip, clear_and_collect, logger_off]


class QuietLogger:
    """Forms every text it is given, as a logging facility would, and keeps nothing."""

    def info(self, msg, *args):
        str(msg) % args if args else str(msg)

    warning = error = info


@pytest.mark.parametrize("action", ACTIONS, ids=lambda action: action.__name__)
@pytest.mark.parametrize("name", STEPS)
def test_document_changed_under_the_step_at_every_hook_ends_in_a_python_error_or_a_result(
        monkeypatch, name, action):
    step = getattr(UpgradeSteps, name)
    at = 1
    while True:
        monkeypatch.setattr(UpgradeSteps, "_logger", QuietLogger())
        document = hostile(DOCUMENT)
        trigger = Trigger(at, action, document)
        HostileDict.trigger = trigger
        try:
            step(document)
        except SystemError:
            raise
        except (Trip, RuntimeError, IndexError) + STEP_ERRORS:  # what Python code would raise
            pass
        finally:
            HostileDict.trigger = None
        if trigger.calls < at:  # the step ran to its end before the hook was reached
            break
        at += 1


def test_error_paths_keep_the_references_they_were_given(monkeypatch):
    class Broken(Exception):
        pass

    class RaisingLogger:
        def info(self, *args):
            raise Broken()

        warning = error = info

    class ReadOnly(dict):
        def __setitem__(self, key, value):
            raise Broken()

    value, document = object(), {"Plugs": {"Plug0": {"GFDMeasurement": "Off"}}}
    logger = RaisingLogger()
    calls = [
        lambda: UpgradeSteps.setValue({}, "key", value),
        lambda: UpgradeSteps.setValue(ReadOnly(), "key", value),
        lambda: UpgradeSteps.setValueIfNotSet({}, "key", value),
        lambda: UpgradeSteps.configMutator(lambda doc: 1 / 0)(document, value, key=value),
        lambda: UpgradeSteps.migrateGfdModeTo4_1_0(document),
        lambda: UpgradeSteps.migrateMeterControlMeters(["a:b:c", value], "T"),
        lambda: UpgradeSteps.migrateCustomTerminalSetting(document, "SL025B:::1", {}, {}, value),
        lambda: UpgradeSteps.migrateRfidAndTokenReaderConfiguration(
            document, {"Type": "CloudTerminal", "Parameter": [value, 2]}, {}, {}),
    ]

    def counts():
        return sys.getrefcount(value), sys.getrefcount(document), sys.getrefcount(logger)

    def run_all():
        for call in calls:
            try:
                call()
            except Exception:
                pass

    for installed in (logger, None):
        monkeypatch.setattr(UpgradeSteps, "_logger", installed)
        run_all()
        gc.collect()
        before = counts()
        for _ in range(200):
            run_all()
        gc.collect()
        assert counts() == before
