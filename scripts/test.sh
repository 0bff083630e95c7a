#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in three
# configurations: plain, AddressSanitizer+UndefinedBehaviorSanitizer, and
# ThreadSanitizer.  Set FLINTOR_CONFIGS to run a subset ("plain asan tsan").
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
jobs="$(nproc)"
configs="${FLINTOR_CONFIGS:-plain asan tsan}"
status=0
for cfg in $configs; do
  build="$top/build/test-$cfg"
  case "$cfg" in
    plain) extra=() ;;
    asan)  extra=(-DFLINTOR_SANITIZE=ON) ;;
    tsan)  extra=(-DFLINTOR_TSAN=ON -DFLINTOR_BENCH=OFF) ;;
    *) echo "unknown configuration $cfg" >&2; exit 2 ;;
  esac
  echo "=== $cfg: build ==="
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLINTOR_SIM_USB=ON "${extra[@]}" >/dev/null
  cmake --build "$build" -j "$jobs" >"$build.log" 2>&1 || { tail -n 80 "$build.log"; echo "build failed: $cfg"; exit 1; }
  echo "=== $cfg: test ==="
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  if ! (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600); then
    status=1
  fi
done
exit $status
