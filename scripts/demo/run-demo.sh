#!/usr/bin/env bash
# Dictates into a simulated editor against the loopback dictation service,
# telling what happens as it happens, with an already built tree
# (ROOT: the sources, BUILD_DIR: the build, RZ_SPEECH_SAMPLES: the folder
# of samples, by default the build's own). Exits 0 when the run ended as
# its variant should; 77 when no speech sample was built (espeak-ng
# missing); 1 with the reason otherwise.
#
#   run-demo.sh [--sample NAME] [--variant NAME] [--scenario FILE]
#
# Variants:
#   (none)              the field gets its old text and the dictated text
#                       once; the user's clipboard comes back byte for byte
#   dropped-connection  the service drops the connection mid-dictation; the
#                       helper reconnects and sends the recording again: the
#                       same text, once
#   late-host           the editor reads the pasteboard 700 ms after the paste
#   user-copy           the user copies something of their own while the
#                       paste is in flight: their copy stays on the clipboard
#                       and the transcript is not lost
#   refused-connection  the service refuses every connection: the run names it
#   refused-mid-dictation  the service drops the connection 2 s in and refuses
#                       every later one; the helper keeps the recording and
#                       its batch recovery uploads it whole: the same text,
#                       once
#   service-outage      the service goes away 0.9 s into the dictation and
#                       is back on the same port 3 s later: the text lands
#                       once, by live repair or by the batch recovery
#   slow-service        the service greets the connection 4.5 s late: the
#                       "Poor connection" message shows clear of the
#                       bubbles, then goes
#   mouse-hold          the user starts and finishes with a mouse press held
#                       over the field instead of the trackpad double tap
#   retry               the stream is cut 2 s in and refused after, and the
#                       batch route fails too: the speech bubble offers
#                       Retry; the run clicks it once the route answers
#                       again, and the kept recording lands once
#   refused-from-start  the service refuses the stream from the first
#                       connection: the helper records all the same and its
#                       batch recovery uploads the recording whole
#   damaged-key         the recording log's owner key is cut short before
#                       the launch: the helper sets it aside with its
#                       database, says so, and keeps the dictation's trace
#                       and history entry under a fresh key
#   damaged-database    the recording log's database is garbage before the
#                       launch: set aside, told, the dictation kept anew
#   road-START-END-FAULT  one of the user's roads (scripts/demo/roads.py
#                       names them): a start, an end or a cancel, a fault of
#                       the service; the finished run is judged by
#                       check-invariants.py alone
# --scenario runs another simulated desktop (the variant changes apply to
# its element "body" when it has one).
#
# Every run also checks the helper's log holds no transcript text outside
# the event history's text records, that the service received each byte the
# microphone gave once and in order, and that the helper ended cleanly.
set -u
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BUNDLE="$BUILD_DIR/bundle/Rirerezudu Dictation Helper.app"
EXE_NAME="Contents/MacOS/RirerezuduDictationHelper"
# The interpreter itself (the build hands it over): a version manager's shim
# on the path costs about a second for each of the run's dozen checks.
PYTHON="${RZ_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}"

SAMPLE=hello
VARIANT=
SCENARIO="$ROOT/scripts/demo/editor.json"
while [ $# -gt 0 ]; do
  case "$1" in
    --sample) SAMPLE="${2:?--sample needs a name}"; shift 2 ;;
    --variant) VARIANT="${2:?--variant needs a name}"; shift 2 ;;
    --scenario) SCENARIO="${2:?--scenario needs a file}"; shift 2 ;;
    *) echo "run.sh: unknown option $1 (expected --helper, --sample NAME, --variant NAME or --scenario FILE)" >&2
       exit 2 ;;
  esac
done
ROAD=
case "$VARIANT" in
  ""|dropped-connection|late-host|user-copy|refused-connection|refused-mid-dictation|service-outage|slow-service|mouse-hold|retry|refused-from-start|damaged-key|damaged-database) ;;
  road-*)
    if ! "$PYTHON" "$ROOT/scripts/demo/roads.py" names | grep -xF "$VARIANT" >/dev/null; then
      echo "run.sh: unknown road \"$VARIANT\" (scripts/demo/roads.py names lists them)" >&2
      exit 2
    fi
    ROAD="$VARIANT" ;;
  *) echo "run.sh: unknown variant \"$VARIANT\" (dropped-connection, late-host, user-copy, refused-connection, refused-mid-dictation, service-outage, slow-service, mouse-hold, retry, refused-from-start, damaged-key, damaged-database, or a road: scripts/demo/roads.py names)" >&2
     exit 2 ;;
esac

fail() { echo "demo: FAILED: $*" >&2; exit 1; }

# How many times longer than usual the run waits for each step: a build
# that runs everything slower (ThreadSanitizer's) says so here; the helper's
# own time limits stay as they are, and the simulated user, who acts when the
# helper shows it is ready, waits as much longer for it.
SLOWDOWN="${RZ_TEST_SLOWDOWN:-1}"
[[ "$SLOWDOWN" =~ ^[1-9][0-9]*$ ]] || fail "RZ_TEST_SLOWDOWN must be a whole number from 1 (it is \"$SLOWDOWN\")"
# Polls every 0.1 s: how many make the given seconds of waiting.
polls() { echo $(($1 * 10 * SLOWDOWN)); }

SAMPLES="${RZ_SPEECH_SAMPLES:-$BUILD_DIR/speech-samples}"
SERVICE="$BUILD_DIR/tools/loopback-dictation-service"
[ -x "$SERVICE" ] || fail "the loopback dictation service was not built ($SERVICE)"
if [ ! -e "$SAMPLES/$SAMPLE.wav" ] && ! command -v espeak-ng >/dev/null; then
  echo "demo: no speech sample \"$SAMPLE\": espeak-ng is not installed (scripts/run.sh installs it)" >&2
  exit 77
fi
[ -r "$SAMPLES/$SAMPLE.wav" ] || fail "no readable sample \"$SAMPLE\" ($SAMPLES/$SAMPLE.wav)"
[ -r "$SAMPLES/$SAMPLE.txt" ] || fail "the sample \"$SAMPLE\" has no transcript ($SAMPLES/$SAMPLE.txt)"
[ -r "$SCENARIO" ] || fail "no readable scenario $SCENARIO"

# A world of its own each run: a fresh home (the helper's stores and log), a
# copy of the bundle that names the loopback relay, the scenario beside its
# sample.
DEMO="$BUILD_DIR/demo"
# The bad-input checks run the plain road too; they name a folder of their
# own so they never wipe the plain run that the page checks read.
RUN="${RZ_DEMO_RUN_DIR:-$DEMO/run${VARIANT:+-$VARIANT}}"
rm -rf "$RUN"
mkdir -p "$RUN/home" "$DEMO/ca"
cp "$SAMPLES/$SAMPLE.wav" "$RUN/sample.wav"
cp -R "$BUNDLE" "$RUN/Helper.app"
# The variant's changes to the scenario: the editor's host behaviour, the
# user's own copy on the timeline.
USER_COPY="a line the user copied meanwhile"
LOG="$RUN/home/Library/Logs/DezodUdividozor/DezodUdividozor.jsonl"
if [ -n "$ROAD" ]; then
  "$PYTHON" "$ROOT/scripts/demo/roads.py" scenario "$SCENARIO" "$RUN/scenario.json" "$ROAD" "$LOG" "$SLOWDOWN" ||
    fail "the scenario $SCENARIO is not a JSON object"
