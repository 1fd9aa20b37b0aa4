#pragma once
// The privacy-bounded copy of a dictation's events that the local recording
// log keeps on the Mac. A feedback trace forwards every event it is given to
// its dictation's local trace; the recording log implements it, and the
// process's composition root registers the factory that makes one per
// dictation on the process's log. Without a registered factory (a test of
// the feedback trace alone) a dictation has no local copy.
//
// Thread safety: `append` and `recordFeedbackSignal` may be called from any
// thread; the factory's registration happens once at start-up.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace rz {

struct DictationFeedbackSignal;

class DictationLocalTrace {
 public:
  virtual ~DictationLocalTrace() = default;
  // Never fails; what the trace does not keep is dropped silently.
  virtual void append(const std::string& kind, const std::map<std::string, std::string>& fields,
                      std::optional<platform::WallTime> timestamp = std::nullopt) = 0;
  // Records a thumbs-down given on this dictation; nothing for another one.
  virtual void recordFeedbackSignal(const DictationFeedbackSignal& signal) = 0;
};

class DictationLocalTraceFactory {
 public:
  virtual ~DictationLocalTraceFactory() = default;
  // The local trace of the dictation `recordingID` (a UUID).
  virtual std::shared_ptr<DictationLocalTrace> makeTrace(const std::string& recordingID) = 0;

  // The registered factory, or nullptr. It must outlive its registration.
  static DictationLocalTraceFactory* shared();
  static void setShared(DictationLocalTraceFactory* factory);
};

}  // namespace rz
