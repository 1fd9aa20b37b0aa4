#include "foundation/Diagnostics.h"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/DiagnosticRepeatGate.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/HandedServices.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/regex.h"
#include "platform/secure_input.h"
#include "platform/settings_store.h"
#include "platform/system_log.h"

namespace rz {

namespace {

// A record's text as the patterns can see it, for screening: the text
// itself for the case-sensitive patterns, and for the case-insensitive ones
// the text case-folded as their matching folds it. In the folded view an
// ASCII letter is lower-cased, a character outside ASCII becomes the ASCII
// letters its full case folding holds ("\u00DF" gives "ss", "\u017F" gives
// "s", the Kelvin sign "k") with kOther for the rest of its folding, and
// kOther alone when its folding holds no ASCII letter.
class ScreenedText {
 public:
  static constexpr char kOther = '\x80';
  static constexpr const char* kCredentialPrefix = Diagnostics::kSpeechProviderKeyPrefix;

  // The words of the folded view the screens below are built on; every
  // name a case-insensitive pattern looks for contains one of them.
  enum Word : unsigned { kToken = 1, kAuthorization = 2, kKey = 4, kPassword = 8, kSecret = 16, kBearer = 32 };

  explicit ScreenedText(std::string_view text);

  std::string_view text() const { return text_; }
  std::string_view folded() const { return folded_; }
  // Whether the folded view holds `word`, looked for once per text rather
  // than by every screen that needs it.
  bool holds(Word word) const { return (words_ & word) != 0; }

