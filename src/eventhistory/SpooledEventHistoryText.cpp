// Captured text: the texts of a request are produced on the history's
// queue, redacted, cut into chunks and recorded as text events.
#include "eventhistory/HistoryTextPolicy.h"
#include "eventhistory/SpooledEventHistory.h"
#include "platform/random.h"

namespace rz {

void SpooledEventHistory::enqueueText(const DiagnosticEvent& source, PersistentDiagnosticLog& local,
                                      std::function<HistoryTextValues()> values) {
  // Copied before the lock, which other producers wait for.
  Admitted request{source, &local, true, std::move(values)};
  std::lock_guard guard(admissionLock());
  if (unavailable_ || pendingTextSources_ >= kMaxPendingTextSources) {
    ++overflowTextSources_;
    return;
  }
  ++pendingTextSources_;
  // Recorded with the records gathering around it, in admission order.
  joinBatchLocked(std::move(request));
}

namespace {

// A chunk cut from redacted text can start or end so that an expression
// matches it afresh (a token's tail, "Bearer" at its start); the history
// keeps a text field only when redaction leaves it unchanged, so the chunk
// is taken as redaction leaves it rather than refused whole.
std::string settledChunk(std::string chunk) {
  for (int round = 0; round < 4; ++round) {
    std::string again = HistoryTextPolicy::sanitize(chunk, 0);
    if (again == chunk) break;
    chunk = std::move(again);
  }
  return chunk;
}

}  // namespace

void SpooledEventHistory::recordTextOnQueue(const DiagnosticEvent& source, PersistentDiagnosticLog* local,
                                            const std::function<HistoryTextValues()>& values) {
  if (!ownsSpool_ || !values) return;
  const HistoryTextValues captured = values();
  std::vector<std::pair<std::string, std::string>> texts;
  if (captured.kind == HistoryTextKind::editor) {
    texts.emplace_back("documentText", captured.text);
    if (captured.selection && captured.selection->second > 0) {
      texts.emplace_back("selectedText", HistoryTextPolicy::selectedText(captured.text, captured.selection->first,
                                                                         captured.selection->second));
    }
  } else {
    texts.emplace_back("dictatedText", captured.text);
  }
  for (const auto& [key, text] : texts) {
    const bool omitted = text.size() > kMaxTextBytes;
    const std::string contentID = platform::makeUUID();
    const std::vector<std::string> chunks =
        omitted ? std::vector<std::string>{std::string()} : HistoryTextPolicy::chunks(HistoryTextPolicy::sanitize(text, 0));
    for (std::size_t index = 0; index < chunks.size(); ++index) {
      if (!ownsSpool_) return;
      DiagnosticEvent event = source;
      event.category = "TextContent";
      event.message = "[TextContent]";
      event.metadata["contentID"] = contentID;
      event.metadata["contentChunk"] = std::to_string(index);
      event.metadata["contentChunks"] = std::to_string(chunks.size());
      event.metadata["contentBytes"] = std::to_string(text.size());
      event.metadata["contentOmitted"] = omitted ? "true" : "false";
      if (omitted) {
        event.metadata["reason"] = "text_too_large";
      } else {
        event.metadata[key] = settledChunk(chunks[index]);
      }
      recordOnQueue(std::move(event), local);
    }
  }
}

}  // namespace rz
