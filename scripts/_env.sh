# Shared set-up of the project's commands: finds CPython 3.10, makes a virtual environment and
# installs the package into it (built from this checkout). Sourced by scripts/test and scripts/demo.
set -euo pipefail

REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

find_python310() {
    if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
    if command -v python3.10 >/dev/null 2>&1 && python3.10 -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
        command -v python3.10; return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        local version
        version="$(pyenv versions --bare 2>/dev/null | grep -E '^3\.10(\.[0-9]+)?$' | sort -V | tail -n 1 || true)"
        if [ -n "$version" ] && [ -x "$(pyenv root)/versions/$version/bin/python3.10" ]; then
            echo "$(pyenv root)/versions/$version/bin/python3.10"; return
        fi
    fi
    for candidate in /usr/bin/python3.10 /usr/local/bin/python3.10; do
        if [ -x "$candidate" ]; then echo "$candidate"; return; fi
    done
    echo "CPython 3.10 was not found; set PYTHON to its interpreter" >&2
    return 1
}

# prepare_venv <venv dir> <build dir> [extra config settings...]
prepare_venv() {
    local venv="$1" build="$2"; shift 2
    if [ ! -x "$venv/bin/python" ]; then
        "$(find_python310)" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    # Build requirements go into the environment itself so that the build directory can be kept
    # between runs (an isolated build environment would change its paths every time).
    "$venv/bin/python" -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=2.12"
    "$venv/bin/python" -m pip install --quiet --no-build-isolation \
        --config-settings=build-dir="$build" "$@" "$REPO_DIR[test]"
}
