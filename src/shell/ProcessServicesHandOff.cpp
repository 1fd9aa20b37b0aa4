/*
 * Walks one fixed table of attach functions, each of which takes the new services and answers the
 * set it held until then. Those answers are kept beside their functions, which is all the returned
 * call needs to undo the hand-off.
 */
#include "shell/ProcessServicesHandOff.h"

#include <utility>
#include <vector>

#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "foundation/HandedServices.h"
#include "foundation/MainActorWatchdog.h"
#include "recordinglog/CentralEvidenceCollection.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "reporting/SentryDiagnosticReporter.h"
#include "services/AppUpdateAdmission.h"
#include "services/BetaServiceClient.h"
#include "services/ProductUsageAnalytics.h"
#include "transport/DictationRelay.h"

namespace rz {

std::function<void()> handProcessServices(const ProcessServices& services) {
  using Attach = ProcessServices (*)(ProcessServices);
  static constexpr Attach kServices[] = {
      &Diagnostics::attach,
      &DiagnosticTimeline::attach,
      &MainActorOperation::attach,
      &LocalRecordingLog::attach,
      &CentralEvidenceCollection::attach,
      &DictationFeedbackTrace::attach,
      &SentryDiagnosticReporter::attach,
      &AppUpdateAdmission::attach,
      &BetaServiceClient::attach,
      &ProductUsageAnalyticsReporter::attach,
      &DurableDictationJournalStore::attach,
      &PersistentDictationPool::attach,
      &DictationProductComposition::attach,
  };
  std::vector<std::pair<Attach, ProcessServices>> previous;
  previous.reserve(std::size(kServices));
  // Table order is call order, so Diagnostics has the new services before the other entries are
  // attached.
  for (Attach attach : kServices) previous.emplace_back(attach, attach(services));
  return [previous = std::move(previous)] {
    // Undone backwards, so Diagnostics is restored last. The saved sets are copied, not consumed;
    // dropping the returned call without running it restores nothing.
    for (auto it = previous.rbegin(); it != previous.rend(); ++it) (void)it->first(it->second);
  };
}

}  // namespace rz
