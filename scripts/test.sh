#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in three
# configurations: plain, AddressSanitizer+UndefinedBehaviorSanitizer, and
# ThreadSanitizer; builds the project with CMake's default options ("default",
# build only: the release form of the library with the tests and benchmarks);
# then builds the libFuzzer targets with clang and gives each a short smoke
# run ("fuzz").  The plain configuration also runs every benchmark program
# once, briefly.  Set FLINTOR_CONFIGS to run a subset, in the order given
# ("plain tsan asan fuzz default").
#
# The tests spend most of their time waiting on simulated devices, servers
# and boot-loaders, and the builds on the processors: so each
# configuration's tests (the fuzz targets' smoke runs too) run in the
# background while the next configuration builds.  Each one's output is
# printed whole once it has finished.
#
# A longer fuzzing run of one target (after a "fuzz" build; new inputs go to
# the first folder, the committed seeds are only read):
#   mkdir -p /tmp/fz && build/fuzz/fuzz/fuzz_birdfile -max_total_time=3600 -jobs=4 -workers=4 /tmp/fz fuzz/corpus/birdfile
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
jobs="$(nproc)"
configs="${FLINTOR_CONFIGS:-plain tsan asan fuzz default}"
status=0
passed=0
failed=0
skipped=0
started=$SECONDS
# Counts that background runs hand back: one "passed failed skipped" line a
# file, in $counts.
counts="$(mktemp -d)"
trap 'rm -rf "$counts"' EXIT
count() { echo "$1 $2 $3" >>"$counts/$4"; }
# Runs each fuzz/fuzz_*.cpp target of the build in $2 for about 5 seconds
# on a copy of its seed corpus fuzz/corpus/<name without fuzz_>/ (the repo is
# never written).  A crash, leak or sanitizer report fails the run; the input
# that caused it is kept in build/fuzz/artifacts/.
run_fuzz() {
  local build="$2"
  mkdir -p "$build/artifacts"
  local rc=0 src name exe work
  for src in "$top"/fuzz/fuzz_*.cpp; do
    [ -e "$src" ] || continue
    name="$(basename "$src" .cpp)"
    exe="$build/fuzz/$name"
    work="$(mktemp -d)"
    if [ -d "$top/fuzz/corpus/${name#fuzz_}" ]; then
      cp -R "$top/fuzz/corpus/${name#fuzz_}/." "$work/"
    fi
    echo "--- $name ---"
    if ! ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        "$exe" -max_total_time=5 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$name-" "$work" >"$build/$name.log" 2>&1; then
      tail -n 60 "$build/$name.log"
      echo "fuzzer failed: $name (input kept in $build/artifacts/)"
      rc=1
      count 0 1 0 fuzz
    else
      grep -E '^stat::number_of_executed_units' "$build/$name.log" || true
      count 1 0 0 fuzz
    fi
    rm -rf "$work"
  done
  return $rc
}

# Runs every bench/bench_*.cpp program of the build in $1 once, briefly
# (FLINTOR_BENCH_SMOKE: benchmarks that fix their own counts of iterations
# or rounds shrink them to one or a few).  A program that
# is missing, exits non-zero, or reports a benchmark error ("ERROR OCCURRED",
# a skip with an error) fails the run; its output stays in <build>/<name>.log.
run_bench() {
  local build="$1" rc=0 src name exe log
  echo "=== benchmarks ==="
  for src in "$top"/bench/bench_*.cpp; do
    [ -e "$src" ] || continue
    name="$(basename "$src" .cpp)"
    exe="$build/bench/$name"
    log="$build/$name.log"
    echo "--- $name ---"
    local start=$SECONDS code=0
    FLINTOR_BENCH_SMOKE=1 timeout -k 10 600 "$exe" --benchmark_min_time=0.01 >"$log" 2>&1 || code=$?
    if [ "$code" -ne 0 ] || grep -q 'ERROR OCCURRED' "$log"; then
      tail -n 40 "$log"
      if [ "$code" -ne 0 ]; then
        echo "benchmark failed: $name (exit code $code)"
      else
        echo "benchmark failed: $name (it reported an error)"
      fi
      rc=1
      count 0 1 0 bench
    else
      grep -E '^BM_' "$log" || true
      echo "ran in $((SECONDS - start)) s"
      count 1 0 0 bench
    fi
  done
  return $rc
}

