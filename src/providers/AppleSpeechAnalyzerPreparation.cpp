/*
 * Prepares the on-device analyzer ahead of a recording and hands it out for one use. A chain of
 * asynchronous steps checks availability, resolves the locale, installs assets if needed, picks an
 * audio format and prepares the analyzer, with the first failure ending the chain. Asset progress,
 * the final result and some failures are recorded as diagnostics under the preparation's ID. The
 * finished object registers its address in a process-wide set, through which an opaque pointer can
 * be turned back into a preparation, and gives up its analyzer when consumed.
 */
#include "providers/AppleSpeechAnalyzerPreparation.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "foundation/Diagnostics.h"
#include "platform/clock.h"

namespace rz {

namespace {

using Case = AppleSpeechAnalyzerSessionError::Case;

std::exception_ptr errorOf(Case errorCase) {
  return std::make_exception_ptr(AppleSpeechAnalyzerSessionError(errorCase));
}

// `rest` starts with the phase name, followed by space-separated fields: ID 7 with "asset_ready
// locale=en" gives "[AppleSpeechPrewarm] preparation=7 phase=asset_ready locale=en".
std::string prewarmLine(uint64_t id, const std::string& rest) {
  return "[AppleSpeechPrewarm] preparation=" + std::to_string(id) + " phase=" + rest;
}

std::string errorFields(const platform::SpeechError& error) {
  return "domain=" + error.domain + " code=" + std::to_string(error.code);
}

// The preparations alive now, so an opaque pointer can be recognised as one
// without trusting its kind.
struct LivePreparations {
  // Guards `addresses`, since preparations may be created, destroyed and looked up on different
  // threads.
  std::mutex lock;
  std::unordered_set<const void*> addresses;
};

LivePreparations& livePreparations() {
  // Never deleted, so destructors that run during static teardown can still use it.
  static auto* live = new LivePreparations();
  return *live;
}

// One preparation's steps, in order, each continuing on the main loop.
struct Steps : std::enable_shared_from_this<Steps> {
  // Must be created through `make_shared`, because every step calls `shared_from_this`. The
  // callbacks' captures are what keep the object alive between steps; it goes away when the last
  // one is released.
  Steps(const AppleSpeechAnalyzerPlatform& platform, uint64_t id, AppleSpeechAnalyzerPreparation::Completion completion)
      : speech(platform.speech), mainThread(platform.mainThread), clock(platform.clock), id(id),
        completion(std::move(completion)) {}

  // Held by reference, so the speech service, task runner and clock must outlive the whole chain,
  // including a long asset download.
  platform::OnDeviceSpeech& speech;
  platform::TaskRunner& mainThread;
  const platform::Clock& clock;
  const uint64_t id;
  AppleSpeechAnalyzerPreparation::Completion completion;
  // Start of the whole preparation, used for the duration in the ready line; `assetCheckStartedAt`
  // covers only the asset check and any installation.
  double startedAt = 0;
  double assetCheckStartedAt = 0;
  std::string locale;
  // Set only when this chain did the installing, and passed on to `prepareToAnalyze`; assets that
  // were already present leave it false.
  bool installed = false;

  // Ends the chain: each caller returns right after it, so the completion runs once.
  void fail(Case errorCase) { completion(nullptr, errorOf(errorCase)); }

  void assetFailed(const platform::SpeechError& error) {
    Diagnostics::shared().record(prewarmLine(id, "asset_install_failed " + errorFields(error) +
                                                     " microphoneStarted=false"),
                                 DiagnosticLevel::warning);
    fail(Case::assetInstallationFailed);
  }

  void begin() {
    startedAt = clock.referenceDateSeconds();
    if (!speech.transcriberIsAvailable()) {
      // Posted rather than called directly, so the completion does not run inside `prepare`.
      mainThread.post([self = shared_from_this()] { self->fail(Case::unavailable); });
      return;
    }
    speech.supportedLocale(id, mainThread, [self = shared_from_this()](auto supported) {
      if (!supported) return self->fail(Case::localeUnavailable);
      // Later steps use the locale the platform resolved.
      self->locale = *supported;
      self->checkAssets();
    });
  }

