#!/usr/bin/env bash
# `make bench`: the cleaning cycle at archive scale against baselines measured in the same run.
# `make bench` installs what is missing and builds the Release executable in build-bench/
# first; run alone, this script expects build-bench/bin/tidewell (or --tidewell PATH).
# Settings come from BENCH_SCALE, BENCH_DELETE, BENCH_REPS, BENCH_SCENARIOS, BENCH_INDEXES,
# BENCH_WORKDIR (and the other BENCH_* variables in tools/README.md) or from flags, passed on
# to tools/bench.py. It removes its temporary installations itself, also on failure or Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian's interpreter, as the tests use: the benchmark needs nothing beyond its standard library.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
exec "$PYTHON" tools/bench.py "$@"
