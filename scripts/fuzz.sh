#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang into build-fuzz (a
# configuration of its own: the gcc builds are untouched) and runs them.
#
#   scripts/fuzz.sh                      build every target
#   scripts/fuzz.sh <name> [seconds] [libFuzzer options...]
#                                        build, then fuzz fuzz_<name> for
#                                        `seconds` (default 60) from its seeds
#   scripts/fuzz.sh --all [seconds]      build, then fuzz every target in turn
#
# New inputs found are kept in build-fuzz/corpus/<name>, crashes in
# build-fuzz/artifacts/<name>/; the seeds in fuzz/corpus/<name> are only read.
# Without clang and its libFuzzer runtime this says so and does nothing.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RZ_BUILD_DIR="${RZ_BUILD_DIR:-$ROOT/build-fuzz}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CLANG_C="${RZ_FUZZ_CC:-clang}"
CLANG_CXX="${RZ_FUZZ_CXX:-clang++}"
if ! command -v "$CLANG_CXX" >/dev/null 2>&1; then
  echo "fuzz.sh: $CLANG_CXX not found; the fuzz targets need clang with libFuzzer." >&2
  exit 0
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' >"$probe/probe.cpp"
if ! "$CLANG_CXX" -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  echo "fuzz.sh: $CLANG_CXX has no libFuzzer runtime (libclang-rt-dev); nothing built." >&2
  exit 0
fi

rz_install_missing
CC="$CLANG_C" CXX="$CLANG_CXX" cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRZ_FUZZ=ON -DRZ_BUILD_TESTS=OFF -DRZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$RZ_JOBS" --target fuzz

# A finding stops the run; leaks count as findings.
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

fuzz_one() {
  local name="$1" seconds="$2"
  shift 2
  local exe="$BUILD_DIR/fuzz/fuzz_$name"
  if [ ! -x "$exe" ]; then
    echo "fuzz.sh: no target fuzz_$name (see fuzz/fuzz_*.cpp)" >&2
    return 2
  fi
  mkdir -p "$BUILD_DIR/corpus/$name" "$BUILD_DIR/artifacts/$name"
  "$exe" "$BUILD_DIR/corpus/$name" "$ROOT/fuzz/corpus/$name" \
    -max_total_time="$seconds" -artifact_prefix="$BUILD_DIR/artifacts/$name/" -print_final_stats=1 "$@"
}

case "${1:-}" in
  "") ;;
  --all)
    seconds="${2:-60}"
    for source in "$ROOT"/fuzz/fuzz_*.cpp; do
      name="$(basename "$source" .cpp)"
      fuzz_one "${name#fuzz_}" "$seconds"
    done
    ;;
  *)
    name="$1"
    seconds="${2:-60}"
    shift
    [ $# -gt 0 ] && shift
    fuzz_one "$name" "$seconds" "$@"
    ;;
esac
