/*
 * Builds the two lookup tables that limit enumerated and bounded integer fields: one maps a field
 * key to the texts it may hold, the other maps a key to its largest integer. The arrays hold the
 * texts as literals; the first call of fieldEnums() turns them into hash sets and files each under
 * its key, while the set for "previousCategory" is derived from the category table. An array has
 * no effect until it has an entry in that map. Both maps are allocated once and never freed, so
 * references to them stay valid until the process ends.
 */
#include <string>
#include <utility>

#include "eventhistory/ContractTables.h"
#include "eventhistory/EventHistoryContract.h"

// The values each enumerated field may take, and the bounds of the bounded
// integer fields.

namespace rz {

namespace {

using TextSet = EventHistoryContract::TextSet;
using contract_tables::setOf;

// The texts are string literals, so the views taken from these arrays stay valid for the whole
// process. Order inside an array means nothing once its entries are in a hash set.
constexpr std::string_view kEnum_sendAncestryCoverage[] = {
    "budget_exhausted", "secure_excluded", "target_ancestors", "unavailable",
};

// "unknown" is an ordinary member and passes; an app name outside the list, or "Chrome" for
// "chrome", does not.
constexpr std::string_view kEnum_sendApp[] = {
    "arc", "chatgpt", "chrome", "codex", "edge", "firefox", "ghostty", "iterm", "mail", "messages",
    "safari", "slack", "terminal", "textedit", "unknown", "warp", "whatsapp",
};

constexpr std::string_view kEnum_sendButtonCoverage[] = {
    "bounded_sibling_sample", "budget_exhausted", "not_inspected", "unavailable",
};

constexpr std::string_view kEnum_sendButtonSemantic[] = {
    "comment", "post", "reply", "send", "unknown",
};

constexpr std::string_view kEnum_sendButtonState[] = {
    "ambiguous", "disabled", "enabled", "none", "unknown",
};

// Differs from sendEndReason by one text: "event_cap" is accepted here and refused there.
constexpr std::string_view kEnum_sendCoverage[] = {
    "complete_window", "deadline", "event_cap", "shutdown", "superseded",
};

constexpr std::string_view kEnum_sendDecision[] = {
    "continue_waiting", "message_changed_or_cleared", "message_still_present", "not_observed",
    "ready_to_submit", "timed_out", "unsafe_ownership",
};

// The entries are in text order, not in order of time; by duration they run under_100ms,
// 100_to_499ms, 500ms_to_2s, 2_to_10s, over_10s. A plain figure such as "250" is not accepted
// here; the numeric key sendElapsedMs has its own bound below.
constexpr std::string_view kEnum_sendElapsedBucket[] = {
    "100_to_499ms", "2_to_10s", "500ms_to_2s", "over_10s", "under_100ms",
};

constexpr std::string_view kEnum_sendEndReason[] = {
    "complete_window", "deadline", "shutdown", "superseded",
};

constexpr std::string_view kEnum_sendEvidence[] = {
    "caret_advanced", "exact_transcript", "host_transformed", "mismatch", "unavailable",
    "unchanged", "verified_insertion",
};

// "none" is a listed value, so a record can carry this key when nothing failed.
// "event_creation_failed" and "target_not_system_focused" are also in sendRoute, so renaming
// either one concerns both tables.
constexpr std::string_view kEnum_sendFailure[] = {
    "automatic_submit_failed_after_retry", "destination_restore_failed", "empty_transcript",
    "event_creation_failed", "insertion_dispatch_failed", "insertion_target_missing",
    "missing_target_pid", "none", "paste_target_lost_focus_after_dispatch",
    "return_dispatch_failed", "return_retry_dispatch_failed", "target_not_system_focused",
    "terminal_return_dispatch_failed",
};

constexpr std::string_view kEnum_sendFocusRelation[] = {
    "exact", "system_descendant_of_target", "target_descendant_of_system", "unavailable",
    "unrelated",
};

// Holds the same six texts as sendMutation and sendRetryMutation. The three sets are separate, so
// a text added to one is still refused under the other two keys.
constexpr std::string_view kEnum_sendInitialMutation[] = {
    "cleared", "newline_only", "other_edit", "unavailable", "unchanged", "whitespace_only",
};

constexpr std::string_view kEnum_sendMutation[] = {
    "cleared", "newline_only", "other_edit", "unavailable", "unchanged", "whitespace_only",
};

// Accessibility notification names in the platform's mixed-case spelling; a lower-case
// "axvaluechanged" would not be found.
constexpr std::string_view kEnum_sendNotification[] = {
    "AXApplicationActivated", "AXApplicationDeactivated", "AXCreated", "AXElementBusyChanged",
    "AXFocusedUIElementChanged", "AXFocusedWindowChanged", "AXLayoutChanged", "AXMenuClosed",
    "AXMenuOpened", "AXSelectedTextChanged", "AXUIElementDestroyed", "AXValueChanged",
};

constexpr std::string_view kEnum_sendObserverScope[] = {
    "application", "target",
};

constexpr std::string_view kEnum_sendPhase[] = {
    "initial", "paste_ready", "retry_1", "retry_outcome", "return_outcome",
    "terminal_explicit_send", "unknown",
};

// The result codes of the macOS accessibility API in snake case, plus "unavailable", which is not
// one of them. For instance, kAXErrorCannotComplete corresponds to "cannot_complete".
constexpr std::string_view kEnum_sendReadStatus[] = {
    "action_unsupported", "api_disabled", "attribute_unsupported", "cannot_complete", "failure",
    "illegal_argument", "invalid_ui_element", "invalid_ui_element_observer", "no_value",
    "not_enough_precision", "not_implemented", "notification_already_registered",
    "notification_not_registered", "notification_unsupported",
    "parameterized_attribute_unsupported", "success", "unavailable",
};

constexpr std::string_view kEnum_sendRegistration[] = {
    "failed", "stopped", "success", "unsupported",
};

constexpr std::string_view kEnum_sendRestore[] = {
    "already_finished", "not_needed", "preserved_newer_clipboard", "restore_failed", "restored",
    "unknown",
};

constexpr std::string_view kEnum_sendRetryMutation[] = {
    "cleared", "newline_only", "other_edit", "unavailable", "unchanged", "whitespace_only",
};

// Platform spelling next to the lower-case "unknown". A role such as "AXButton" is not accepted as
// it stands.
constexpr std::string_view kEnum_sendRole[] = {
    "AXComboBox", "AXSearchField", "AXTextArea", "AXTextField", "AXWebArea", "unknown",
};

constexpr std::string_view kEnum_sendRoute[] = {
    "event_creation_failed", "frontmost_hid", "target_not_system_focused", "unknown",
};

// With a single entry this key works as a version gate: another schema text, such as "send-v2", is
// not accepted until it is listed here.
constexpr std::string_view kEnum_sendSchema[] = {
    "send-v1",
};

// A subset of sendReadStatus: "illegal_argument", for example, passes under that key but not under
// this one.
constexpr std::string_view kEnum_sendSelectionReadStatus[] = {
    "api_disabled", "attribute_unsupported", "cannot_complete", "failure", "invalid_ui_element",
    "no_value", "success", "unavailable",
};

constexpr std::string_view kEnum_sendShortcut[] = {
    "command_return", "return",
};

// "chatgpt", "slack", "whatsapp" and "unknown" are in sendApp as well, but the key decides which
// list applies: "gmail" passes here and not there.
constexpr std::string_view kEnum_sendSite[] = {
    "chatgpt", "claude", "discord", "github", "gmail", "google_docs", "reddit", "slack", "unknown",
    "whatsapp", "x", "youtube",
};

constexpr std::string_view kEnum_sendStage[] = {
    "ax_event", "clipboard_restore", "context", "destination", "error", "final", "mutation",
    "observer_stop", "opaque_outcome", "paste_dispatch", "paste_outcome", "registration",
    "requested", "retry", "return_dispatch", "return_outcome", "text_observed",
};

// No entry states a confirmed send; the nearest are "dispatched_unobserved" and
// "editor_changed_unconfirmed".
constexpr std::string_view kEnum_sendVerdict[] = {
    "cancelled", "dispatch_failed", "dispatched_unobserved", "draft_remains",
    "editor_changed_unconfirmed", "focus_blocked", "incomplete", "newline_draft_remains",
    "outcome_timeout", "paste_unconfirmed", "preparation_failed",
};

constexpr std::string_view kEnum_heartbeatObservation[] = {
    "after_recovery",
};

constexpr std::string_view kEnum_unit[] = {
    "events", "files", "attempts", "sources",
};

constexpr std::string_view kEnum_activeOperation[] = {
    "unattributed", "cursor_classification", "cursor_probe", "opaque_target_probe",
    "submission_registration", "listening_cue_playback", "startup_presentation",
    "audio_engine_prepare", "audio_engine_start",
};

constexpr std::string_view kEnum_execution[] = {
    "background",
};

// Shares only "submission_registration" with activeOperation; the other texts of either list are
// refused under the other key.
constexpr std::string_view kEnum_uiOperation[] = {
    "submission_registration", "submission_resolution", "submission_cleanup",
    "insertion_registration", "insertion_cleanup", "insertion_observation",
};

constexpr std::string_view kEnum_uploadOutcome[] = {
    "acknowledged", "owner_unverifiable", "authentication_required", "invalid_payload", "expired",
    "retry_pending",
};

// Listed in the order of a start, from gesture to first word. The set built from it keeps no
// order, so a reader that needs the sequence cannot get it from the map.
constexpr std::string_view kEnum_latencyStage[] = {
    "gesture_accepted", "startup_entered", "capture_started", "first_audio_buffer",
    "first_visible_word",
};

constexpr std::string_view kEnum_latencyObservation[] = {
    "view_callback", "local_event",
};

constexpr std::string_view kEnum_sendTimingMeaning[] = {
    "action", "dispatch", "observation_upper_bound", "other",
};

constexpr std::string_view kEnum_senderStage[] = {
    "waiting_audio", "pacing", "sending",
};

constexpr std::string_view kEnum_audioReceiptStatus[] = {
    "unsupported", "missing", "received", "invalid",
};

// Equal to audioProgressLane, yet a set of its own: a lane added here does not widen the other
// key.
constexpr std::string_view kEnum_audioSenderLane[] = {
    "detached",
};

constexpr std::string_view kEnum_audioProgressLane[] = {
    "detached",
};

// Error domain strings exactly as the Apple frameworks spell them, next to the lower-case "none".
// Another domain, such as "NSMachErrorDomain", is refused until it is listed.
constexpr std::string_view kEnum_transportDomain[] = {
    "none", "NSURLErrorDomain", "NSPOSIXErrorDomain", "NSOSStatusErrorDomain",
    "kCFErrorDomainCFNetwork", "NSCocoaErrorDomain", "NSStreamSocketSSLErrorDomain",
};

constexpr std::string_view kEnum_webActionStage[] = {
    "support_read", "press", "click", "observation", "ownership", "outcome",
};

// One flat list for all stages. The sets are independent of each other, so these tables do not
// rule out a pair such as stage "click" with result "supported".
constexpr std::string_view kEnum_webActionResult[] = {
    "supported", "unsupported", "read_failed", "malformed", "acknowledged", "uncertain", "posted",
    "click_blocked", "observed_cleared", "observed_dismissed", "dispatched_unconfirmed",
    "unavailable", "cancelled", "ownership_changed", "disabled", "support_read_failed",
    "press_failed", "foreground_changed", "value_read_failed", "missing_inserted_value",
    "blank_editor", "content_remains", "editor_window_changed", "button_window_changed",
    "focus_changed", "capture_changed",
};

// The texts of sendButtonSemantic without "send" and "unknown", which are refused here.
constexpr std::string_view kEnum_webActionPresentation[] = {
    "post", "reply", "comment",
};

// "ownership" and "post_move_ownership" are separate entries, as are "geometry" and
// "post_move_geometry", so a stop after the pointer move can be told from one that was not.
constexpr std::string_view kEnum_webActionClickGuard[] = {
    "ownership", "geometry", "pointer", "pre_move", "event_creation", "pointer_move", "cancelled",
    "post_move_ownership", "post_move_hit", "post_move_geometry", "post_move_disabled",
    "post_move_mouse_held",
};

// Every category but the four that name operations rather than a source of
// records.
TextSet previousCategories() {
  // A copy, because categories() hands out the shared table and the erasures must not reach it.
  // This runs while the map in fieldEnums() is being initialised, so categories() must not call
  // fieldEnums() in turn: re-entering the initialiser of a static is undefined behaviour.
  TextSet set = EventHistoryContract::categories();
  for (std::string_view excluded : {"UIOperation", "EvidenceUpload", "SpeechFinish", "PersistentDictation"}) {
    // Erasing a text that is not in the set does nothing, so a category renamed in categories()
    // but not here would stay in the result without any error.
    set.erase(excluded);
  }
  return set;
}

}  // namespace

// The lambda runs on the first call alone; a thread that arrives meanwhile waits until the map is
// complete. A lookup goes by key, then by text: "unit" leads to a set of four, in which "files" is
// present and "bytes" is not.
const std::unordered_map<std::string_view, TextSet>& EventHistoryContract::fieldEnums() {
  // Never destroyed: a record judged on a pool thread while the process
  // exits may still read it after static destruction began.
  static const auto& map = *[] {
    // Made where they stand and moved in: an initializer list of the map
    // would copy every set.
    std::pair<std::string_view, TextSet> entries[] = {
        {"sendAncestryCoverage", setOf(kEnum_sendAncestryCoverage)},
        {"sendApp", setOf(kEnum_sendApp)},
        {"sendButtonCoverage", setOf(kEnum_sendButtonCoverage)},
        {"sendButtonSemantic", setOf(kEnum_sendButtonSemantic)},
        {"sendButtonState", setOf(kEnum_sendButtonState)},
        {"sendCoverage", setOf(kEnum_sendCoverage)},
        {"sendDecision", setOf(kEnum_sendDecision)},
        {"sendElapsedBucket", setOf(kEnum_sendElapsedBucket)},
        {"sendEndReason", setOf(kEnum_sendEndReason)},
        {"sendEvidence", setOf(kEnum_sendEvidence)},
        {"sendFailure", setOf(kEnum_sendFailure)},
        {"sendFocusRelation", setOf(kEnum_sendFocusRelation)},
        {"sendInitialMutation", setOf(kEnum_sendInitialMutation)},
        {"sendMutation", setOf(kEnum_sendMutation)},
        {"sendNotification", setOf(kEnum_sendNotification)},
        {"sendObserverScope", setOf(kEnum_sendObserverScope)},
        {"sendPhase", setOf(kEnum_sendPhase)},
        {"sendReadStatus", setOf(kEnum_sendReadStatus)},
        {"sendRegistration", setOf(kEnum_sendRegistration)},
        {"sendRestore", setOf(kEnum_sendRestore)},
        {"sendRetryMutation", setOf(kEnum_sendRetryMutation)},
        {"sendRole", setOf(kEnum_sendRole)},
        {"sendRoute", setOf(kEnum_sendRoute)},
        {"sendSchema", setOf(kEnum_sendSchema)},
        {"sendSelectionReadStatus", setOf(kEnum_sendSelectionReadStatus)},
        {"sendShortcut", setOf(kEnum_sendShortcut)},
        {"sendSite", setOf(kEnum_sendSite)},
        {"sendStage", setOf(kEnum_sendStage)},
        {"sendVerdict", setOf(kEnum_sendVerdict)},
        {"heartbeatObservation", setOf(kEnum_heartbeatObservation)},
        {"previousCategory", previousCategories()},
        {"unit", setOf(kEnum_unit)},
        {"activeOperation", setOf(kEnum_activeOperation)},
        {"execution", setOf(kEnum_execution)},
        {"uiOperation", setOf(kEnum_uiOperation)},
        {"uploadOutcome", setOf(kEnum_uploadOutcome)},
        {"latencyStage", setOf(kEnum_latencyStage)},
        {"latencyObservation", setOf(kEnum_latencyObservation)},
        {"sendTimingMeaning", setOf(kEnum_sendTimingMeaning)},
        {"senderStage", setOf(kEnum_senderStage)},
        {"audioReceiptStatus", setOf(kEnum_audioReceiptStatus)},
        {"audioSenderLane", setOf(kEnum_audioSenderLane)},
        {"audioProgressLane", setOf(kEnum_audioProgressLane)},
        {"transportDomain", setOf(kEnum_transportDomain)},
        {"webActionStage", setOf(kEnum_webActionStage)},
        {"webActionResult", setOf(kEnum_webActionResult)},
        {"webActionPresentation", setOf(kEnum_webActionPresentation)},
        {"webActionClickGuard", setOf(kEnum_webActionClickGuard)},
    };
    auto* built = new std::unordered_map<std::string_view, TextSet>();
    // Room for every entry up front, so the inserts below cause no rehash.
    built->reserve(std::size(entries));
    // The reference must stay non-const for the move to take effect; over const elements the line
    // would still compile but copy each set. emplace keeps the first entry of a repeated key, so a
    // second one in the list above would be dropped without notice.
    for (auto& [key, set] : entries) built->emplace(key, std::move(set));
    return built;
  }();
  return map;
}

// Each value is the largest one accepted: with sendRetry at 1, 0 and 1 pass and 2 does not. As a
// time, 3'600'000 ms is one hour (60 x 60 x 1'000) and 2'592'000'000 ms is 30 days (30 x
// 86'400'000). The latter is above the signed 32-bit maximum of 2'147'483'647, so bounds and
// compared values need 64 bits.
const std::unordered_map<std::string_view, int64_t>& EventHistoryContract::boundedIntegers() {
  // Never freed, like the map in fieldEnums(). An initializer list serves here because its pairs
  // hold just a view and a number, which are cheap to copy. Keys must be unique: of two equal keys
  // only one would be kept.
  static const auto& map = *new std::unordered_map<std::string_view, int64_t>{
      {"sendAXError", 25'220},
      {"sendDropped", 10'000},
      {"sendElement", 10'000},
      {"sendEventCount", 10'000},
      {"sendRetry", 1},
      {"sendSequence", 10'000},
      {"operationElapsedMs", 3'600'000},
      {"queuePending", 100'000},
      {"queueParked", 100'000},
      {"queueOldestMs", 2'592'000'000},
      {"uploadAgeMs", 2'592'000'000},
      {"uploadAttempts", 20},
      {"uploadCursor", 10'000'000},
      {"sendElapsedMs", 60'000},
      {"stageAgeMilliseconds", 3'600'000},
      {"lastSuccessfulSendAgeMilliseconds", 3'600'000},
      {"lastProviderProgressAgeMilliseconds", 3'600'000},
      {"enqueuedBytes", 86'400'000},
      {"sentBytes", 86'400'000},
      {"audioProcessedMilliseconds", 3'600'000},
      {"maximumSendDurationMilliseconds", 3'600'000},
      {"senderElapsedMilliseconds", 3'600'000},
      {"latestSenderLagMilliseconds", 3'600'000},
      {"maximumSenderLagMilliseconds", 3'600'000},
      {"mainThreadSendCount", 3'600'000},
      {"sentChunks", 3'600'000},
      {"wireProgressEvents", 3'600'000},
      {"sentAudioMilliseconds", 3'600'000},
      {"recoveryPacingActivations", 3'600'000},
      {"recoveryPacingWaits", 3'600'000},
      {"maximumRecoveryAudioLeadMilliseconds", 3'600'000},
      {"initialBufferedAudioMilliseconds", 3'600'000},
      {"lastAudioReceiptAgeMilliseconds", 3'600'000},
      {"audioReceiptWaitMilliseconds", 3'600'000},
      {"serverReceivedBytes", 86'400'000},
      {"serverReceivedChunks", 3'600'000},
      {"serverForwardedBytes", 86'400'000},
      {"serverReceiptElapsedMilliseconds", 3'600'000},
      {"serverMaximumAudioGapMilliseconds", 3'600'000},
      {"audioReceiptRoundTripMilliseconds", 3'600'000},
      {"localSendDurationMilliseconds", 3'600'000},
      {"webActionReadAttempt", 20},
  };
  return map;
}

}  // namespace rz
