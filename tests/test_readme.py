"""The README as a user reads it: the "Use" section runs as printed (its example, saved as the file
its commands name, run by those commands from the clone's root), and every public class, function
and method of its module table says what it is in help()."""
import importlib
import inspect
import json
import os
import pathlib
import pydoc
import re
import subprocess
import sys

import pytest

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



def table_modules():
    """The modules of the README's table, by package path."""
    modules = re.findall(r"^\| `(config(?:\.\w+)+)` \|", README.read_text(), re.M)
    assert len(modules) == 16, modules
    return modules


def public_objects(module_name):
    """(qualified name, object) of every public class and function the module defines, and of the
    methods and properties it defines in those classes (public names and special methods)."""
    module = importlib.import_module(module_name)
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module_name:
            continue
        if isinstance(value, type):
            yield name, value
            for attribute, member in vars(value).items():
                special = attribute.startswith("__") and attribute.endswith("__")
                if attribute.startswith("_") and not special:
                    continue
                function = member.fget if isinstance(member, property) else getattr(member, "__func__", member)
                if inspect.isroutine(function) and getattr(function, "__module__", None) == module_name:
                    yield f"{name}.{attribute}", getattr(value, attribute)
        elif callable(value):
            yield name, value


def summary_problem(doc):
    """What keeps `doc` from being a docstring with a one-line summary, or None."""
    if not isinstance(doc, str) or not doc.strip():
        return "no docstring"
    lines = doc.splitlines()
    if lines[0] != lines[0].strip() or not lines[0].endswith("."):
        return f"summary line {lines[0]!r} is no sentence on its own line"
    if len(lines) > 1 and lines[1].strip():
        return "the summary runs over more than one line"
    return None


@pytest.mark.parametrize("module_name", table_modules())
def test_every_public_name_of_the_table_has_a_one_line_docstring(module_name):
    problems = {name: summary_problem(obj.__doc__) for name, obj in public_objects(module_name)}
    assert {name: problem for name, problem in problems.items() if problem} == {}


def test_help_shows_the_docstrings():
    from config.Config import Config
    from config.migration.UpgradeSteps import migrateGfdModeTo4_1_0

    text = pydoc.render_doc(Config, renderer=pydoc.plaintext)
    assert Config.__doc__ in text
    for member in ("createConfigBackup", "shutdownConfigWrite", "getValue", "isFullyMigrated"):
        assert getattr(Config, member).__doc__ in text, member
    # A wrapped step carries the docstring of the step it wraps.
    assert migrateGfdModeTo4_1_0.__doc__ == migrateGfdModeTo4_1_0.__wrapped__.__doc__
    assert migrateGfdModeTo4_1_0.__doc__ in pydoc.render_doc(migrateGfdModeTo4_1_0, renderer=pydoc.plaintext)