  // Whether the text holds a word one of the screens below needs: each
  // screen's words contain one of these.
  bool mayHoldCredential() const {
    if (words_ != 0) return true;
    for (const std::string_view word : {std::string_view(kCredentialPrefix), std::string_view("kv_session_"),
                                        std::string_view("sk-"), std::string_view("eyJ")}) {
      if (text_.find(word) != std::string_view::npos) return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::string folded_;
  unsigned words_ = 0;
};

// The characters outside ASCII whose full case folding holds an ASCII
// letter, with the folded view of each; built once from the Unicode data
// and never destroyed, since records are made during static destruction too.
const std::vector<std::pair<UChar32, std::string>>& foldingOntoASCII() {
  static const auto* table = new std::vector<std::pair<UChar32, std::string>>([] {
    std::vector<std::pair<UChar32, std::string>> made;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet folding;
    folding.applyIntPropertyValue(UCHAR_CHANGES_WHEN_CASEFOLDED, 1, status);
    if (U_FAILURE(status)) return made;
    for (int32_t r = 0; r < folding.getRangeCount(); ++r) {
      for (UChar32 c = std::max<UChar32>(folding.getRangeStart(r), 0x80); c <= folding.getRangeEnd(r); ++c) {
        UChar source[2];
        int32_t length = 0;
        U16_APPEND_UNSAFE(source, length, c);
        UChar folded[8];
        UErrorCode foldStatus = U_ZERO_ERROR;
        const int32_t foldedLength = u_strFoldCase(folded, 8, source, length, U_FOLD_CASE_DEFAULT, &foldStatus);
        if (U_FAILURE(foldStatus)) continue;
        std::string view;
        bool holdsASCII = false;
        for (int32_t i = 0; i < foldedLength;) {
          UChar32 scalar;
          U16_NEXT(folded, i, foldedLength, scalar);
          holdsASCII = holdsASCII || scalar < 0x80;
          view += scalar < 0x80 ? static_cast<char>(scalar) : ScreenedText::kOther;
        }
        if (holdsASCII) made.emplace_back(c, std::move(view));
      }
    }
    return made;
  }());
  return *table;
}

ScreenedText::ScreenedText(std::string_view text) : text_(text) {
  folded_.reserve(text.size());
  // The folding table is built on the first character outside ASCII: most
  // records hold none, and building it walks ICU's case data (milliseconds
  // and a few hundred kilobytes of pages at the first record of a start).
  const std::vector<std::pair<UChar32, std::string>>* table = nullptr;
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    if (byte < 0x80) {
      folded_ += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++i;
      continue;
    }
    UChar32 scalar;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, scalar);
    if (!table) table = &foldingOntoASCII();
    const auto found = std::lower_bound(table->begin(), table->end(), scalar,
                                        [](const auto& entry, UChar32 c) { return entry.first < c; });
    if (found != table->end() && found->first == scalar) {
      folded_ += found->second;
    } else {
      folded_ += kOther;
    }
  }
  const std::pair<std::string_view, Word> words[] = {{"token", kToken},       {"authorization", kAuthorization},
                                                     {"key", kKey},           {"password", kPassword},
                                                     {"secret", kSecret},     {"bearer", kBearer}};
  for (const auto& [word, bit] : words) {
    if (folded_.find(word) != std::string::npos) words_ |= bit;
  }
}

bool isSpaceForScreening(char c) {
  // Any ASCII control or space, and anything outside ASCII: "\s" takes the
  // Unicode white space, and the screen may only err towards matching.
  return static_cast<unsigned char>(c) <= 0x20 || c == ScreenedText::kOther;
}

// Whether `word` occurs in `text` followed, after at most one quotation
// mark or apostrophe (when `quote`) and any white space, by one of `then`
// (or by anything when `then` is empty).
bool hasWordThen(std::string_view text, std::string_view word, bool quote, std::string_view then) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    std::size_t next = at + word.size();
    if (then.empty()) return true;
    if (quote && next < text.size() && (text[next] == '"' || text[next] == '\'')) ++next;
    while (next < text.size() && isSpaceForScreening(text[next])) ++next;
    if (next < text.size() && then.find(text[next]) != std::string_view::npos) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// One character of a token value, [A-Za-z0-9._~+/=-], as it may look folded.
bool mayBeTokenCharacter(char c);

// Whether the folded view holds `name` as the named-field pattern needs it:
// an optional quotation mark, white space, ":" or "=", white space, an
// optional quotation mark and then a value's first character ("bearer" and
// its white space, when they come, begin with one). A value already
// replaced ("[REDACTED]") or absent then runs no pattern. A character
// outside ASCII where the pattern takes white space may be white space or
// the value, so it passes.
bool hasNamedValue(std::string_view folded, std::string_view name) {
  for (std::size_t at = folded.find(name); at != std::string_view::npos; at = folded.find(name, at + 1)) {
    std::size_t next = at + name.size();
    if (next < folded.size() && (folded[next] == '"' || folded[next] == '\'')) ++next;
    while (next < folded.size() && isSpaceForScreening(folded[next])) ++next;
    if (next >= folded.size() || (folded[next] != ':' && folded[next] != '=')) continue;
    ++next;
    bool passes = false;
    for (; next < folded.size() && isSpaceForScreening(folded[next]); ++next) {
      if (folded[next] == ScreenedText::kOther) passes = true;
    }
    if (next < folded.size() && (folded[next] == '"' || folded[next] == '\'')) ++next;
    if (passes || (next < folded.size() && mayBeTokenCharacter(folded[next]))) return true;
  }
  return false;
}

// Whether "bearer" occurs in the folded view followed by white space and
// then a value whose characters satisfy `value` up to the one `ends` accepts.
// Characters outside ASCII may be white space or not, so they are taken as
// either.
template <typename Value, typename Ends>
bool hasBearerValue(std::string_view folded, Value value, Ends ends) {
  constexpr std::string_view kWord = "bearer";
  for (std::size_t at = folded.find(kWord); at != std::string_view::npos; at = folded.find(kWord, at + 1)) {
    std::size_t next = at + kWord.size();
    if (next >= folded.size() || !isSpaceForScreening(folded[next])) continue;
    for (; next < folded.size() && isSpaceForScreening(folded[next]); ++next) {
      if (folded[next] == ScreenedText::kOther && ends(folded[next])) return true;
    }
    for (; next < folded.size(); ++next) {
      if (ends(folded[next])) return true;
      if (!value(folded[next])) break;
    }
  }
  return false;
}

// One character of a token value, [A-Za-z0-9._~+/=-], as it may look folded.
bool mayBeTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("._~+/=-").find(c) != std::string_view::npos ||
         c == ScreenedText::kOther;
}

// A pattern is compiled on the first text its screen lets through: most
// processes never meet a credential, and compiling the patterns brings in the
// regular expression engine's tables (milliseconds, and memory held for the
// process) at whichever record first names a "key" or a "token".
class RedactionRule {
 public:
  RedactionRule(std::string source, std::string replacement, bool (*mayMatch)(const ScreenedText&))
      : source_(std::move(source)), replacement_(std::move(replacement)), mayMatch_(mayMatch) {}

