#!/usr/bin/env bash
# `make package-check`: the Debian package on this machine, as an operator would use it.
# Installs build/tidewell_<version>_<arch>.deb with dpkg -i, checks what it installed and that
# it neither enabled nor started the service, runs the installed /usr/bin/tidewell -e on a
# generated installation for a few cleaning cycles, then removes (dpkg -r) and purges
# (dpkg --purge) the package and checks that the installation (recordings, database, log,
# state folder) and the operator's /etc/tidewell/registry.ini are untouched. Needs root; refuses to run where a tidewell
# package or /usr/bin/tidewell is already installed. Leaves the machine as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "package-check: FAILED: $*" >&2; exit 1; }
step() { printf '\n=== %s ===\n' "$1"; }

[ "$(id -u)" -eq 0 ] || fail "must run as root (dpkg -i)"
version=$(sed -n 's/^project(Tidewell VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
deb="build/tidewell_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "$deb is missing; run 'make package'"
if dpkg-query -W -f='${db:Status-Status}' tidewell 2>/dev/null | grep -q installed; then
  fail "a tidewell package is already installed here"
fi
[ ! -e /usr/bin/tidewell ] || fail "/usr/bin/tidewell exists"

work=$(mktemp -d /tmp/tidewell-package-check.XXXXXX)
made_etc_dir=0
made_registry=0
pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  if dpkg-query -W -f='${db:Status-Status}' tidewell 2>/dev/null | grep -q installed; then
    dpkg --purge tidewell >/dev/null 2>&1 || true
  fi
  [ "$made_registry" -eq 1 ] && rm -f /etc/tidewell/registry.ini
  [ "$made_etc_dir" -eq 1 ] && rmdir /etc/tidewell 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step "dpkg -i $deb"
dpkg -i "$deb"
for f in /usr/bin/tidewell /lib/systemd/system/tidewell.service /usr/share/man/man8/tidewell.8.gz \
         /usr/share/doc/tidewell/README.md /usr/share/doc/tidewell/copyright \
         /usr/share/doc/tidewell/examples/registry.ini /usr/share/doc/tidewell/examples/zarelraduzoraz.ini; do
  [ -f "$f" ] || fail "$f was not installed"
done
dpkg -L tidewell
[ ! -e /etc/systemd/system/multi-user.target.wants/tidewell.service ] || fail "the service was enabled"
echo "installed; not enabled"

step "Without a registry file"
if [ -e /etc/tidewell/registry.ini ]; then
  echo "skipped: this machine has /etc/tidewell/registry.ini"
else
  status=0
  err=$(cd "$work" && env -u TIDEWELL_REGISTRY /usr/bin/tidewell -e 2>&1) || status=$?
  echo "$err"
  [ "$status" -eq 2 ] || fail "exit code $status, expected 2"
  [[ "$err" == *"/etc/tidewell/registry.ini"* ]] || fail "the message does not name the file"
  [ ! -e /videolog ] || [ -z "$(find /videolog -newer "$work" -name '*.log' 2>/dev/null)" ] ||
    fail "a log was created below /videolog"
fi

step "A run of the installed service on a generated installation"
python3 tools/samplearchive.py generate "$work/sample" --quiet --cameras 4 --recordings 120 \
  --days 28 --protected 0.15 --interval 1000
registry="$work/sample/registry.ini"
install_dir=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["install_dir"])' \
  "$work/sample/manifest.json")
count_rows() { sqlite3 "$install_dir/VideoArchive.db" 'SELECT COUNT(*) FROM VideoEvents'; }
rows_before=$(count_rows)
(cd "$work" && exec env TIDEWELL_REGISTRY="$registry" /usr/bin/tidewell -e) &
pid=$!
log=""
for _ in $(seq 1 300); do
  [ -z "$log" ] && log=$(ls -1 "$install_dir"/videolog/Tidewell/*/"$pid".log 2>/dev/null | tail -n 1 || true)
  if [ -n "$log" ] && [ "$(grep -c 'deleteFilesAndRecordBdOnSize end' "$log" || true)" -ge 2 ]; then
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "tidewell -e exited with $status"
[ -n "$log" ] || fail "no log was written"
rows_after=$(count_rows)
echo "log: $log"
echo "recordings: $rows_before before, $rows_after after"
tr -d '\r' < "$log" | tail -n 4
[ "$rows_after" -lt "$rows_before" ] || fail "nothing was deleted"
[ -f "$install_dir/videolog/Tidewell/state/tidewell.lock" ] || fail "no instance lock in the state folder"

step "The operator's registry file"
if [ ! -e /etc/tidewell/registry.ini ]; then
  [ -d /etc/tidewell ] || { mkdir /etc/tidewell; made_etc_dir=1; }
  cp "$registry" /etc/tidewell/registry.ini
  made_registry=1
fi
registry_sum=$(sha256sum /etc/tidewell/registry.ini)
installation_sum=$(cd "$install_dir" && find . -print0 | sort -z | xargs -0 ls -ld --time-style=+%s | sha256sum)

step "dpkg -r tidewell, then dpkg --purge tidewell"
dpkg -r tidewell
for f in /usr/bin/tidewell /lib/systemd/system/tidewell.service /usr/share/doc/tidewell; do
  [ ! -e "$f" ] || fail "$f is still there after the removal"
done
dpkg --purge tidewell
left=$(dpkg-query -W -f='${db:Status-Status}' tidewell 2>/dev/null || true)
[ -z "$left" ] || [ "$left" = "not-installed" ] || fail "dpkg still lists the package: $left"
[ "$(sha256sum /etc/tidewell/registry.ini)" = "$registry_sum" ] || fail "the registry file changed"
[ "$(cd "$install_dir" && find . -print0 | sort -z | xargs -0 ls -ld --time-style=+%s | sha256sum)" = \
  "$installation_sum" ] || fail "the installation changed"
[ "$(count_rows)" -eq "$rows_after" ] || fail "the database changed"
echo "package gone; registry file, recordings, database, log and state folder untouched"

echo
echo "package-check: OK"
