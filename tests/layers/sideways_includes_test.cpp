// The surfaces (src/ui/, src/bridge/) share the pipeline's tier with the
// dictation (src/dictation/), so the layer order lets either include the
// other. The surfaces draw and relay what a dictation reports; they do not
// steer it, so each include from a surface into the dictation is written
// down here with what it brings and why the surface needs it. A new one
// fails until it is added with its reason; one that goes must leave the list.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/build_paths.h"

namespace rz::test {
namespace {

namespace fs = std::filesystem;

struct SidewaysInclude {
  std::string file;    // relative to src/
  std::string header;  // as the include spells it
  std::string reason;

  bool operator==(const SidewaysInclude& other) const { return file == other.file && header == other.header; }
};

const std::vector<SidewaysInclude> kAllowed = {
    {"ui/bubble/SpeechBubbleTypes.h", "dictation/SpeechBubbleProcessingEvent.h",
     "the processing phases the controller publishes are what the bubble's outline shows"},
    {"ui/bubble/SpeechBubbleOutlineProgress.h", "dictation/SpeechBubbleProcessingEvent.h",
     "the outline's progress advances on the same published phases"},
    {"ui/bubble/DevelopmentStreamingBubbleController.h", "dictation/AudioSpeechMetrics.h",
     "the capture's speech level, which the bubble's level indicator draws"},
    {"ui/bubble/DevelopmentStreamingBubbleController.h", "dictation/SpeechBubbleProcessingEvent.h",
     "the bubble hands the published phases to its outline"},
    {"ui/bubble/DevelopmentBubbleIndicators.h", "dictation/AudioSpeechMetrics.h",
     "the indicators draw the capture's speech level"},
    {"ui/controls/DictationBubbleLifecyclePolicy.h", "dictation/DictationController.h",
     "the control bubble's activity is a function of the controller's state"},
    {"ui/controls/NetworkPathObserver.h", "dictation/NetworkPathSnapshotProviding.h",
     "the interface through which the network message reads the path the dictation watches"},
    {"ui/controls/NetworkQualityMessageController.h", "dictation/NetworkQualitySignals.h",
     "the quality verdicts the dictation makes are what the message tells the user"},
    {"bridge/WebInterface.h", "dictation/MicrophoneInput.h",
     "the settings page lists and picks the microphone the dictation records from"},
};

std::vector<SidewaysInclude> surfaceIncludesOfDictation(const fs::path& sourceRoot) {
  static const std::regex include(R"(^\s*#\s*include\s*"(dictation/[^"]+)\")");
  std::vector<SidewaysInclude> found;
  for (const char* surface : {"ui", "bridge"}) {
    for (const auto& entry : fs::recursive_directory_iterator(sourceRoot / surface)) {
      if (!entry.is_regular_file()) continue;
      const auto ext = entry.path().extension();
      if (ext != ".h" && ext != ".cpp") continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, include)) {
          found.push_back({entry.path().lexically_relative(sourceRoot).generic_string(), match[1], ""});
        }
      }
    }
  }
  return found;
}

TEST(SidewaysIncludes, EverySurfaceIncludeOfTheDictationIsWrittenDownWithItsReason) {
  const auto found = surfaceIncludesOfDictation(sourceDirectory());
  for (const auto& include : found) {
    EXPECT_NE(std::find(kAllowed.begin(), kAllowed.end(), include), kAllowed.end())
        << include.file << " includes " << include.header
        << ": a surface presents what the dictation reports; move what it needs below both, or add it to the list "
           "with the reason";
  }
  for (const auto& allowed : kAllowed) {
    EXPECT_FALSE(allowed.reason.empty()) << allowed.file;
    EXPECT_NE(std::find(found.begin(), found.end(), allowed), found.end())
        << allowed.file << " no longer includes " << allowed.header << ": take it off the list";
  }
}

}  // namespace
}  // namespace rz::test