  // False only when the pattern cannot match: each screen names what every
  // match of its pattern holds.
  bool mayMatch(const ScreenedText& text) const { return mayMatch_(text); }
  const std::string& replacement() const { return replacement_; }
  // Nothing when the pattern did not compile. Any thread.
  const platform::Regex* pattern() const {
    std::call_once(compiled_, [this] { pattern_ = platform::Regex::compile(source_); });
    return pattern_ ? &*pattern_ : nullptr;
  }

 private:
  std::string source_;
  std::string replacement_;
  bool (*mayMatch_)(const ScreenedText&);
  mutable std::once_flag compiled_;
  mutable std::optional<platform::Regex> pattern_;  // written once, under compiled_
};

// Made once for the process and never destroyed (records are made during
// static destruction too); a compiled pattern is immutable and safe to
// share between threads.
const std::deque<RedactionRule>& redactionRules() {
  static const auto* rules = new std::deque<RedactionRule>([] {
    using Screen = bool (*)(const ScreenedText&);
    const std::tuple<std::string, std::string, Screen> sources[] = {
        {std::string(Diagnostics::kSpeechProviderKeyPrefix) + "[A-Za-z0-9_-]+", "[REDACTED_PROVIDER_KEY]",
         [](const ScreenedText& t) { return contains(t.text(), Diagnostics::kSpeechProviderKeyPrefix); }},
        {R"re((?i)([A-Z0-9_]*API_KEY\s*=\s*)[^\s]+)re", "$1[REDACTED]",
         [](const ScreenedText& t) { return t.holds(ScreenedText::kKey) && hasWordThen(t.folded(), "api_key", false, "="); }},
        {R"re((?i)((?:access[_-]?token|refresh[_-]?token|authorization|api[_-]?key|password|secret)["']?\s*[:=]\s*["']?(?:bearer\s+)?)[A-Za-z0-9._~+/=-]+)re",
         "$1[REDACTED]",
         [](const ScreenedText& t) {
           // The names of the pattern, each optional separator spelled out,
           // with the word each holds.
           using W = ScreenedText::Word;
           const std::pair<std::string_view, W> names[] = {
               {"accesstoken", W::kToken},   {"access_token", W::kToken},      {"access-token", W::kToken},
               {"refreshtoken", W::kToken},  {"refresh_token", W::kToken},     {"refresh-token", W::kToken},
               {"authorization", W::kAuthorization}, {"apikey", W::kKey},      {"api_key", W::kKey},
               {"api-key", W::kKey},         {"password", W::kPassword},       {"secret", W::kSecret}};
           for (const auto& [name, word] : names) {
             if (t.holds(word) && hasNamedValue(t.folded(), name)) return true;
           }
           return false;
         }},
        {R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)re", "Bearer [REDACTED]",
         [](const ScreenedText& t) {
           return t.holds(ScreenedText::kBearer) &&
                  hasBearerValue(t.folded(), [](char) { return false; }, mayBeTokenCharacter);
         }},
        // No upper bound on the length: a long session token must not leave
        // its tail behind.
        {R"re(kv_session_[A-Za-z0-9_-]{20,})re", "[REDACTED_SESSION]",
         [](const ScreenedText& t) { return contains(t.text(), "kv_session_"); }},
        // Credential shapes no named field announces. Secret keys of the
        // common "sk-" form (project keys included):
        {R"re((?<![A-Za-z0-9_-])sk-[A-Za-z0-9_-]{20,})re", "[REDACTED_PROVIDER_KEY]",
         [](const ScreenedText& t) { return contains(t.text(), "sk-"); }},
        // JSON Web Tokens: a base64url JSON header, a payload and a signature
        // (possibly empty).
        {R"re((?<![A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)re",
         "[REDACTED_PROVIDER_KEY]", [](const ScreenedText& t) { return contains(t.text(), "eyJ"); }},
        // A bearer value with a colon: the patterns above stop at the colon
        // and leave the rest (whatever stands after "Bearer", redacted or
        // not, up to the next space, quote or separator goes).
        {R"re((?i)\bBearer\s+[^\s"',;]*:[^\s"',;]*)re", "Bearer [REDACTED_PROVIDER_KEY]",
         [](const ScreenedText& t) {
           return t.holds(ScreenedText::kBearer) && hasBearerValue(
               t.folded(),
               [](char c) {
                 return c == ScreenedText::kOther ||
                        (static_cast<unsigned char>(c) > 0x20 && std::string_view("\"',;").find(c) == std::string_view::npos);
               },
               [](char c) { return c == ':'; });
         }},
    };
    std::deque<RedactionRule> made;
    for (const auto& [pattern, replacement, screen] : sources) made.emplace_back(pattern, replacement, screen);
    return made;
  }());
  return *rules;
}

