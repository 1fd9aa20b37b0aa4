// The draft mirror's frame intake: one frame per input line, in order, into
// a fresh mirror on the main thread. The refusals are the ones `receive`
// documents; anything else escaping, or a crash, is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_home.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/DraftWireTypes.h"
#include "transport/ServerDictationMirror.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useTemporaryHome("draft-mirror");
  rz::platform::MainLoop::shared().bindToCurrentThread();
  return 0;
}

namespace {

// Shows every offer, so the inputs reach the paths behind a shown offer.
struct ShowingHost final : rz::ServerDictationMirrorHost {
  void mirrorTraceEvent(const std::string&, const Fields&) override {}
  void mirrorReviewPhase(const std::string&) override {}
  void mirrorReviewEvidence(const std::string&) override {}
  void mirrorCheckpoint(const rz::ServerDictationCheckpoint&) override {}
  void mirrorUserEdit(const std::string&) override {}
  void mirrorNeedsConnection() override {}
  bool mirrorOfferUndo(const std::optional<rz::CorrectionUndoOffer>&) override { return true; }
  bool mirrorOfferRedo(const std::optional<rz::DraftRedoOffer>&) override { return true; }
  void mirrorPublish(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto host = std::make_shared<ShowingHost>();
  auto mirror = rz::ServerDictationMirror::make(1, host, rz::platform::Runtime::scheduler());
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string frame(input.substr(start, end - start));
    start = end + 1;
    if (frame.empty()) continue;
    try {
      mirror->receive(frame);
    } catch (const rz::SpeechStreamSessionError&) {
    } catch (const nlohmann::json::exception&) {
    } catch (const rz::DraftDecodingError&) {
    } catch (const rz::DraftEncodingError&) {
    }
  }
  mirror->cancel();
  mirror.reset();
  rz::platform::MainLoop::shared().runUntilIdle();
  return 0;
}
