#!/usr/bin/env bash
# Installs what is missing, builds the release flintor and runs it with the
# given arguments.  Build output goes to build/release.log.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
build="$top/build/release"
mkdir -p "$build"
if ! { cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFLINTOR_TESTS=OFF \
        && cmake --build "$build" --target flintor -j "$(nproc)"; } >"$build.log" 2>&1; then
  cat "$build.log" >&2
  echo "flintor: build failed (see $build.log)" >&2
  exit 2
fi
exec "$build/flintor" "$@"