platform::SystemLogType systemLogType(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::debug:
      return platform::SystemLogType::debug;
    case DiagnosticLevel::info:
      return platform::SystemLogType::info;
    case DiagnosticLevel::notice:
      return platform::SystemLogType::defaultType;
    case DiagnosticLevel::warning:
    case DiagnosticLevel::error:
      return platform::SystemLogType::error;
  }
  return platform::SystemLogType::defaultType;
}

// A facade a test installed, lent to each call that reaches it through the
// process's own facade for the length of that call.
struct InstalledFacade {
  explicit InstalledFacade(Diagnostics* facade) : facade(facade) {}
  // The last call it was lent to has returned.
  ~InstalledFacade() { returned.set_value(); }
  Diagnostics* const facade;
  std::promise<void> returned;
};

struct Installation {
  std::mutex mutex;
  std::shared_ptr<InstalledFacade> lent;  // guarded by mutex
};

Installation& installation() {
  static Installation* const installed = new Installation;
  return *installed;
}

std::atomic<Diagnostics*> gSharedOverride{nullptr};
std::atomic<std::thread::id> gOverrideInstaller{};
std::atomic<const Diagnostics*> gProcessFacade{nullptr};

// The facade a call made on `facade` goes to instead, held for the call:
// the installed one when `facade` is the process's own and a test has
// installed one; else none, and the call stays where it was made.
std::shared_ptr<InstalledFacade> lentInstead(const Diagnostics* facade) {
  if (!gSharedOverride.load(std::memory_order_acquire) ||
      facade != gProcessFacade.load(std::memory_order_acquire)) {
    return nullptr;
  }
  Installation& installed = installation();
  std::lock_guard<std::mutex> lock(installed.mutex);
  return installed.lent;
}

}  // namespace

struct Diagnostics::Impl {
  // Held by a thread recording while no thread is the main thread; recursive,
  // since a record's sinks may record again.
  std::recursive_mutex unboundRecording;
  platform::SystemLog logger{"com.rirerezudu-app.Rirerezudu", "app"};
  HistoryProvider historyProvider;
  SecureInputProvider secureInputProvider;
  std::string sessionID = platform::makeUUID();
  std::optional<DiagnosticWorkflow> activeWorkflow;
  bool recordedStructuredLogQueueReceipt = false;
  std::optional<std::string> previousDiagnosticCategory = std::string("General");

  std::vector<std::shared_ptr<DiagnosticSink>> sinks;
  HandedServices& services = servicesOf<Diagnostics>();

  std::string timestamp(std::optional<platform::WallTime> occurredAt) const {
    return formatDiagnosticTimestamp(occurredAt ? *occurredAt : services.clock().wallNow());
  }
};

// Records made off the main thread, waiting for it. Shared with the drain
// tasks posted to the main loop, which do nothing once the facade is gone.
struct Diagnostics::Queue {
  struct Pending {
    std::string message;
    DiagnosticLevel level;
    DiagnosticMetadata metadata;
    bool inheritActiveWorkflow;
    std::optional<platform::WallTime> occurredAt;
  };
  std::mutex lock;
  std::deque<Pending> records;  // guarded by lock
  int64_t dropped = 0;          // guarded by lock
  bool drainPosted = false;     // guarded by lock
  Diagnostics* owner = nullptr; // set and cleared on the main thread
};

struct Diagnostics::HistoryTextContext {
  std::shared_ptr<DiagnosticHistorySink> history;
  DiagnosticEvent source;
};

// ---------------------------------------------------------------------------
// The shared facade

