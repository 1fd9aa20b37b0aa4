#!/usr/bin/env bash
# Dictates into a simulated editor against the loopback dictation service,
# telling what happens as it happens, with an already built tree
# (ROOT: the sources, BUILD_DIR: the build). Exits 0 when the field holds its
# old text and the dictated text once and the user's clipboard is back byte
# for byte; 77 when no speech sample was built (espeak-ng missing); 1 with the
# reason otherwise.
#
#   run-demo.sh [--sample NAME]   (default sample: hello)
set -u
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BUNDLE="$BUILD_DIR/bundle/Rirerezudu Dictation Helper.app"
EXE_NAME="Contents/MacOS/RirerezuduDictationHelper"

SAMPLE=hello
while [ $# -gt 0 ]; do
  case "$1" in
    --sample) SAMPLE="${2:?--sample needs a name}"; shift 2 ;;
    *) echo "run.sh: unknown option $1 (expected --helper or --sample NAME)" >&2; exit 2 ;;
  esac
done

fail() { echo "demo: FAILED: $*" >&2; exit 1; }

SAMPLES="$BUILD_DIR/speech-samples"
SERVICE="$BUILD_DIR/tools/loopback-dictation-service"
[ -x "$SERVICE" ] || fail "the loopback dictation service was not built ($SERVICE)"
if [ ! -e "$SAMPLES/$SAMPLE.wav" ] && ! command -v espeak-ng >/dev/null; then
  echo "demo: no speech sample \"$SAMPLE\": espeak-ng is not installed (scripts/run.sh installs it)" >&2
  exit 77
fi
[ -r "$SAMPLES/$SAMPLE.wav" ] || fail "no readable sample \"$SAMPLE\" ($SAMPLES/$SAMPLE.wav)"
[ -r "$SAMPLES/$SAMPLE.txt" ] || fail "the sample \"$SAMPLE\" has no transcript ($SAMPLES/$SAMPLE.txt)"

# A world of its own each run: a fresh home (the helper's stores and log), a
# copy of the bundle that names the loopback relay, the scenario beside its
# sample.
DEMO="$BUILD_DIR/demo"
rm -rf "$DEMO/run"
mkdir -p "$DEMO/run/home" "$DEMO/ca"
RUN="$DEMO/run"
cp "$ROOT/scripts/demo/editor.json" "$RUN/scenario.json"
cp "$SAMPLES/$SAMPLE.wav" "$RUN/sample.wav"
cp -R "$BUNDLE" "$RUN/Helper.app"

cleanup() {
  [ -n "${HELPER_PID:-}" ] && kill "$HELPER_PID" 2>/dev/null || true
  [ -n "${FOLLOW_PID:-}" ] && kill "$FOLLOW_PID" 2>/dev/null || true
  [ -n "${SERVICE_PID:-}" ] && kill "$SERVICE_PID" 2>/dev/null || true
}
trap cleanup EXIT

# The service prints its port first; the sample it recognises is chosen on
# its standard input, kept open through a fifo.
mkfifo "$RUN/service.in"
"$SERVICE" 0 "$SAMPLES" "$DEMO/ca" <"$RUN/service.in" >"$RUN/service.out" 2>"$RUN/service.err" &
SERVICE_PID=$!
exec 3>"$RUN/service.in"
echo "sample $SAMPLE" >&3
for _ in $(seq 1 100); do
  [ -s "$RUN/service.out" ] && break
  kill -0 "$SERVICE_PID" 2>/dev/null || fail "the loopback service did not start: $(cat "$RUN/service.err")"
  sleep 0.1
done
PORT="$(head -n 1 "$RUN/service.out")"
[[ "$PORT" =~ ^[0-9]+$ ]] || fail "the loopback service gave no port"
echo "demo: loopback dictation service on port $PORT, sample \"$SAMPLE\": $(cat "$SAMPLES/$SAMPLE.txt")"

# Only the development channel takes this key; TLS stays verified, the
# service's authority being trusted the way the tests trust it.
PLIST="$RUN/Helper.app/Contents/Info.plist"
# A bundle identifier of the helper kind would make it wait for a parent app.
sed -i "s#\.DictationHelper</string>#.DictationDemo</string>#" "$PLIST"
sed -i "s#</dict>#\t<key>RirerezuduDictationRelayOrigin</key>\n\t<string>https://127.0.0.1:$PORT</string>\n</dict>#" "$PLIST"
export SSL_CERT_FILE="$DEMO/ca/test-ca.pem"

# The relay is reached only with an account session; the development
# channel signs in on its own, so the run's home gets a session of its own
# (the loopback service does not check who it is).
ACCOUNT="$RUN/home/Library/Application Support/Rirerezudu Development"
mkdir -p "$ACCOUNT" && chmod 700 "$ACCOUNT"
(umask 077 && printf 'kv_session_loopback_demo_0123456789abcdef' >"$ACCOUNT/account-session-v1")

