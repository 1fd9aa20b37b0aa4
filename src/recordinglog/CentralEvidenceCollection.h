#pragma once
// The process's evidence machinery: the one central evidence uploader with
// what it reaches (the account session, the dictation service's archive,
// the event history's linked files, the log), the diagnostic audio archive,
// and the gates that decide whether this process resumes and collects.
//
// Threading: every member may be called from any thread; the instances are
// made once, on first use, and live for the process. Their timers and main
// thread are the ones handed by `attach` (the process entry's); before that
// the machine's timer thread, and health reports wait for a main thread.

#include <memory>
#include <string>
#include <vector>

namespace rz {

class CentralEvidenceUploader;
class DiagnosticAudioArchive;
class RecordingEvidence;
struct ProcessServices;

class CentralEvidenceCollection {
 public:
  // False when isolated; false when an argument after the first contains,
  // ignoring case, "validate", "acceptance", "e2e", "preview", "smoke",
  // "canary" or "test"; true otherwise.
  static bool shouldResume(const std::vector<std::string>& arguments, bool isolated);
  // The launch gate for this process's arguments and channel
  // ("update-canary-qa" is isolated).
  static bool isCollectionProcess();
  // Hands the machinery its scheduler and main thread, also to instances
  // already made; returns what was handed before.
  static ProcessServices attach(ProcessServices services);
  // The dictation service's origin ("https://host") every exchange goes to;
  // set at launch before the first use of `shared`.
  static void setServiceOrigin(std::string origin);
  static CentralEvidenceUploader& shared();
  static DiagnosticAudioArchive& audio();
  // What a trace on the process's log reaches: the capture session (only in
  // a collection process), the event history, `shared()`.
  static std::shared_ptr<RecordingEvidence> recordingEvidence();
};

}  // namespace rz
