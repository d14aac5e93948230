#!/usr/bin/env bash
# Makes (once) a Debian 11 root with GCC 10, CMake, Ninja and the arm64 cross
# compiler. Objects built in it need no glibc newer than Debian 11's, and its
# libc and libstdc++ serve the old-system compatibility run. Prints the root's path.
#
#   scripts/debian11-root.sh          # cache folder from DIRTALLY_CACHE_DIR (scripts/cache.js sets it),
#                                     # else $XDG_CACHE_HOME/dirtally, else ~/.cache/dirtally
set -euo pipefail

cache="${DIRTALLY_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dirtally}"
root="$cache/debian11-root"
mirror="${DIRTALLY_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
packages=g++,cmake,ninja-build,g++-aarch64-linux-gnu

if [ -e "$root/.complete" ]; then
  echo "$root"
  exit 0
fi

if ! command -v debootstrap >/dev/null; then
  echo "installing: debootstrap" >&2
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >&2
fi

# Built beside its final place and renamed, so a run cut short leaves no root
# that looks whole.
partial="$root.partial"
rm -rf "$partial"
mkdir -p "$cache"
echo "making the Debian 11 root in $root (a few minutes, once)" >&2
debootstrap --variant=minbase --include="$packages" bullseye "$partial" "$mirror" >&2
touch "$partial/.complete"
mv "$partial" "$root"
echo "$root"
