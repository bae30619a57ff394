#!/usr/bin/env bash
# Prepares a machine for building and testing: system packages, the project's
# virtual environment at .venv with its Python packages, and a configured
# build tree at build/. Safe to run again; it only does what is missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# clang and its runtime libraries (libFuzzer, sanitizers) build the second
# compiler's tree and the fuzz targets (tools/fuzz.sh).
apt_packages=(cmake ninja-build g++ pkg-config libicu-dev libre2-dev libgtest-dev ccache clang libclang-rt-dev)
missing=()
for package in "${apt_packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing system packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python() {
  if [ -x /usr/bin/python3.13 ]; then echo /usr/bin/python3.13; return; fi
  if command -v pyenv >/dev/null 2>&1; then
    local version
    version="$(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$' | sort -V | tail -n 1)"
    if [ -n "$version" ]; then echo "$(pyenv root)/versions/$version/bin/python3.13"; return; fi
  fi
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c '' 2>/dev/null; then
    command -v python3.13; return
  fi
  echo "Python 3.13 was not found (tried /usr/bin/python3.13, pyenv, PATH)" >&2
  exit 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  rm -rf .venv
  "$(find_python)" -m venv .venv
fi
if ! .venv/bin/python -c 'import pyarrow, pytest' 2>/dev/null; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q pyarrow pytest
fi

build_type="${TARNVEL_BUILD_TYPE:-Release}"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
    -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
fi
cmake --build build
