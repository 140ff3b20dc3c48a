"""The package's benchmark: every figure is a ratio measured in one run against a floor written in
plain Python here, on the shipped charge-box base configuration with a full local file.

    .venv/bin/python bench/run.py              # CPython 3.10, the target
    .venv-3.13/bin/python bench/run.py         # the newest CPython, public C API only
    .venv/bin/python bench/run.py --callgrind  # instructions per call of figures 1 to 4 (valgrind)

Prints a table (figure, measured ratio, target for this interpreter). Exit status 1 when a figure
misses its target. With --callgrind, prints the instructions per call of each figure's native
statement and of its floor, counted by callgrind: the figures that justify a fast path.
"""
import asyncio
import copy
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import timeit

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "host"))

from messaging.messages.UserInteraction import ConfigParameterChangedMsg  # noqa: E402


class QuietRouter:
    """The host's router is not ours to measure: a router whose send costs next to nothing."""

    def __init__(self):
        self.last = None

    def send(self, message):
        self.last = message

    def getProcessIdentity(self):
        return "bench"


def best(stmt, namespace, number, repeat=5):
    return min(timeit.repeat(stmt, globals=namespace, number=number, repeat=repeat)) / number


def paired(native_stmt, floor_stmt, namespace, number, repeat=7):
    """Best times of two statements measured in turns, so that a slow spell of a shared machine
    weighs on both sides of the ratio alike."""
    native, floor = [], []
    for _ in range(repeat):
        native.append(timeit.timeit(native_stmt, globals=namespace, number=number) / number)
        floor.append(timeit.timeit(floor_stmt, globals=namespace, number=number) / number)
    return min(native), min(floor)


def setup_work_dir():
    work = pathlib.Path(tempfile.mkdtemp(prefix="config-bench-"))
    (work / "wek" / "config").mkdir(parents=True)
    (work / "rescue" / "config").mkdir(parents=True)
    os.environ["WEK_WORK_FILES_DIR"] = str(work / "wek")
    os.environ["RESCUEOS_WORK_FILES_DIR"] = str(work / "rescue")
    return work


def write_full_local_file():
    """A local file holding every parameter's base value, as a device's saved configuration does."""
    from config.migration.UpgradeSupport import WekResources, readConfigFile
    from config.data.Role import Role

    base = readConfigFile(WekResources.getBaseConfigFilePath(Role.CHARGEBOX))
    local = {}

    def walk(node, target):
        for key, value in node.items():
            if isinstance(value, dict) and "Value" in value:
                target[key] = copy.deepcopy(value["Value"])
            elif isinstance(value, dict):
                walk(value, target.setdefault(key, {}))

    walk(base, local)
    path = WekResources.getConfigFilePath(Role.CHARGEBOX)
    path.write_text(json.dumps(local, indent=4, sort_keys=True))
    return WekResources.getBaseConfigFilePath(Role.CHARGEBOX), path


# --- figure 1: getValue --------------------------------------------------------------------------

def python_get(flat, path):
    return flat[path]["ConfigValue"]


def get_value_statements(view, path):
    ns = {"view": view, "flat": view._flatConfigMerged, "path": path, "python_get": python_get}
    return ns, "view.getValue(path)", "python_get(flat, path)"


def figure_get_value(view, path):
    ns, native_stmt, floor_stmt = get_value_statements(view, path)
    native, floor = paired(native_stmt, floor_stmt, ns, 200_000)
    return native / floor, f"{native * 1e9:.0f} ns vs {floor * 1e9:.0f} ns"


# --- figure 2: setValueSucceeded ------------------------------------------------------------------

def python_set_from_path(d, path, value):
    keys = path.split("/")
    for key in keys[:-1]:
        if key not in d:
            d[key] = {}
        d = d.get(key)
    d[keys[-1]] = value


def python_set(flat, local, path, value, router=None, schedule_save=None):
    """The checks of a validated write, in plain Python: conversion to the type of the default,
    permissions, allowed values, limits, and the store in both views; with a router, also the
    change notice and the save request that every validated write ends with."""
    node = flat.get(path)
    if node is None:
        raise ValueError(path)
    current = node.get("ConfigValue")
    if current is None:
        raise ValueError(path)
    default = node.get("Default")
    select = node.get("Select")
    permission = node.get("Permission") != "Read"
    service_permission = node.get("ServiceMenuPermission") != "Read"
    lower = node.get("Min")
    upper = node.get("Max")
    parameter_type = type(default)
    if not isinstance(current, parameter_type):
        raise TypeError(path)
    if not isinstance(value, parameter_type):
        value = parameter_type(value)
    if not (permission or service_permission):
        return current, False
    if select is not None and value not in select:
        return current, False
    if lower is not None and upper is not None:
        if upper < value:
            value = upper
        if lower > value:
            value = lower
    python_set_from_path(local, path, value)
    node["ConfigValue"] = value
    if router is not None:
        router.send(ConfigParameterChangedMsg(path=path, value=value))
        schedule_save()
    return value, True