Diagnostics& Diagnostics::shared() {
  // Only the installer may destroy what it installed, so only it is handed
  // that facade itself.
  if (auto* diagnostics = gSharedOverride.load(std::memory_order_acquire);
      diagnostics && gOverrideInstaller.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    return *diagnostics;
  }
  static Diagnostics* defaultFacade = [] {
    // A settings file that cannot be read is worth one error record, from
    // whatever thread the store read it on.
    platform::UserDefaults::setProblemReporter(
        [](const std::string& line) { Diagnostics::shared().record(line, DiagnosticLevel::error); });
    // Never destroyed: records may still arrive while the process exits.
    auto* facade = new Diagnostics(std::make_shared<PersistentDiagnosticLog>(
        PersistentDiagnosticLog::defaultDirectory(), PersistentDiagnosticLog::kDefaultMaxFileBytes,
        PersistentDiagnosticLog::kDefaultRetainedArchives));
    gProcessFacade.store(facade, std::memory_order_release);
    return facade;
  }();
  return *defaultFacade;
}

void Diagnostics::setSharedForTesting(Diagnostics* diagnostics) {
  std::shared_ptr<InstalledFacade> replaced;
  {
    Installation& installed = installation();
    std::lock_guard<std::mutex> lock(installed.mutex);
    replaced = std::exchange(installed.lent, diagnostics ? std::make_shared<InstalledFacade>(diagnostics) : nullptr);
    gOverrideInstaller.store(std::this_thread::get_id(), std::memory_order_release);
    gSharedOverride.store(diagnostics, std::memory_order_release);
  }
  if (!replaced) return;
  std::future<void> returned = replaced->returned.get_future();
  replaced.reset();
  returned.wait();
}

Diagnostics::Diagnostics(std::shared_ptr<PersistentDiagnosticLog> persistentLog,
                         HistoryProvider historyProvider, SecureInputProvider secureInputProvider)
    : impl_(std::make_unique<Impl>()),
      queue_(std::make_shared<Queue>()),
      persistentLog_(std::move(persistentLog)) {
  queue_->owner = this;
  impl_->historyProvider = historyProvider
                               ? std::move(historyProvider)
                               : HistoryProvider([] { return DiagnosticHistorySink::shared(); });
  impl_->secureInputProvider = secureInputProvider
                                   ? std::move(secureInputProvider)
                                   : SecureInputProvider([] { return platform::secureEventInputEnabled(); });
}

ProcessServices Diagnostics::attach(ProcessServices services) {
  return servicesOf<Diagnostics>().attach(std::move(services));
}

Diagnostics::~Diagnostics() {
  // What other threads queued still reaches the log file; a record that
  // arrives after this is dropped by the drain task, which finds no facade.
  const HandedServices& loop = impl_->services;
  if (loop.runsTasksOnCurrentThread() || !loop.hasMainThread()) drainQueued();
  std::lock_guard<std::mutex> lock(queue_->lock);
  queue_->owner = nullptr;
}

// ---------------------------------------------------------------------------
// Pure helpers

std::string Diagnostics::category(const std::string& message) {
  if (message.empty() || message.front() != '[') return "General";
  auto close = message.find(']');
  if (close == std::string::npos) return "General";
  return message.substr(1, close - 1);
}

std::string Diagnostics::redact(const std::string& text) {
  // Each pattern runs only where its screen finds what it needs, so most
  // records, whatever their script, run none. A pattern that changed the
  // text has the text screened again for the ones after it, since a
  // replacement may bring in what a later pattern looks for ("Bearer").
  std::optional<std::string> result;
  std::optional<ScreenedText> screened(std::in_place, text);
  // Most records hold none of the words any screen looks for.
  if (!screened->mayHoldCredential()) return text;
  for (const auto& rule : redactionRules()) {
    if (!rule.mayMatch(*screened)) continue;
    const auto* pattern = rule.pattern();
    if (!pattern) continue;
    const std::string& current = result ? *result : text;
    std::string replaced = pattern->replaceAll(current, rule.replacement());
    if (replaced == current) continue;
    screened.reset();
    result = std::move(replaced);
    screened.emplace(*result);
  }
  return result ? std::move(*result) : text;
}

// ---------------------------------------------------------------------------
// Accessors

std::optional<std::string> Diagnostics::activeWorkflowID() const {
  if (auto lent = lentInstead(this)) return lent->facade->activeWorkflowID();
  if (!impl_->activeWorkflow) return std::nullopt;
  return impl_->activeWorkflow->id;
}

const std::optional<std::string>& Diagnostics::previousDiagnosticCategory() const {
  if (auto lent = lentInstead(this)) return lent->facade->previousDiagnosticCategory();
  return impl_->previousDiagnosticCategory;
}

PersistentDiagnosticLog& Diagnostics::persistentLog() {
  if (auto lent = lentInstead(this)) return lent->facade->persistentLog();
  return *persistentLog_;
}

