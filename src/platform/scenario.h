#pragma once
// The scenario file of a whole-process run of the simulated desktop.
//
// A test that starts the built helper as a child process describes the
// starting world and a timeline in one JSON file and names it in the
// environment:
//
//   RIREREZUDU_SIM_SCENARIO=/path/to/scenario.json
//
// The file is one JSON object; every key is optional:
//
//   {"applications": [{"pid": 501, "bundleID": "com.example.editor", "name": "Editor",
//       "bundlePath": "/Applications/Editor.app",
//       "frontmost": true, "focused": "body",
//       "terminate": "obey" | "refuse" | {"obeyAfterSeconds": 1.0},
//       "activationDelayMs": 0, "refusesActivation": false, "hung": false, "responseDelayMs": 0,
//       "hangsForMs": 2500 (Accessibility calls into it block until then, or
//         the messaging time-out, and fail),
//       "windows": [{"number": 7, "frame": [100, 100, 800, 600], "level": 0,
//         "onScreen": true, "title": "Draft", "alpha": 1.0,
//         "elements": [{"id": "body", "role": "AXTextArea", "subrole": "...",
//           "frame": [120, 160, 760, 500], "value": "Dear team,\n", "selection": [11, 0],
//           "parent": "<element id>", "settable": ["AXValue", "AXSelectedTextRange", "AXFocused"],
//           "actions": ["AXPress"], "attributes": {"AXTitle": "..."}, "errors": {"AXValue": -25204},
//           "behaviour": {"pasteReadDelayMs": 0, "ignoresFocusWrite": false,
//                         "ignoresFirstFocusWrites": 0, "collapsesSelectionWrites": false,
//                         "recase": "none" | "upper" | "lower", "secure": false,
//                         "ignoresPaste": false, "exposesOnlyCaret": false,
//                         "onReturn": "keep" | "clear" | "replace",
//                         "clickCaretCharacterWidth": 8.0}}]}]}],
//        (an element whose "errors" hold "AXElementAtPosition": -25204 and
//        whose behaviour gives a character width is a field its application
//        draws itself: Accessibility cannot hit it, a click places its caret)
//    "pointer": [400, 300], "pointerReadable": true,
//    "cursor": "Arrow" | "IBeam" | "IBeamVertical" | "none",
//    "cursorRegions": [{"frame": [120, 160, 760, 40], "cursor": "IBeam", "window": 7}],
//        (the cursor shown over a region, while its window, when named, is
//        the front one there)
//    "screens": [{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 0, 1440, 875]}],
//    "pasteboard": [{"type": "public.utf8-plain-text", "text": "mine"},
//                   {"type": "public.png", "base64": "iVBORw0KGgo="}],
//        (an item holds text or base64-encoded bytes, not both)
//    "accessibility": {"trusted": true, "grantOnPrompt": false, "elementReadError": -25211,
//                      "elementReadErrors": [-25211, 0] (one per element read, in turn;
//                        the last stays),
//                      "messagingTimeoutResult": 0},
//    "microphone": {"authorization": "authorized" | "denied" | "notDetermined" | "restricted",
//                   "request": "grant" | "deny" | "pending" | "noPrompt",
//                   "wav": "samples/hello.wav"},   // what the microphone hears
//    "audioDevices": {"devices": [{"id": 73, "uid": "...", "name": "...",
//                       "transport": "builtIn" | "usb" | "bluetooth" | "virtual",
//                       "hasInput": true, "alive": true,
//                       "sampleRate": 48000, "channels": 1}], "defaultInput": 73},
//    "outputVolume": {"device": 73, "volume": 0.5},
//    "openURLAccepted": true,
//    "alertAnswers": [1, 0],   // the buttons the next modal alerts are answered with
//    "openApplication": {"pid": 7001} | {"error": "reason"} | {},
//        (what opening an application answers: launched with that pid, or
//        refused with that reason or none)
//    "statusBar": {"controlFile": "control"},
//    "networkPath": {"status": "satisfied" | "unsatisfied" | "requiresConnection",
//                    "interfaces": ["wifi", "wiredEthernet", "cellular", "loopback", "other"],
//                    "expensive": false, "constrained": false},
//    "onDeviceSpeech": {"available": true, "osMajorVersion": 26, "locale": "en_US",
//                       "analyzerSampleRate": 16000, "preparationLatencyMs": 0,
//                       "assetsInstalled": true, "assetInstallLatencyMs": 0,
//                       "preparationFailure": "<failure>", "startLatencyMs": 0,
//                       "startFailure": "<failure>", "consumesAudio": true,
//                       "partials": [{"afterFrames": 16000, "text": "hello", "final": false}],
//                       "analysisFailsAfterFrames": 48000, "finalTranscript": "hello world",
//                       "finishFails": false},
//        (the analyzer is off unless "available" is true; a failure is one of
//        unavailable, localeUnavailable, assetInstallationFailed,
//        audioFormatUnavailable, audioBufferUnavailable, audioConversionFailed,
//        audioBackpressure, analysisFailed)
//    "trackpads": [{"registryID": 1001, "builtIn": true}],
//        (multitouch trackpads, present from the start)
//    "display": {"reduceMotion": false, "osMajorVersion": 26, "appearance": "light" | "dark"},
//        (Reduce Motion, the system version that picks the panels' glass
//        material, and the system appearance)
//    "screenFrames": {"folder": "out/frames", "minIntervalMs": 100},
//        (the screen written as PNG files at each visible change, at most
//        one per interval, with "frames.jsonl" beside them: screen_frames.h)
//    "timeline": [{"atMs": 1000, <one of>
//        "pointer": [x, y] | "click": [x, y] | "mouse": "down" | "up" | "hold" (with
//        "durationMs": 600; at the pointer) | "key": {"keyCode": 9, "flags": ["command"],
//        "characters": "v", "hardware": false} | "focus": "<element id>" | "closeWindow": 7 |
//        "frontmost": 501 | "pasteboard": "text" | "networkPath": {...} | "microphone": "denied" |
//        "report": "out/report.json" | "trackpad": "doubleTap" |
//        "append": {"file": "service.in", "line": "stop"} | "press": "<control's name>"}],
//        (a press is the user's on a control of this process's panels, by its
//        title, identifier or accessibility label, journalled as
//        "controlPressed": name, ok, and the reason of a press not taken;
//        user_input.h)
//        (a key is posted by this process unless "hardware" says it comes
//        from the keyboard itself, with no posting process: user_input.h)
//        (an "append" writes its line, whole, to the end of the file: a
//        command to another program of the run, such as a service it
//        talks to, at the moment the step is due)
//        (a double tap is one finger tapping twice, 300 ms apart, in the
//        middle of the first trackpad; its frames are timed on the timeline)
//        (a report is a JSON file written whole at that moment: "elements",
//        each described element's value by its id, and "pasteboard", the
//        items' representations with their bytes as "base64", plain text
//        also as "text")
//        (a step may wait for what the process shows before it acts:
//        "waitFor": {"file": "home/log.jsonl", "line": "state=ready",
//        "withdrawnBy": ["vetoed"], "unless": "recording", "newOnly": false,
//        "withinMs": 20000}
//        holds it at its time until the file has a line with "line" (or
//        with any of a list of lines) and no later one with any of
//        "withdrawnBy", and puts off every later step
//        by as long ("newOnly": true, only lines written once the step is
//        due count); once a line with "unless" is there the step is left out
//        (with "unlessWithdrawnBy": [...], one no later line with any of those
//        took back);
//        after "withinMs" the rest of the timeline is dropped, and the
//        journal's "timelineWaitExpired" and standard error say what it
//        waited for; a file renamed aside and begun anew, as a log is
//        rotated, is followed: the old file's last lines, then the new one's)
//    "control": "control",
//        (commands appended to this file change the world while the process
//        runs: applications launch and quit, the user acts on the process's
//        own UI, moves and clicks the pointer, types keys;
//        SimulatedDesktop::watchControlFile, user_input.h)
//    "codeSignatureTool": "tools/codesign",
//        (the program that verifies a bundle's code signature, in place of
//        the system's "/usr/bin/codesign")
//    "journal": "out/journal.jsonl"}
//
// Frames are Quartz rectangles [x, y, width, height] (top-left origin);
// "pointer" and "click" are bottom-left points, as the pointer is read.
// Relative paths are taken from the scenario file's folder. The journal file
// receives every side effect, one JSON object per line.
//
// The file is taken whole or not at all: a file that is unreadable,
// malformed, has an unknown key or a value of the wrong type, or refers to
// an application, window or element it does not describe is refused with one
// error naming the file and the place (a JSON pointer, or the line and
// column of a syntax error), and nothing of it is applied.
//
// The older environment variables keep working through the loader and win
// over the file: RIREREZUDU_SIM_AX_TRUSTED, RIREREZUDU_SIM_AX_GRANT_ON_PROMPT,
// RIREREZUDU_SIM_AX_ELEMENT_ERROR, RIREREZUDU_SIM_OUTPUT_VOLUME,
// RIREREZUDU_SIM_OUTPUT_DEVICE, RIREREZUDU_SIM_MICROPHONE,
// RIREREZUDU_SIM_MICROPHONE_REQUEST, RIREREZUDU_SIM_NETWORK_PATH and
// RIREREZUDU_SIM_STATUS_BAR_CONTROL (values they do not understand are
// ignored, as they always were).
//
// Thread safety: main thread, before the desktop is handed to anyone.

#include <functional>
#include <optional>
#include <string>

namespace rz::platform {
class SimulatedDesktop;
}

namespace rz::platform::scenario {

inline constexpr const char* kEnvironmentVariable = "RIREREZUDU_SIM_SCENARIO";

struct Refusal {
  std::string file;
  std::string place;
  std::string reason;
  // "<file>: <place>: <reason>"
  std::string message() const;
  bool operator==(const Refusal&) const = default;
};

// Reads the scenario file at `path` and applies it to `desktop`; a refusal
// changes nothing.
std::optional<Refusal> loadFile(SimulatedDesktop& desktop, const std::string& path);
// The same for a scenario already in memory; `file` names it in a refusal
// and relative paths are taken from its folder.
std::optional<Refusal> apply(SimulatedDesktop& desktop, const std::string& file, const std::string& text);

// Applies the older RIREREZUDU_SIM_* variables, read through `lookup`
// (none: the process environment).
void applyEnvironment(SimulatedDesktop& desktop,
                      const std::function<const char*(const char*)>& lookup = nullptr);

// What `main` does: the scenario the environment names (if any), then the
// older variables.
std::optional<Refusal> loadForProcess(SimulatedDesktop& desktop);

}  // namespace rz::platform::scenario
