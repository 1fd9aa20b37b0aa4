#!/usr/bin/env bash
# Installs what is missing, builds, and runs the helper from its bundle until
# Ctrl-C. Extra arguments are passed to the helper.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rz_install_missing
rz_build
BUNDLE="$BUILD_DIR/bundle/Rirerezudu Dictation Helper.app"
EXE="$BUNDLE/Contents/MacOS/RirerezuduDictationHelper"
# The bundle runs in helper mode, as the desktop app starts it: one JSON
# object per line on standard input and output, authenticated by the secret
# in RIREREZUDU_HELPER_TOKEN. Without a parent app, make one up for this run.
if [ -z "${RIREREZUDU_HELPER_TOKEN:-}" ]; then
  RIREREZUDU_HELPER_TOKEN="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  export RIREREZUDU_HELPER_TOKEN
fi
echo "Diagnostic log: $HOME/Library/Logs/DezodUdividozor/DezodUdividozor.jsonl" >&2
exec "$EXE" --electron-helper "$@"
