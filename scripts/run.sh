#!/usr/bin/env bash
# Installs what is missing, builds, and runs the helper from its bundle until
# Ctrl-C. Extra arguments are passed to the helper.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rz_install_missing
rz_build
BUNDLE="$BUILD_DIR/bundle/Rirerezudu Dictation Helper.app"
EXE="$BUNDLE/Contents/MacOS/RirerezuduDictationHelper"
echo "Diagnostic log: $HOME/Library/Logs/DezodUdividozor/DezodUdividozor.jsonl"
exec "$EXE" "$@"