def set_value_statements(view, path, value):
    ns = {"view": view, "path": path, "value": value, "python_set": python_set,
          "flat": copy.deepcopy(view._flatConfigMerged), "local": copy.deepcopy(view._localConfig),
          "router": QuietRouter(), "schedule": lambda: None}
    return ns, "view.setValueSucceeded(path, value)", "python_set(flat, local, path, value, router, schedule)"


def figure_set_value(view, path, value):
    ns, native_stmt, floor_stmt = set_value_statements(view, path, value)
    native, floor = paired(native_stmt, floor_stmt, ns, 50_000)
    checks = best("python_set(flat, local, path, value)", ns, 50_000)
    return native / floor, (f"{native * 1e9:.0f} ns vs {floor * 1e9:.0f} ns with the change notice "
                            f"({checks * 1e9:.0f} ns without: ratio {native / checks:.2f})")


# --- figure 3: building Config ---------------------------------------------------------------------

def build_config_statements(base_path, local_path):
    from config.Config import Config
    from config.data.Role import Role
    from utils.singleton.RoleSingleton import RoleSingleton

    async def build():
        RoleSingleton.reset()
        config = Config(Role.CHARGEBOX)
        if config._configSaveHandle:
            config._configSaveHandle.cancel()

    async def load_files():  # the floor runs in the same event loop as the build
        json.loads(base_path.read_text())
        json.loads(local_path.read_text())

    ns = {"loop": asyncio.new_event_loop(), "build": build, "load_files": load_files}
    return ns, "loop.run_until_complete(build())", "loop.run_until_complete(load_files())"


def figure_build_config(base_path, local_path):
    ns, native_stmt, floor_stmt = build_config_statements(base_path, local_path)
    native, floor = paired(native_stmt, floor_stmt, ns, 50)
    ns["loop"].close()
    return native / floor, f"{native * 1e3:.2f} ms vs {floor * 1e3:.2f} ms"


# --- figure 4: one save ------------------------------------------------------------------------------

def save_statements(loop, config):
    config._router = QuietRouter()
    config._configChanged = True
    ns = {"config": config, "json": json, "local": config._localConfig}
    loop.run_until_complete(asyncio.sleep(0))
    return ns, "config._writeConfig()", "json.dumps(local, indent=4, sort_keys=True)"


def figure_save(loop, config):
    ns, native_stmt, floor_stmt = save_statements(loop, config)
    native, floor = paired(native_stmt, floor_stmt, ns, 200)
    same = config._router.last.data == json.dumps(config._localConfig, indent=4, sort_keys=True)
    return native / floor, f"{native * 1e3:.2f} ms vs {floor * 1e3:.2f} ms, bytes identical: {same}"


# --- figure 5: rescue-copy validation ------------------------------------------------------------------

def figure_rescue_validation(config):
    import jsonschema
    from config.RescueMirror import RescueMirrorSanitizer

    sanitizer = RescueMirrorSanitizer()
    rescue_copy = sanitizer.generate(config._localConfig)
    schema = sanitizer._schema
    ns = {"sanitizer": sanitizer, "copy": rescue_copy, "schema": schema, "jsonschema": jsonschema}
    assert sanitizer.validate(rescue_copy)
    native, floor = paired("sanitizer.validate(copy)", "jsonschema.validate(copy, schema)", ns, 100)
    return native / floor, f"{native * 1e6:.0f} us vs {floor * 1e6:.0f} us"


# --- figure 6: peak memory -------------------------------------------------------------------------------

MEMORY_CHILD = r"""
import asyncio, gc, json, os, resource, sys, tracemalloc
sys.path.insert(0, sys.argv[2])
import config.Config, config.RescueMirror, config.SettingsView, jsonschema
from config.Config import Config
from config.data.Role import Role
from config.migration.UpgradeSupport import WekResources
held = []


async def build():
    # Both processes are asyncio applications: the loop is part of either.
    if sys.argv[1] == "config":
        held.append(Config(Role.CHARGEBOX))
    else:
        for path in (WekResources.getBaseConfigFilePath(Role.CHARGEBOX),
                     WekResources.getConfigFilePath(Role.CHARGEBOX)):
            held.append(json.loads(path.read_text()))


gc.collect()
tracemalloc.start()
asyncio.run(build())
gc.collect()
held_bytes = tracemalloc.get_traced_memory()[0]
tracemalloc.stop()
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, held_bytes // 1024)
"""


