"""The charge box's configuration at work, with the stand-in host.

In a temporary work directory: upgrade a local file written by an old release
(examples/old_chargebox_config.json) to the current layout through the upgrade patches, as the
host's upgrade service does; build Config on an event loop from it, read settings, make an accepted,
a refused and a clamped write (each with its change notice), let the debounced save go out as
write orders that the host's file writer carries out (the local file and the rescue copy), and end
with the shutdown write.
"""
import asyncio
import json
import logging
import os
import pathlib
import sys
import tempfile
import textwrap

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "host"))

HEARTBEAT = "OCPP/ConfigurationParameters/HeartbeatInterval"
SERIAL = "DeviceDetails/SerialNumber"
SAVE_DELAY_S = 0.5
OLD_FILE = REPO / "examples" / "old_chargebox_config.json"
UPGRADED_SETTINGS = ("DeviceDetails/Type", "System/LAN/LAN-STATIC/IP", "Dispenser/Plugs/Plug6/MeterAddress",
                     "System/ExtensionTemp/Sensor0/Derating/ShutdownTemp", "PowerStage/PowerUnit1/ControllerCanId")


def excerpt(text, *keys):
    """The first lines of a saved file, then the lines naming `keys`."""
    lines = text.splitlines()
    shown = lines[:3] + ["    ..."] + [line for line in lines if any(f'"{key}"' in line for key in keys)]
    return "\n".join("      " + line for line in shown)


def upgrade_old_file(local):
    """What the host's upgrade service does with the file of an old release: one patch per target
    version from the file's version to the base file's, applied in place, the reached version
    recorded, the file written back."""
    from config.data.Role import Role
    from config.migration.UpgradeStepCollector import _collector
    from config.migration.UpgradeSupport import WekResources, readConfigFile, writeConfigFile

    document = readConfigFile(OLD_FILE)
    start = document.get("_version", "0.1.0")
    newest = readConfigFile(WekResources.getBaseConfigFilePath(Role.CHARGEBOX))["_version"]["Value"]
    patches = _collector.filterRules(start, newest, Role.CHARGEBOX)
    print(f"upgrade   {OLD_FILE.name} (old layout, version {start}) to {newest}: {len(patches)} patches")
    for patch in patches:
        patch.apply(document, in_place=True)
        steps = ", ".join(operation["mutator"].__name__ for operation in patch.patch)
        print(textwrap.fill(steps, 100, initial_indent=f"    {str(patch.patch[0]['value']):<7} ",
                            subsequent_indent=" " * 12))
    document["_version"] = newest
    writeConfigFile(local, document)
    print(f"written   {local.name} with the sections {', '.join(document)}\n")


async def demo(work):
    from config.Config import Config
    from config.data.Role import Role
    from config.migration.UpgradeSupport import RescueResources, WekResources
    from messaging.messages.UserInteraction import ConfigParameterChangedMsg
    from messaging.Router import Router
    from utils.io.FileWriter import FileWriter

    Config.SAVE_DELAY_S = SAVE_DELAY_S
    router = Router()
    writer = FileWriter(router)
    router.register(ConfigParameterChangedMsg, lambda m: print(f"      notice: {m.path} = {m.value!r}"))

    local = WekResources.getConfigFilePath(Role.CHARGEBOX)
    rescue = RescueResources.getConfigFilePath()
    upgrade_old_file(local)
    config = Config(Role.CHARGEBOX)
    print(f"Config built for {Role.CHARGEBOX.value} from the upgraded file; fully migrated: {config.isFullyMigrated}")
    for path in UPGRADED_SETTINGS:
        print(f"read      {path} -> {config.getValue(path)!r}")

    print(f"\nread      {HEARTBEAT} -> {config.getValue(HEARTBEAT)!r}")
    for label, path, value in (("accepted", HEARTBEAT, 120), ("refused", SERIAL, "HACKED"),
                               ("clamped", HEARTBEAT, 5)):
        result, succeeded = config.setValueSucceeded(path, value)
        print(f"{label:<9} {path} = {value!r} -> {result!r} (success: {succeeded})")
        await asyncio.sleep(0)  # the router delivers the change notice on the loop

    print(f"\nwaiting {SAVE_DELAY_S} s for the debounced save ...")
    await asyncio.sleep(SAVE_DELAY_S + 0.2)
    print(f"written by the host's file writer: {', '.join(p.relative_to(work).as_posix() for p in writer.writtenPaths)}")
    text = local.read_text()
    print(f"\n  {local.relative_to(work)} ({len(text)} bytes, sorted keys, indent 4):")
    print(excerpt(text, "HeartbeatInterval", "SerialNumber"))
    rescue_text = rescue.read_text()
    copy = json.loads(rescue_text)
    print(f"\n  {rescue.relative_to(work)} ({len(rescue_text)} bytes): the rescue copy, sections {sorted(copy)}")
    print(excerpt(rescue_text, "CsAddress", "HeartbeatInterval"))

    print("\nbefore shutdown")
    result = config.setValue(HEARTBEAT, 600)
    print(f"accepted  {HEARTBEAT} = 600 -> {result!r}")
    await asyncio.sleep(0)
    await config.shutdownConfigWrite()
    saved = json.loads(local.read_text())["OCPP"]["ConfigurationParameters"]["HeartbeatInterval"]
    print(f"shutdown write: pending save cancelled, local file written directly ({HEARTBEAT} = {saved})")


def main():
    # Warnings of the loading (no deprecated-settings file in a new work directory) are routine here.
    logging.basicConfig(level=logging.ERROR, format="      log %(levelname)s %(name)s: %(message)s")
    with tempfile.TemporaryDirectory(prefix="config-demo-") as directory:
        work = pathlib.Path(directory)
        for system, variable in (("wek", "WEK_WORK_FILES_DIR"), ("rescue", "RESCUEOS_WORK_FILES_DIR")):
            (work / system / "config").mkdir(parents=True)
            os.environ[variable] = str(work / system)
        # The rescue system's file exists on a device; only then is the rescue copy kept up to date.
        (work / "rescue" / "config" / "config.json").write_text("{}")
        print(f"work directory: {work}\n")
        asyncio.run(demo(work))


if __name__ == "__main__":
    main()
