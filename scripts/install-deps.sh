#!/usr/bin/env bash
# Installs every Debian package that building, testing, packaging, the demo and fuzzing need
# (systemd only for systemd-analyze, which checks the unit; nothing is started; python3-jsonschema
# for the tests that validate tidewellctl's JSON against its schema).
# Idempotent: prints nothing and changes nothing when all of them are present;
# runs `apt-get update` only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config
  qtbase5-dev libqt5sql5-sqlite libsqlite3-dev
  libssl-dev openssl
  libboost-filesystem-dev libboost-system-dev
  sqlite3 python3 python3-jsonschema tzdata
  util-linux e2fsprogs
  faketime
  libsystemd-dev
  systemd file dpkg-dev lintian
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