else
"$PYTHON" - "$SCENARIO" "$RUN/scenario.json" "$VARIANT" "$USER_COPY" "$LOG" "$SLOWDOWN" <<'PY' || fail "the scenario $SCENARIO is not a JSON object"
import json, sys
scenario = json.load(open(sys.argv[1]))
if not isinstance(scenario, dict):
    sys.exit(1)
variant, copy, log, slowdown = sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
def body():
    for app in scenario.get("applications", []):
        for window in app.get("windows", []):
            for element in window.get("elements", []):
                if element.get("id") == "body":
                    return element.setdefault("behaviour", {})
    return {}
if variant == "service-outage":
    # The user speaks on while the service is away and stops once it is
    # back: the finishing tap and the report come 3 s later.
    for step in scenario.get("timeline", []):
        if step.get("atMs", 0) > 2000:
            step["atMs"] += 3000
if variant == "mouse-hold":
    # Each double tap becomes a press held still over the field.
    for step in scenario.get("timeline", []):
        if step.pop("trackpad", None) == "doubleTap":
            step["mouse"] = "hold"
            step["durationMs"] = 900
if variant == "retry":
    # The user clicks Retry in the speech bubble (through the control file)
    # once the failed recovery offers it; the field is read after that.
    scenario["control"] = "control"
    for step in scenario.get("timeline", []):
        if "report" in step:
            step["atMs"] += 10000
if variant == "late-host":
    body()["pasteReadDelayMs"] = 700
elif variant == "user-copy":
    # The editor reads the pasteboard late; the user copies after the
    # finishing gesture, while the helper's paste waits for the editor.
    body()["pasteReadDelayMs"] = 1300
    scenario.setdefault("timeline", []).append({"atMs": 7800, "pasteboard": copy})
    scenario["timeline"].sort(key=lambda step: step["atMs"])
# The user acts on what the helper shows, not on the clock alone: the first
# gesture once the helper is ready at the field (and still is), the second
# once it records, the copy once the paste is on its way, the report once
# the helper is done with the editor. Each step waits at its time for its line in the
# helper's log and puts off the steps after it by as long; a helper that is
# ready in time moves nothing. A build that runs everything slower gives the
# helper as much longer to show it.
READY = "DictationTargetPreparation] state=ready"
VETOED = "HybridTargetStability] vetoed"
# A gesture the helper saw and did not take (on a busy machine, one it came
# to too late, or a tap whose frames it read too late to take it for one):
# the user makes it again.
NOT_TAKEN = ["TrackpadGesture] activation=rejected", "MouseHold] phase=rejected", "TrackpadGesture] tap=rejected"]
def wait_for(step, line, seconds, withdrawn_by=None, unless=None):
    step["waitFor"] = {"file": log, "line": line, "withinMs": seconds * 1000 * slowdown}
    if withdrawn_by:
        step["waitFor"]["withdrawnBy"] = withdrawn_by
    if unless:
        step["waitFor"]["unless"] = unless
timeline = scenario.get("timeline", [])
gestures = [step for step in timeline if "trackpad" in step or step.get("mouse") == "hold"]
if gestures:
    wait_for(gestures[0], READY, 10, [VETOED])
    # The helper can give up the field between the moment the user saw it
    # ready and the gesture (a slow Accessibility probe abandoned), or say
    # the gesture was not taken: the user makes it again once the helper
    # shows it is ready anew or says so, unless it records by then (up to
    # three times; each right after the first, so the rest of the timeline
    # keeps its place).
    after = gestures[0]["atMs"] + gestures[0].get("durationMs", 0)
    for n in range(1, 4):
        again = {key: value for key, value in gestures[0].items() if key != "waitFor"}
        again["atMs"] = after + n
        wait_for(again, [READY] + NOT_TAKEN, 10, [VETOED], "next=recording")
        again["waitFor"]["newOnly"] = True
        timeline.append(again)
    timeline.sort(key=lambda step: step["atMs"])
if len(gestures) > 1:
    wait_for(gestures[1], "next=recording", 10)
    # The finishing gesture, too, can go untaken on a slow helper: the user
    # makes it again 2.5 s later while the helper still records (twice at
    # most); the report comes after the last of them (it waits for the
    # helper to be done with the editor in any case).
    finish = gestures[1]
    for n in (1, 2):
        again = {key: value for key, value in finish.items() if key != "waitFor"}
        again["atMs"] = finish["atMs"] + finish.get("durationMs", 0) + 2500 * n
        wait_for(again, "next=recording", 10, unless="previous=recording")
        timeline.append(again)
    for step in timeline:
        if "report" in step:
            step["atMs"] = max(step["atMs"], timeline[-1]["atMs"] + 1)
    timeline.sort(key=lambda step: step["atMs"])
for step in timeline:
    if variant == "user-copy" and step.get("pasteboard") == copy:
        wait_for(step, "method=Command-V", 20)
    if "report" in step:
        wait_for(step, "reason=editor_transaction_complete", 30)
# The run reads what the helper pasted from the desktop's journal.
scenario["journal"] = "journal.jsonl"
json.dump(scenario, open(sys.argv[2], "w"), indent=1)
PY
fi

cleanup() {
  [ -n "${HELPER_PID:-}" ] && kill "$HELPER_PID" 2>/dev/null || true
  [ -n "${FOLLOW_PID:-}" ] && kill "$FOLLOW_PID" 2>/dev/null || true
  [ -n "${WORDS_PID:-}" ] && kill "$WORDS_PID" 2>/dev/null || true
  [ -n "${WATCH_PID:-}" ] && kill "$WATCH_PID" 2>/dev/null || true
  [ -n "${SERVICE_PID:-}" ] && kill "$SERVICE_PID" 2>/dev/null || true
  [ -n "${PEERS_PID:-}" ] && kill "$PEERS_PID" 2>/dev/null || true
}
trap cleanup EXIT

# The service prints its port first; its commands go to its standard input,
# kept open through a fifo, each answered with a line.
mkfifo "$RUN/service.in"
"$SERVICE" 0 "$SAMPLES" "$DEMO/ca" <"$RUN/service.in" >"$RUN/service.out" 2>"$RUN/service.err" &
SERVICE_PID=$!
exec 3>"$RUN/service.in"
service_says() {
  for _ in $(seq 1 $(polls 10)); do
    grep -qxF "$1" "$RUN/service.out" && return 0
    kill -0 "$SERVICE_PID" 2>/dev/null || fail "the loopback service ended: $(cat "$RUN/service.err")"
    sleep 0.1
  done
  fail "the loopback service did not answer \"$1\""
}
for _ in $(seq 1 $(polls 10)); do
  [ -s "$RUN/service.out" ] && break
  kill -0 "$SERVICE_PID" 2>/dev/null || fail "the loopback service did not start: $(cat "$RUN/service.err")"
  sleep 0.1
