# scripts/test --arm32: cross-builds the package for the target's architecture (armv7, hard float)
# and runs the whole suite under qemu-user on Debian's armhf CPython. Debian's release here packages
# no armhf CPython 3.10, so this run uses its 3.11; the modules are built against that interpreter's
# headers. Run as root: installs the cross compiler and qemu-user-static from Debian on the host when
# they are missing (refusing to if that would remove or upgrade any installed package) and registers
# the ARM binary format with the kernel. The armhf packages never enter the host's package database:
# they are fetched with a private apt configuration and unpacked into a sysroot. Downloads, the
# sysroot and the host tools stay under .arm32/ (git-ignored), the environment in .venv-arm32 and
# the build in build/arm32, so that a second run only rebuilds what changed and runs the suite.
# Arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

ARM_DIR="$REPO_DIR/.arm32"
SYSROOT="$ARM_DIR/sysroot"
VENV="$REPO_DIR/.venv-arm32"
BUILD="$REPO_DIR/build/arm32"
TRIPLET=arm-linux-gnueabihf
ARM_PYTHON=3.11
HOST_PACKAGES=(g++-arm-linux-gnueabihf qemu-user-static)
# The interpreter, its headers and the C++ runtime of the modules; apt adds what they depend on.
TARGET_PACKAGES=("python$ARM_PYTHON" "libpython$ARM_PYTHON-dev" libstdc++6)
export DEBIAN_FRONTEND=noninteractive

step() { echo "arm32: $*"; }