  void checkAssets() {
    assetCheckStartedAt = clock.referenceDateSeconds();
    Diagnostics::shared().record(prewarmLine(id, "asset_check_started locale=" + locale +
                                                     " microphoneStarted=false onDevice=true"),
                                 DiagnosticLevel::notice);
    speech.assetInstallationRequest(mainThread, [self = shared_from_this()](auto check) {
      if (check.error) return self->assetFailed(*check.error);
      // With nothing to install the chain goes straight to the format step; `assetsReady` is
      // reached by this path or after a successful download, never both.
      if (!check.installationNeeded) return self->assetsReady();
      Diagnostics::shared().record(prewarmLine(self->id, "asset_install_started locale=" + self->locale +
                                                             " microphoneStarted=false"),
                                   DiagnosticLevel::notice);
      self->speech.downloadAndInstall(self->mainThread, [self](auto error) {
        if (error) return self->assetFailed(*error);
        self->installed = true;
        self->assetsReady();
      });
    });
  }

  // The duration logged here includes download time when an installation was needed, because its
  // start was taken before the check.
  void assetsReady() {
    Diagnostics::shared().record(
        prewarmLine(id, "asset_ready locale=" + locale + " durationMilliseconds=" +
                            std::to_string(appleSpeechMillisecondsBetween(assetCheckStartedAt, clock.referenceDateSeconds())) +
                            " microphoneStarted=false"),
        DiagnosticLevel::notice);
    speech.bestAvailableAudioFormat(mainThread, [self = shared_from_this()](auto format) {
      if (!format) return self->fail(Case::audioFormatUnavailable);
      self->speech.prepareToAnalyze(
          self->id, self->locale, *format, self->installed, self->mainThread,
          [self](std::shared_ptr<platform::OnDeviceSpeech::Preparation> analyzer, auto error) {
            // A null analyzer without an error also counts as a failure. The fields of
            // `analysisFailed` are then logged, so the line still has a domain and code.
            if (error || !analyzer) {
              const auto reported =
                  error ? *error : platform::speechErrorOf(platform::OnDeviceSpeechFailure::analysisFailed);
              Diagnostics::shared().record(
                  prewarmLine(self->id, "prepare_failed " + errorFields(reported) + " microphoneStarted=false"),
                  DiagnosticLevel::warning);
              // Whatever the platform's error was, the caller sees `analysisFailed`; the precise
              // domain and code are only in the diagnostic above.
              return self->fail(Case::analysisFailed);
            }
            self->ready(std::move(analyzer));
          });
    });
  }

