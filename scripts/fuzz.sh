#!/usr/bin/env bash
# Runs every fuzz harness of build-fuzz/bin for FUZZ_SECONDS seconds each (default 60), one after
# the other, on a working copy of its committed seed corpus (tests/fuzz/corpus/<name>); new
# inputs go to build-fuzz/corpus/<name>, never into the repository. A crash or a failed property
# leaves its input in build-fuzz/findings/<name>/ and fails the run.
#   FUZZERS="oledate pathtext"  only these harnesses
#   FUZZ_LOG_DIR=dir            each harness's libFuzzer output also goes to dir/<name>.log
# Prints one line per harness: executions, seconds, findings.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
names=${FUZZERS:-camerasettings cryptodata registry ininumbers oledate pathtext filedeleter}
log_dir=${FUZZ_LOG_DIR:-build-fuzz/logs}
mkdir -p "$log_dir"
failed=0
summary=()
# Absolute paths: a harness may change its current directory before libFuzzer reads them.
root=$PWD
for name in $names; do
  binary=$root/build-fuzz/bin/fuzz_$name
  seeds=$root/tests/fuzz/corpus/$name
  work=$root/build-fuzz/corpus/$name
  findings=$root/build-fuzz/findings/$name
  log=$log_dir/$name.log
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing (make fuzz builds it)" >&2
    exit 2
  fi
  mkdir -p "$work" "$findings"
  echo "fuzz: $name for ${seconds}s (log $log)"
  start=$(date +%s)
  # -max_len keeps mutations small; longer seeds (the deeply nested document) still run whole
  # in the ctest replay. Leak checks stay on: a leak is a finding too.
  "$binary" -max_total_time="$seconds" -max_len=8192 -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1
  status=$?
  elapsed=$(( $(date +%s) - start ))
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$findings" -type f | wc -l)
  line="fuzz: $name executions ${executions:-?} seconds $elapsed findings $found exit $status"
  summary+=("$line")
  echo "$line"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    tail -n 30 "$log" >&2
  fi
done
printf '%s\n' "${summary[@]}"
exit $failed
