#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang into build-fuzz (a
# configuration of its own: the gcc builds are untouched) and runs them.
#
#   scripts/fuzz.sh                      build every target
#   scripts/fuzz.sh <name> [seconds] [libFuzzer options...]
#                                        build, then fuzz fuzz_<name> for
#                                        `seconds` (default 60) from its seeds
#   scripts/fuzz.sh --all [seconds]      build, then fuzz every target in turn
#   scripts/fuzz.sh --check [seconds]    build, then fuzz every target for
#                                        `seconds` (default 5), RZ_JOBS at a
#                                        time; exits non-zero on any finding
#                                        (scripts/test.sh, and so CI)
#   scripts/fuzz.sh --grow [seconds]     as --check (default 60 s), then add
#                                        to fuzz/corpus/<name> the fewest
#                                        inputs found that reach what its
#                                        seeds did not; commit them
#
# New inputs found are kept in build-fuzz/corpus/<name>, crashes in
# build-fuzz/artifacts/<name>/; the seeds in fuzz/corpus/<name> are only read
# but by --grow. CI's short check starts from the seeds, so it reaches only as
# far as the last --grow did: grow them after a change to what a target reads.
# Without clang and its libFuzzer runtime this says so and does nothing, but
# with --check it fails: CI installs both (scripts/common.sh).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RZ_BUILD_DIR="${RZ_BUILD_DIR:-$ROOT/build-fuzz}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CLANG_C="${RZ_FUZZ_CC:-clang}"
CLANG_CXX="${RZ_FUZZ_CXX:-clang++}"
unavailable=0
[ "${1:-}" = "--check" ] && unavailable=1
rz_install_missing
if ! command -v "$CLANG_CXX" >/dev/null 2>&1; then
  echo "fuzz.sh: $CLANG_CXX not found; the fuzz targets need clang with libFuzzer." >&2
  exit "$unavailable"
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' >"$probe/probe.cpp"
if ! "$CLANG_CXX" -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  echo "fuzz.sh: $CLANG_CXX has no libFuzzer runtime (libclang-rt-dev); nothing built." >&2
  exit "$unavailable"
fi

CC="$CLANG_C" CXX="$CLANG_CXX" cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRZ_FUZZ=ON -DRZ_BUILD_TESTS=OFF -DRZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$RZ_JOBS" --target fuzz

# A finding stops the run; leaks count as findings.
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# An input that takes longer than this is a finding (a hang, or text work
# that is not linear); the first run of a cold process on a busy machine
# stays far below it.
TIMEOUT_SECONDS=10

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
    -max_total_time="$seconds" -timeout="$TIMEOUT_SECONDS" \
    -artifact_prefix="$BUILD_DIR/artifacts/$name/" -print_final_stats=1 "$@"
}

# Every target at once, RZ_JOBS at a time, each one's output kept in
# logs/<name>.log; a target's output is shown when it found something.
check_all() {
  local seconds="$1" failed=() names=() name
  mkdir -p "$BUILD_DIR/logs"
  for source in "$ROOT"/fuzz/fuzz_*.cpp; do
    name="$(basename "$source" .cpp)"
    names+=("${name#fuzz_}")
  done
  rm -f "$BUILD_DIR"/logs/*.status
  for name in "${names[@]}"; do
    while (($(jobs -rp | wc -l) >= RZ_JOBS)); do wait -n || true; done
    (
      status=0
      fuzz_one "$name" "$seconds" >"$BUILD_DIR/logs/$name.log" 2>&1 || status=$?
      echo "$status" >"$BUILD_DIR/logs/$name.status"
    ) &
  done
  wait
  for name in "${names[@]}"; do
    if [ "$(cat "$BUILD_DIR/logs/$name.status" 2>/dev/null)" = 0 ]; then
      echo "fuzz_$name: $(grep -ho 'stat::number_of_executed_units: *[0-9]*' "$BUILD_DIR/logs/$name.log" | grep -o '[0-9]*$' || echo '?') inputs in ${seconds} s, no finding"
    else
      failed+=("$name")
      echo "fuzz_$name: FINDING (input kept in $BUILD_DIR/artifacts/$name/)"
      tail -n 60 "$BUILD_DIR/logs/$name.log"
    fi
  done
  echo "fuzz: $((${#names[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
  ((${#failed[@]} == 0))
}

case "${1:-}" in
  "") ;;
  --check)
    check_all "${2:-5}"
    ;;
  --grow)
    check_all "${2:-60}"
    for source in "$ROOT"/fuzz/fuzz_*.cpp; do
      name="$(basename "$source" .cpp)"
      name="${name#fuzz_}"
      before="$(ls "$ROOT/fuzz/corpus/$name" | wc -l)"
      "$BUILD_DIR/fuzz/fuzz_$name" -set_cover_merge=1 "$ROOT/fuzz/corpus/$name" "$BUILD_DIR/corpus/$name" \
        >"$BUILD_DIR/logs/$name.merge.log" 2>&1 || { tail -n 20 "$BUILD_DIR/logs/$name.merge.log"; exit 1; }
      echo "fuzz_$name: seeds $before -> $(ls "$ROOT/fuzz/corpus/$name" | wc -l)"
    done
    ;;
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