def figure_memory():
    """The whole process's peak resident memory; the detail adds the Python memory that the held
    objects take on their own (the model's flat table and the nodes' current values on top of the
    parsed documents)."""
    def peak(kind):
        out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, kind, str(REPO / "host")],
                             check=True, capture_output=True, text=True, env=os.environ)
        rss, held = out.stdout.strip().splitlines()[-1].split()
        return int(rss), int(held)

    native, native_held = peak("config")
    floor, floor_held = peak("files")
    return native / floor, (f"{native} KiB vs {floor} KiB peak RSS; "
                            f"held objects {native_held} KiB vs {floor_held} KiB")


# --- figure 7: standalone reader ----------------------------------------------------------------------

QUICK_READ_KEYS = ("OCPP/ConfigurationParameters/HeartbeatInterval", "System/TimeZone", "DeviceDetails/Type")


def json_load(path):
    with open(path) as file:
        return json.load(file)


def figure_quick_read(local_path):
    from config.QuickSettingsRead import quickSettingsRead

    fallbacks = {key: None for key in QUICK_READ_KEYS}
    values = quickSettingsRead(QUICK_READ_KEYS, fallbacks, local_path)
    assert all(values.values()), values  # every key found in the file, no fallback taken
    ns = {"quickSettingsRead": quickSettingsRead, "keys": QUICK_READ_KEYS, "fallbacks": fallbacks,
          "path": local_path, "json_load": json_load}
    native, floor = paired("quickSettingsRead(keys, fallbacks, path)", "json_load(path)", ns, 200, repeat=15)
    return native / floor, f"{native * 1e6:.0f} us vs {floor * 1e6:.0f} us ({local_path.stat().st_size} bytes)"
# --- figure 8: conversion to the sectioned layout ----------------------------------------------------

def old_layout_document():
    """A full charge box configuration of the old layout: the shipped base configuration's values
    moved back by the charge box's key map, with the settings only the old layout has (the plugs'
    power units, more settings of the AC power units, the tariff parts); every row of the map
    finds keys in it. The device type is one without a power stack, so no power sink file is read."""
    from config.data.Role import Role
    from config.migration.UpgradeSupport import WekResources, readConfigFile
    from config.migration.UpgradeToYRB import CHARGEBOX_KEY_MAP

    values = {}

    def walk(node, path):
        for key, value in node.items():
            if isinstance(value, dict) and "Value" in value:
                values[path + key] = copy.deepcopy(value["Value"])
            elif isinstance(value, dict):
                walk(value, path + key + "/")

    walk(readConfigFile(WekResources.getBaseConfigFilePath(Role.CHARGEBOX)), "")
    rows = sorted(((new, old) for old, new in CHARGEBOX_KEY_MAP.items() if new is not None), key=lambda r: -len(r[0]))
    flat = {}
    for path, value in values.items():
        if path == "PowerStage/ConfiguredPowerUnits":
            continue  # gathered from the plugs
        if path.startswith("Dispenser/Pricing/Tariff"):
            _, _, tariff, name = path.split("/")
            part = "Discount" if "Discount" in name else "Overstay" if "OverUsage" in name else "Basic"
            flat[f"Pricing/{tariff}/{part}/{name}"] = value
            continue
        for new, old in rows:
            if path == new or path.startswith(new + "/"):
                flat[old + path[len(new):]] = value
                break
        else:
            flat["Device/Retired/" + path] = value  # no row: dropped by the conversion
    flat["Device/Type"] = "castor"
    for i in range(10):
        flat[f"Plugs/Plug{i}/PowerUnits"] = "PowerUnit0,PowerUnit1" if i % 2 == 0 else "PowerUnit2"
    for i in range(4):
        flat[f"PowerUnits/PowerUnitAC{i}/Enable"] = True
    document = {}
    for path, value in flat.items():
        *parents, last = path.split("/")
        node = document
        for key in parents:
            node = node.setdefault(key, {})
        node[last] = value
    return document