done
PORT="$(head -n 1 "$RUN/service.out")"
[[ "$PORT" =~ ^[0-9]+$ ]] || fail "the loopback service gave no port"
echo "sample $SAMPLE" >&3
service_says "sample $SAMPLE"
echo "demo: loopback dictation service on port $PORT, sample \"$SAMPLE\": $(cat "$SAMPLES/$SAMPLE.txt")"

# The rest of the helper's world, on the same authority: the account
# service with the run's signed-in account, the event-history collector and
# the analytics peer, each counting what it received in received.json (the
# evidence archive is the dictation service's own routes).
PEERS="$BUILD_DIR/tools/loopback-peers"
[ -x "$PEERS" ] || fail "the loopback peers were not built ($PEERS)"
mkfifo "$RUN/peers.in"
# (Not holding the service's command pipe, which ends the service when closed.)
"$PEERS" "$DEMO/ca" "$RUN/received.json" <"$RUN/peers.in" >"$RUN/peers.out" 2>"$RUN/peers.err" 3>&- &
PEERS_PID=$!
exec 4>"$RUN/peers.in"
for _ in $(seq 1 $(polls 10)); do
  [ "$(wc -l <"$RUN/peers.out")" -ge 4 ] && break
  kill -0 "$PEERS_PID" 2>/dev/null || fail "the loopback peers did not start: $(cat "$RUN/peers.err")"
  sleep 0.1
done
peer() { sed -n "s/^$1 //p" "$RUN/peers.out"; }
ACCOUNT_URL="$(peer account)"
SESSION="$(peer session)"
COLLECTOR_URL="$(peer collector)"
[ -n "$ACCOUNT_URL" ] && [ -n "$SESSION" ] && [ -n "$COLLECTOR_URL" ] || fail "the loopback peers gave no origins"
echo "demo: account service at $ACCOUNT_URL (signed in), event-history collector at $COLLECTOR_URL, analytics peer at $(peer analytics)"
case "$VARIANT" in
  dropped-connection)
    # About two seconds into the recording (24 kHz, 16-bit).
    echo "drop-after 96000" >&3
    service_says "drop-after 96000"
    echo "demo: the service will drop the connection after 2 s of audio" ;;
  refused-mid-dictation|retry)
    echo "drop-after 96000" >&3
    service_says "drop-after 96000"
    echo "refuse-after-drop" >&3
    service_says "refuse-after-drop"
    echo "demo: the service will drop the connection after 2 s of audio and refuse every later one"
    if [ "$VARIANT" = retry ]; then
      echo "batch-fail 503" >&3
      service_says "batch-fail 503"
      echo "demo: its batch recovery route answers 503 until the user retries"
    fi ;;
  refused-from-start)
    echo "refuse-streaming" >&3
    service_says "refuse-streaming"
    echo "demo: the service refuses every streaming connection; its batch recovery route answers" ;;
  service-outage)
    # 0.9 s of 24 kHz 16-bit audio.
    echo "drop-after 43200" >&3
    service_says "drop-after 43200"
    echo "outage-after-drop 3000" >&3
    service_says "outage-after-drop 3000"
    echo "demo: the service will go away after 0.9 s of audio and come back 3 s later" ;;
  slow-service)
    # The connection is opened about two seconds before the microphone runs
    # (when the pointer settles on the field): its hello comes after the
    # helper's 2 s slow-connection warning, counted from the microphone's
    # start, and inside the 5 s handshake limit, counted from the connection.
    echo "slow-ready 4500" >&3
    service_says "slow-ready 4500"
    echo "demo: the service will greet the dictation's connection 4.5 s late" ;;
  mouse-hold) echo "demo: the user holds the mouse button down over the field to start and to finish" ;;
  refused-connection)
    echo "stop" >&3
    service_says "stopped"
    echo "demo: the service refuses every connection" ;;
  road-*)
    while read -r command; do
      [ -n "$command" ] || continue
      echo "$command" >&3
      service_says "$command"
      echo "demo: the service: $command"
    done < <("$PYTHON" "$ROOT/scripts/demo/roads.py" service "$ROAD") ;;
  late-host) echo "demo: the editor reads the pasteboard 700 ms after a paste" ;;
  user-copy) echo "demo: the user copies \"$USER_COPY\" while the paste is in flight" ;;
esac

# The product's dictation hosts are routed to the loopback service, as a
# hosts-file entry would; TLS stays verified against the hosts' own names,
# the service's authority being trusted the way the tests trust it.
export RIREREZUDU_CONNECT_TO="dictation.rirerezudu.com:443=127.0.0.1:$PORT,dictation-release-test.rirerezudu.com:443=127.0.0.1:$PORT"
PLIST="$RUN/Helper.app/Contents/Info.plist"
# A bundle identifier of the helper kind would make it wait for a parent app.
sed -i "s#\.DictationHelper</string>#.DictationDemo</string>#" "$PLIST"
sed -i "s#</dict>#\t<key>RirerezuduServiceURL</key>\n\t<string>$ACCOUNT_URL</string>\n\t<key>RirerezuduEventHistoryCollectorURL</key>\n\t<string>$COLLECTOR_URL</string>\n</dict>#" "$PLIST"
# The event history is on in the plain run. With it on the log holds each
# record in the history's form, without the fields the variants' checks
# read (the gesture's kind, the paste's decision), so they keep it off.
HISTORY=off
if [ -z "$VARIANT" ]; then
  HISTORY=on
  sed -i "s#</dict>#\t<key>RirerezuduEventHistoryEnabled</key>\n\t<true/>\n</dict>#" "$PLIST"
fi
export SSL_CERT_FILE="$DEMO/ca/test-ca.pem"

# The relay is reached only with an account session: the run's home holds
# the signed-in account's, which the account service knows.
ACCOUNT="$RUN/home/Library/Application Support/Rirerezudu Development"
mkdir -p "$ACCOUNT" && chmod 700 "$ACCOUNT"
(umask 077 && printf '%s' "$SESSION" >"$ACCOUNT/account-session-development-v2")

# The recording log an earlier run left, damaged: its key cut short, or its
# database overwritten with garbage (the key whole).
LOCAL_RECORDINGS="$RUN/home/Library/Application Support/Rirerezudu/LocalRecordings/Current"
case "$VARIANT" in
  damaged-key|damaged-database)
    mkdir -p "$LOCAL_RECORDINGS/key-established" && chmod 700 "$RUN/home/Library/Application Support/Rirerezudu" \
      "$RUN/home/Library/Application Support/Rirerezudu/LocalRecordings" "$LOCAL_RECORDINGS" "$LOCAL_RECORDINGS/key-established"
    (umask 077
     head -c "$([ "$VARIANT" = damaged-key ] && echo 16 || echo 32)" /dev/urandom >"$LOCAL_RECORDINGS/recording.key"
     head -c 8192 /dev/urandom >"$LOCAL_RECORDINGS/recordings.sqlite3")
    echo "demo: the recording log's $([ "$VARIANT" = damaged-key ] && echo "owner key is cut short" || echo "database is garbage") before the launch" ;;
esac

