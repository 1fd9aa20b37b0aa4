#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with ctest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rz_install_missing
rz_build
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" "$@"
