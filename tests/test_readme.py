"""The README's "Use" section runs as printed: its example, saved as the file its commands name,
run by those commands from the clone's root."""
import json
import os
import pathlib
import re
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
README = REPO / "README.md"


def use_section():
    text = README.read_text()
    section = re.search(r"^## Use\n(.*?)^## ", text, re.S | re.M)
    assert section, "README.md has no 'Use' section"
    return section.group(1)


def code_block(section, language):
    blocks = re.findall(rf"^```{language}\n(.*?)^```\n", section, re.S | re.M)
    assert len(blocks) == 1, f"the 'Use' section holds {len(blocks)} {language} blocks, not one"
    return blocks[0]


def test_use_example_runs_as_the_readme_says(tmp_path):
    section = use_section()
    example = tmp_path / "use.py"
    example.write_text(code_block(section, "python"))
    commands = code_block(section, "sh")
    # The interpreter of this run stands for .venv's (the suite also runs in the sanitizer's and
    # 3.13's environments); mktemp makes the work directories below the test's own directory.
    assert ".venv/bin/python use.py" in commands
    commands = commands.replace(".venv/bin/python use.py", f'"{sys.executable}" "{example}"')
    # The environment of the run, less what the commands are to set (the sanitizer's preloaded
    # runtime stays).
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "WEK_WORK_FILES_DIR", "RESCUEOS_WORK_FILES_DIR")}
    env["TMPDIR"] = str(tmp_path)
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", commands], cwd=REPO, env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    heartbeat = "OCPP/ConfigurationParameters/HeartbeatInterval"
    assert run.stdout.splitlines() == [f"read {heartbeat} 300", f"write {heartbeat} 120 accepted"]
    # The shutdown write left the accepted value in the local file of the new work directory.
    written = list(tmp_path.glob("*/config/config.json"))
    assert len(written) == 1, sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*"))
    assert json.loads(written[0].read_text())["OCPP"]["ConfigurationParameters"]["HeartbeatInterval"] == 120