std::filesystem::path Diagnostics::persistentLogFileURL() const {
  if (auto lent = lentInstead(this)) return lent->facade->persistentLogFileURL();
  return persistentLog_->fileURL();
}

std::filesystem::path Diagnostics::persistentLogDirectoryURL() const {
  if (auto lent = lentInstead(this)) return lent->facade->persistentLogDirectoryURL();
  return persistentLog_->directoryURL();
}

const std::string& Diagnostics::sessionID() const {
  if (auto lent = lentInstead(this)) return lent->facade->sessionID();
  return impl_->sessionID;
}

// ---------------------------------------------------------------------------
// The record pipeline

std::shared_ptr<DiagnosticHistorySink> Diagnostics::availableHistory() {
  std::shared_ptr<DiagnosticHistorySink> history = impl_->historyProvider();
  if (!history) return nullptr;
  std::lock_guard<std::mutex> lock(history->admissionLock());
  if (history->unavailableLocked()) return nullptr;
  return history;
}

void Diagnostics::record(const std::string& message, DiagnosticLevel level,
                         const DiagnosticMetadata& metadata, bool inheritActiveWorkflow,
                         std::optional<platform::WallTime> occurredAt) {
  (void)recordWithRemoteReceipt(message, level, metadata, inheritActiveWorkflow, occurredAt);
}

RemoteDiagnosticCaptureReceipt Diagnostics::recordWithRemoteReceipt(
    const std::string& message, DiagnosticLevel level, const DiagnosticMetadata& metadata,
    bool inheritActiveWorkflow, std::optional<platform::WallTime> occurredAt) {
  if (auto lent = lentInstead(this)) {
    return lent->facade->recordWithRemoteReceipt(message, level, metadata, inheritActiveWorkflow, occurredAt);
  }
  HandedServices& loop = impl_->services;
  // Before any thread is the main thread (a process that has not started or
  // handed its loop yet, a test without one) there is no one to hand the
  // record to: the threads that record then take turns.
  const bool onMain = loop.runsTasksOnCurrentThread();
  if (onMain || !loop.hasMainThread()) {
    std::unique_lock<std::recursive_mutex> turn(impl_->unboundRecording, std::defer_lock);
    if (!onMain) turn.lock();
    drainQueued();
    return recordOnMain(message, level, metadata, inheritActiveWorkflow, occurredAt);
  }

  bool post = false;
  {
    std::lock_guard<std::mutex> lock(queue_->lock);
    if (queue_->records.size() >= kMaximumQueuedRecords) {
      queue_->dropped += 1;
    } else {
      // The moment it was made, not the moment it reaches the main thread.
      queue_->records.push_back(
          {message, level, metadata, inheritActiveWorkflow,
           occurredAt ? occurredAt : std::optional(loop.clock().wallNow())});
    }
    post = !queue_->drainPosted;
    queue_->drainPosted = true;
  }
  if (post) {
    loop.post([queue = queue_] {
      Diagnostics* owner = nullptr;
      {
        std::lock_guard<std::mutex> lock(queue->lock);
        owner = queue->owner;
      }
      if (owner) owner->drainQueued();
    });
  }
  return {};
}

void Diagnostics::drainQueued() {
  std::deque<Queue::Pending> records;
  int64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queue_->lock);
    records.swap(queue_->records);
    dropped = std::exchange(queue_->dropped, 0);
    queue_->drainPosted = false;
  }
  for (const auto& pending : records) {
    (void)recordOnMain(pending.message, pending.level, pending.metadata,
                       pending.inheritActiveWorkflow, pending.occurredAt);
  }
  if (dropped > 0) {
    const std::string count = std::to_string(dropped);
    (void)recordOnMain("[Diagnostics] reason=queue_full dropped=" + count, DiagnosticLevel::warning,
                       {{"reason", "queue_full"}, {"dropped", count}}, true, std::nullopt);
  }
}

void Diagnostics::addSink(std::shared_ptr<DiagnosticSink> sink) {
  if (auto lent = lentInstead(this)) return lent->facade->addSink(std::move(sink));
  RZ_ASSERT_MAIN_THREAD();
  if (sink) impl_->sinks.push_back(std::move(sink));
}

