#!/usr/bin/env bash
# Installs what is missing, builds, and dictates into a simulated editor
# against the loopback dictation service, telling what happens as it happens.
#
#   scripts/run.sh [--sample NAME] [--variant NAME] [--scenario FILE]
#                                     the demo (default sample: hello); the
#                                     variants: dropped-connection, late-host,
#                                     user-copy, refused-connection,
#                                     refused-mid-dictation, service-outage,
#                                     slow-service, mouse-hold, retry,
#                                     refused-from-start, and each of the
#                                     user's roads by its name ("road-tap-
#                                     send-stall"; scripts/demo/roads.py
#                                     names lists them);
#                                     the run's page is build/demo/run*/index.html
#   scripts/run.sh --helper [ARGS]   the helper in helper mode until Ctrl-C
#                                     (extra arguments go to the helper)
# The demo itself is scripts/demo/run-demo.sh, which the tests run too.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# Only what runs here is built: the tests and benchmarks are scripts/test.sh's.
# In helper mode standard output is the parent's link: installing and
# building talk on standard error.
if [ "${1:-}" = "--helper" ]; then
  rz_install_missing >&2
  rz_build_targets rz_helper >&2
else
  rz_install_missing
  rz_build_targets rz_demo
fi
BUNDLE="$BUILD_DIR/bundle/Rirerezudu Dictation Helper.app"
EXE_NAME="Contents/MacOS/RirerezuduDictationHelper"

if [ "${1:-}" = "--helper" ]; then
  shift
  # The bundle runs in helper mode, as the desktop app starts it: one JSON
  # object per line on standard input and output, authenticated by the secret
  # in RIREREZUDU_HELPER_TOKEN. Without a parent app, make one up for this run.
  if [ -z "${RIREREZUDU_HELPER_TOKEN:-}" ]; then
    RIREREZUDU_HELPER_TOKEN="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    export RIREREZUDU_HELPER_TOKEN
  fi
  echo "Diagnostic log: $HOME/Library/Logs/DezodUdividozor/DezodUdividozor.jsonl" >&2
  exec "$BUNDLE/$EXE_NAME" --electron-helper "$@"
fi

export ROOT BUILD_DIR
exec bash "$ROOT/scripts/demo/run-demo.sh" "$@"
