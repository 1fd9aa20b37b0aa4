#pragma once
// The speech bubble's history page: a retained transcript shown at an
// anchor point, as for a recording restored from an interrupted run.
//
// The speech bubble has no history presentation yet, so nothing is shown;
// the text is in the session history all the same. The speech bubble's
// history presentation replaces this object.
//
// Threads: main thread only.

#include <string>

#include "platform/views.h"

namespace rz {

class SpeechBubbleHistoryPage {
 public:
  void show(const std::string& /*text*/, platform::Point /*anchor*/) {}
};

}  // namespace rz