RemoteDiagnosticCaptureReceipt Diagnostics::recordOnMain(
    const std::string& message, DiagnosticLevel level, const DiagnosticMetadata& metadata,
    bool inheritActiveWorkflow, std::optional<platform::WallTime> occurredAt) {
  std::string redactedMessage = redact(message);
  DiagnosticMetadata redactedMetadata;
  for (const auto& [key, value] : metadata) redactedMetadata.emplace(key, redact(value));

  // Attached after redaction: the workflow's own values are ours, not input.
  if (inheritActiveWorkflow && impl_->activeWorkflow && !redactedMetadata.count("workflowID")) {
    redactedMetadata["workflowID"] = impl_->activeWorkflow->id;
    if (impl_->activeWorkflow->destinationApplicationBundle) {
      redactedMetadata["destinationApplicationBundle"] =
          *impl_->activeWorkflow->destinationApplicationBundle;
    }
  }

  DiagnosticEvent event;
  event.schemaVersion = 1;
  event.timestamp = impl_->timestamp(occurredAt);
  event.sessionID = impl_->sessionID;
  event.processID = platform::process::pid();
  event.level = level;
  event.category = category(redactedMessage);
  event.message = std::move(redactedMessage);
  event.metadata = std::move(redactedMetadata);

  if (event.category != "MainActorStall") impl_->previousDiagnosticCategory = event.category;

  bool wroteLogFile = false;
  if (auto history = availableHistory()) {
    history->append(event, *persistentLog_);
  } else {
    persistentLog_->append(event);
    wroteLogFile = true;
  }

  RemoteDiagnosticCaptureReceipt receipt;
  if (RemoteDiagnosticReporter* reporter = RemoteDiagnosticReporter::shared()) {
    receipt = reporter->capture(event, /*includeLog=*/wroteLogFile);
  }
  recordRemoteQueueReceiptIfNeeded(event, receipt);

  // By index: a sink may add records, never sinks, while it is fed.
  for (std::size_t i = 0; i < impl_->sinks.size(); ++i) {
    std::shared_ptr<DiagnosticSink> sink = impl_->sinks[i];
    sink->consume(event);
  }

  platform::SystemLogType type = systemLogType(level);
  if (impl_->logger.isEnabled(type)) impl_->logger.log(type, event.message);
  return receipt;
}

void Diagnostics::appendLocalOnly(const std::string& message, const DiagnosticMetadata& metadata) {
  DiagnosticEvent event;
  event.schemaVersion = 1;
  event.timestamp = impl_->timestamp(std::nullopt);
  event.sessionID = impl_->sessionID;
  event.processID = platform::process::pid();
  event.level = DiagnosticLevel::notice;
  event.category = category(message);
  event.message = message;
  event.metadata = metadata;
  persistentLog_->append(event);
  impl_->logger.log(platform::SystemLogType::defaultType, message);
}

void Diagnostics::recordRemoteQueueReceiptIfNeeded(const DiagnosticEvent& sourceEvent,
                                                   const RemoteDiagnosticCaptureReceipt& receipt) {
  if (receipt.queuedStructuredLog && !impl_->recordedStructuredLogQueueReceipt) {
    impl_->recordedStructuredLogQueueReceipt = true;
    appendLocalOnly("[SentryDispatch] kind=structured_log status=queued schema=native-v1",
                    {{"sourceCategory", sourceEvent.category}});
  }
  if (receipt.eventID) {
    appendLocalOnly("[SentryDispatch] kind=issue status=queued eventID=" + *receipt.eventID +
                        " sourceCategory=" + sourceEvent.category,
                    {{"eventID", *receipt.eventID}, {"sourceCategory", sourceEvent.category}});
  }
}

// ---------------------------------------------------------------------------
// Workflows

void Diagnostics::beginWorkflow(const std::string& id,
                                const std::optional<std::string>& destinationApplicationBundle) {
  if (auto lent = lentInstead(this)) return lent->facade->beginWorkflow(id, destinationApplicationBundle);
  RZ_ASSERT_MAIN_THREAD();
  if (impl_->activeWorkflow && impl_->activeWorkflow->id != id) {
    record("[DiagnosticWorkflow] id=" + impl_->activeWorkflow->id +
               " action=replaced reason=new_recording",
           DiagnosticLevel::warning);
  }
  impl_->activeWorkflow = DiagnosticWorkflow{id, destinationApplicationBundle};
  record("[DiagnosticWorkflow] id=" + id + " action=began destinationApplicationBundle=" +
             destinationApplicationBundle.value_or("unknown"),
         DiagnosticLevel::notice);
}

