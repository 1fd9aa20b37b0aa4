#pragma once
// The usage events that end a product dictation: "dictation completed" with
// its word count, and "dictation failed" with the stage that failed.
//
// Usage analytics do not yet follow a dictation from its start, so there is
// no open dictation to report against and neither end reports anything. The
// analytics start, completion and failure reporting replaces this object.
//
// Threads: main thread only.

#include <string>

namespace rz {

class ProductUsageDictationReport {
 public:
  void completeDictation(int /*wordCount*/) {}
  void failDictation(const std::string& /*stage*/) {}
};

}  // namespace rz
