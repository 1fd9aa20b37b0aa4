// The visible feedback submission over the coordinator: the speech bubble's
// feedback text and category, the feedback mode's report, the log and the
// local feedback store.

#include "coordination/VisibleFeedbackSubmission.h"
#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/Diagnostics.h"
#include "platform/background_runner.h"
#include "platform/main_loop.h"
#include "reporting/DictationFeedbackStore.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"

namespace rz {

class AppController::FeedbackSubmissionHost final : public VisibleFeedbackSubmissionHost {
 public:
  explicit FeedbackSubmissionHost(AppController& app) : app_(app) {}
  bool historyVisible() override { return app_.transcript_->historyVisible(); }
  std::optional<DictationFeedbackCategory> selectedCategory() override {
    if (!app_.developmentTranscriptBubble_) return std::nullopt;
    return app_.developmentTranscriptBubble_->prompts().selectedFeedbackCategory();
  }
  std::string visibleFeedbackText() override {
    if (!app_.developmentTranscriptBubble_) return {};
    return app_.developmentTranscriptBubble_->renderedVisibleFeedbackSnapshot.text;
  }
  bool speakingFeedback() override {
    return app_.feedback_->productSession().phase == FeedbackDictationSession::Phase::feedback;
  }
  // The wait for the log's queue happens on a pool thread; the main thread
  // goes on and continues the report when the log has answered. The
  // history's gathered records come first: it writes their local copies.
  void afterLogFlush(std::function<void()> then) override {
    platform::backgroundPoolRunner().post([&main = app_.mainThread_, then = std::move(then)]() mutable {
      if (auto history = UnifiedEventHistory::shared()) history->flush();
      Diagnostics::shared().persistentLog().flush();
      main.post(std::move(then));
    });
  }
  void readRetainedDiagnostics(
      std::function<void(std::map<std::string, std::string>, std::vector<std::string>)> then) override {
    const auto folder = Diagnostics::shared().persistentLog().directoryURL();
    platform::backgroundPoolRunner().post([&main = app_.mainThread_, folder, then = std::move(then)]() mutable {
      auto retained = DictationFeedbackStore::diagnostics(folder);
      main.post(
          [then = std::move(then), retained = std::move(retained)]() mutable {
            then(std::move(retained.files), std::move(retained.failures));
          });
    });
  }
  bool saveReport(const DictationFeedbackReport& report) override {
    auto* store = app_.feedbackReporting_->localStore();
    if (!store) return false;
    try {
      store->save(report);
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  AppController& app_;
};

std::unique_ptr<VisibleFeedbackSubmissionHost> AppController::Hosts::makeFeedbackSubmission(AppController& app) {
  return std::make_unique<FeedbackSubmissionHost>(app);
}

}  // namespace rz
