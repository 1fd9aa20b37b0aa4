#pragma once
// The microphone chooser: the input devices last listed (re-listed on demand,
// at most every 2 seconds), what the chooser shows, and a choice applied to
// the three dictation controllers at once or not at all. A choice is bound
// and prepared on three fresh engines off the main thread; the engines are
// swapped in only when all three succeeded and nothing records by then, so a
// recording that started meanwhile is never disturbed.
//
// Threads: main thread only. The device listing and the engine preparation
// run on the background pool; their results come back to the main thread
// and are dropped once this component is gone.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coordination/TaskHandle.h"
#include "dictation/MicrophoneInput.h"
#include "platform/clock.h"

namespace rz {

class DictationController;
struct PreparedLaunchMicrophone;
namespace platform {
class MicrophoneAuthorization;
class UserDefaults;
namespace audio {
class AudioHardware;
}
}  // namespace platform

// What the chooser tells the rest of the helper; the application controller
// implements it. Called on the main thread.
class MicrophoneCatalogueHost {
 public:
  virtual ~MicrophoneCatalogueHost() = default;
  // Pushes the web state with a reason word.
  virtual void refreshWebInterfaceState(const std::string& reason) = 0;
};

class MicrophoneCatalogue : public std::enable_shared_from_this<MicrophoneCatalogue> {
 public:
  // Hands a job to a thread other than the main one.
  using OffMainRunner = std::function<void(std::function<void()>)>;

  struct Dependencies {
    // The product dictation, the onboarding voice test and the spoken
    // feedback, in the order a choice is applied to them.
    std::array<std::shared_ptr<DictationController>, 3> controllers;
    platform::MicrophoneAuthorization& authorization;
    platform::audio::AudioHardware& hardware;
    platform::UserDefaults& defaults;
    MicrophoneCatalogueHost& host;
    // Stamps the listing's age; outlives the catalogue.
    const platform::Clock& clock;
    // Where the off-main jobs hand their answers back; outlives the catalogue.
    platform::TaskRunner& mainThread;
    OffMainRunner offMain;  // empty: the background pool
  };

  static constexpr const char* kChangingText = "Changing microphone…";
  static constexpr const char* kAllowAccessText = "Allow microphone access in Privacy to choose an input.";
  static constexpr const char* kFinishRecordingText = "Finish recording before changing microphones.";
  static constexpr const char* kSelectedUnavailableText =
      "Selected microphone is unavailable. Reconnect it or choose another.";
  static constexpr const char* kChooseText = "Choose the microphone Rirerezudu uses.";
  static constexpr const char* kRejectedText =
      "Microphone was not changed. Finish recording, check the connection, and try again.";

  static std::shared_ptr<MicrophoneCatalogue> make(Dependencies dependencies);
  MicrophoneCatalogue(const MicrophoneCatalogue&) = delete;
  MicrophoneCatalogue& operator=(const MicrophoneCatalogue&) = delete;

  // What the chooser shows now; starts a listing when none runs and the last
  // one finished more than 2 seconds ago (the page gets it one push later).
  MicrophoneInputState snapshot();
  // Accepts a choice and applies it in the background; the outcome reaches
  // the page with the "microphoneSelectionFinished" push. Throws
  // WebInterfaceActionFailure while a choice is applied, something records or
  // access is not granted, and MicrophoneInput::Unavailable for an invalid
  // UID or one the last listing did not contain (the empty UID, the system
  // default, is always listed).
  void select(const std::string& uid);

  // Whether any of the three controllers records, holds its tap or runs its
  // engine.
  bool anyControllerBusy() const;

  const std::vector<MicrophoneInputDevice>& devices() const { return devices_; }
  // The distant past until a listing completes.
  platform::WallTime updated() const { return updated_; }
  bool selectionPending() const { return selectionPending_; }

 private:
  explicit MicrophoneCatalogue(Dependencies dependencies);
  void startCatalogRefresh();
  void finishSelection(const std::string& uid, const std::vector<std::shared_ptr<const PreparedLaunchMicrophone>>& prepared);
  bool authorized() const;
  std::string storedUID() const;

  const Dependencies dependencies_;
  std::vector<MicrophoneInputDevice> devices_;
  std::optional<TaskHandle> catalogTask_;
  platform::WallTime updated_ = platform::WallTime::min();
  bool selectionPending_ = false;
  std::optional<std::string> selectionMessage_;
};

}  // namespace rz