# Its own temporary folder too: the helper's one-instance lock lives there,
# and another helper of this user (another run of the demo) must not count.
mkdir -p "$RUN/tmp" && chmod 700 "$RUN/tmp"
# A road's fault may leave a folder of the helper's unwritable: a read-only
# file where the helper would make it.
if [ -n "$ROAD" ]; then
  while read -r blocked; do
    [ -n "$blocked" ] || continue
    mkdir -p "$(dirname "$RUN/home/$blocked")" && printf 'blocked\n' >"$RUN/home/$blocked" &&
      chmod 444 "$RUN/home/$blocked" || fail "could not block $blocked"
    echo "demo: $blocked cannot be written (a read-only file stands there)"
  done < <("$PYTHON" "$ROOT/scripts/demo/roads.py" unwritable "$ROAD")
fi
# A road's fault may fill a folder of the helper's partway through the run,
# as a full disk would: the helper is loaded with the build's fill-folder
# library (scripts/demo/fill-folder.cpp), which lets files there take so many
# bytes, then answers ENOSPC. (An AddressSanitizer build's helper must let a
# library come before its runtime.)
FILL=()
if [ -n "$ROAD" ]; then
  read -r filled fill_bytes < <("$PYTHON" "$ROOT/scripts/demo/roads.py" fills "$ROAD")
  if [ -n "${filled:-}" ]; then
    [ -r "$BUILD_DIR/tools/fill-folder.so" ] ||
      fail "the fill-folder library was not built ($BUILD_DIR/tools/fill-folder.so: cmake --build with the tests on)"
    FILL=(env "LD_PRELOAD=$BUILD_DIR/tools/fill-folder.so" "RZ_FILL_FOLDER=$RUN/home/$filled"
          "RZ_FILL_AFTER_BYTES=$fill_bytes" "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
    echo "demo: $filled fills partway through the run: it takes $fill_bytes bytes, then no more"
  fi
fi
# A measurement runs the helper through a program of its own
# (RZ_DEMO_HELPER_WRAPPER, its words before the helper's command line: the
# performance script's metered_run.py), which passes the termination request
# on and ends as the helper did.
WRAPPER=()
[ -n "${RZ_DEMO_HELPER_WRAPPER:-}" ] && read -r -a WRAPPER <<<"$RZ_DEMO_HELPER_WRAPPER"
HOME="$RUN/home" TMPDIR="$RUN/tmp" RIREREZUDU_SIM_SCENARIO="$RUN/scenario.json" \
  "${FILL[@]}" "${WRAPPER[@]}" "$RUN/Helper.app/$EXE_NAME" >"$RUN/helper.out" 2>"$RUN/helper.err" &
HELPER_PID=$!

# The encrypted recovery recordings the helper keeps while it runs: each one
# seen is copied aside, so the run can say what was on disk and when.
RECORDINGS="$RUN/home/Library/Caches/Rirerezudu/Recovery"
SEEN="$RUN/recordings-seen"
mkdir -p "$SEEN"
(
  while kill -0 "$HELPER_PID" 2>/dev/null; do
    for file in "$RECORDINGS"/*.vtrec; do
      [ -e "$file" ] && cp "$file" "$SEEN/" 2>/dev/null
    done
    sleep 0.1
  done
) &
WATCH_PID=$!

# The account: the diagnostic log's lines as they are written, one short line
# each for what a watcher cares about (the road's steps, on the page too).
STEPS='\[(HybridTargetStability\] confirmed|DictationTargetPreparation\] state=ready|TrackpadGesture\] (gesture|activation)|MouseHold\] phase=completed|DictationState|DictationOutcome|SpeechStream\] session=[0-9]+ phase=(start|connection|normal|final|reconnect|transport|error|failed)|SpeechStreamPartial|PrimarySpeechRecovery|DictationBackupRecovery|BackupTransport|TranscriptionProvider|Insertion|Paste|Pasteboard|Clipboard|Verification|TranscriptRecovery)'
(
  for _ in $(seq 1 $(polls 10)); do [ -e "$LOG" ] && break; sleep 0.1; done
  tail --pid="$HELPER_PID" -n +1 -F "$LOG" 2>/dev/null |
    sed -u -n -E 's/.*"message":"('"$STEPS"'[^"]*)".*/helper: \1/p'
) &
FOLLOW_PID=$!
# The live words: the helper's log holds only their lengths, so they are
# told as the service sends them.
tail --pid="$HELPER_PID" -n +1 -F "$RUN/service.out" 2>/dev/null |
  sed -u -n -E 's/^words [^ ]+ segment [0-9]+: (.*)/service: live words "\1"/p
                s/^completed [^ ]+ segment [0-9]+: (.*)/service: segment done "\1"/p' &
WORDS_PID=$!

# What the helper says when the service cannot be reached; a run that shows
# it stops there.
REFUSED='PrimarySpeechRecovery\] session=[0-9]+ phase=retry_available category=(handshake|transport)'
# Whether the screen has shown the speech bubble's Retry and Discard: true
# at once when the run records no frames.
offer_on_screen() {
  [ -d "$RUN/frames" ] || return 0
  [ -s "$RUN/frames/frames.jsonl" ] || return 1
  "$PYTHON" - "$RUN/frames/frames.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    try:
        frame = json.loads(line)
    except ValueError:
        continue  # the line being written
    for panel in frame.get("panels", []):
        if panel.get("identifier") == "speechBubble" and {"Retry", "Discard"} <= set(panel.get("texts", [])):
            sys.exit(0)
sys.exit(1)
PY
}
REPORT="$RUN/report.json"
OFFERED='SpeechBubbleRecovery\] state=manual_recovery_available actionsVisible=true'
# A road may change the recording log's database between its dictations:
# once the timeline asks (log-change.in), the run empties the file, or puts
# another program's database in its place, and answers (log-change.out).
LOG_CHANGE=
[ -n "$ROAD" ] && LOG_CHANGE="$("$PYTHON" "$ROOT/scripts/demo/roads.py" logchange "$ROAD")"
change_log() {
  local database="$LOCAL_RECORDINGS/recordings.sqlite3"
  case "$LOG_CHANGE" in
    empty) : >"$database" ;;
    foreign)
      "$PYTHON" - "$LOCAL_RECORDINGS/theirs.sqlite3" <<'PY' || return 1
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) VALUES('theirs');")
db.close()
PY
      chmod 600 "$LOCAL_RECORDINGS/theirs.sqlite3" && mv -f "$LOCAL_RECORDINGS/theirs.sqlite3" "$database" ;;
  esac
}
for _ in $(seq 1 $(polls "$([ -n "$ROAD" ] && echo 90 || echo 40)")); do
  [ -s "$REPORT" ] && break
  kill -0 "$HELPER_PID" 2>/dev/null ||
    fail "the helper ended early: $(tail -n 3 "$RUN/helper.err")$(grep -o '"message":"[^"]*' "$LOG" 2>/dev/null | tail -n 1 | cut -c12-)"
  [ "$VARIANT" = refused-connection ] && grep -qE "$REFUSED" "$LOG" 2>/dev/null && break
  # The simulated user gave up waiting for the helper: no report will come.
  grep -q '"kind":"timelineWaitExpired"' "$RUN/journal.jsonl" 2>/dev/null && break
  if [ -n "$LOG_CHANGE" ] && [ -z "${LOG_CHANGED:-}" ] && [ -s "$RUN/log-change.in" ]; then
    LOG_CHANGED=1
    change_log || fail "could not change the recording log's database ($LOG_CHANGE)"
    echo "changed" >>"$RUN/log-change.out"
    echo "demo: between the dictations the recording log's database is $([ "$LOG_CHANGE" = empty ] &&
      echo "emptied" || echo "replaced by another program's database")"
  fi
  # Retry: once the speech bubble offers the kept recording, the route
  # answers again and the user clicks the bubble's Retry. A user clicks what
  # the screen has shown: with screen frames on, the click waits for a frame
  # of the offer (a click within a frame's interval of the offer left no
  # frame of it).
  if [ "$VARIANT" = retry ] && [ -z "${RETRIED:-}" ] && grep -q "$OFFERED" "$LOG" 2>/dev/null &&
     offer_on_screen; then
    RETRIED=1
    echo "batch-fail 0" >&3
    service_says "batch-fail 0"
    echo "demo: the speech bubble offers Retry; the batch route answers again, and the user clicks Retry"
    echo "click-button Retry" >>"$RUN/control"
  fi
  sleep 0.1