LOG="$RUN/home/Library/Logs/DezodUdividozor/DezodUdividozor.jsonl"
HOME="$RUN/home" RIREREZUDU_SIM_SCENARIO="$RUN/scenario.json" \
  "$RUN/Helper.app/$EXE_NAME" >"$RUN/helper.out" 2>"$RUN/helper.err" &
HELPER_PID=$!

# The account: the diagnostic log's lines as they are written, one short line
# each for what a watcher cares about.
(
  for _ in $(seq 1 100); do [ -e "$LOG" ] && break; sleep 0.1; done
  tail --pid="$HELPER_PID" -n +1 -F "$LOG" 2>/dev/null |
    sed -u -n -E 's/.*"message":"(\[(HybridTargetStability\] confirmed|DictationTargetPreparation\] state=ready|TrackpadGesture\] (gesture|activation)|DictationState|DictationOutcome|SpeechStream|TranscriptionProvider|LiveTranscript|Insertion|Paste|Pasteboard|Clipboard|Verification)[^"]*)".*/helper: \1/p'
) &
FOLLOW_PID=$!

REPORT="$RUN/report.json"
for _ in $(seq 1 300); do
  [ -s "$REPORT" ] && break
  kill -0 "$HELPER_PID" 2>/dev/null || fail "the helper ended early: $(tail -n 3 "$RUN/helper.err")"
  sleep 0.1
done
[ -s "$REPORT" ] || fail "no report from the simulated desktop within 30 s"
sleep 0.5
kill "$HELPER_PID" 2>/dev/null || true
wait "$HELPER_PID" 2>/dev/null || true
HELPER_PID=
# The follower ends with the helper, once it has told the last lines.
wait "$FOLLOW_PID" 2>/dev/null || true
FOLLOW_PID=

echo "demo: service: $(tail -n +2 "$RUN/service.out" | tr '\n' ' ')"
FIELD="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["elements"]["body"])' "$REPORT")"
echo "demo: the field now holds:"
printf '%s\n' "$FIELD" | sed 's/^/  | /'
echo "demo: the clipboard holds:"
python3 -c 'import json,sys
for item in json.load(open(sys.argv[1]))["pasteboard"]:
    for r in item:
        print("  |", r["type"], repr(r.get("text")) if "text" in r else "%d bytes" % (len(r.get("base64", "")) * 3 // 4))' "$REPORT"
echo "demo: helper log: $LOG"
EXPECTED="$(cat "$SAMPLES/$SAMPLE.txt")"
# The field: its old line, then the dictated words once. The clipboard: the
# user's own items, type by type, byte for byte.
if python3 - "$REPORT" "$RUN/scenario.json" "$EXPECTED" <<'PY'
import json, re, sys
report = json.load(open(sys.argv[1]))
scenario = json.load(open(sys.argv[2]))
field = report["elements"]["body"]
words = re.sub(r"[.!?]+$", "", sys.argv[3].strip())
ok = field.startswith("Dear team,") and field.count(words) == 1
def flat(items):
    out = []
    for item in items:
        for rep in (item if isinstance(item, list) else [item]):
            if "base64" in rep:
                import base64
                data = base64.b64decode(rep["base64"])
            else:
                data = rep["text"].encode()
            out.append((rep["type"], data))
    return out
if flat(report["pasteboard"]) != flat(scenario["pasteboard"]):
    print("demo: the user's clipboard was not given back as it was", file=sys.stderr)
    ok = False
sys.exit(0 if ok else 1)
PY
then
  echo "demo: success"
  exit 0
fi
# Name the first thing on the road that did not happen.
grep -q 'HybridTargetStability\] confirmed' "$LOG" ||
  fail "no editable field was detected under the pointer (see the scenario's applications and pointer)"
grep -q 'next=recording' "$LOG" ||
  fail "recording never started (the start gesture was not taken; see TrackpadGesture in the log)"
grep -q 'SpeechStream.*category=not_configured' "$LOG" &&
  fail "recording started, but the speech stream was not configured: the helper has no account session, so it never connects to the relay"
grep -qE 'SpeechStream.*(refused|connection_failed|transport)' "$LOG" &&
  fail "the dictation service refused the connection (port $PORT)"
grep -q 'trackpads=0' "$LOG" && grep -q 'activation=one_finger_double_tap' "$LOG" &&
  fail "the start gesture is a trackpad double tap and the simulated desktop has no trackpad"
grep -q 'DictationState\] previous=recording next=' "$LOG" ||
  fail "recording never finished: the finishing double tap was not taken on the dictated field (see TrackpadGesture in the log)"
fail "the field does not hold the dictated text"