void Diagnostics::endWorkflow(const std::string& id, const std::string& outcome) {
  if (auto lent = lentInstead(this)) return lent->facade->endWorkflow(id, outcome);
  RZ_ASSERT_MAIN_THREAD();
  if (!impl_->activeWorkflow) return;
  if (impl_->activeWorkflow->id != id) {
    record("[DiagnosticWorkflow] id=" + id + " action=end_rejected reason=id_mismatch activeID=" +
               impl_->activeWorkflow->id,
           DiagnosticLevel::warning);
    return;
  }
  record("[DiagnosticWorkflow] id=" + id + " action=ended outcome=" + outcome,
         DiagnosticLevel::notice);
  DiagnosticTimeline::checkpoint();
  impl_->activeWorkflow.reset();
}

// ---------------------------------------------------------------------------
// Repeated probes

void Diagnostics::recordRepeatedProbe(const std::string& message) {
  DiagnosticRepeatGate& gate = DiagnosticRepeatGate::shared();
  DiagnosticRepeatGate::Admission admission = gate.admit(message);
  if (!admission.emit) return;

  // Both in the caller's order: the count of what was held back comes first.
  Diagnostics& diagnostics = Diagnostics::shared();
  if (admission.suppressed > 0) diagnostics.recordSuppression(admission.suppressed);
  diagnostics.record(message, DiagnosticLevel::notice);

  gate.scheduleFlushIfNeeded(servicesOf<Diagnostics>(), [](int64_t count) {
    if (count > 0) Diagnostics::shared().recordSuppression(count);
  });
}

void Diagnostics::recordSuppression(int64_t count) {
  std::string text = std::to_string(count);
  record("[EventHistory] reason=unchanged_probe_suppressed count=" + text +
             " unit=events gap=false",
         DiagnosticLevel::notice,
         {{"reason", "unchanged_probe_suppressed"},
          {"count", text},
          {"unit", "events"},
          {"gap", "false"}});
}

// ---------------------------------------------------------------------------
// Text capture

std::optional<Diagnostics::HistoryTextContext> Diagnostics::historyTextContext(
    const std::string& phase) {
  RZ_ASSERT_MAIN_THREAD();
  if (impl_->secureInputProvider()) return std::nullopt;
  std::shared_ptr<DiagnosticHistorySink> history = availableHistory();
  if (!history) return std::nullopt;

  DiagnosticEvent source;
  source.schemaVersion = 2;
  source.timestamp = impl_->timestamp(std::nullopt);
  source.sessionID = impl_->sessionID;
  source.processID = platform::process::pid();
  source.level = DiagnosticLevel::notice;
  source.category = "TextContent";
  source.message = "[TextContent]";
  source.metadata["phase"] = phase;
  if (impl_->activeWorkflow) source.metadata["workflowID"] = impl_->activeWorkflow->id;
  return HistoryTextContext{std::move(history), std::move(source)};
}

void Diagnostics::recordHistoryText(const std::string& text, HistoryTextKind kind,
                                    const std::string& phase) {
  if (auto lent = lentInstead(this)) return lent->facade->recordHistoryText(text, kind, phase);
  auto context = historyTextContext(phase);
  if (!context) return;
  context->history->enqueueText(context->source, *persistentLog_, [text, kind] {
    return HistoryTextValues{text, std::nullopt, kind};
  });
}

std::optional<Diagnostics::EditorRecorder> Diagnostics::historyEditorRecorder(
    const std::string& phase) {
  if (auto lent = lentInstead(this)) return lent->facade->historyEditorRecorder(phase);
  auto context = historyTextContext(phase);
  if (!context) return std::nullopt;
  // May run off the main thread: it holds what it needs, not the facade.
  return EditorRecorder(
      [history = context->history, source = context->source, log = persistentLog_](
          const std::string& text, std::optional<std::pair<int64_t, int64_t>> selection) {
        history->enqueueText(source, *log, [text, selection] {
          return HistoryTextValues{text, selection, HistoryTextKind::editor};
        });
      });
}

// ---------------------------------------------------------------------------

void Diagnostics::recordTerminalDictationFailure(const std::string& provider,
                                                 const std::string& message) {
  record("[TranscriptionProvider] provider=" + provider + " phase=failure message=" + message,
         DiagnosticLevel::error);
}

}  // namespace rz
