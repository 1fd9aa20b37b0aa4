#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with ctest.
#
#   scripts/test.sh [--sanitize | --tsan] [ctest arguments...]
#
# --sanitize builds into build-sanitize with AddressSanitizer and
# UndefinedBehaviorSanitizer (leak detection on) and runs the suite there; any
# finding fails the test that made it.
# --tsan builds into build-tsan with ThreadSanitizer and runs the suite there;
# a data race fails the test that made it. scripts/tsan.supp names the few
# reports that are not races (each with why).
#
# The plain run also builds the fuzz targets with clang into build-fuzz (the
# libraries they read their inputs with, not the whole helper or its tests)
# and fuzzes each for RZ_FUZZ_SECONDS (default 5) before the suite runs; a
# crash, a sanitizer finding, a leak or an input over the time limit fails
# the run once the suite has run. RZ_FUZZ_SECONDS=0, or ctest's -N, leaves
# fuzzing out.
SANITIZE=0
TSAN=0
if [ "${1:-}" = "--sanitize" ]; then
  SANITIZE=1
  shift
elif [ "${1:-}" = "--tsan" ]; then
  TSAN=1
  shift
fi
if ((SANITIZE)); then
  RZ_BUILD_DIR="${RZ_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-sanitize}"
elif ((TSAN)); then
  RZ_BUILD_DIR="${RZ_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-tsan}"
fi
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rz_install_missing
if ((TSAN)); then
  export TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp:second_deadlock_stack=1:history_size=4${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  rz_build -DRZ_TSAN=ON -DRZ_BUILD_BENCH=OFF
elif ((SANITIZE)); then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  # The benchmarks are not run here; they would only lengthen the build.
  rz_build -DRZ_SANITIZE=ON -DRZ_BUILD_BENCH=OFF
else
  rz_build
fi

fuzz_failed=0
if ! ((SANITIZE || TSAN)) && [ "${RZ_FUZZ_SECONDS:-5}" != 0 ] && [[ " $* " != *" -N "* && " $* " != *" --show-only"* ]]; then
  RZ_BUILD_DIR="$ROOT/build-fuzz" bash "$ROOT/scripts/fuzz.sh" --check "${RZ_FUZZ_SECONDS:-5}" || fuzz_failed=1
fi

cd "$BUILD_DIR"
ctest --output-on-failure -j "$RZ_JOBS" "$@"
if ((fuzz_failed)); then
  echo "test.sh: the fuzz targets did not build, or fuzzing found a fault (above, before the suite's run)" >&2
  exit 1
fi
