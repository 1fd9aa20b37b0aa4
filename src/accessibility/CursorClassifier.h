#pragma once
// The detector's small judgements, each usable on its own:
//   - CursorClassifier: whether the system cursor is the text (I-beam)
//     cursor: the same cursor, or an equal TIFF image, or, when either image
//     gives no TIFF, an equal hot spot;
//   - TextCursorIntentTransitionGate: cursor samples into entered / exited;
//   - ConsecutiveEditableTargetGate: a target is confirmed once two
//     consecutive accepted results carry an equal fingerprint;
//   - HybridProbeContinuityCounter: results set aside without withdrawing the
//     target, so a streak is logged once when it starts and once when it ends.
//
// Thread safety: values; the detector keeps them on the main thread.

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/cursor.h"

namespace rz {

struct CursorClassifier {
  static bool isTextCursor(const std::optional<platform::Cursor>& cursor);
};

class TextCursorIntentTransitionGate {
 public:
  enum class Transition { entered, exited, unchanged };
  Transition observe(bool isTextCursor);
  bool wasTextCursor() const { return wasTextCursor_; }

 private:
  bool wasTextCursor_ = false;
};

const char* rawText(TextCursorIntentTransitionGate::Transition transition);

enum class InconclusiveDisposition { empty, retainedCandidate, retainedConfirmedTarget };
const char* rawText(InconclusiveDisposition disposition);

template <typename Element>
class ConsecutiveEditableTargetGate {
 public:
  enum class Transition { newCandidate, confirmed, reconfirmed, changedCandidate };

  Transition observe(const Element& element) {
    if (candidate_ && *candidate_ == element) {
      ++consecutiveSamples_;
      return consecutiveSamples_ == 2 ? Transition::confirmed : Transition::reconfirmed;
    }
    const bool hadCandidate = candidate_.has_value();
    candidate_ = element;
    consecutiveSamples_ = 1;
    return hadCandidate ? Transition::changedCandidate : Transition::newCandidate;
  }

  InconclusiveDisposition inconclusiveDisposition() const {
    if (!candidate_) return InconclusiveDisposition::empty;
    return consecutiveSamples_ < 2 ? InconclusiveDisposition::retainedCandidate
                                   : InconclusiveDisposition::retainedConfirmedTarget;
  }

  void reset() {
    candidate_.reset();
    consecutiveSamples_ = 0;
  }

  const std::optional<Element>& candidate() const { return candidate_; }
  int64_t consecutiveSamples() const { return consecutiveSamples_; }

 private:
  std::optional<Element> candidate_;
  int64_t consecutiveSamples_ = 0;
};

class HybridProbeContinuityCounter {
 public:
  // True when this result starts a streak; an empty gate starts none.
  bool retain(InconclusiveDisposition disposition);
  // The streak's (results, whether any was set aside on a confirmed target),
  // then idle; none when nothing is pending.
  std::optional<std::pair<int64_t, bool>> resolve();

 private:
  int64_t pendingResults_ = 0;
  bool retainedConfirmedTarget_ = false;
};

}  // namespace rz
