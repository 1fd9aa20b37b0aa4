/*
 * Turns fixed tables of string literals into the lookup sets of the event-history contract:
 * categories, description texts, field names grouped by the kind of value they carry, shared
 * values, and the values or integer limits of particular fields. The tables are compile-time
 * constants, and each accessor that returns a set or map builds it on its first call and hands out
 * a reference to that same object afterwards. The sets hold views onto the literals, so no
 * characters are copied. Nothing here judges a whole record: the code only supplies membership
 * data, and one name may sit in several sets. The accessors can be called in any order.
 */
#include "eventhistory/EventHistoryContract.h"

#include <iterator>
#include <string>

namespace rz {

namespace {

using TextSet = EventHistoryContract::TextSet;

// The literal lists, in the collector's order. The tables' sizes are part of
// the contract and are checked by the tests.

constexpr std::string_view kCategories[] = {
    "AXUIElement", "Acceptance", "AccessibilityProbe", "AccessibilityProbeLateResult",
    "AccessibilityProbeSlow", "AccessibilityProbeStageDuration", "AccessibilityProbeStaleResult",
    "AccessibilityProbeTimeout", "AccountSession", "ActionHover", "ActionHoverPrompt", "Activation",
    "AdaptiveGlass", "AlternateSpeech", "AlternateSpeechAudioSummary",
    "AlternateSpeechBatchRecovery", "AlternateSpeechBatchTranscriptionWord",
    "AlternateSpeechCompletedTurnEvidence", "AlternateSpeechEndpointing", "AlternateSpeechFinish",
    "AlternateSpeechHandshake", "AlternateSpeechLiveRepair", "AlternateSpeechRetry",
    "AlternateSpeechSequencedAudioChunk", "AlternateSpeechSmoke", "AlternateSpeechTranscript",
    "AlternateSpeechTransport", "Any", "App", "AppContextTransition", "AppIdentity",
    "AppUpdateRequired", "AppleNumberDictation", "AppleSpeechAnalyzer", "AppleSpeechAudioTimeRange",
    "AppleSpeechCursorPrewarm", "AppleSpeechPrewarm", "AudioDucking", "AudioPreparation",
    "AudioSpeech", "AudioTail", "BackupTransport", "Beep", "BetaAccessToken", "BetaService",
    "BrowserVideoCursorNodeFacts", "BubbleOverflow", "BubblePresentation", "CGEvent", "CGEventType",
    "CGFloat", "CGRect", "CPUHigh", "Character", "CompletionPresentation", "CompletionProgress",
    "CompletionTimeout", "CorrectionUndo", "CursorEngineOwnership",
    "CursorMessageApplicationActivity", "CursorMessageCapsule", "CursorMessageCollapseFrameReceipt",
    "CursorMessageRevealFrameReceipt", "CursorMessageTiming", "CursorRuntime", "CustomerError",
    "Data", "DevelopmentAsk", "DevelopmentAskAction", "DevelopmentAskActionSurfaceE2E",
    "DevelopmentAskAnswer", "DevelopmentAskGroup", "DevelopmentAskPresentation",
    "DevelopmentBubbleBridge", "DevelopmentBubbleLab", "DevelopmentBubbleLabDiagnostic",
    "DevelopmentBubbleLabMigration", "DevelopmentBubblePlacement", "DevelopmentErrorCloseE2E",
    "DevelopmentErrorPlacement", "DevelopmentErrorRecoveryOverlapE2E",
    "DevelopmentFailurePresentation", "DevelopmentFirstTapPrewarm",
    "DevelopmentGlassAppearanceReceipt", "DevelopmentGlassToneObservation", "DevelopmentLastToken",
    "DevelopmentLegacyWaveformDriver", "DevelopmentLegibility", "DevelopmentListeningHeartbeat",
    "DevelopmentListeningHeartbeatStrength", "DevelopmentOutsideInteraction",
    "DevelopmentOutsideInteractionE2E", "DevelopmentPreviewCompleteness",
    "DevelopmentRedPulseAudio", "DevelopmentRedPulseSensitivity", "DevelopmentSpeechIndicator",
    "DevelopmentTrackpadGesture", "DevelopmentTranscriptBubble", "DevelopmentTranscriptHistory",
    "DevelopmentTranscriptHistoryEntry", "DevelopmentTranscriptLayout", "DevelopmentTranscriptLine",
    "DevelopmentTranscriptPresentation", "DevelopmentTranscriptionRouting",
    "DevelopmentVisualCapture", "DevelopmentVoiceIndicator", "DiagnosticWorkflow",
    "DictationBackupRecovery", "DictationCorrection", "DictationCursorPlacement",
    "DictationErrorCard", "DictationHistoryEntry", "DictationLatency", "DictationOutcome",
    "DictationPrewarm", "DictationRelay", "DictationSpeechAlignment", "DictationStartup",
    "DictationStartupPlacement", "DictationState", "DictationTargetPreparation", "Double",
    "DraftHistory", "DraftSnapshot", "DraftUndo", "DurableRecovery", "ElectronBridge",
    "ElectronHelperIPC", "EmptySearchAcceptance", "EmptySearchSubmission",
    "EmptyTranscriptRecovery", "EncryptedRecovery", "Entry", "Event", "EventHistory",
    "FeedbackCapture", "FeedbackCategories", "FeedbackDelivery", "FeedbackDictation",
    "FeedbackLayout", "FeedbackMenu", "FeedbackPrompt", "FeedbackRecovery", "FeedbackReturnClose",
    "FeedbackTransport", "FeedbackUndo", "FeedbackUndoAcceptance", "FieldInput", "FinishWatchdog",
    "FocusedEditorBridge", "Frame", "GestureActivation", "GestureCaretPlacement",
    "GestureFocusTrace", "GoogleSignIn", "HistoryPageIsolationE2E", "Hybrid", "HybridProbe",
    "HybridProbeContinuity", "HybridProviderPrewarm", "HybridTargetStability",
    "HybridTranscription", "HybridTranscriptionUI", "Insert", "InsertAXNotification",
    "InsertBoundary", "InsertDelayed", "InsertObserve", "Int", "InterruptedRecovery",
    "LastDictationRecovery", "LaunchMicrophoneWarmup", "LexicalToken", "ListeningCue",
    "ListeningCueE2E", "LiveCloseHistoryAcceptance", "LocalFeedback", "LocalVoiceActivity",
    "Logging", "MainActorStall", "MenuBarIcon", "MicrophonePermission", "MicrophonePrewarm",
    "MouseHold", "MouseHoldActivation", "MouseHoldCachedSelection", "MouseHoldObservation",
    "MouseHoldSelection", "MouseHoldTarget", "NSButton", "NSColor", "NSFont", "NSPasteboardItem",
    "NSPasteboardWriting", "NSRunningApplication", "NSTextAlignment", "NSTextField", "NSView",
    "NetworkQuality", "NetworkQualityProbe", "NetworkQualityUI", "Node", "Obstacle", "Onboarding",
    "OnboardingFlow", "OnboardingVoice", "OpaqueIBeamCapture", "OpaqueIBeamFocus",
    "OpaqueIBeamOutcome", "OpaqueIBeamPaste", "OpaqueIBeamSubmit", "PasteDispatch", "PasteOutcome",
    "PasteTransaction", "PasteboardRestore", "PasteboardSnapshot", "PasteboardStage",
    "PendingQuotedSpan", "PendingTurnEnd", "Permission", "PermissionProbe", "PermissionRecovery",
    "Piece", "PointerObservation", "PrimarySpeechRecovery", "ProductAnalytics",
    "ProtectedCorrection", "QuotedSpanEvidence", "REDACTED", "RecordingAppSwitchCorrelation",
    "RecordingDestination", "RecordingDestinationReturn", "RecordingDestinationTransition",
    "RecordingRecovery", "RecoveryDiscardHistoryAcceptance", "RecoveryPresentation",
    "ReleaseAcceptance", "RemoteDiagnostic", "Replacement", "Restored", "ReturnDispatch",
    "SearchLiveAcceptance", "SearchSubmission", "SendObservation", "SendPresentation",
    "SendTimeline", "SentryDispatch", "SentryFeedbackDispatch", "SentryFeedbackE2E",
    "SentryPipeline", "SentrySmokeTest", "ServerDictation", "SpaceTransition",
    "SpeculativeTranscriptRecovery", "SpeculativeTranscriptRecoveryAction", "SpeechBubbleOutline",
    "SpeechBubbleRecovery", "SpeechBubbleSendAcceptance", "SpeechBubbleStartupAcceptance",
    "SpeechBubbleTranscriptionStatus", "SpeechStream", "SpeechStreamAsk", "SpeechStreamCheckpoint",
    "SpeechStreamPartial", "SpeechStreamReview", "SpeechStreamTurn", "String", "Submit",
    "SubmitAXSignal", "SubmitOutcome", "SubmitRetry", "SubmitVerify", "SupplementalRecovery",
    "TerminalSubmitBypass", "TextContent", "TextCursorIntent", "ToolbarGlassMotion",
    "TrackpadContact", "TrackpadGesture", "TrackpadPairing", "TranscriptCleanup",
    "TranscriptHistory", "TranscriptOutsideInteraction", "TranscriptRecovery", "TranscriptSurface",
    "TranscriptionContext", "TranscriptionProvider", "UInt64", "URL", "UpdateCanaryTelemetry",
    "UpdateHandoff", "UpdateNotice", "UpdateRestart", "UserFeedback", "WebInterface",
    "WebInterfacePerformance", "OnboardingSystem", "OnboardingBubble", "SpeechAnticipation",
    "UIOperation", "EvidenceUpload", "SpeechFinish", "PersistentDictation", "WebAction",
    "WebActionDiscovery",
};

// Each entry opens with a bracketed tag whose name is also in kCategories, so a new tag needs an
// entry in both tables. The list is in byte order, in which a capital letter sorts before "]":
// "[AlternateSpeechRetry]" therefore precedes "[AlternateSpeech]". Closing punctuation belongs to
// the entry, so "[App] launched;" is a member and "[App] launched" is not. Some entries begin with
// another whole entry, as "[WebInterface] action failed" does with "[WebInterface] action".
constexpr std::string_view kDescriptions[] = {
    "[Acceptance] BLOCKED Accessibility", "[Acceptance] BLOCKED Hybrid detector is not active",
    "[Acceptance] FAIL Codex application was not found",
    "[Acceptance] FAIL Codex prompt editor was not found",
    "[Acceptance] FAIL Codex search field was not found",
    "[Acceptance] FAIL Google Chrome address and search bar was not found",
    "[Acceptance] SKIP Google Chrome read-only web area unavailable",
    "[Acceptance] SKIP TextEdit editable document app_not_running",
    "[Acceptance] SKIP TextEdit editable document no_open_document", "[Acceptance] SUMMARY",
    "[Acceptance] cursor gate forced because CGWarp does not update cursor rects",
    "[Acceptance] target preparation timed out", "[AlternateSpeechRetry] manual retry ignored",
    "[AlternateSpeechSmoke] BEGIN", "[AlternateSpeechSmoke] FAIL did not enter recording",
    "[AlternateSpeechSmoke] PASS recording started", "[AlternateSpeechSmoke] SUMMARY",
    "[AlternateSpeech] duplicate", "[AlternateSpeech] ignored event",
    "[AlternateSpeech] terminal received", "[App] clean termination",
    "[App] detector started: Hybrid", "[App] dictation ended without insertion:", "[App] launched;",
    "[App] microphone button clicked", "[App] standalone native UI retired;",
    "[App] transcription recovery available",
    "[DevelopmentOutsideInteractionE2E] BLOCKED development lab or screen unavailable",
    "[DevelopmentOutsideInteractionE2E] FAIL",
    "[DevelopmentTranscriptBubble] latest word stabilized",
    "[DevelopmentTranscriptBubble] latest word underlined",
    "[DevelopmentTranscriptBubble] rendered", "[DevelopmentTranscriptBubble] update suppressed",
    "[DictationPrewarm] cancelled", "[DictationPrewarm] cancelled before connection",
    "[DictationPrewarm] connection failed", "[DictationPrewarm] connection ready",
    "[DictationPrewarm] connection started", "[DictationPrewarm] consumed",
    "[DictationPrewarm] request creation failed", "[DictationPrewarm] retained after dismissal",
    "[DictationPrewarm] retained connection reused",
    "[DictationPrewarm] skipped beta credential unavailable",
    "[DictationPrewarm] stale credential failure ignored",
    "[DictationPrewarm] stale credential result ignored", "[DictationStartup] cancelled",
    "[EncryptedRecovery] launch_cleanup", "[EncryptedRecovery] launch_cleanup failed",
    "[FocusedEditorBridge] REJECT", "[GestureActivation] focusCommit initialResult",
    "[GestureActivation] focusCommit requested", "[GestureActivation] focusCommit result",
    "[HybridTargetStability] candidate", "[HybridTargetStability] changed",
    "[HybridTargetStability] confirmed", "[HybridTargetStability] vetoed", "[Hybrid] Accessibility",
    "[ListeningCueE2E] BEGIN", "[Logging] structured JSONL enabled",
    "[MicrophonePermission] request started", "[MicrophonePermission] stale startup ignored",
    "[Onboarding] completed", "[PermissionRecovery] replacement process launched",
    "[Permission] Accessibility", "[Permission] Accessibility requested",
    "[Permission] Accessibility settings requested", "[Permission] Microphone",
    "[Permission] Microphone request", "[Permission] automatic Accessibility prompts disabled",
    "[Permission] could not construct settings URL", "[Permission] opened settings",
    "[Permission] revealing app", "[PointerObservation] ignored synthetic activation-focus click",
    "[RemoteDiagnostic] native_started", "[SearchLiveAcceptance] BLOCKED",
    "[SearchLiveAcceptance] READY", "[SentryPipeline] initialized",
    "[SentrySmokeTest] controlled recoverable native diagnostic",
    "[SentrySmokeTest] flush completed", "[Submit] ignored send click",
    "[TranscriptRecovery] copied", "[TranscriptRecovery] preserved",
    "[WebInterfacePerformance] snapshot", "[WebInterface] action", "[WebInterface] action failed",
    "[WebInterface] onboarding state", "[WebInterface] permission state",
    "[WebInterface] request rejected",
};

// These are full key names in mixed case. The bare word "text" is not one of them, although it is
// an entry of kValues: field names and field values live in separate sets, and being in one says
// nothing about the other.
constexpr std::string_view kTextFields[] = {
    "dictatedText", "documentText", "selectedText",
};

// The same idea appears under several spellings, such as "requestID", "requestId" and
// "server_request_id", and each spelling needs its own entry. "attempt", "id", "request" and
// "session" are also in kNumberFields, so membership here does not prove that such a key carries a
// UUID. The ending is no guide either: "animationID", "controlID" and "mediaID" are listed as
// numbers and not here.
constexpr std::string_view kUUIDFields[] = {
    "animationToken", "appSessionID", "attempt", "attemptID", "contentID", "diagnosticSessionID",
    "eventID", "flow", "id", "previousAttemptID", "request", "requestID", "requestId",
    "sendObservedTraceID", "sendTraceID", "session", "startupAttemptID", "trace", "workflowID",
    "writerID", "connectionID", "server_request_id",
};

// Several of these keys are also words in kValues, for example "accepted", "active" and
// "activeWork"; here they name a field, there they are what a field may say. The "send" prefix
// does not tell which table a key is in: "sendVisible" is here, "sendTraceID" is in kUUIDFields,
// "sendApp" is a key of fieldEnums() and "sendRetry" one of boundedIntegers(). A new key has to be
// placed by the type of its value.
constexpr std::string_view kBooleanFields[] = {
    "aboveThreshold", "accepted", "acceptedTextChanged", "accessibilityTrusted", "active",
    "activeWork", "admissionRestored", "allowed", "audioUpload", "bubbleVisibleAfter",
    "bubbleWasVisible", "bubbleWindowWasVisible", "cancelled", "capture", "captureReady",
    "closeEnabled", "closeHitTest", "closeRetained", "closeVisible", "completionProgressAnimating",
    "completionProgressVisible", "configured", "contentOmitted", "destinationReturn",
    "deviceAvailable", "discardVisible", "dispatched", "displayOnly", "enabled", "engineRunning",
    "eventsPosted", "feedbackMode", "feedbackVisible", "focusConfirmed", "focused",
    "frontmostMatchesOriginalProcess", "gap", "granted", "hasAudio", "inputPrepared",
    "inputTapInstalled", "isRecording", "lastDictationVisible", "microphoneAuthorized",
    "microphoneVisible", "modal", "owned", "pendingRequestCancelled", "plusVisible", "preserved",
    "primaryActionEnabled", "ready", "recoverable", "recoveryAvailable",
    "sameProcessOwnsSystemFocus", "sameWindow", "sendButtonPress", "sendDispatched", "sendEditable",
    "sendEnabled", "sendExpanded", "sendFocusConfirmed", "sendFrontmost", "sendHasPopup",
    "sendSameProcess", "sendSameWindow", "sendTargetDestroyed", "sendTargetReplaced",
    "sendValueChanged", "sendVisible", "settingsNotice", "speechBubbleVisible", "speechDetected",
    "targetEditable", "targetReadable", "terminal", "truncated", "visible", "warmupRetained",
    "newReview", "partialDelivered", "audioReceiptMatched", "webActionDispatched",
    "webActionHitMatches", "webActionOwnershipMatches", "webActionButtonEnabled",
    "webActionMouseHeld",
};

// Both naming styles occur, and one quantity can have several keys: "elapsedMilliseconds",
// "elapsedMs" and "elapsed_ms" are three separate entries. No range is attached to a name in this
// table. Keys with a limit are in boundedIntegers() instead, and the spelling matters there too:
// "sent_bytes" is listed here without a limit, while "sentBytes" is found only in that map, with
// 86'400'000.
constexpr std::string_view kNumberFields[] = {
    "actionBarWidth", "attempt", "audioLevel", "audio_bytes", "bridge", "bytes", "cancelX",
    "channelCount", "characters", "checkpointMilliseconds", "client_idle_ms", "close_code", "code",
    "command", "completedStageMs", "completed_words", "completionProgressDots", "contentBytes",
    "contentChunk", "contentChunks", "contextSequence", "count", "covered_words", "depth",
    "droppedBefore", "durationMilliseconds", "durationMs", "duration_ms", "elapsedMilliseconds",
    "elapsedMs", "catchUpMs", "budgetExpired", "elapsed_ms", "event_bytes", "exitCode",
    "exitToReadyMs", "feedbackX", "frameCount", "frames", "generation", "handshake_ms",
    "heartbeat_age_ms", "httpStatus", "id", "inputLevel", "inputMilliseconds", "lagMs",
    "lease_remaining_ms", "lease_renewals", "movementEvents", "omittedFields", "peak", "peer_code",
    "pending_event_bytes", "permissionRefreshes", "preparation", "prepareMilliseconds",
    "primaryShiftX", "protocol", "rate", "receivedFrames", "request", "retries", "retry",
    "revision", "rms", "sampleCount", "sampleRate", "samples", "scheduledFrames", "seq", "sequence",
    "serial", "session", "status", "step", "ttl_ms", "upstream_idle_ms", "words",
    "timelineSequence", "monotonicMs", "animationID", "controlID", "measuredMs", "expectedMs",
    "errorDepth", "transportCode", "systemLogLevel", "systemTimestampMs", "droppedEvents",
    "attemptNumber", "errorCode", "mediaID", "mediaTimeMs", "readyState", "networkState", "osMajor",
    "osMinor", "osPatch", "closeCode", "deadlineMs", "sent_bytes", "sent_chunks", "received_frames",
    "processed_ms", "heartbeatAgeMilliseconds", "replayed_frames", "webActionAXError",
};

// These keys have no value list of their own; none of them is a key of fieldEnums(). "status" and
// "step" are in kNumberFields as well, so either kind of value can occur under those two names,
// and code that picks a type from the key alone must allow for both.
constexpr std::string_view kEnumFields[] = {
    "accessibility", "action", "activity", "caretEvidence", "category", "channel",
    "completionProgressAction", "decision", "developmentPlacement", "dictationState", "direction",
    "domain", "error", "event", "evidence", "exercise", "idleOverlay", "insertionSource", "kind",
    "launchLocation", "method", "microphone", "mode", "next", "nextState", "outcome", "owner",
    "parentRole", "permission", "phase", "previous", "previousState", "primarySymbol", "profile",
    "provider", "purpose", "reason", "recovery", "registration", "restoration", "result", "role",
    "route", "setupOwner", "shortcut", "source", "stage", "state", "status", "statusAfter",
    "statusBefore", "step", "submissionDecision", "surface", "targetRole", "transition", "trigger",
    "type", "verification", "visualStage", "stageName", "nextStage", "animationName", "controlKind",
    "operation", "errorDomain", "callbackType", "bubbleSurface",
};

// One flat vocabulary that ties no value to a field, unlike the kEnum_ lists below. Entries are
// whole strings: "dictation_state_" and "live_close_history_" end in an underscore but are
// ordinary members, not prefixes, which is why "dictation_state_idle" has its own entry. Numbered
// names are likewise spelled out one by one, from "targetFailure0" on. Most of the list is in byte
// order, but the first few entries and the tail are not, so a binary search over the array would
// miss members.
constexpr std::string_view kValues[] = {
    "no_apple_word", "closed_empty", "available", "no_text", "AVFoundationErrorDomain",
    "Apple_analyzer_idle_timeout", "NSCocoaErrorDomain", "NSOSStatusErrorDomain",
    "NSURLErrorDomain", "SFSpeechErrorDomain", "V19", "a", "abandoned", "aboveFallback",
    "aboveStack", "above_threshold", "accept", "accepted", "accepted_draft_cleared",
    "accepted_empty_completion", "accepted_recording", "accessToken", "accessibility",
    "accessibilityGuide", "accessibilityIdentifier", "accessibilityPointer",
    "accessibilityRelaunch", "accessibilitySuccess", "accessibilityUnavailable",
    "accessibilityVeto", "accessibility_operational", "accessibility_permission",
    "accessibility_permission_handoff", "accountDisabled", "accountID", "account_return",
    "acquired", "actionControls", "actionResult", "action_dispatched", "activated", "activation",
    "activationCommitted", "activation_committed", "activation_rejected", "activation_result",
    "active", "activeTurnLikelihood", "activeWork", "activity", "adaptive", "add",
    "admissionRestored", "adopted_by_verified_target", "afterActivation", "afterAudioPreparation",
    "afterTargetClick", "after_clipboard", "all", "alreadyDucked", "alreadyFinished",
    "alreadyInFlight", "alreadyPresented", "already_active", "already_shown_for_application",
    "alternateRecognizer", "alternateSpeech", "alternateSpeechOnly", "alternate_event",
    "alternate_only_bridge", "ambiguous", "amplitude", "analysisFailed", "animated",
    "animated_dots", "animation_interrupted", "animation_stalled", "animationcancel",
    "animationend", "animationiteration", "animationstart", "another_rirerezudu_helper", "answer",
    "answer_dismissed", "appOpened", "app_opened", "appendedSpace", "appendedSpaceAndCapitalized",
    "appleSpeechAnalyzer", "appleSpeechAnalyzerOffline", "apple_bridge_ready", "apple_failed",
    "apple_failure", "apple_fallback_completed", "apple_fallback_failed",
    "apple_fallback_finalizing", "apple_fallback_timeout", "apple_number", "apple_provisional",
    "apple_replay_abandoned", "applicationChanged", "application_familiarity_committed",
    "application_lifecycle", "application_termination", "armed", "ask", "askAnswer",
    "assetInstallationFailed", "asset_check_started", "asset_install_failed",
    "asset_install_started", "asset_ready", "attached", "attempt", "attempt_failed",
    "attempt_started", "attempt_timeout", "audioBackpressure", "audioBufferUnavailable",
    "audioConversionFailed", "audioFormatUnavailable", "audio_capture_ready", "audio_cleanup",
    "audio_copy_failed", "audio_delivery_wait", "audio_ended", "audio_input_format",
    "audio_or_transcription", "audio_prepare", "audio_prepare_begin", "audio_prepare_end",
    "audio_signal_detected", "audio_start", "audio_start_begin", "audio_start_end",
    "authenticated_transcription_complete", "authenticationFailed", "authoritative_lexical_change",
    "authoritative_prefix_not_corroborated", "authorizationURL", "authorized", "auto", "automatic",
    "automaticTurn", "automaticTurns", "automatic_attempt", "automatic_presentation_deferred",
    "automatic_transport_failure", "awaitApplicationActivation", "awaitingFeedbackBoundary",
    "awaitingOriginalRestart", "awaiting_previous_recording_release", "background",
    "backlog_expired", "badCorrection", "badGrammar", "badPunctuation", "balanced", "balancedPulse",
    "balanced_pulse_frame", "balanced_pulse_handoff", "balanced_pulse_started",
    "batch_audio_selected", "batch_result_unavailable", "beadReady", "before",
    "beforeAudioPreparation", "before_clipboard", "before_end_stream", "began", "begin",
    "belowFallback", "belowStack", "beta_service_parallel", "black", "blink", "bottomLeft",
    "bottomRight", "boundedDescendant", "brand_icon_missing", "bridge_creation", "browse_dismissed",
    "browserUnavailable", "browser_opened", "bubble_anomaly", "bubble_hide_requested",
    "bubble_show_requested", "bubble_state", "bundleChanged", "bundleIdentifier",
    "bundled_cue_missing", "busy", "button", "canary_isolation", "cancel",
    "cancelGesturePreparation", "cancellation", "cancelled", "cancellingFeedbackEntry", "candidate",
    "canonical_text_handoff", "capitalizationOnly", "capitalize", "capitalized",
    "capsule_presented", "capture", "capture_advanced", "capture_attached", "capture_ready",
    "capture_started", "capture_unavailable", "captured", "caretAdvanced", "cellular", "center",
    "change", "changed", "changed_or_unreadable", "checkForUpdates", "checkpoint_consumed",
    "checkpoint_deferred", "choices_opened", "chrome_focused_editable_unavailable", "claim_lost",
    "claimed", "cleanup", "clear", "cleared", "click", "click_result", "clicked", "clipboard",
    "clockCorrectionRefresh", "close", "close_rejected", "close_requested", "closed",
    "closed_preparation", "collapsing", "commandReturn", "committed", "committed_to_starting",
    "complete", "completeImmediately", "completeOnboarding", "complete_immediately", "completed",
    "completedMouseHold", "completed_lifecycle", "completion_click", "compression_failed",
    "configuration_rejected", "configured", "confirmed", "connecting", "connection",
    "connectionLost", "connectionWarning", "connection_closed", "connection_opened",
    "connection_reused", "connection_started", "consumed", "consumed_or_cancelled",
    "contact_continuation", "content", "content_revealed", "context_preserved",
    "continuationConfidence", "continueExistingFinalization", "continueLocalCapture",
    "continueWaiting", "continued", "continuity_restored", "controller_attached",
    "controller_failure", "converterUnavailable", "corrected_snapshot_published",
    "correctionBackend", "correction_applied", "corrections", "couldNotCreateDirectory",
    "couldNotCreateFile", "countdownPulse", "create_directory", "create_failed", "created",
    "credential", "cue_result_ignored", "currentSurfaceChanged", "cursorChanged", "cursorMeet",
    "cursor_engine_ownership", "cursor_point_mismatch", "cursorarrow", "cycle_complete", "dark",
    "debug", "decision", "dedicated_recording_started", "defer", "deferUntilFinishCommandSent",
    "deferred", "delete", "deleted", "deliverTranscript", "deliver_live_transcript", "delivered",
    "deliveryFailed", "delivery_deferred", "delivery_failed", "delivery_selected",
    "demoPlaceholder", "demoToggle", "demoToggleKnob", "demoWords", "demo_visible", "denied",
    "destination_focus_blocked", "destination_missing", "detachForApplicationSwitch", "detached",
    "detached_app_switch", "development", "development_app_restart",
    "development_route_owned_preparation", "dictateToEditableField", "dictateToOpaqueIBeam",
    "dictate_to_editable_field", "dictation", "dictationCompleted", "dictationDiscarded",
    "dictationFailed", "dictationNotIdle", "dictationStarted", "dictation_action_bar",
    "dictation_authoritative", "dictation_confirmed", "dictation_lifecycle_owns",
    "dictation_not_idle", "dictation_opening_capitalized", "dictation_ready", "dictation_relay",
    "dictation_state_", "dictation_state_finishing", "dictation_state_idle",
    "dictation_state_recording", "dictation_state_recovering", "dictation_state_recoveryAvailable",
    "dictation_state_requestingPermission", "dictation_state_starting", "differentApplication",
    "direct", "directSystemSettings", "disabled", "discard", "discardImmediately",
    "discard_ignored", "discarded", "dismiss_requested", "dismissed", "dispatch", "displayName",
    "displayed", "dnsFailure", "dock", "dock_error_card", "document_load", "document_visibility",
    "documentedServerClose", "domIdentifier", "done", "dramatic", "dropped",
    "duplicate_failure_ignored", "duration", "edge", "editable_context_changed", "editorReturn",
    "editor_transaction_complete", "elapsed", "electron", "electronHelper", "eligibility",
    "ellipsis", "email", "empty", "emptyAudio", "emptyMessage", "empty_completion", "empty_message",
    "empty_or_not_browsing", "empty_transcript", "enabled", "encrypted_recovery",
    "encrypted_recovery_preserved", "endOfTurnConfidence", "end_rejected",
    "end_stream_send_pending", "end_stream_send_suspended", "end_stream_sent", "ended",
    "endpointing", "engine_configuration_changed", "engine_or_transaction", "engine_state",
    "enqueued", "enter", "entered", "entry_cancelled", "error", "errorCode", "establishAndPublish",
    "eventBackpressure", "event_creation_failed", "event_received", "exact", "exactElement",
    "exactTranscript", "executed", "existing_hover", "exit", "exitToReadyMs", "exited", "expired",
    "expiresAt", "expiresIn", "explanation_failure_deferred", "explicit_close_required",
    "explicit_finish", "fade_started", "fail", "failNoSpeech", "failRecoveryUnavailable",
    "failUnconfirmed", "failUnsafe", "failed", "failure", "failure_ignored", "faithfulBubbleCycle",
    "faithfulCursorCycle", "faithfulMicCycle", "false", "fastAndThoughtful", "feature_announcement",
    "feedback", "feedbackFinishing", "feedbackHistory", "feedbackRetry",
    "feedback_archive_disposition", "feedback_archive_failed", "feedback_owns_capture",
    "feedback_recording_detached", "feedback_start_failed", "feedback_started", "file_count_limit",
    "filler", "filter", "final", "final_callback", "final_candidate_ready", "final_received",
    "final_request_started", "final_response_accepted", "final_restore",
    "final_turn_already_committed", "finalization", "finalizationTimedOut", "finalization_failed",
    "finalizeEncryptedRecovery", "finalizeImmediately", "finalizeLiveRecording",
    "finalizeToHistory", "finalize_failed", "finalized", "finalizingOriginal", "finishDictation",
    "finishTick", "finish_command_pending", "finish_command_sent", "finish_failed",
    "finish_incomplete", "finish_requested", "finish_settled", "finish_waiting_for_coverage",
    "finished", "finishing", "firstPresentation", "firstWordsWrong", "first_audio_buffer",
    "first_party", "first_run_onboarding", "first_tap", "first_transcript", "first_word_character",
    "first_word_complete", "first_word_settled_hold", "fixedLargeOpening",
    "fixed_scribe_opaque_dictation", "fixture_state_or_geometry", "float", "focus",
    "focus_commit_in_progress", "focus_return_in_flight", "focused_app_not_chrome",
    "focused_target_unavailable", "focusin", "focusout", "foreground", "forward", "frequencyBands",
    "frontmostProcessChanged", "frontmost_application_changed", "frontmost_hid", "fullValue",
    "generic", "gentle", "geometryChanged", "geometryFallback", "gestureBubble", "gestureGuide",
    "gesturePointer", "gesturePromptCycle", "gestureWordsCycle", "gesture_activation_committed",
    "gesture_preparation_cancelled", "gesture_required", "global_cooldown", "google",
    "gpt_display_suppressed", "granted", "hand.point.up.left", "handOffToDoubleTapActivation",
    "handed_off", "handed_to_double_tap_activation", "handoffToken", "handoff_complete",
    "handoff_created", "handoff_failed", "handoff_layout", "handoff_queued", "handshake",
    "handshakeTimedOut", "handshakeTimeout", "handshake_accepted", "handshake_failed",
    "handshake_rejected", "hard_failure", "healthProbe", "healthy", "heard", "hearing", "height",
    "helper_ready", "helper_restart", "hidden", "hide", "hideAfterMinimum", "hide_deferred", "high",
    "history", "historyNewer", "historyOlder", "historyOnly", "history_close", "history_only",
    "holdForCatchUp", "hold_ended", "holding", "hostTransformed", "hostUnavailable", "hovering_ui",
    "id_mismatch", "identifierChanged", "identifierEvidenceChanged", "idle", "idle_opportunity",
    "ignore", "ignoreEmpty", "ignoreNoPresentedActivation", "ignored", "ignored_new_recording",
    "ignored_red_pulse_amplitude_only", "immediate", "immediate_discard", "immediate_ui_feedback",
    "in", "inProgress", "inactive_primary_click_ignored", "inactivityRefresh", "incomplete",
    "incompleteRecording", "incompleteTerminal", "info", "information", "initial_audio_catch_up",
    "input", "input_device_snapshot", "input_observation_stopped", "input_transport",
    "insecureContainer", "insecureCredentialFile", "insert", "insertRecoveredTranscriptNow",
    "insert_outcome", "insert_retained_page_without_provider_finalize", "insertable", "insertion",
    "insertionFinishing", "insertion_confirmed", "insertion_in_flight", "insertion_requested",
    "insertion_settled", "insertion_unverified", "install_location", "installation_completed",
    "installation_started", "interrupted", "interruptedRecording", "invalidCorrectionEvidence",
    "invalidCredential", "invalidCredentialEncoding", "invalidDestination", "invalidEndpoint",
    "invalidHandshake", "invalidInput", "invalidOutput", "invalidResponse",
    "invalidStreamingConfiguration", "invalid_destination", "invalid_fixture",
    "invalid_recording_state", "isFinal", "isolated_outside_interaction_acceptance",
    "isolated_update_canary", "issue", "kAFAssistantErrorDomain", "keyDown", "keydown",
    "keys_are_process_memory_only", "lab_disabled", "lastDictationRecovery", "lateOrTimedOut",
    "launch_microphone_wait_started", "launch_recovery", "launch_replacement", "layout",
    "lease_expired", "lease_ready", "lease_started", "leaveForUser", "left", "left_for_user",
    "legacy_submit_ignored", "lifetime_started", "light", "linePromotion", "linkedAutocomplete",
    "liquid_glass_content_appearance", "listen_only", "listening", "live", "liveDictation",
    "liveRepair", "liveTranscriptionRepair", "live_close", "live_close_history_", "live_dictation",
    "load", "loaded", "loading_character", "loading_started", "loading_sweep", "localNetwork",
    "localPathUnavailable", "local_archive_failed", "local_storage_failure", "localeUnavailable",
    "loopback", "low", "main_exited", "malformedEvent", "malformedFrame", "malformedHeader",
    "malformedMessage", "manual", "manual_deadline", "manual_recovery_available", "manual_started",
    "maximum_duration", "maximum_fade", "media_canplay", "media_ended", "media_error",
    "media_loadedmetadata", "media_pause", "media_play", "media_playing", "media_seeked",
    "media_seeking", "media_stalled", "media_waiting", "medium", "message",
    "messageChangedOrCleared", "messageStillPresent", "metadataMismatch", "mic", "mic.fill",
    "microphone", "microphoneDenied", "microphonePermission", "microphoneRMS", "microphoneRelaunch",
    "microphoneRestricted", "microphoneTestRunning", "microphone_attempt",
    "microphone_permission_not_authorized", "microphone_permission_requested",
    "microphone_permission_result", "microphone_released", "mismatch", "missing",
    "missingEnabledValue", "missingFinalTranscript", "missingSpeechComplete",
    "missing_or_short_token", "missing_shell_session", "missing_target_pid", "mode_configured",
    "mouseHold", "mouse_hold_100ms", "moveToEnd", "movement", "native", "native_animation_callback",
    "native_animation_scheduled", "native_animation_started", "native_callback", "native_error",
    "native_fallback", "native_snapshot", "native_state", "navigate_rejected", "ne",
    "new_dictation_blocked", "new_recording", "new_verified_target", "newer",
    "newer_physical_press", "next_start", "noChange", "noEligibleDictationTarget", "noSnapshot",
    "no_active_dictation", "no_contiguous_prefix_advance", "no_editable_target",
    "no_eligible_dictation_target", "no_local_session", "no_matching_draft", "no_op",
    "no_restorable_selection", "no_sane_callback_yet", "no_signal", "no_verified_editable_target",
    "nonNetwork", "nonTextCursor", "non_numeric_or_short_revision", "none", "nonterminal_state",
    "normal", "normal_close", "normal_close_deferred", "normalizedURL", "northeast", "northwest",
    "notConfigured", "notConnected", "notDetermined", "notEligible", "notGranted", "notTrusted",
    "notURL", "not_available", "not_committed", "not_determined", "not_observed",
    "not_recording_dictation", "notice", "noticeIn", "nw", "offerManualRecovery", "offered",
    "offlineTranscription", "older", "onboarding", "onboardingCompleted",
    "onboardingPracticeSucceeded", "onboardingSpeechFailure", "onboardingSpeechReady",
    "onboardingStageIn", "onboardingTimeout", "onboarding_completed", "onboarding_detached",
    "onboarding_lifecycle", "onboarding_practice_succeeded", "onboarding_prepractice",
    "onboarding_started", "onboarding_timeline", "opacity", "opaque_defer", "opaque_settlement",
    "open", "openAbout", "openAccessibilitySettings", "openPrivacy", "openSoundInputSettings",
    "openSupport", "open_application", "open_sound_input_settings", "opened", "operational",
    "ordinary", "ordinaryText", "ordinary_cursor", "original_boundary_confirmed",
    "original_onFailure_deferred", "original_onRecoveryAvailable_deferred",
    "original_onTranscript_deferred", "original_recording_resumed", "original_recovery_restored",
    "original_restarted", "original_restored", "original_state_deferred", "other",
    "otherTransportFailure", "other_opened", "out", "outsideInteraction", "outsideSupportedVideo",
    "outside_point_unavailable", "outside_popup_preserved", "oversizedMessage", "oversized_event",
    "owner_restored", "page_presented", "parameterizedRange", "partial", "partial_received",
    "paste", "pasteConfirmed", "pasteNoConfirmation", "pasteReady", "pasteRequested",
    "pasteTargetChanged", "pasteUnconfirmed", "paste_dispatch", "paste_dispatched", "path_changed",
    "payloadTooLarge", "permissionCardCycle", "permissionPointerCycle", "permission_not_authorized",
    "permission_return", "physical_click", "pingTimedOut", "plain_text", "plus",
    "pngEncodingFailed", "pointOutsideWindow", "pointerMoved", "pointer_left_verified_target",
    "pointerdown", "pointerup", "poll_pending", "poll_succeeded", "poll_timed_out", "pong",
    "pong_ignored", "posixError", "post_failure_text_visible", "posthog_not_accepted", "practice",
    "practiceInputIn", "practiceStepIn", "practiceTitleIn", "practice_fallback",
    "pre_dispatch_key_observer_disabled", "preload", "prepare_failed", "prepared", "preparing",
    "prependedSpace", "prependedSpaceAndCapitalized", "presentRecovery", "present_recovery",
    "presentation_deferred", "presentation_finished", "presented", "preserve", "preserveComma",
    "preserveContextualPreparation", "preserveExistingSelection", "preserveExplicitCloseRequired",
    "preserveForTerminalConfirmation", "preserveHoveringUI", "preserveProbableApplicationSwitch",
    "preserveSameApplication", "preserveTranscript", "preserveUnknownOwnership",
    "preserve_gesture_responsiveness", "preserved", "preservedNewerClipboard", "preservedVerbatim",
    "preserved_click_target_app_switch", "preserved_same_app_explicit_close_required",
    "preserved_stale_transaction", "preserved_unknown_frontmost", "preserved_unknown_source",
    "preserving_after_transport_failure", "pressComment", "preview", "prewarm_cancelled",
    "prewarm_consumed", "prewarm_contract_mismatch", "prewarm_failed", "prewarm_lease_expired",
    "prewarm_lease_ready", "prewarm_ready", "prewarm_requested", "prewarm_resumed",
    "prewarm_started", "prewarmed", "prewarmed_connection", "primaryMouseEvent", "primarySpeech",
    "primarySpeechOnly", "primary_completion_deferred", "primary_display_suppressed",
    "primary_event", "primary_failure_while_batch_owned", "primary_resumed",
    "primary_surface_suppressed", "primary_turn_pending", "probe_abandoned", "processChanged",
    "processSession", "process_exit", "processing", "production", "progressConfettiBurst",
    "progressContentReveal", "progressRingCounterclockwise", "pronounced",
    "protectedCorrectionChanged", "provider", "providerError", "providerTerminal",
    "provider_connected", "provider_error", "provider_ready", "provider_returned",
    "provider_update_queued", "provider_work_ended", "publish", "pulse",
    "punctuationAndCapitalization", "punctuationOnly", "pushToTalk", "quarantined",
    "quarantinedFeedbackContinuation", "quarantined_completion_rejected", "query_busy",
    "queue_overflow", "queued", "quiet", "quietBreathe", "quotaExceeded", "rawAlternateSpeech",
    "rawAppleProvisional", "rawHybrid", "rawScribe", "rawTrackpadDoubleTap", "ready",
    "readyToSubmit", "ready_card_presented", "received", "recognition_context_or_finger_count",
    "recognized", "recognizerLag", "reconnecting", "recorded", "recording", "recordingFeedback",
    "recording_action_row", "recording_completed", "recording_exit_claimed", "recording_requested",
    "recording_started", "recording_unavailable", "recover", "recovered", "recoveredReviewOnly",
    "recovering", "recovery", "recoveryAvailable", "recoveryExpired", "recoveryFailed",
    "recoveryMissing", "recovery_attempt", "recovery_discard_partial", "recovery_hide_requested",
    "recovery_scheduled", "recovery_surface_unavailable", "reduce_motion", "reducedMotion",
    "refresh", "register", "registered", "registered_unproven", "regular",
    "rejectQuarantinedRecovery", "rejected", "relaunchNativeProcess", "release-test",
    "releaseCanary", "release_pending", "released", "remembered", "remoteService",
    "removedShortFullStop", "render", "rendered", "renderer_accessibility", "renderer_action",
    "renderer_received", "renderer_view_applied", "renderer_warmup",
    "renderer_warmup_cancel_recovery", "renderer_warmup_cancelled",
    "renderer_warmup_terminal_failure", "renderer_warmup_timeout", "renewal_not_due",
    "renewal_retry", "renewal_sign_in_required", "renewal_stale", "renewal_started",
    "renewal_succeeded", "replaced", "replacement_failed", "replacement_started", "replay_started",
    "requestAccessibility", "requestID", "requestMicrophone", "requestScribeCheckpoint",
    "requestTimedOut", "requestUpdateRestart", "request_failed", "request_id_mismatch_ignored",
    "request_parent_helper_restart", "request_started", "requested", "requestingPermission",
    "requesting_permission", "requiresConnection", "requires_macos_26", "reset", "resolved",
    "response", "responseTimeout", "response_accepted", "response_rejected", "response_stale",
    "responsive", "restart", "restartDevelopmentApp", "restart_requested", "restart_target_missed",
    "restarted", "restarting", "restartingOriginal", "restore", "restoreFailed",
    "restoreSavedEditor", "restore_suppressed", "restored", "restoredOriginal", "restricted",
    "result", "result_failed", "retainUnprovenMonitor", "retain_encrypted_recording", "retained",
    "retainedCandidate", "retainedConfirmedTarget", "retainedRecording", "retained_after_dismissal",
    "retained_reused", "retentionLimitReached", "retiredSpeechV2Realtime", "retired_device",
    "retired_monitor", "retry", "retryAfterRelaunch", "retryAutomatically", "retryOutcome",
    "retry_available", "retry_discard_deferred", "retry_ignored", "retry_started", "returnKey",
    "returnOutcome", "reused", "revealPermissionApp", "revealing", "review_failed",
    "review_restored", "review_result", "review_started", "revoked", "rewrite_failed",
    "rewrite_ready", "rewrite_rejected", "rewrite_started", "rewritten", "rewrittenWithRawTail",
    "right", "roleChanged", "rollingLetters", "routeUnverified", "runtime", "satisfied", "saved",
    "saved_destination_restore_failed", "scheduled", "screenshot_manager", "scriptedPreview", "se",
    "search", "search_classification", "secureConnectionFailed", "secureTransportGracefulEOF",
    "secure_input", "selected", "selection_capture", "selection_rejected", "send",
    "sendUnconfirmed", "send_click", "send_visible_snapshot", "sentence_tail_capitalized",
    "sentryUnavailable", "sentry_pipeline", "sentry_smoke_flushed", "sentry_smoke_queued",
    "server_close_completed", "server_rejected", "serviceError", "serviceUnavailable",
    "sessionHistoryRecovery", "sessionToken", "session_changed", "session_completed_during_send",
    "session_ended", "session_started", "setDevelopmentBubbleLabConfiguration", "setLaunchAtLogin",
    "setOnboardingPracticeActive", "setProductAnalytics", "settings", "settingsPageIn",
    "settingsWindowCycle", "settled", "settlement", "sharedGestureIBeamCycle",
    "sharedGestureInstructionCycle", "sharedGesturePointerCycle", "sharedGesturePromptCycle",
    "sharedGestureTargetCycle", "sharedGestureVideoCycle", "sharedGestureWordCycle",
    "sharedPermissionCardCycle", "sharedPermissionPointerCycle", "sharedSettingsWindowCycle",
    "sharedToggleCycle", "sharedToggleKnobCycle", "sharedTogglePointerCycle", "sharedTutorialIn",
    "show", "showDeniedMessage", "show_rigid", "show_suppressed", "shown", "signIn", "signInBusy",
    "signInExpired", "signInRateLimited", "signInRejected", "signInRequired", "signInWithGoogle",
    "signOut", "signedIn", "signedOut", "signingIn", "single_shaped_run", "sizeLimitExceeded",
    "skip", "skipped", "slowConnection", "snapshot_or_stage_failed", "snapshot_ready",
    "snapshot_rendered", "snapshot_started", "socket_open", "socket_replaced", "source",
    "sourceApplication", "southeast", "southwest", "spaceChanged", "spawn", "speech",
    "speechBubble", "speechStreamTranscribe", "speech_bubble", "speech_ended", "speech_started",
    "speech_terminal_ignored", "spool_unavailable", "stable", "stage_change", "stage_committed",
    "stage_failed", "stage_reveal", "stagedGuideContentIn", "stagedGuideWordIn", "staleContext",
    "stale_consumption_ignored", "stale_event_ignored", "stale_failure_ignored", "stale_or_closed",
    "stale_or_inactive_session", "stale_or_retargeted_context", "stale_or_switched_window_context",
    "stale_prewarm_failure_ignored", "stale_prewarm_result_ignored", "stale_result_ignored",
    "stale_session", "stale_stage", "stale_startup_failure_ignored", "stale_trace",
    "standaloneLegacy", "standardSystemPrompt", "start", "startDevelopmentBubbleLabScriptedPreview",
    "startOnboardingSpeechTest", "start_failed", "started", "starting", "startingFeedback",
    "startup", "startup_activation", "startup_hide_deferred", "startup_surface", "static",
    "stationary_cancelled", "stationary_confirmed", "statusCode", "stdin", "step_completed",
    "step_entered", "step_stalled", "stop", "stopDevelopmentBubbleLabScriptedPreview",
    "stopOnboardingSpeechTest", "stopped", "stoppedUnexpectedly", "storage_failed", "storage_limit",
    "storage_unavailable", "stored", "streaming", "streamingReceive", "streamingSend",
    "streamingStalled", "streaming_configuration_mismatch", "streaming_probe_requested",
    "streaming_stalled", "streaming_watchdog_armed", "structured_log", "style_changed",
    "submissionDispatched", "submissionObserved", "submission_pending", "submit", "submit_rejected",
    "submitted", "subroleChanged", "succeeded", "success", "successUnderline",
    "summary-capsule-arrival", "supervisor_ready", "suppress", "suppressed", "surface",
    "surface_hidden", "surface_prepared", "surface_presented", "surroundedWithSpaces",
    "surroundedWithSpacesAndCapitalized", "sustained_high_cpu", "sw", "systemFocus",
    "systemFocusedDescendantOfTarget", "systemRecognizer", "systemToggleCycle",
    "systemToggleKnobCycle", "system_audio_log", "system_environment", "system_log_coverage",
    "system_wake", "takeover", "targetChanged", "targetDescendantOfSystemFocused", "targetFailure0",
    "targetFailure1", "targetFailure2", "targetFailure3", "targetFailure4", "targetFailure5",
    "targetFailure6", "targetFailure7", "targetFailure9", "targetPrepared", "target_changed",
    "target_changed_or_unavailable", "target_click", "target_not_frontmost",
    "target_not_system_focused", "target_refresh", "target_refresh_retry", "terminalRecovery",
    "terminal_apple_candidate_started", "terminal_batch_deferred", "terminal_casing_preserved",
    "terminal_drain_ready", "terminal_drain_unavailable", "terminal_error",
    "terminal_explicit_send", "terminal_failure_partial", "terminal_fast_only",
    "terminal_original_preserved", "terminal_receipt", "terminate", "terminated", "test", "text",
    "text_entry_dismissed", "text_source_unavailable", "text_too_large", "thinking",
    "thoughtfulScribe", "threshold_changed", "ticket_denied", "ticket_failed", "ticket_requested",
    "ticket_response", "timedOut", "timed_out", "timeout", "timestampInFuture",
    "togglePointerCycle", "token", "toolbar", "topLeft", "topRight", "touch_count",
    "trackpadDoubleTap", "trackpadRestart", "trackpadRetry", "trackpad_first_tap", "trailingData",
    "transcribing", "transcript", "transcript_artifact_check", "transcript_callback",
    "transcript_history_collapsed", "transcript_history_expanded", "transcription_authoritative",
    "transcription_bridge_armed", "transcription_bridge_unavailable", "transcription_catch_up_held",
    "transcription_failure_apple_fallback_started", "transcription_pipeline", "transform",
    "transitioncancel", "transitionend", "transitionrun", "transitionstart", "transportDegraded",
    "transportHealthy", "transport_failed", "transport_failure", "transport_recovery", "true",
    "truncated", "turnEndConfidence", "turn_completed", "tutorialCopySettle", "tutorialReelIn",
    "type", "unauthenticated", "unavailable", "uncertainReviewOnly", "unchanged",
    "unchanged_probe_suppressed", "unconfigured", "unconfirmed", "undo", "undo_local",
    "undo_requested", "unexpected", "unexpectedBinaryResponse", "unexpectedEnabledValue",
    "unexpectedField", "unfinished_audio_retained", "unidentifiedSession", "unknown",
    "unknownFailure", "unknown_event_ignored", "unreadable_or_expired_event", "unrelated",
    "unresponsive", "unsafeOwnership", "unsatisfied", "unsupported", "unsupported_finger_count",
    "unsupported_finger_count_or_dictation_not_idle", "unsupported_ready_shape", "unverified",
    "update", "updateAvailable", "updateDownloaded", "updateHandoffFailed", "updateRequired",
    "updateRestartRequested", "update_canary", "update_required", "updated", "uploading",
    "upwardReflow", "urlError", "usageLimit", "use_requested", "verified", "verifiedInsertion",
    "videoCursorVisible", "visible", "visible_authority_restored", "visible_frames_unavailable",
    "visible_transcript_progress", "voiceCountdown", "voiceDecision", "voiceEnded",
    "voiceListening", "voiceStarted", "voiceSuccess", "voiceTroubleshooting", "voice_advanced",
    "waiting", "waitingForSystem", "waiting_for_stationary", "warning", "warning_hidden",
    "warning_recovered", "warning_shown", "waveform", "webApplication", "webSocketNormal",
    "welcome", "welcomeWordFadeIn", "whisper", "white", "wideWords", "width",
    "width_retention_reset", "wifi", "windowChanged", "windowGeometryChanged", "windowUnavailable",
    "window_hidden", "window_identity_unavailable", "window_resolved", "wiredEthernet",
    "word_dwell_queued", "word_dwell_waiting", "word_revealed", "words", "write_failed",
    "write_or_readback_failed", "writer_failed", "xmark", "dictation_latency",
    "user_edit_text_checkpoint", "edit_checkpoint_unconfirmed", "edit_checkpoint_confirmed",
    "deadline", "unsettled_draft", "provider_failure", "audio_delivery", "audio_receipt",
    "connection_attempt", "connection_open", "connection_disconnected", "channel_open",
    "generation_handoff", "not_configured", "relay_admission", "relay_service", "protocol",
    "transport", "audio_conversion", "audio_backpressure", "event_backpressure",
    "finalization_timeout", "missing_speech_complete", "missing_final_transcript",
};

// "budget_exhausted" and "unavailable" are also in kEnum_sendButtonCoverage. Because each field
// has its own list, "target_ancestors" is a member for this field and not for the button one, even
// though both describe coverage.
constexpr std::string_view kEnum_sendAncestryCoverage[] = {
    "budget_exhausted", "secure_excluded", "target_ancestors", "unavailable",
};

// All lowercase, one word each. An application without an entry can only be expressed as
// "unknown", so supporting another one means adding its name here. Adding it to kValues would not
// help, since the set for "sendApp" is built from this array alone.
constexpr std::string_view kEnum_sendApp[] = {
    "arc", "chatgpt", "chrome", "codex", "edge", "firefox", "ghostty", "iterm", "mail", "messages",
    "safari", "slack", "terminal", "textedit", "unknown", "warp", "whatsapp",
};

// "not_inspected" and "unavailable" are separate answers, as is "budget_exhausted". Merging any
// two of them would lose the difference between a look that was not taken, one that gave nothing
// and one that was cut short.
constexpr std::string_view kEnum_sendButtonCoverage[] = {
    "bounded_sibling_sample", "budget_exhausted", "not_inspected", "unavailable",
};

// kEnum_webActionPresentation repeats three of these, "comment", "post" and "reply", but has
// neither "send" nor "unknown". A value copied from this field to that one can therefore fall
// outside the other list.
constexpr std::string_view kEnum_sendButtonSemantic[] = {
    "comment", "post", "reply", "send", "unknown",
};

// "none" and "unknown" are both present, so an absent button and an undetermined one can be told
// apart. "ambiguous" is a third case, and neither of the other two covers it.
constexpr std::string_view kEnum_sendButtonState[] = {
    "ambiguous", "disabled", "enabled", "none", "unknown",
};

// This is kEnum_sendEndReason plus "event_cap". The two arrays are independent, so a new way of
// ending that belongs to both fields has to be added twice.
constexpr std::string_view kEnum_sendCoverage[] = {
    "complete_window", "deadline", "event_cap", "shutdown", "superseded",
};

// Snake-case forms of words that kValues mostly holds in camel case: "continue_waiting" here,
// "continueWaiting" there. "not_observed" and "timed_out" are spelled alike in both. A value has
// to be converted to this spelling before it is looked up under "sendDecision".
constexpr std::string_view kEnum_sendDecision[] = {
    "continue_waiting", "message_changed_or_cleared", "message_still_present", "not_observed",
    "ready_to_submit", "timed_out", "unsafe_ownership",
};

// Listed in byte order, not by length of time. By duration the buckets run "under_100ms",
// "100_to_499ms", "500ms_to_2s", "2_to_10s", "over_10s"; an elapsed time of 750 ms, for example,
// belongs to "500ms_to_2s". Position in this array must not be used as a rank. The exact time has
// its own key, "sendElapsedMs", in boundedIntegers().
constexpr std::string_view kEnum_sendElapsedBucket[] = {
    "100_to_499ms", "2_to_10s", "500ms_to_2s", "over_10s", "under_100ms",
};

// Lacks the "event_cap" that kEnum_sendCoverage has, so a coverage value cannot be reused as an
// end reason without checking it. With "event_cap" as input, the coverage set answers yes and this
// one no.
constexpr std::string_view kEnum_sendEndReason[] = {
    "complete_window", "deadline", "shutdown", "superseded",
};

// kValues carries the same seven ideas, but the compound ones in camel case: "caretAdvanced" for
// "caret_advanced", "hostTransformed" for "host_transformed". Only the single words "mismatch",
// "unavailable" and "unchanged" are the same string in both tables.
constexpr std::string_view kEnum_sendEvidence[] = {
    "caret_advanced", "exact_transcript", "host_transformed", "mismatch", "unavailable",
    "unchanged", "verified_insertion",
};

// "none" is the entry for the absence of a failure, so the field can be filled in on success as
// well. The return key has three distinct failures: "return_dispatch_failed",
// "return_retry_dispatch_failed" and "terminal_return_dispatch_failed". "event_creation_failed"
// and "target_not_system_focused" also occur in kEnum_sendRoute, so those two strings alone do not
// show which field they came from.
constexpr std::string_view kEnum_sendFailure[] = {
    "automatic_submit_failed_after_retry", "destination_restore_failed", "empty_transcript",
    "event_creation_failed", "insertion_dispatch_failed", "insertion_target_missing",
    "missing_target_pid", "none", "paste_target_lost_focus_after_dispatch",
    "return_dispatch_failed", "return_retry_dispatch_failed", "target_not_system_focused",
    "terminal_return_dispatch_failed",
};

// The relation has a direction: "system_descendant_of_target" and "target_descendant_of_system"
// are opposites, and swapping them reverses the meaning of the record. "unrelated" is a finding,
// while "unavailable" means that there is none.
constexpr std::string_view kEnum_sendFocusRelation[] = {
    "exact", "system_descendant_of_target", "target_descendant_of_system", "unavailable",
    "unrelated",
};

// kEnum_sendMutation and kEnum_sendRetryMutation hold exactly the same strings. They are three
// arrays and not one shared list, so a new kind of change must be added to all three if the three
// fields are to keep accepting the same values.
constexpr std::string_view kEnum_sendInitialMutation[] = {
    "cleared", "newline_only", "other_edit", "unavailable", "unchanged", "whitespace_only",
};

// "newline_only" and "whitespace_only" are kept apart from "other_edit", so a change that merely
// adds a line break can be told from a real edit. "cleared" is separate again, and so is
// "unchanged".
constexpr std::string_view kEnum_sendMutation[] = {
    "cleared", "newline_only", "other_edit", "unavailable", "unchanged", "whitespace_only",
};

// Accessibility notification names in the platform's own spelling, with the "AX" prefix and
// capitals. They are the one kind of value in this list, with no "unknown" entry: a notification
// that is not named here has no member to fall back on.
constexpr std::string_view kEnum_sendNotification[] = {
    "AXApplicationActivated", "AXApplicationDeactivated", "AXCreated", "AXElementBusyChanged",
    "AXFocusedUIElementChanged", "AXFocusedWindowChanged", "AXLayoutChanged", "AXMenuClosed",
    "AXMenuOpened", "AXSelectedTextChanged", "AXUIElementDestroyed", "AXValueChanged",
};

// Two scopes only, with no fallback such as "unknown" or "unavailable". Code that fills in this
// field has to know which of the two applies, or leave the field out.
constexpr std::string_view kEnum_sendObserverScope[] = {
    "application", "target",
};

// "retry_1" is the only numbered retry, so a further one would need an entry of its own. The limit
// of 1 for "sendRetry" in boundedIntegers() is set separately and does not follow a change made
// here.
constexpr std::string_view kEnum_sendPhase[] = {
    "initial", "paste_ready", "retry_1", "retry_outcome", "return_outcome",
    "terminal_explicit_send", "unknown",
};

// Accessibility error outcomes in snake case, together with "success" and "unavailable".
// kEnum_sendSelectionReadStatus is a strict subset: "illegal_argument", for one, is a member here
// and not there. An outcome added to this list is not picked up by the shorter one.
constexpr std::string_view kEnum_sendReadStatus[] = {
    "action_unsupported", "api_disabled", "attribute_unsupported", "cannot_complete", "failure",
    "illegal_argument", "invalid_ui_element", "invalid_ui_element_observer", "no_value",
    "not_enough_precision", "not_implemented", "notification_already_registered",
    "notification_not_registered", "notification_unsupported",
    "parameterized_attribute_unsupported", "success", "unavailable",
};

// "unsupported" is separate from "failed", so a target that cannot be registered is not counted as
// an error. "stopped" covers a registration that is no longer running, which is neither of them
// nor a "success".
constexpr std::string_view kEnum_sendRegistration[] = {
    "failed", "stopped", "success", "unsupported",
};

// Restoring can end without the old content coming back and still not be an error: "not_needed",
// "already_finished" and "preserved_newer_clipboard" are all distinct from "restore_failed".
// kValues has camel-case relatives such as "preservedNewerClipboard", which are not members here.
constexpr std::string_view kEnum_sendRestore[] = {
    "already_finished", "not_needed", "preserved_newer_clipboard", "restore_failed", "restored",
    "unknown",
};

// Third copy of the mutation list, for the key "sendRetryMutation". Its contents match
// kEnum_sendMutation entry for entry, yet nothing in the code enforces that, so the match lasts
// only as long as edits are made to both.
constexpr std::string_view kEnum_sendRetryMutation[] = {
    "cleared", "newline_only", "other_edit", "unavailable", "unchanged", "whitespace_only",
};

// Accessibility role names in the platform's spelling, with a lowercase "unknown" for the rest.
// "AXTextArea" and "AXTextField" are different roles, so a lookup has to use the full name and the
// exact case.
constexpr std::string_view kEnum_sendRole[] = {
    "AXComboBox", "AXSearchField", "AXTextArea", "AXTextField", "AXWebArea", "unknown",
};

// Two entries name reasons why no route was taken, "event_creation_failed" and
// "target_not_system_focused", and both also appear in kEnum_sendFailure. The presence of a route
// value is therefore no proof that something was dispatched.
constexpr std::string_view kEnum_sendRoute[] = {
    "event_creation_failed", "frontmost_hid", "target_not_system_focused", "unknown",
};

// A single tag, written with a hyphen where the neighbouring lists use underscores. If a second
// form of the send fields is introduced, its tag has to be added beside this one for as long as
// records with the old tag must still be recognised; replacing the entry would make "send-v1" a
// non-member at once.
constexpr std::string_view kEnum_sendSchema[] = {
    "send-v1",
};

// Narrower than kEnum_sendReadStatus: each of these strings is in that list, but not the other way
// round. "not_implemented", for example, is a member for "sendReadStatus" and not for
// "sendSelectionReadStatus". A status read from one field should not be copied to the other
// unchecked.
constexpr std::string_view kEnum_sendSelectionReadStatus[] = {
    "api_disabled", "attribute_unsupported", "cannot_complete", "failure", "invalid_ui_element",
    "no_value", "success", "unavailable",
};

// The shared vocabulary uses "commandReturn" and "returnKey" for related ideas; neither is a
// member of this list. Only the two snake-case strings match under "sendShortcut".
constexpr std::string_view kEnum_sendShortcut[] = {
    "command_return", "return",
};

// A separate list from kEnum_sendApp, although a few names, "unknown" among them, occur in both. A
// service used through a browser and the same service as an application are recorded under
// different keys, so a new service may need an entry in each list.
constexpr std::string_view kEnum_sendSite[] = {
    "chatgpt", "claude", "discord", "github", "gmail", "google_docs", "reddit", "slack", "unknown",
    "whatsapp", "x", "youtube",
};

// Names of points along the send, in alphabetical order and not in the order in which they happen:
// "requested" stands near the end and "final" in the middle. The sequence of events has to come
// from elsewhere in the record, for instance from "sendSequence".
constexpr std::string_view kEnum_sendStage[] = {
    "ax_event", "clipboard_restore", "context", "destination", "error", "final", "mutation",
    "observer_stop", "opaque_outcome", "paste_dispatch", "paste_outcome", "registration",
    "requested", "retry", "return_dispatch", "return_outcome", "text_observed",
};

// No entry states a confirmed send; the closest is "dispatched_unobserved", which says only that
// the dispatch was not followed by an observation. "draft_remains" and "newline_draft_remains" are
// two verdicts, mirroring the separate "unchanged" and "newline_only" of the mutation lists.
// Anything that counts outcomes must handle each string by itself.
constexpr std::string_view kEnum_sendVerdict[] = {
    "cancelled", "dispatch_failed", "dispatched_unobserved", "draft_remains",
    "editor_changed_unconfirmed", "focus_blocked", "incomplete", "newline_draft_remains",
    "outcome_timeout", "paste_unconfirmed", "preparation_failed",
};

// With one entry the field works as a marker: either it is present with this value or it has
// nothing valid to say. The array form is kept because setOf takes an array of any length,
// including one.
constexpr std::string_view kEnum_heartbeatObservation[] = {
    "after_recovery",
};

// The units of some count, in the plural. A singular such as "file" is not a member, so the
// spelling must not be adapted to the number beside it.
constexpr std::string_view kEnum_unit[] = {
    "events", "files", "attempts", "sources",
};

// "unattributed" is the entry for when no operation can be named, the part that "unknown" plays in
// other lists. "submission_registration" is the only string shared with kEnum_uiOperation; the two
// fields are otherwise separate vocabularies and cannot stand in for each other.
constexpr std::string_view kEnum_activeOperation[] = {
    "unattributed", "cursor_classification", "cursor_probe", "opaque_target_probe",
    "submission_registration", "listening_cue_playback", "startup_presentation",
    "audio_engine_prepare", "audio_engine_start",
};

// Only the background case has a name. "foreground" exists in kValues but is not a member here, so
// it would have to be added to this array before the field could carry it.
constexpr std::string_view kEnum_execution[] = {
    "background",
};

// The names pair a subject with a step, but not every pair exists: "submission_resolution" has no
// insertion counterpart, and "insertion_observation" has no submission one. Building a name by
// joining the two parts can therefore give a string that is not in the set.
constexpr std::string_view kEnum_uiOperation[] = {
    "submission_registration", "submission_resolution", "submission_cleanup",
    "insertion_registration", "insertion_cleanup", "insertion_observation",
};

// "acknowledged" is the only successful outcome, and "retry_pending" the only one that announces
// another try. "owner_unverifiable", "authentication_required", "invalid_payload" and "expired"
// each name a different reason, so they should not be folded into one failure value.
constexpr std::string_view kEnum_uploadOutcome[] = {
    "acknowledged", "owner_unverifiable", "authentication_required", "invalid_payload", "expired",
    "retry_pending",
};

// Written in the order in which the stages follow one another, from the accepted gesture to the
// first visible word, and not alphabetically. That order lives only in this array: a set gives
// membership and no sequence, so a stage cannot be ranked through fieldEnums().
constexpr std::string_view kEnum_latencyStage[] = {
    "gesture_accepted", "startup_entered", "capture_started", "first_audio_buffer",
    "first_visible_word",
};

// Records how a latency figure was obtained, by a callback of the view or by an event inside the
// program. Figures of the two kinds measure different moments and should not be averaged together
// without looking at this field.
constexpr std::string_view kEnum_latencyObservation[] = {
    "view_callback", "local_event",
};

// Says how a send time is to be read. "observation_upper_bound" marks a time that the real event
// cannot exceed, which is not the same as the time of the event; treating it as exact would
// overstate the delay. "other" takes whatever the first three do not fit.
constexpr std::string_view kEnum_sendTimingMeaning[] = {
    "action", "dispatch", "observation_upper_bound", "other",
};

// Three states of a sender, none of them an end state: there is no entry for finished or failed. A
// sender that has stopped has to be described by other fields.
constexpr std::string_view kEnum_senderStage[] = {
    "waiting_audio", "pacing", "sending",
};

// "unsupported" and "missing" differ: with the first no receipt can be expected, with the second
// one was expected and did not come. "invalid" is a receipt that arrived but cannot be used, so it
// must not be counted with "received".
constexpr std::string_view kEnum_audioReceiptStatus[] = {
    "unsupported", "missing", "received", "invalid",
};

// Holds the same single string as kEnum_audioProgressLane. The arrays are separate because each
// belongs to its own key in fieldEnums(), and a second lane added here does not become valid for
// progress.
constexpr std::string_view kEnum_audioSenderLane[] = {
    "detached",
};

// Counterpart of the sender list for the key "audioProgressLane". If lanes are ever meant to match
// between sender and progress, both arrays have to be edited together, since neither refers to the
// other.
constexpr std::string_view kEnum_audioProgressLane[] = {
    "detached",
};

// Error domain names exactly as the platform spells them, which is why the case and prefixes vary,
// plus "none" for no error. Some, such as "NSURLErrorDomain", are in kValues too, but
// "NSPOSIXErrorDomain" and "kCFErrorDomainCFNetwork" are only here, so a domain accepted for this
// field may be absent from the shared vocabulary.
constexpr std::string_view kEnum_transportDomain[] = {
    "none", "NSURLErrorDomain", "NSPOSIXErrorDomain", "NSOSStatusErrorDomain",
    "kCFErrorDomainCFNetwork", "NSCocoaErrorDomain", "NSStreamSocketSSLErrorDomain",
};

// The entries follow the course of one action, from reading whether it is supported to its
// outcome. "press" and "click" are two different stages, matched by separate results in the next
// list: "press_failed" on one side, "click_blocked" on the other.
constexpr std::string_view kEnum_webActionStage[] = {
    "support_read", "press", "click", "observation", "ownership", "outcome",
};

// One list serves all stages of a web action, so not each string makes sense for each stage.
// Several reading failures are kept apart: "read_failed", "support_read_failed" and
// "value_read_failed". "unsupported" is an answer and not a failure to get one. "posted",
// "dispatched_unconfirmed" and "uncertain" likewise differ in how much is known, and collapsing
// them would claim more than was observed.
constexpr std::string_view kEnum_webActionResult[] = {
    "supported", "unsupported", "read_failed", "malformed", "acknowledged", "uncertain", "posted",
    "click_blocked", "observed_cleared", "observed_dismissed", "dispatched_unconfirmed",
    "unavailable", "cancelled", "ownership_changed", "disabled", "support_read_failed",
    "press_failed", "foreground_changed", "value_read_failed", "missing_inserted_value",
    "blank_editor", "content_remains", "editor_window_changed", "button_window_changed",
    "focus_changed", "capture_changed",
};

// The three kinds of action offered, with no "unknown" and no plain "send". When the kind cannot
// be told, this list has no value for it, unlike kEnum_sendButtonSemantic.
constexpr std::string_view kEnum_webActionPresentation[] = {
    "post", "reply", "comment",
};

// Checks are named by when they apply: "ownership" and "geometry" come back as
// "post_move_ownership" and "post_move_geometry", because conditions that held before the pointer
// moved may no longer hold afterwards. The entry that is recorded thus tells on which side of the
// move the click was stopped, and using the short name for a later check would lose that.
constexpr std::string_view kEnum_webActionClickGuard[] = {
    "ownership", "geometry", "pointer", "pre_move", "event_creation", "pointer_move", "cancelled",
    "post_move_ownership", "post_move_hit", "post_move_geometry", "post_move_disabled",
    "post_move_mouse_held",
};

// The shared list of sensitive JSON keys, then keys that name credentials
// just as plainly (private keys, stored credentials, one-time codes, PINs).
constexpr std::string_view kSensitiveTextKeys[] = {
    "authorization", "accesstoken", "refreshtoken", "sessiontoken", "apikey", "secret", "clientsecret", "password",
    "passwd", "pwd", "cookie", "setcookie", "headers", "requestheaders", "token", "audio",
    "rawaudio", "audiobase64", "pcm", "audiobytes", "passphrase",
    "privatekey", "credentials", "auth", "otp", "pin",
};

// Taking the array by reference lets the compiler deduce N, so no length is written by hand; a
// pointer would not bind. N counts the entries as the compiler sees them: a trailing comma adds
// none, but a comma left out between two literals joins them into one string without an error, and
// both intended members are lost. rz::contract_tables::setOf in ContractTables.h has the same body
// but is a separate template, so a change to one leaves the other as it was.
template <std::size_t N>
TextSet setOf(const std::string_view (&list)[N]) {
  // The range runs from the first entry to one past the last, so the whole array goes in, whatever
  // its order. A string listed twice becomes one member, and the set is then smaller than the
  // array. Only the views are stored; they remain valid because string literals live as long as
  // the program.
  return TextSet(std::begin(list), std::end(list));
}

// Every category but the four that name operations rather than a source of
// records.
TextSet previousCategories() {
  // Starts from a new set and not from the one that categories() shares, since entries are about
  // to be removed. The shared set is const and must keep all names. Deriving the list this way
  // means that a category added to kCategories is accepted as a previous category too, unless it
  // is also named in the loop below.
  TextSet set = setOf(kCategories);
  // These names repeat literals of kCategories by hand. If one of them is renamed there, it has to
  // be renamed here as well; otherwise the new name stays in the result.
  for (std::string_view excluded : {"UIOperation", "EvidenceUpload", "SpeechFinish", "PersistentDictation"}) {
    // Erasing by key compares the characters, so it does not matter that this literal is a
    // different object from the one in the table. Erasing a name that is not in the set does
    // nothing and reports nothing, which is how an outdated name in the loop would go unnoticed.
    set.erase(excluded);
  }
  // Returned by value: the caller gets a set of its own, which ends up in the map of fieldEnums().
  // It holds one entry for each category except the four removed.
  return set;
}

}  // namespace

// The set is a local static, so it is built when the function is first called, and the language
// guarantees that this happens once even if several threads arrive together. The table behind it
// is a compile-time constant, so the accessor also works while other globals are still being
// initialised. The reference stays valid until static objects are destroyed at exit; destructors
// that run later than that must not use it. The other set and map accessors follow the same
// pattern.
const TextSet& EventHistoryContract::categories() {
  // Includes the four names that previousCategories() leaves out. "UIOperation" is therefore a
  // member here and not among the values of "previousCategory", so the two sets cannot be swapped.
  static const TextSet set = setOf(kCategories);
  return set;
}

// Answers whether a complete string is one of the known descriptions. It cannot find the entry
// that a longer text begins with, and it gives no order; descriptionList() serves both of those
// needs.
const TextSet& EventHistoryContract::descriptions() {
  // The set and the span of descriptionList() come from the same array, so an edit to
  // kDescriptions reaches both and they cannot disagree about which texts exist.
  static const TextSet set = setOf(kDescriptions);
  return set;
}

// Gives the array itself and not a set, so order and any repeated entries are preserved and
// nothing is built. The span owns nothing, but the array lasts for the whole program, so the span
// can be kept. A search for the entry that a text starts with should prefer the longest match: for
// "[DictationPrewarm] cancelled before connection", a scan from the front meets
// "[DictationPrewarm] cancelled" first.
std::span<const std::string_view> EventHistoryContract::descriptionList() { return kDescriptions; }

// These keys are distinct from the sensitive ones: "dictatedText" is in this set and not in the
// set of sensitiveTextKeys(), so a check against one does not replace a check against the other.
const TextSet& EventHistoryContract::textFields() {
  static const TextSet set = setOf(kTextFields);
  return set;
}

// The entries are lowercase without separators, so by exact comparison "accesstoken" is found
// while "accessToken" and "access_token" are not; a key has to be brought to that form before the
// lookup. Matching is on the whole key: "audio" is a member, and that alone does not make
// "audioLevel" one. A new entry must be written in the same reduced form, or a reduced key will
// never equal it.
const TextSet& EventHistoryContract::sensitiveTextKeys() {
  static const TextSet set = setOf(kSensitiveTextKeys);
  return set;
}

// For "attempt", "id", "request" and "session" this set and numberFields() both answer yes. A
// caller that tries one set after the other gets a result that depends on the order, so such keys
// should be settled by looking at the value too.
const TextSet& EventHistoryContract::uuidFields() {
  static const TextSet set = setOf(kUUIDFields);
  return set;
}

// No name in this set is also in numberFields(), uuidFields() or enumFields(), so a match here
// settles the kind of value by the key alone.
const TextSet& EventHistoryContract::booleanFields() {
  static const TextSet set = setOf(kBooleanFields);
  return set;
}

// A match says that the key may carry a number and nothing about its size. Keys with a maximum are
// not repeated here: "uploadAttempts" and "sendSequence", for instance, are found only in
// boundedIntegers(), so a check for numeric keys has to consult both.
const TextSet& EventHistoryContract::numberFields() {
  static const TextSet set = setOf(kNumberFields);
  return set;
}

// Does not include the keys of fieldEnums(). A key such as "sendApp" or "transportDomain" is
// absent from this set although its values are restricted, so both accessors are needed to
// recognise every key with listed values.
const TextSet& EventHistoryContract::enumFields() {
  static const TextSet set = setOf(kEnumFields);
  return set;
}

// The set is shared by whatever fields draw on it and cannot tell whether a value suits a given
// one. "wifi" and "mouseHold" are equally members, whichever key they are found under; a tie
// between key and value exists only in fieldEnums().
const TextSet& EventHistoryContract::values() {
  static const TextSet set = setOf(kValues);
  return set;
}

// Maps a field name to the closed set of strings for that field alone. Look a key up with find and
// compare with end(): the map is const, so the square brackets, which would insert a missing key,
// do not compile, and at() throws for one. A key that is absent has no list of its own here, which
// is different from having an empty list.
const std::unordered_map<std::string_view, TextSet>& EventHistoryContract::fieldEnums() {
  // Each pair joins a key to its array by hand, and the compiler does not check that the two names
  // agree; a key paired with the wrong list would compile and accept the wrong values.
  // "previousCategory" is the one key without a kEnum_ array, as its set is computed. Listing a
  // key twice keeps only one of the pairs, without a warning. The pairs pass through an
  // initializer list, so the sets are copied once while the map is built, a cost paid only on the
  // first call.
  static const std::unordered_map<std::string_view, TextSet> map = {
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
  // Callers should bind the result to a const reference. Writing plain "auto" would copy the map
  // with all of its sets on each use, and the copy would gain nothing.
  return map;
}

// Maps an integer field to one number, its limit; no lower end is recorded, so the map by itself
// does not say how a negative value is treated. The value type has to be 64 bits wide:
// 2'592'000'000, used for "queueOldestMs" and "uploadAgeMs", is larger than the 2'147'483'647 that
// a signed 32-bit integer can hold, and would not survive a narrower type. Values compared with a
// limit should be 64-bit too.
const std::unordered_map<std::string_view, int64_t>& EventHistoryContract::boundedIntegers() {
  // For the keys in milliseconds, 3'600'000 is one hour and 2'592'000'000 is 30 days (30 x
  // 86'400'000). The same 3'600'000 also limits plain counts such as "sentChunks" and
  // "mainThreadSendCount", where it is no duration, so a change to the time limit should not be
  // applied to all equal numbers at once. Units follow the key: byte fields such as "sentBytes"
  // and "serverReceivedBytes" share 86'400'000. None of these keys is in numberFields(), so
  // removing a line here drops the key from both.
  static const std::unordered_map<std::string_view, int64_t> map = {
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
  // As with fieldEnums(), use find for a lookup. A key without an entry has no limit in this map,
  // and that must not be read as a limit of zero.
  return map;
}

}  // namespace rz