def figure_conversion():
    from config.migration.UpgradeToYRB import CHARGEBOX_KEY_MAP, createFlatConfiguration, migrateChargeboxConfigToYrb

    document = old_layout_document()
    flat = createFlatConfiguration(document)
    unused = [old for old in CHARGEBOX_KEY_MAP if not any(key.startswith(old) for key in flat)]
    assert not unused, unused
    ns = {"convert": migrateChargeboxConfigToYrb, "deepcopy": copy.deepcopy, "document": document}
    native, floor = paired("convert(document)", "deepcopy(document)", ns, 200)
    return native / floor, f"{native * 1e6:.0f} us vs {floor * 1e6:.0f} us, {len(flat)} leaves"


# --- figure 9: the whole upgrade of an old charge-box file -------------------------------------------

def upgrade_ratio(old, patches, number=200, rounds=7):
    """Best times of upgrading fresh copies (made before the clock starts) and of copy.deepcopy of
    the same document, measured in turns."""
    import time

    native, floor = [], []
    for _ in range(rounds):
        documents = [copy.deepcopy(old) for _ in range(number)]
        start = time.perf_counter()
        for document in documents:
            for patch in patches:
                patch.apply(document, in_place=True)
        native.append((time.perf_counter() - start) / number)
        start = time.perf_counter()
        for _ in range(number):
            copy.deepcopy(old)
        floor.append((time.perf_counter() - start) / number)
    return min(native), min(floor)


def figure_upgrade():
    """The charge-box file of an old release (examples/old_chargebox_config.json: the oldest
    layout, so that every step has work) brought from the oldest version to the newest by the
    collector's patches, applied in place as the upgrade service does, against copy.deepcopy of
    the same document. The detail adds the same road for the conversion figure's document."""
    from config.data.Role import Role
    from config.migration.UpgradeStepCollector import _collector
    from config.migration.UpgradeSupport import WekResources, readConfigFile

    newest = readConfigFile(WekResources.getBaseConfigFilePath(Role.CHARGEBOX))["_version"]["Value"]
    patches = _collector.filterRules("0.1.0", newest, Role.CHARGEBOX)
    old = json.loads((REPO / "examples" / "old_chargebox_config.json").read_text())
    native, floor = upgrade_ratio(old, patches)
    other_native, other_floor = upgrade_ratio(old_layout_document(), patches)
    return native / floor, (f"{native * 1e6:.0f} us vs {floor * 1e6:.0f} us, {len(patches)} patches; "
                            f"figure 8's document: {other_native / other_floor:.2f}")

# The targets of each figure: on the target interpreter, and on 3.12 and later, where the build
# takes the public C API only (the instance dict through PyObject_GenericGetDict, no read of the
# type's version tag).
TARGETS = {
    "0": (1.0, 1.0),
    "1": (1.2, 1.5),
    "2": (0.5, 0.5),
    "3": (1.5, 1.6),
    "4": (0.3, 0.3),
    "5": (0.2, 0.2),
    "6": (1.2, 1.2),
    # The floor's own work (read_text and json.loads of the file) is the whole of the reader's, so
    # the target allows the noise of measuring that work twice.
    "7": (1.1, 1.1),
    "8": (1.0, 1.0),
    "9": (2.0, 2.0),
}


def target_for(figure_number):
    on_target, on_newer = TARGETS[figure_number]
    return on_target if sys.version_info < (3, 12) else on_newer


def make_view():
    from config.data.Role import Role
    from config.SettingsView import SettingsView
    from utils.singleton.RoleSingleton import RoleSingleton

    RoleSingleton.reset()
    view = SettingsView(Role.CHARGEBOX)
    view._router = QuietRouter()
    return view


def make_config(loop):
    from config.Config import Config
    from config.data.Role import Role
    from utils.singleton.RoleSingleton import RoleSingleton

    async def build():
        RoleSingleton.reset()
        return Config(Role.CHARGEBOX)

    config = loop.run_until_complete(build())
    if config._configSaveHandle:
        config._configSaveHandle.cancel()
    return config


HEARTBEAT = "OCPP/ConfigurationParameters/HeartbeatInterval"


# --- instructions per call (--callgrind) -------------------------------------------------------------

def callgrind_statements(figure_number, base_path, local_path):
    """The namespace and the native and floor statements of figure 1, 2, 3 or 4."""
    if figure_number == "1":
        return get_value_statements(make_view(), HEARTBEAT)
    if figure_number == "2":
        return set_value_statements(make_view(), HEARTBEAT, 120)
    if figure_number == "3":
        return build_config_statements(base_path, local_path)
    loop = asyncio.new_event_loop()
    return save_statements(loop, make_config(loop))


CALLGRIND_CALLS = {"1": 20_000, "2": 5_000, "3": 20, "4": 200}


