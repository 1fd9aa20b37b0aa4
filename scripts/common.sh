# Shared by run.sh, test.sh and fuzz.sh: install what is missing, configure, build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${RZ_BUILD_DIR:-$ROOT/build}"
# Parallel compile jobs; on a shared machine set RZ_JOBS lower.
RZ_JOBS="${RZ_JOBS:-$(nproc)}"

RZ_PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config
  libboost1.81-dev nlohmann-json3-dev libplist-dev libssl-dev zlib1g-dev
  libsqlite3-dev libicu-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsoxr-dev libsndfile1-dev espeak-ng python3
  libcairo2-dev libpango1.0-dev libpng-dev fonts-dejavu-core
  strace sox
  # The fuzz targets: clang, its libFuzzer and sanitizer runtimes, and the
  # symbolizer that names a finding's frames.
  clang libclang-rt-14-dev llvm
)

rz_install_missing() {
  local missing=()
  for pkg in "${RZ_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Extra arguments are passed to the CMake configure step.
rz_build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${RZ_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
  cmake --build "$BUILD_DIR" -j "$RZ_JOBS"
}

# Configures as rz_build does and builds only the named targets.
rz_build_targets() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${RZ_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  cmake --build "$BUILD_DIR" -j "$RZ_JOBS" --target "$@"
}