install_host_tools() {
    local missing=() package
    for package in "${HOST_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    step "installing ${missing[*]} from Debian"
    apt-get update -qq
    # What the install would do to the packages already there: nothing but adding new ones.
    local changes
    changes="$(apt-get install -s --no-install-recommends "${missing[@]}" | grep -E '^(Remv |Inst [^ ]+ \[)' || true)"
    if [ -n "$changes" ]; then
        echo "arm32: installing ${missing[*]} would change the host's own packages; not done:" >&2
        echo "$changes" >&2
        return 1
    fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Lets the kernel start ARM programs through qemu, so that the emulated interpreter runs when
# started by path (pytest-xdist's workers and the crash tests start sys.executable). The handler
# is Debian's own; it finds the ARM loader and libraries under QEMU_LD_PREFIX.
enable_emulation() {
    local formats=/proc/sys/fs/binfmt_misc
    if [ ! -e "$formats/register" ]; then
        mount -t binfmt_misc binfmt_misc "$formats"
    fi
    if [ ! -e "$formats/qemu-arm" ]; then
        grep -v '^#' /usr/lib/binfmt.d/qemu-arm.conf | head -n 1 > "$formats/register"
    fi
    grep -qx enabled "$formats/qemu-arm" || echo 1 > "$formats/qemu-arm"
}

# The armhf interpreter with its headers and libraries, unpacked into $SYSROOT. The apt
# configuration is the host's (its sources and keys) with the architecture, the package lists, the
# download cache and an empty package database of its own.
make_sysroot() {
    local stamp="$SYSROOT/.packages"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${TARGET_PACKAGES[*]}" ]; then return; fi
    step "fetching ${TARGET_PACKAGES[*]} (armhf) into $SYSROOT"
    local apt_dir="$ARM_DIR/apt"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
    : > "$apt_dir/status"
    # Only this set's packages get unpacked: no other release of one of them is left beside it.
    rm -f "$apt_dir"/archives/*.deb
    cat > "$apt_dir/apt.conf" <<EOF
APT::Architecture "armhf";
APT::Architectures { "armhf"; };
APT::Install-Recommends "false";
APT::Sandbox::User "root";
Dir::State "$apt_dir";
Dir::State::Lists "$apt_dir/lists";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir";
Dir::Cache::Archives "$apt_dir/archives";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
EOF
    APT_CONFIG="$apt_dir/apt.conf" apt-get update -qq
    APT_CONFIG="$apt_dir/apt.conf" apt-get install -y -qq --download-only "${TARGET_PACKAGES[@]}" >/dev/null
    rm -rf "$SYSROOT"
    mkdir -p "$SYSROOT"
    local deb
    for deb in "$apt_dir"/archives/*.deb; do dpkg-deb -x "$deb" "$SYSROOT"; done
    # Debian's pyconfig.h includes <arm-linux-gnueabihf/python3.11/pyconfig.h>: the one include
    # directory the build is given holds the headers and that path beside them.
    local include="$ARM_DIR/python-include" header
    rm -rf "$include"
    mkdir -p "$include/$TRIPLET"
    for header in "$SYSROOT/usr/include/python$ARM_PYTHON"/*; do ln -s "$header" "$include/"; done
    ln -s "$SYSROOT/usr/include/$TRIPLET/python$ARM_PYTHON" "$include/$TRIPLET/python$ARM_PYTHON"
    echo "${TARGET_PACKAGES[*]}" > "$stamp"
}

# CMake and Ninja for the build machine, in their own environment (the cross build needs CMake 4.1
# or later: policy CMP0190 makes FindPython ask the target's interpreter, through the emulator,
# for its extension suffix).
make_host_tools() {
    local tools="$ARM_DIR/tools"
    if [ ! -x "$tools/bin/cmake" ] || ! "$tools/bin/python" -c 'import sys' 2>/dev/null; then
        rm -rf "$tools"
        python3 -m venv "$tools"
    fi
    "$tools/bin/python" -m pip install --quiet "cmake>=4.1" ninja
}

# The requirements of the suite on the target: the package's dependencies, its test extra and the
# build's pybind11 (its headers; the build asks the target's interpreter where they are).
requirements() {
    "$ARM_DIR/tools/bin/python" - "$REPO_DIR/pyproject.toml" <<'EOF'
import re, sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
names = project["project"]["dependencies"] + project["project"]["optional-dependencies"]["test"]
names += [r for r in project["build-system"]["requires"] if re.match(r"pybind11\b", r)]
print("\n".join(names))
EOF
}

site_packages() { "$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'; }

# An environment of the emulated interpreter, with armv7l wheels of the requirements installed by
# the host's pip. Every glibc tag up to the sysroot's is listed: pip matches a manylinux_2_17 wheel
# only then, and would otherwise fall back silently to an old release without compiled parts.
make_venv() {
    if [ ! -x "$VENV/bin/python" ]; then
        "$SYSROOT/usr/bin/python$ARM_PYTHON" -m venv --without-pip "$VENV"
    fi
    local wanted stamp="$VENV/.requirements"
    wanted="$(requirements)"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then return; fi
    local glibc platforms=() minor names
    glibc="$("$VENV/bin/python" -c 'import os; print(os.confstr("CS_GNU_LIBC_VERSION").split(".")[1])')"
    for ((minor = 17; minor <= glibc; minor++)); do platforms+=(--platform "manylinux_2_${minor}_armv7l"); done
    platforms+=(--platform manylinux2014_armv7l --platform linux_armv7l)
    step "installing armv7l wheels into $VENV"
    mapfile -t names <<<"$wanted"
    "$ARM_DIR/tools/bin/python" -m pip install --quiet --upgrade --target "$(site_packages)" "${platforms[@]}" \
        --only-binary=:all: --implementation cp --python-version "$ARM_PYTHON" --abi "cp${ARM_PYTHON/./}" \
        "${names[@]}"
    echo "$wanted" > "$stamp"
}

# Configures (each run: it is quick and follows changes of the options), builds and installs the
# package into the environment's site-packages, with the test-only modules.
build_package() {
    "$ARM_DIR/tools/bin/cmake" -S "$REPO_DIR" -B "$BUILD" -G Ninja --log-level=WARNING \
        -DCMAKE_MAKE_PROGRAM="$ARM_DIR/tools/bin/ninja" \
        -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=armv7l \
        -DCMAKE_CXX_COMPILER="$TRIPLET-g++" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v qemu-arm-static);-L;$SYSROOT" \
        -DCMAKE_POLICY_DEFAULT_CMP0190=NEW \
        -DPython_EXECUTABLE="$VENV/bin/python" -DPython_INCLUDE_DIR="$ARM_DIR/python-include" \
        -DCMAKE_BUILD_TYPE=Release -DCONFIG_BUILD_PROBE=ON >/dev/null
    "$ARM_DIR/tools/bin/cmake" --build "$BUILD" -- --quiet
    "$ARM_DIR/tools/bin/cmake" --install "$BUILD" --prefix "$(site_packages)" >/dev/null
}

cd "$REPO_DIR"
start=$SECONDS
install_host_tools
enable_emulation
mkdir -p "$ARM_DIR"
make_sysroot
export QEMU_LD_PREFIX="$SYSROOT"
make_host_tools
make_venv
prepared=$SECONDS
build_package
built=$SECONDS
"$VENV/bin/python" - <<'EOF'
import platform, struct, sys
bits = struct.calcsize("P") * 8
print(f"arm32: CPython {platform.python_version()} ({sys.executable}) on {platform.machine()}, {bits}-bit pointers")
assert platform.machine().startswith("armv7") and bits == 32, "not the emulated 32-bit ARM interpreter"
EOF
status=0
"$VENV/bin/python" -m pytest -p no:cacheprovider -n auto "$@" || status=$?
step "set-up $((prepared - start)) s, build $((built - prepared)) s, suite $((SECONDS - built)) s"
exit $status