def callgrind_child(figure_number, side, calls):
    """Runs one statement `calls` times after the set-up of its figure (under valgrind)."""
    import logging

    logging.basicConfig(level=logging.WARNING, stream=open(os.devnull, "w"))
    setup_work_dir()
    base_path, local_path = write_full_local_file()
    ns, native_stmt, floor_stmt = callgrind_statements(figure_number, base_path, local_path)
    statement = native_stmt if side == "native" else floor_stmt
    exec(compile(statement, "<statement>", "exec"), ns)  # first call outside the difference below
    exec(compile(f"for _ in range({calls}):\n    {statement}", "<loop>", "exec"), ns)


def callgrind_main():
    """Instructions per call: the whole run with and without the calls, counted by callgrind."""
    import re

    def instructions(figure_number, side, calls):
        out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
                              __file__, "--callgrind-child", figure_number, side, str(calls)],
                             capture_output=True, text=True, env=os.environ, check=True)
        return int(re.search(r"Collected : (\d+)", out.stderr).group(1))

    names = {"1": "getValue", "2": "setValueSucceeded", "3": "Config(CHARGEBOX)", "4": "save (_writeConfig)"}
    print(f"CPython {sys.version.split()[0]}: instructions per call (callgrind)")
    print(f"{'figure':<26} {'native':>12} {'floor':>12} {'ratio':>7}")
    for number, name in names.items():
        calls = CALLGRIND_CALLS[number]
        per_call = {side: (instructions(number, side, calls) - instructions(number, side, 0)) / calls
                    for side in ("native", "floor")}
        print(f"{number + ' ' + name:<26} {per_call['native']:>12.0f} {per_call['floor']:>12.0f} "
              f"{per_call['native'] / per_call['floor']:>7.2f}")
    return 0


def main():
    import logging

    # The log lines are made and written as in a device (level WARNING), but not onto the table.
    logging.basicConfig(level=logging.WARNING, stream=open(os.devnull, "w"))
    setup_work_dir()
    rows = []

    def figure(name, run):
        limit = target_for(name.split()[0] if name[0].isdigit() else "0")
        try:
            ratio, detail = run()
            rows.append((name, f"{ratio:7.2f}", f"<= {limit:.1f}", detail, ratio <= limit))
        except Exception as error:  # a module not built yet, or a failure: report it, go on
            rows.append((name, "    n/a", f"<= {limit:.1f}", f"{type(error).__name__}: {error}", False))

    sys.path.insert(0, str(REPO / "bench"))
    import bench_support

    figure("support-layer method call / Python method", bench_support.ratio)
    try:
        base_path, local_path = write_full_local_file()
    except Exception as error:
        base_path = local_path = None
        print("no local file:", error)

    figure("1 getValue / flat[path]['ConfigValue']", lambda: figure_get_value(make_view(), HEARTBEAT))
    figure("2 setValueSucceeded / the same write in Python", lambda: figure_set_value(make_view(), HEARTBEAT, 120))
    figure("3 Config(CHARGEBOX) / json.load of the files", lambda: figure_build_config(base_path, local_path))

    loop = asyncio.new_event_loop()
    holder = {}

    def config_object():
        if "config" not in holder:
            holder["config"] = make_config(loop)
        return holder["config"]

    figure("4 save (_writeConfig) / json.dumps(indent=4)", lambda: figure_save(loop, config_object()))
    figure("5 rescue validation / jsonschema.validate", lambda: figure_rescue_validation(config_object()))
    figure("6 peak memory Config / parsed files", figure_memory)
    figure("7 quickSettingsRead 3 keys / json.load", lambda: figure_quick_read(local_path))
    figure("8 old layout to sectioned / copy.deepcopy", figure_conversion)
    figure("9 upgrade oldest to newest / copy.deepcopy", figure_upgrade)
    loop.close()

    print(f"CPython {sys.version.split()[0]}")
    print(f"{'figure':<46} {'ratio':>7} {'target':>7}  detail")
    for name, ratio, target, detail, _ in rows:
        print(f"{name:<46} {ratio:>7} {target:>7}  {detail}")
    # Figure 1 stands on the private fast paths of support/fast_paths.hpp where the build has them.
    import _support_probe
    print(f"private fast paths in this build: {_support_probe.privateFastPaths or 'none (public C API only)'}")
    return 0 if all(ok for *_, ok in rows) else 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--callgrind-child"]:
        callgrind_child(*sys.argv[2:4], int(sys.argv[4]))
    elif sys.argv[1:2] == ["--callgrind"]:
        sys.exit(callgrind_main())
    else:
        sys.exit(main())