  void ready(std::shared_ptr<platform::OnDeviceSpeech::Preparation> analyzer) {
    // Read once, so the logged duration and the preparation's `preparedAt` refer to the same
    // instant.
    const double completedAt = clock.referenceDateSeconds();
    Diagnostics::shared().record(
        prewarmLine(id, "ready locale=" + locale + " analyzerRate=" +
                            std::to_string(static_cast<int64_t>(analyzer->format.sampleRate)) +
                            " durationMilliseconds=" +
                            std::to_string(appleSpeechMillisecondsBetween(startedAt, completedAt)) +
                            " microphoneStarted=false"),
        DiagnosticLevel::notice);
    // The analyzer is moved only here, after the log line has read its sample rate.
    completion(std::make_shared<AppleSpeechAnalyzerPreparation>(id, completedAt, std::move(analyzer)), nullptr);
  }
};

}  // namespace

AppleSpeechAnalyzerSessionError::Case appleSpeechAnalyzerErrorCase(platform::OnDeviceSpeechFailure failure) {
  using F = platform::OnDeviceSpeechFailure;
  // Without a default label a compiler can point out an unmapped failure; values outside the
  // enumerators fall through to the return below.
  switch (failure) {
    case F::unavailable: return Case::unavailable;
    case F::localeUnavailable: return Case::localeUnavailable;
    case F::assetInstallationFailed: return Case::assetInstallationFailed;
    case F::audioFormatUnavailable: return Case::audioFormatUnavailable;
    case F::audioBufferUnavailable: return Case::audioBufferUnavailable;
    case F::audioConversionFailed: return Case::audioConversionFailed;
    case F::audioBackpressure: return Case::audioBackpressure;
    case F::analysisFailed: return Case::analysisFailed;
  }
  return Case::analysisFailed;
}

// Converts a span in seconds to whole milliseconds, truncating toward zero: 10.0 to 10.25 gives
// 250. The result is negative if the clock was set back between the readings.
int64_t appleSpeechMillisecondsBetween(double from, double to) {
  const double milliseconds = (to - from) * 1000.0;
  // NaN and infinity have no integer value, and converting them would be undefined behaviour.
  if (!std::isfinite(milliseconds)) return 0;
  // The largest `int64_t` rounds up to 2^63 as a double, which no longer fits, so the comparison
  // must include equality to keep the cast below in range.
  if (milliseconds >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (milliseconds <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(milliseconds);
}

AppleSpeechAnalyzerPreparation::AppleSpeechAnalyzerPreparation(
    uint64_t preparationID, double preparedAt, std::shared_ptr<platform::OnDeviceSpeech::Preparation> analyzer)
    : preparationID_(preparationID),
      localeIdentifier_(analyzer ? analyzer->localeIdentifier : std::string()),
      analyzerFormat_(analyzer ? analyzer->format : platform::AudioFormat{}),
      preparedAt_(preparedAt),
      analyzer_(std::move(analyzer)) {
  // The locale and format were copied out above, so they stay readable after the analyzer is
  // consumed. This needs `analyzer_` to be declared after both, as members are initialised in
  // declaration order and it empties the argument.
  auto& live = livePreparations();
  std::lock_guard guard(live.lock);
  live.addresses.insert(this);
}

// Unregisters before the memory can be reused, so a stale address never matches a different
// object.
AppleSpeechAnalyzerPreparation::~AppleSpeechAnalyzerPreparation() {
  auto& live = livePreparations();
  std::lock_guard guard(live.lock);
  live.addresses.erase(this);
}

void AppleSpeechAnalyzerPreparation::prepare(const AppleSpeechAnalyzerPlatform& platform, uint64_t preparationID,
                                             Completion completion) {
  // The local pointer is gone once `begin` returns; from then on the pending callback owns the
  // steps.
  std::make_shared<Steps>(platform, preparationID, std::move(completion))->begin();
}

// The cast is made only for a registered address, as the void pointer itself says nothing about
// its type. The result shares ownership with `opaque`; null or unknown pointers give null.
std::shared_ptr<AppleSpeechAnalyzerPreparation> AppleSpeechAnalyzerPreparation::fromOpaque(
    const std::shared_ptr<void>& opaque) {
  if (!opaque) return nullptr;
  auto& live = livePreparations();
  std::lock_guard guard(live.lock);
  if (!live.addresses.contains(opaque.get())) return nullptr;
  return std::static_pointer_cast<AppleSpeechAnalyzerPreparation>(opaque);
}

// The first call takes the analyzer and leaves null behind, so later calls return null. The flag
// is set even if there was no analyzer to take, which keeps `consumed` about the call and not
// about the pointer.
std::shared_ptr<platform::OnDeviceSpeech::Preparation> AppleSpeechAnalyzerPreparation::consume() {
  std::lock_guard guard(lock_);
  consumed_ = true;
  return std::move(analyzer_);
}

bool AppleSpeechAnalyzerPreparation::consumed() const {
  std::lock_guard guard(lock_);
  return consumed_;
}

}  // namespace rz