done
# The helper comes to rest before it is asked to end, as a user's helper
# would: its last dictation back at idle (its recording removed once the text
# went out), or 10 s at most; a helper that never began one is at rest. On a
# busy machine the finish can run well past the paste the report saw.
# (A road's timeline waited for the helper's rest itself.)
if [ "$VARIANT" != refused-connection ] && [ -z "$ROAD" ]; then
  for _ in $(seq 1 $(polls 10)); do
    STATE="$(grep -o 'DictationState\][^"]*' "$LOG" 2>/dev/null | tail -n 1)"
    [ -z "$STATE" ] || [[ "$STATE" == *next=idle* ]] && break
    sleep 0.1
  done
fi
# A signed-in helper collects evidence: the copy of a dictation's streamed
# audio leaves its spool for the archive once the helper is idle (5 s at
# most; a run whose service is gone cannot send it).
SPOOL="$RUN/home/Library/Application Support/Rirerezudu/DiagnosticAudioPending/development"
if [ "$VARIANT" != refused-connection ]; then
  for _ in $(seq 1 $(polls 5)); do
    compgen -G "$SPOOL/*.json" >/dev/null || break
    sleep 0.1
  done
fi
sleep 0.5
# The helper ends on a termination request as it would at log-out: status 0.
kill -TERM "$HELPER_PID" 2>/dev/null || true
wait "$HELPER_PID" 2>/dev/null
HELPER_STATUS=$?
HELPER_PID=
# The follower ends with the helper, once it has told the last lines.
wait "$FOLLOW_PID" "$WORDS_PID" 2>/dev/null || true
FOLLOW_PID=
WORDS_PID=
exec 3>&-
wait "$SERVICE_PID" 2>/dev/null || true
SERVICE_PID=
exec 4>&-
wait "$PEERS_PID" 2>/dev/null || true
PEERS_PID=
# What each peer received, counted (never the text): told, and on the page.
HISTORY="$HISTORY" "$PYTHON" - "$RUN/received.json" "$RUN/service.out" >"$RUN/peers.txt" <<'PY' || fail "the peers' counts could not be read"
import json, os, re, sys
received = json.load(open(sys.argv[1]))
account, collector, analytics = received["account"], received["collector"], received["analytics"]
routes = ", ".join(f"{route} x{count}" for route, count in sorted(account["routes"].items())) or "none"
def counted(number, noun, plural=None):
    return f"{number} " + (noun if number == 1 else plural or noun + "s")
print(f"account service: {counted(account['requests'], 'request')} ({routes}); the account "
      f"{'is still signed in' if account['signedIn'] else 'is signed out'}")
categories = ", ".join(f"{name} x{count}" for name, count in sorted(collector["categories"].items()))
print(f"event-history collector: {counted(collector['uploads'], 'upload')}, "
      f"{counted(collector['acceptedBatches'], 'batch', 'batches')} acknowledged, {counted(collector['records'], 'record')}" + (f" ({categories})" if categories else "")
      + ("" if os.environ.get("HISTORY") == "on" else " (the event history is off in this variant)"))
lines = [line for line in open(sys.argv[2]) if line.startswith("archive checkpoint ")]
stored = [line for line in lines if line.rstrip().endswith("status=200")]
events = sum(int(m.group(1)) for line in stored for m in [re.search(r" events=(\d+)", line)] if m)
history = sum(int(m.group(1)) for line in stored for m in [re.search(r" history=(\d+)", line)] if m)
print(f"evidence archive: {counted(len(lines), 'checkpoint')}, {len(stored)} stored, {counted(events, 'event')}"
      + (f", with {history} event-history records" if history else ""))
names = ", ".join(f"{name} x{count}" for name, count in sorted(analytics["events"].items()))
print(f"analytics peer: {counted(analytics['requests'], 'request')}" + (f" ({names})" if names else
      " (the helper sends product usage only on the production channel, to the analytics service's own hosts)"))
PY
sed 's/^/demo: /' "$RUN/peers.txt"
echo "demo: the helper ended with status $HELPER_STATUS"
echo "demo: helper log: $LOG"
# The page: the screen frames in time order beside the road's steps, each
# with the record of what was drawn, and the field and clipboard at the end.
"$PYTHON" "$ROOT/scripts/demo/page.py" "$RUN" "$LOG" "$STEPS" \
  "Dictating \"$SAMPLE\" into the simulated editor${VARIANT:+ ($VARIANT)}" ||
  fail "the run's page could not be written"
echo "demo: the run's page (frames beside the steps): $RUN/index.html"
[ "$HELPER_STATUS" -eq 0 ] || fail "the helper did not end cleanly (status $HELPER_STATUS; see $RUN/helper.err)"
wait "$WATCH_PID" 2>/dev/null || true
WATCH_PID=

# A road is judged by the invariants alone, on what the run left.
if [ -n "$ROAD" ]; then
  echo "demo: service:"
  tail -n +2 "$RUN/service.out" | grep -v -E '^(words|completed) ' | sed 's/^/  | /'
  [ -s "$REPORT" ] || fail "the helper never came to rest (no report from the simulated desktop$(
    sed -n 's/^\[SimulatedDesktop\] timeline stopped: /: it /p' "$RUN/helper.err" | head -n 1))"
  "$PYTHON" "$ROOT/scripts/demo/check-invariants.py" "$RUN" "$(cat "$SAMPLES/$SAMPLE.txt")" ||
    fail "the road $ROAD broke an invariant"
  "$PYTHON" "$ROOT/scripts/demo/roads.py" verify "$ROAD" "$RUN" ||
    fail "the road $ROAD did not do what its name says"
  echo "demo: success"
  exit 0
fi

# A speech-stream dictation keeps its whole recording in one encrypted file
# while it records; once its text was delivered the file is gone. A run
# whose recording never started or never finished is named further on, by
# the first step that did not happen.
# (With the event history on, the log keeps a record's fields sorted.)
if [ "$VARIANT" != refused-connection ] && grep -qE 'DictationState\][^"]*previous=recording' "$LOG" 2>/dev/null; then
  "$PYTHON" - "$SEEN" "$RECORDINGS" <<'PY' || exit 1
