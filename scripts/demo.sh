#!/usr/bin/env bash
# `make demo`: Tidewell on a generated sample installation.
# Writes a recorder installation into build/demo (weeks of recordings for five cameras: two
# with encrypted settings, one with retention 0, some recordings protected), runs
# `build/bin/tidewell -e` over a few short cleaning cycles, stops it with SIGTERM, and prints
# the archive per camera and per drive before and after (`tidewellctl status` too, and
# `tidewellctl plan` before the run), then the log file and its last lines.
# `make demo` installs the dependencies and builds first; run alone, this script expects
# build/bin/tidewell to exist.
set -euo pipefail
cd "$(dirname "$0")/.."

TIDEWELL=build/bin/tidewell
TIDEWELLCTL=build/bin/tidewellctl
DEMO=build/demo
CYCLES=3
INTERVAL_MS=2000
PYTHON=python3

for program in "$TIDEWELL" "$TIDEWELLCTL"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; run 'make demo' (or 'make build') first" >&2
    exit 1
  fi
done

# tidewellctl's exit code 1 means "a problem found" (the demo's installation has none that
# stops it); 2, a usage or configuration error (or 3, a refused removal), ends the demo.
ctl() {
  local code=0
  "$TIDEWELLCTL" "$@" || code=$?
  if [ "$code" -ge 2 ]; then
    echo "demo: tidewellctl $* failed with exit code $code" >&2
    exit 1
  fi
  echo "(tidewellctl $1: exit code $code)"
}

section() { printf '\n=== %s ===\n' "$1"; }

section "Sample installation in $DEMO"
"$PYTHON" tools/samplearchive.py generate "$DEMO" --replace \
  --cameras 5 --recordings 150 --days 28 --protected 0.15 \
  --content sparse --interval "$INTERVAL_MS"
export TIDEWELL_REGISTRY="$PWD/$DEMO/registry.ini"
echo "Cleaning interval: $INTERVAL_MS ms; settings passphrase and camera password are in the ini file"

section "Before"
"$PYTHON" tools/samplearchive.py summary
"$PYTHON" tools/samplearchive.py summary --json >"$DEMO/summary-before.json"

section "tidewellctl status (before)"
ctl status

section "tidewellctl plan: what the first cycle will delete"
ctl plan

install_dir=$("$PYTHON" -c 'import json,sys; print(json.load(open(sys.argv[1]))["install_dir"])' \
  "$DEMO/summary-before.json")

section "Running $TIDEWELL -e for $CYCLES cleaning cycles"
"$TIDEWELL" -e &
pid=$!
stop_service() { kill -TERM "$pid" 2>/dev/null || true; }
trap stop_service EXIT

# The log is install_dir/videolog/Tidewell/<day>/<pid>.log; each cycle ends with the line
# "deleteFilesAndRecordBdOnSize end". Wait for the cycles, giving up after a minute.
log=""
cycles=0
for _ in $(seq 1 600); do
  if [ -z "$log" ]; then
    log=$(ls -1 "$install_dir"videolog/Tidewell/*/"$pid".log 2>/dev/null | tail -n 1 || true)
  fi
  if [ -n "$log" ]; then
    cycles=$(grep -c 'deleteFilesAndRecordBdOnSize end' "$log" || true)
    [ "$cycles" -ge "$CYCLES" ] && break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
echo "Cycles run: $cycles; sending SIGTERM to $pid"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
trap - EXIT
echo "tidewell exited with $status"

section "After"
"$PYTHON" tools/samplearchive.py summary
"$PYTHON" tools/samplearchive.py summary --json >"$DEMO/summary-after.json"

section "tidewellctl status (after)"
ctl status

section "What the cycles deleted"
"$PYTHON" - "$DEMO/summary-before.json" "$DEMO/summary-after.json" <<'EOF'
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:3])
rows_after = {c["gindex"]: c for c in after["cameras"]}
print("  %-10s %-6s %12s %12s %16s" % ("Camera", "Days", "Deleted", "Kept", "Protected kept"))
for b in before["cameras"]:
    a = rows_after[b["gindex"]]
    days = "-" if b["retention_days"] is None else b["retention_days"]
    print("  %-10s %-6s %12d %12d %10d of %d" % (b["name"], days, b["rows"] - a["rows"], a["rows"],
                                                 a["protected"], b["protected"]))
EOF

section "Log"
if [ -n "$log" ]; then
  echo "$log"
  echo
  tail -n 20 "$log" | tr -d '\r'
  echo
else
  echo "no log file was found below ${install_dir}videolog"
fi

if [ "$status" -ne 0 ] || [ "$cycles" -lt "$CYCLES" ]; then
  echo "demo: tidewell exited with $status after $cycles cycles" >&2
  exit 1
fi
