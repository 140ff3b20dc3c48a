# Shared set-up of the project's commands: finds a CPython (3.10, the target, unless told
# otherwise), makes a virtual environment and installs the package into it (built from this
# checkout). Sourced by scripts/test and scripts/demo.
set -euo pipefail

REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TARGET_PYTHON=3.10

# find_python [X.Y]: the interpreter of CPython X.Y (default the target). For the target, $PYTHON
# overrides. Looks on PATH, then in pyenv, then in /usr; a version pyenv knows but has not
# installed yet is installed with pyenv.
find_python() {
    local want="${1:-$TARGET_PYTHON}"
    local check="import sys; assert '%d.%d' % sys.version_info[:2] == '$want'"
    if [ "$want" = "$TARGET_PYTHON" ] && [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
    if command -v "python$want" >/dev/null 2>&1 && "python$want" -c "$check" 2>/dev/null; then
        command -v "python$want"; return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        local version
        version="$(pyenv versions --bare 2>/dev/null | grep -E "^${want//./\\.}(\\.[0-9]+)?\$" | sort -V | tail -n 1 || true)"
        if [ -z "$version" ]; then
            version="$(pyenv latest --known "$want" 2>/dev/null || true)"
            if [ -n "$version" ]; then
                echo "installing CPython $version with pyenv" >&2
                pyenv install --skip-existing "$version" >&2
            fi
        fi
        if [ -n "$version" ] && [ -x "$(pyenv root)/versions/$version/bin/python$want" ]; then
            echo "$(pyenv root)/versions/$version/bin/python$want"; return
        fi
    fi
    for candidate in "/usr/bin/python$want" "/usr/local/bin/python$want"; do
        if [ -x "$candidate" ] && "$candidate" -c "$check" 2>/dev/null; then echo "$candidate"; return; fi
    done
    if [ "$want" = "$TARGET_PYTHON" ]; then
        echo "CPython $want was not found; set PYTHON to its interpreter" >&2
    else
        echo "CPython $want was not found (pyenv install $want provides it)" >&2
    fi
    return 1
}

# prepare_venv <venv dir> <build dir> [--python X.Y] [extra config settings...]
prepare_venv() {
    local venv="$1" build="$2"; shift 2
    local want="$TARGET_PYTHON"
    if [ "${1:-}" = "--python" ]; then want="$2"; shift 2; fi
    if [ ! -x "$venv/bin/python" ]; then
        "$(find_python "$want")" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    # Build requirements go into the environment itself so that the build directory can be kept
    # between runs (an isolated build environment would change its paths every time).
    "$venv/bin/python" -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=2.12,<4"
    "$venv/bin/python" -m pip install --quiet --no-build-isolation \
        --config-settings=build-dir="$build" "$@" "$REPO_DIR[test]"
}