import os, sys
seen, folder = sys.argv[1:3]
copies = sorted(os.listdir(seen))
if not copies:
    print("demo: FAILED: no encrypted recovery recording was on disk while the dictation recorded", file=sys.stderr)
    sys.exit(1)
for name in copies:
    with open(os.path.join(seen, name), "rb") as f:
        if f.read(8) != b"VTRECOV1":
            print(f"demo: FAILED: the recovery recording {name} is not an encrypted recording", file=sys.stderr)
            sys.exit(1)
left = [n for n in (os.listdir(folder) if os.path.isdir(folder) else []) if n.endswith(".vtrec")]
if left:
    print(f"demo: FAILED: the recovery recording {left[0]} is still on disk after the text was delivered",
          file=sys.stderr)
    sys.exit(1)
size = max(os.path.getsize(os.path.join(seen, n)) for n in copies)
print(f"demo: the dictation was kept in {len(copies)} encrypted recording(s) while it recorded "
      f"(up to {size} bytes), and none is left after its text was delivered")
PY
fi

echo "demo: service:"
tail -n +2 "$RUN/service.out" | grep -v -E '^(words|completed) ' | sed 's/^/  | /'
EXPECTED="$(cat "$SAMPLES/$SAMPLE.txt")"

# Checked on every run that got that far: no transcript text in the log
# outside the event history's text records (the run's own folders named in
# a record do not count); every audio byte the microphone gave reached the
# service once, in order.
"$PYTHON" "$ROOT/scripts/demo/no-transcript-in-log.py" "$LOG" "$EXPECTED" "$RUN" "$DEMO" "$BUILD_DIR" "$ROOT" || exit 1
HISTORY="$HISTORY" "$PYTHON" - "$LOG" "$EXPECTED" "$RUN/service.out" "$VARIANT" <<'PY' || exit 1
import json, os, re, sys
log, expected, service, variant = sys.argv[1:5]
records = [json.loads(line) for line in open(log) if line.strip()]
# The microphone's audio as the helper sent it: what its last attempt
# enqueued (a reconnect sends the recording again from its first byte).
sent = [int(m.group(1)) for r in records
        for m in [re.search(r"\[SpeechStream\] session=\d+ phase=end_stream_sent .*\bsentBytes=(\d+)", r.get("message", ""))]
        if m]
checks = [line.rstrip("\n") for line in open(service) if line.startswith("audio ")]
finished = [c for c in checks if ": dropped after " not in c and not re.search(r": 0 bytes,", c)]
batches = [line.rstrip("\n") for line in open(service) if line.startswith("batch ")]
for check in checks:
    if not check.endswith(", same audio"):
        print(f"demo: FAILED: the service received audio the microphone did not give: {check}", file=sys.stderr)
        sys.exit(1)
if variant == "service-outage":
    if not any(": dropped after " in c for c in checks):
        print("demo: FAILED: the service never went away", file=sys.stderr)
        sys.exit(1)
    repaired = [c for c in finished if re.search(r", (complete|long), same audio$", c)]
    whole = [b for b in batches if b.endswith(": same audio")]
    if len(repaired) + len(whole) != 1 or len(batches) != len(whole):
        print(f"demo: FAILED: the recording reached the service as {finished} and {batches}", file=sys.stderr)
        sys.exit(1)
    print("demo: the recording reached the service whole, once, " +
          (f"by live repair ({repaired[0]})" if repaired else f"through the batch recovery route ({whole[0]})"))
    sys.exit(0)
if variant == "retry":
    # The route refused the recording once; the user's Retry sent the same
    # recording again, and that one was answered.
    if len(batches) != 2 or not batches[0].endswith(" answered 503") or not batches[1].endswith(": same audio"):
        print(f"demo: FAILED: the recording reached the batch route as {batches}", file=sys.stderr)
        sys.exit(1)
    print(f"demo: the batch route refused the recording once ({batches[0]}); Retry sent it again from the kept "
          f"file and it was answered ({batches[1]})")
    sys.exit(0)
if variant in ("refused-from-start", "refused-mid-dictation"):
    # The stream was refused from the first connection, or cut and never
    # back: the whole recording reaches the service once, through the batch
    # recovery route.
    if variant == "refused-from-start" and any(not re.search(r": 0 bytes,", c) for c in checks):
        print(f"demo: FAILED: a refused stream carried audio: {checks}", file=sys.stderr)
        sys.exit(1)
    if variant == "refused-mid-dictation" and not any(": dropped after " in c for c in checks):
        print("demo: FAILED: the service never dropped the connection", file=sys.stderr)
        sys.exit(1)
    if len(batches) != 1 or not batches[0].endswith(": same audio"):
        print(f"demo: FAILED: the recording reached the batch route as {batches}", file=sys.stderr)
        sys.exit(1)
    print(f"demo: the batch recovery route received the whole recording once, as the microphone gave it ({batches[0]})")
    sys.exit(0)
if not sent and not finished:
    sys.exit(0)  # nothing was dictated; the run's own checks say why
# A repair is shown only by a run whose connection really was dropped.
if variant == "dropped-connection" and not any(": dropped after " in c for c in checks):
    print("demo: FAILED: the service never dropped the connection (the recording ended before 2 s of audio?)",
          file=sys.stderr)
    sys.exit(1)
if len(finished) != 1:
    print(f"demo: FAILED: the recording reached the service as {len(finished)} finished requests", file=sys.stderr)
    sys.exit(1)
received = int(re.search(r": (\d+) bytes,", finished[0]).group(1))
if not re.search(r", (complete|long), same audio$", finished[0]):
    print(f"demo: FAILED: the service did not receive the whole sample: {finished[0]}", file=sys.stderr)
    sys.exit(1)
if not sent and os.environ.get("HISTORY") == "on":
    # With the event history on, the log holds each record in the history's
    # form, which does not carry the count; the service's own comparison
    # above stands alone.
    print(f"demo: the service received every byte of the microphone's audio once, in order ({received} bytes; "
          "the helper's log, in the event history's form, does not say how many it sent)")
    sys.exit(0)
if not sent or sent[-1] != received:
    print(f"demo: FAILED: the helper sent {sent[-1] if sent else 'no'} bytes of audio, the service received {received}",
          file=sys.stderr)
    sys.exit(1)
print(f"demo: the service received every byte of the microphone's audio once, in order ({received} bytes)")
PY

FIELD="$("$PYTHON" -c 'import json,sys; print(json.load(open(sys.argv[1]))["elements"].get("body", ""))' "$REPORT" 2>/dev/null)"
if [ -s "$REPORT" ]; then
  echo "demo: the field now holds:"
  printf '%s\n' "$FIELD" | sed 's/^/  | /'
  echo "demo: the clipboard holds:"
  "$PYTHON" -c 'import json,sys