# Runs the tests of the build in $2 for configuration $1 (and, for plain,
# the benchmarks after them); everything it prints goes to $2.run.log.  Its
# exit code: 0 when all passed.
run_tests() {
  local cfg="$1" build="$2" rc=0
  if ! (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600) >"$build.ctest.log" 2>&1; then
    rc=1
  fi
  cat "$build.ctest.log"
  # "100% tests passed, 0 tests failed out of 409" and the list of skipped ones
  local summary total bad skip
  summary="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$build.ctest.log" | tail -n 1 || true)"
  if [ -z "$summary" ]; then
    rc=1
    count 0 1 0 "$cfg"
  else
    total="$(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')"
    bad="$(echo "$summary" | sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/')"
    skip="$(grep -cE '\(Skipped\)$' "$build.ctest.log" || true)"
    count $((total - bad - skip)) "$bad" "$skip" "$cfg"
  fi
  if [ "$cfg" = plain ]; then
    run_bench "$build" || rc=1
  fi
  return $rc
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp"

running=()   # "cfg pid build" of the test runs under way
for cfg in $configs; do
  build="$top/build/test-$cfg"
  runner=run_tests
  compilers=()
  case "$cfg" in
    plain)   extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLINTOR_SIM_USB=ON) ;;
    asan)    extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLINTOR_SIM_USB=ON -DFLINTOR_SANITIZE=ON -DFLINTOR_BENCH=OFF) ;;
    tsan)    extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLINTOR_SIM_USB=ON -DFLINTOR_TSAN=ON -DFLINTOR_BENCH=OFF) ;;
    # CMake's defaults, nothing set: it is built, not run (its library has
    # no simulated devices to test against).
    default) extra=(); build="$top/build/default"; runner="" ;;
    fuzz)    extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                    -DFLINTOR_FUZZ=ON -DFLINTOR_TESTS=OFF -DFLINTOR_BENCH=OFF)
             compilers=(CC=clang CXX=clang++); build="$top/build/fuzz"; runner=run_fuzz ;;
    *) echo "unknown configuration $cfg" >&2; exit 2 ;;
  esac
  echo "=== $cfg: build ($((SECONDS - started)) s) ==="
  # A cache left by an earlier run with other options would hide the
  # defaults: the default configuration always starts from a fresh one.
  [ "$cfg" = default ] && rm -f "$build/CMakeCache.txt"
  if ! { env "${compilers[@]}" cmake -S "$top" -B "$build" "${extra[@]}" >/dev/null &&
         cmake --build "$build" -j "$jobs" >"$build.log" 2>&1; }; then
    tail -n 80 "$build.log"
    echo "build failed: $cfg"
    status=1
    failed=$((failed + 1))
    continue
  fi
  if [ -n "$runner" ]; then
    echo "=== $cfg: started in the background ==="
    "$runner" "$cfg" "$build" >"$build.run.log" 2>&1 &
    running+=("$cfg $! $build")
  fi
done
for entry in "${running[@]}"; do
  read -r cfg pid build <<<"$entry"
  rc=0
  wait "$pid" || rc=$?
  echo "=== $cfg: tests (done by $((SECONDS - started)) s) ==="
  cat "$build.run.log"
  [ "$rc" -eq 0 ] || status=1
done
for f in "$counts"/*; do
  [ -e "$f" ] || continue
  while read -r p fl sk; do
    passed=$((passed + p))
    failed=$((failed + fl))
    skipped=$((skipped + sk))
  done <"$f"
done
echo "whole run: $((SECONDS - started)) s"
echo "flintor: $passed passed, $failed failed, $skipped skipped"
exit $status