for item in json.load(open(sys.argv[1]))["pasteboard"]:
    for r in item:
        print("  |", r["type"], repr(r.get("text")) if "text" in r else "%d bytes" % (len(r.get("base64", "")) * 3 // 4))' "$REPORT"
fi

# The field: its old line, then the dictated words once. The clipboard: the
# user's own items, type by type, byte for byte (after a copy of their own
# during the paste, that copy). A transcript the helper could not confirm
# stays recoverable; it is never claimed as inserted.
if [ "$VARIANT" != refused-connection ] && [ -s "$REPORT" ] &&
  PYTHONPATH="$ROOT/scripts/demo" "$PYTHON" - "$REPORT" "$RUN/scenario.json" "$EXPECTED" "$VARIANT" "$USER_COPY" "$LOG" "$RUN/journal.jsonl" <<'PY'
import json, re, sys
from demo_scenario import pasteboard_items
report = json.load(open(sys.argv[1]))
scenario = json.load(open(sys.argv[2]))
variant, copy = sys.argv[4], sys.argv[5]
field = report["elements"].get("body", "")
words = re.sub(r"[.!?]+$", "", sys.argv[3].strip())
log = [json.loads(line).get("message", "") for line in open(sys.argv[6]) if line.strip()]
journal = [json.loads(line) for line in open(sys.argv[7]) if line.strip()]
def old_text():
    for app in scenario.get("applications", []):
        for window in app.get("windows", []):
            for element in window.get("elements", []):
                if element.get("id") == "body":
                    return element.get("value", "")
    return ""
# Nothing but the old text and the dictated words, once, as the formatter
# inserts them: the boundary's spacing, a final mark, and a capital at a
# sentence's start are its own; and as many characters as the helper says
# it pasted.
old = old_text()
ok = field.startswith(old)
inserted = field[len(old):] if ok else field
core = re.sub(r"[.!?]+$", "", inserted.strip())
sentence_start = old.strip() == "" or re.search(r"([.!?]\s*|\n)$", old) is not None
if sentence_start:
    expected = words[:1].upper() + words[1:]
    landed = ok and core == expected
else:
    landed = ok and core[:1].lower() == words[:1].lower() and core[1:] == words[1:]
pasted = [int(e["fields"]["characters"]) for e in journal if e.get("kind") == "pasteApplied"]
if landed and (not pasted or pasted[-1] != len(inserted.encode("utf-16-le")) // 2):
    print(f"demo: the field gained {len(inserted)} characters, the helper says it pasted {pasted[-1] if pasted else 'none'}",
          file=sys.stderr)
    landed = False
if ok and not landed and variant != "user-copy":
    print(f"demo: after its old text the field holds {inserted!r}; the formatter's insertion of the transcript "
          f"would be {(expected if sentence_start else words)!r}", file=sys.stderr)
if variant == "user-copy":
    user = [{"type": "public.utf8-plain-text", "text": copy}]
    if pasteboard_items(report["pasteboard"]) != pasteboard_items(user):
        print("demo: the user's own copy did not stay on the clipboard", file=sys.stderr)
        ok = False
    if not landed:
        # The editor read the user's copy: the helper must not call that
        # inserted, and keeps the transcript.
        kept = any(m.startswith("[PasteOutcome]") and "recoveryAvailable=true" in m for m in log)
        claimed = any(m.startswith("[PasteOutcome]") and "decision=ready_to_submit" in m for m in log)
        if claimed or not kept:
            print("demo: the editor pasted the user's copy, and the helper did not keep the transcript", file=sys.stderr)
            ok = False
        else:
            print("demo: the editor pasted the user's copy; the transcript stays recoverable from the menu")
else:
    ok = ok and landed
    if pasteboard_items(report["pasteboard"]) != pasteboard_items(scenario["pasteboard"]):
        print("demo: the user's clipboard was not given back as it was", file=sys.stderr)
        ok = False
sys.exit(0 if ok else 1)
PY
then
  # What the user saw: the speech bubble beside the caret with the words
  # as they came, and no bubble once the text was pasted.
  if [ -s "$RUN/frames/frames.jsonl" ]; then
    "$PYTHON" - "$RUN/frames/frames.jsonl" "$EXPECTED" "$VARIANT" <<'PY' || fail "the screen frames do not show the dictation"
import json, re, sys
frames = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
variant = sys.argv[3]
words = re.findall(r"[a-z0-9']+", sys.argv[2].lower())
shown = []
for frame in frames:
    for panel in frame["panels"]:
        if panel["identifier"] == "speechBubble":
            text = " ".join(panel["texts"]).lower()
            shown.append(len([w for w in re.findall(r"[a-z0-9']+", text) if w in words]))
growing = [n for n in shown if n > 0]
last = frames[-1]["panels"]
if any(p["identifier"] == "speechBubble" for p in last):
    print("demo: the speech bubble is still on screen in the last frame", file=sys.stderr)
    sys.exit(1)
if variant == "refused-from-start":
    # No stream ever carried a word: the bubble has none to show, and the
    # text comes whole from the batch route.
    if growing:
        print(f"demo: the speech bubble showed words no stream carried ({max(growing)})", file=sys.stderr)
        sys.exit(1)
    print(f"demo: {len(frames)} screen frames; no live words, as no stream was accepted, and no bubble after the paste")
elif not growing:
    print("demo: no frame shows the speech bubble with the dictated words", file=sys.stderr)
    sys.exit(1)
else:
    print(f"demo: {len(frames)} screen frames; the bubble showed the words in {len(growing)} of them, "
          f"growing to {max(growing)}, and was gone after the paste")
if variant == "retry":
    offered = [i for i, frame in enumerate(frames) for p in frame["panels"]
               if p["identifier"] == "speechBubble" and "Retry" in p["texts"] and "Discard" in p["texts"]]
    if not offered:
        print("demo: no frame shows the speech bubble offering Retry and Discard", file=sys.stderr)
        sys.exit(1)
    offer = next(p for p in frames[offered[0]]["panels"] if p["identifier"] == "speechBubble")
    # After the click the bubble gives the retried text for a moment before
    # the paste; frames are taken at most every 100 ms, so a busy machine can
    # miss it. The field, checked above, holds the text either way.
    retried = [i for i, frame in enumerate(frames[offered[-1] + 1:], offered[-1] + 1) for p in frame["panels"]
               if p["identifier"] == "speechBubble" and "Retry" not in p["texts"] and
               re.findall(r"[a-z0-9']+", " ".join(p["texts"]).lower()) == words]
    print(f"demo: the speech bubble offered Retry in {len(offered)} frames (from frame {offered[0] + 1}: "
          f"{' / '.join(offer['texts'])}), then " +
          (f"the retried text in frame {retried[0] + 1}" if retried else "no frame caught the retried text") +
          ", and was gone after the paste")
def overlaps(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]
warned = [i for i, frame in enumerate(frames) for p in frame["panels"]
          if p["identifier"] == "networkQualityMessage" and p["alpha"] > 0]
if variant == "slow-service":
    if not warned:
        print("demo: no frame shows the slow-connection message", file=sys.stderr)
        sys.exit(1)
    for i in warned:
        panels = {p["identifier"]: p for p in frames[i]["panels"]}
        message = panels["networkQualityMessage"]
        if "Poor connection" not in message["texts"]:
            print(f"demo: the message in frame {i} says {message['texts']}", file=sys.stderr)
            sys.exit(1)
        covered = [name for name in ("speechBubble", "controlBubble")
                   if name in panels and overlaps(message["frame"], panels[name]["frame"])]
        if covered:
            print(f"demo: the message in frame {i} covers the {covered[0]}", file=sys.stderr)
            sys.exit(1)
    if warned[-1] == len(frames) - 1 or not any(
            all(p["identifier"] != "networkQualityMessage" for p in frame["panels"]) for frame in frames[warned[-1] + 1:]):
        print("demo: the slow-connection message never went once the service answered", file=sys.stderr)
        sys.exit(1)
    print(f"demo: the slow-connection message showed clear of the bubbles in {len(warned)} frames, then went")
PY
    echo "demo: screen frames: $RUN/frames"
  fi
  # The dictation's trace, read back from the encrypted recording log
  # through the log's pages (kinds and field names only, never the text).
  RECORDINGS="$RUN/home/Library/Application Support/Rirerezudu/LocalRecordings/Current"
  "$BUILD_DIR/tools/recording-log-inspect" "$RECORDINGS" >"$RUN/recording-trace.txt" 2>"$RUN/recording-trace.err" ||
    fail "the recording log could not be read back: $(cat "$RUN/recording-trace.err")"
  "$PYTHON" - "$RUN/recording-trace.txt" <<'PY' || fail "the recording log holds no trace of the dictation"
import sys
traces = {}
for line in open(sys.argv[1]):
    recording, sequence, kind, status, keys = (line.rstrip("\n").split(" ") + [""])[:5]
    traces.setdefault(recording, []).append((int(sequence), kind, status))
for recording, events in traces.items():
    kinds = [kind for _, kind, _ in events]
    if "start" in kinds and "completion" in kinds:
        numbers = [sequence for sequence, _, _ in events]
        if numbers != list(range(1, len(numbers) + 1)):
            print(f"demo: the trace's sequence numbers have gaps: {numbers}", file=sys.stderr)
            sys.exit(1)
        if any(status not in ("open", "settled") for _, _, status in events):
            print("demo: a stored event carries no trace status", file=sys.stderr)
            sys.exit(1)
        print(f"demo: the encrypted recording log holds the dictation's trace: {len(events)} events "
              f"({', '.join(dict.fromkeys(kinds))}), the last {events[-1][2]}")
        sys.exit(0)
print(f"demo: no recording in the log has both its start and its completion ({len(traces)} recordings)",
      file=sys.stderr)
sys.exit(1)
PY
  if [ "$VARIANT" = damaged-key ] || [ "$VARIANT" = damaged-database ]; then
    "$PYTHON" - "$LOG" "$LOCAL_RECORDINGS" "${VARIANT#damaged-}" <<'PY' || fail "the damaged recording log was not set aside and told"
import json, os, sys
log, folder, item = sys.argv[1:4]
records = [json.loads(line) for line in open(log) if line.strip()]
source = "credential" if item == "key" else "history"  # the owner key is the store's credential
told = [r for r in records if r.get("message") == f"[TranscriptHistory] action=quarantined source={source}"]
if not told or told[0].get("level") != "warning":
    print(f"demo: the helper's log does not say at warning that the {item} was set aside", file=sys.stderr)
    sys.exit(1)
aside = sorted(n for n in os.listdir(folder) if ".damaged-" in n)
wanted = ["recording.key.damaged-", "recordings.sqlite3.damaged-"] if item == "key" else ["recordings.sqlite3.damaged-"]
if [w for w in wanted if not any(n.startswith(w) for n in aside)]:
    print(f"demo: the damaged files are not kept aside: {aside}", file=sys.stderr)
    sys.exit(1)
kept = [r for r in records if r.get("message", "").startswith("[TranscriptHistory] action=persisted outcome=history_saved")]
if not kept:
    print("demo: the helper's log does not say the dictation's history entry was kept", file=sys.stderr)
    sys.exit(1)
print(f"demo: the damaged {item} was set aside ({', '.join(aside)}, {told[0]['metadata'].get('reason')}), "
      "and the dictation's history entry and trace were kept anew")
PY
  fi
  if [ "$VARIANT" = mouse-hold ]; then
    STARTS="$(grep -oE 'TrackpadGesture\] activation=accepted [^"]*gesture=[a-zA-Z_]+' "$LOG" | grep -oE 'gesture=[a-zA-Z_]+$' | sort | uniq -c | xargs)"
    [ "$STARTS" = "1 gesture=mouse_hold" ] && [ "$(grep -c 'MouseHold\] phase=completed activationAccepted=true' "$LOG")" -eq 2 ] ||
      fail "the dictation was not started and finished by mouse holds (accepted: ${STARTS:-none})"
    echo "demo: a mouse hold started the dictation and a second one finished it"
  fi
  echo "demo: success"
  exit 0
fi
# Name the first thing on the road that did not happen.
[ -e "$LOG" ] || fail "the helper wrote no log"
grep -q 'HybridTargetStability\] confirmed' "$LOG" ||
  fail "no editable field was detected under the pointer (see the scenario's applications and pointer)"
STOPPED="$(sed -n 's/^\[SimulatedDesktop\] timeline stopped: //p' "$RUN/helper.err" | head -n 1)"
[ -n "$STOPPED" ] && fail "the helper never showed what the simulated user waited for: it $STOPPED"
grep -q 'next=recording' "$LOG" ||
  fail "recording never started (the start gesture was not taken; see TrackpadGesture in the log)"
grep -q 'SpeechStream.*category=not_configured' "$LOG" &&
  fail "recording started, but the speech stream was not configured: the helper has no account session, so it never connects to the relay"
# A refusal is named with its reason: the failure's category as the helper
# judged it, and what it kept.
if grep -qE "$REFUSED" "$LOG"; then
  REASON="$(grep -oE "$REFUSED[^\"]*" "$LOG" | tail -n 1 | grep -oE '(category|retainedBytes|audioDiscarded)=[^ ]+' | paste -sd ' ')"
  fail "the dictation service refused the connection (port $PORT): $REASON"
fi
grep -q 'trackpads=0' "$LOG" && grep -q 'activation=one_finger_double_tap' "$LOG" &&
  fail "the start gesture is a trackpad double tap and the simulated desktop has no trackpad"
grep -qE 'DictationState\][^"]*previous=recording' "$LOG" ||
  fail "recording never finished: the finishing double tap was not taken on the dictated field (see TrackpadGesture in the log)"
[ -s "$REPORT" ] || fail "no report from the simulated desktop within $((40 * SLOWDOWN)) s"
# The helper refused to call its transcript inserted: name its decision.
REFUSAL="$(grep -oE '\[PasteOutcome\] [^"]*' "$LOG" | grep -vE 'decision=ready_to_submit|^\[PasteOutcome\] [^ ]+ action=' | tail -n 1 |
  grep -oE '(decision|evidence|reason)=[^ ]+' | paste -sd ' ')"
[ -n "$REFUSAL" ] && fail "the field does not hold the dictated text: the helper refused it as inserted ($REFUSAL)"
fail "the field does not hold the dictated text"
