// The clipboard copy that a paste stages over: what can be copied, how it is
// written back (byte for byte, types in their order, one retry), and when a
// transaction writes it back at all.

#include "insertion/PasteboardTransaction.h"

#include <gtest/gtest.h>

#include "insertion/insertion_world.h"

namespace rz {
namespace {

using platform::PasteboardItem;
using platform::PasteboardRepresentation;
using test::InsertionWorld;

// The explicit length keeps the leading NUL: built from the bare literal, the string would end at
// that byte and be empty. The 4 bytes here and the 7 of kPlain make the 11 that a case below
// expects as the total.
const std::string kBinary("\x00\xFF\x10\x7F", 4);
// "hé😀": 1 + 2 + 4 UTF-8 bytes.
const std::string kPlain = "h\xC3\xA9\xF0\x9F\x98\x80";
// The same as UTF-16 with a byte-order mark, little-endian: the surrogate
// pair D83D DE00 stays in order, each unit low byte first.
const std::string kPlainUTF16("\xFF\xFE" "h\x00" "\xE9\x00" "\x3D\xD8" "\x00\xDE", 10);

PasteboardItem item(std::vector<PasteboardRepresentation> types) { return PasteboardItem(std::move(types)); }

// Two items holding 4 + 7 and 3 bytes, 14 together. Tests further down rely on both numbers, in
// items=2 within the expected log lines and in the transaction's item and byte counts, so a change
// here has to be carried there.
std::vector<PasteboardItem> userClipboard() {
  return {item({{"com.example.binary", kBinary}, {platform::kPlainTextType, kPlain}}),
          item({{"public.png", std::string(3, '\x89')}})};
}

// Each case fills a fresh simulated pasteboard, copies it once and compares the log lines, then
// the entries, then the totals. Types offered without data are written as std::nullopt, which is
// how a case tells a promised type from an empty one.
TEST(PasteboardSnapshot, CopiesWhatCanBeReadOrMadeAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::vector<PasteboardItem> clipboard;
    // When this is false the three fields after it are placeholders: the loop leaves the case
    // before it reads them.
    bool copied;
    std::vector<std::vector<PasteboardSnapshot::Entry>> items;
    // Counts the bytes held in the copy, made ones included: 4 + 7 = 11 for the binary and plain
    // text, 7 + 10 = 17 where the UTF-16 form is made from the plain text.
    int64_t totalBytes;
    int64_t synthesized;
    std::vector<std::string> logs;
  };
  const std::string promised = "com.example.promised";
  // One type that can be neither read nor made refuses the whole copy, even if the types before it
  // were readable, as with the png in the second item. Items are numbered from 0 in the log, hence
  // item=1 there. UTF-16 is the one type made here, and it needs valid UTF-8 plain text in the
  // same item: the bytes C3 28 are not a valid sequence, so that case is refused like a promise.
  const std::vector<Case> cases = {
      {"empty clipboard", {}, true, {}, 0, 0, {}},
      {"custom binary type and plain text in their order",
       {item({{"com.example.binary", kBinary}, {platform::kPlainTextType, kPlain}})},
       true,
       {{{"com.example.binary", kBinary}, {platform::kPlainTextType, kPlain}}},
       11,
       0,
       {}},
      {"UTF-16 offered without data is made from the plain text",
       {item({{platform::kPlainTextType, kPlain}, {kUTF16ExternalPlainTextType, std::nullopt}})},
       true,
       {{{platform::kPlainTextType, kPlain}, {kUTF16ExternalPlainTextType, kPlainUTF16}}},
       17,
       1,
       {"[PasteboardSnapshot] item=0 type=public.utf16-external-plain-text materialized=false synthesized=true "
        "source=plain_text"}},
      {"an item without types stays an empty item", {item({})}, true, {{}}, 0, 0, {}},
      {"a promised type refuses the whole copy",
       {item({{platform::kPlainTextType, kPlain}}), item({{"public.png", "png"}, {promised, std::nullopt}})},
       false,
       {},
       0,
       0,
       {"[PasteboardSnapshot] item=1 type=com.example.promised materialized=false synthesized=false"}},
      {"UTF-16 without plain text to make it from",
       {item({{kUTF16ExternalPlainTextType, std::nullopt}})},
       false,
       {},
       0,
       0,
       {"[PasteboardSnapshot] item=0 type=public.utf16-external-plain-text materialized=false synthesized=false"}},
      {"UTF-16 from plain text that is not UTF-8",
       {item({{platform::kPlainTextType, std::string("\xC3\x28")}, {kUTF16ExternalPlainTextType, std::nullopt}})},
       false,
       {},
       0,
       0,
       {"[PasteboardSnapshot] item=0 type=public.utf16-external-plain-text materialized=false synthesized=false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    world.desktop.pasteboard().setItems(c.clipboard);
    const auto snapshot = PasteboardSnapshot::copy(*world.pasteboard);
    // Compared before the assertion below, which ends the whole test when it fails, so that a
    // wrong log line is still reported.
    EXPECT_EQ(world.diagnostics.messages("[PasteboardSnapshot]"), c.logs);
    ASSERT_EQ(snapshot.has_value(), c.copied);
    if (!snapshot) continue;
    EXPECT_EQ(snapshot->items, c.items);
    EXPECT_EQ(snapshot->totalBytes, c.totalBytes);
    EXPECT_EQ(snapshot->synthesizedTypeCount, c.synthesized);
  }
}

// The clipboard is copied, replaced by other text and then restored from the copy while a set
// number of writes fail. One failure is absorbed by the second attempt; two use up both attempts
// and the restore reports false.
TEST(PasteboardSnapshot, WritesBackByteForByteAndRetriesAFailedWriteOnce) {
  struct Case {
    const char* name;
    std::vector<PasteboardItem> clipboard;
    // How many of the coming writes fail. The empty clipboard sets 5 and still expects success
    // without a log line, which shows that restoring nothing makes no write at all.
    int failingWrites;
    bool written;
    std::vector<std::pair<DiagnosticLevel, std::string>> logs;
  };
  const std::string head = "[PasteboardWriteBack] purpose=restore items=2 ";
  // 8 << 20 is 8,388,608 bytes, enough to show that size alone neither refuses the copy nor
  // changes what comes back.
  std::vector<PasteboardItem> huge = {item({{"com.example.huge", std::string(8 << 20, '\xA5')}})};
  const std::vector<Case> cases = {
      {"written at once", userClipboard(), 0, true, {}},
      {"written on the retry",
       userClipboard(),
       1,
       true,
       {{DiagnosticLevel::warning, head + "attempt=1 written=false retrying=true"},
        {DiagnosticLevel::notice, head + "attempt=2 written=true"}}},
      {"both writes fail",
       userClipboard(),
       2,
       false,
       {{DiagnosticLevel::warning, head + "attempt=1 written=false retrying=true"},
        {DiagnosticLevel::error, head + "attempt=2 written=false"}}},
      {"an empty clipboard needs no write", {}, 5, true, {}},
      {"a huge item", huge, 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    world.desktop.pasteboard().setItems(c.clipboard);
    const auto snapshot = PasteboardSnapshot::copy(*world.pasteboard);
    ASSERT_TRUE(snapshot);
    world.desktop.pasteboard().setString("something else");
    // Set after the other text is in place, so that the failures can only fall on the writes
    // restore makes itself.
    world.desktop.pasteboard().failWrites(c.failingWrites);

    EXPECT_EQ(snapshot->restore(*world.pasteboard, "restore"), c.written);
    // After two failed writes the pasteboard is empty and does not hold "something else": it is
    // cleared before the first attempt, and nothing puts the old contents back.
    EXPECT_EQ(world.desktop.pasteboard().items(), c.written ? c.clipboard : std::vector<PasteboardItem>{});
    std::vector<std::pair<DiagnosticLevel, std::string>> logs;
    for (const auto& event : world.diagnostics.events("[PasteboardWriteBack]")) logs.emplace_back(event.level, event.message);
    EXPECT_EQ(logs, c.logs);
  }
}

// The pasteboard with another application that copies at a chosen write of
// ours, taking the pasteboard over so that this write fails.
class ContestedPasteboard final : public PasteboardAccess {
 public:
  // Keeps a reference to the world, which must outlive this object. In the test the world is
  // declared before the transaction that holds it, so it is destroyed later.
  ContestedPasteboard(InsertionWorld& world, int contestedWrite, std::vector<PasteboardItem> theirs)
      : world_(world), inner_(world.pasteboard), contestedWrite_(contestedWrite), theirs_(std::move(theirs)) {}
  int64_t changeCount() const override { return inner_->changeCount(); }
  std::optional<std::vector<PasteboardItem>> pasteboardItems() const override { return inner_->pasteboardItems(); }
  int64_t clearContents() override { return inner_->clearContents(); }
  // Counted together with writeObjects, so a case can name a write by its place in the sequence
  // whichever of the two calls carries it. Clearing and reading pass straight through and are not
  // counted.
  bool setString(const std::string& text, const std::string& type) override {
    return contested() ? false : inner_->setString(text, type);
  }
  bool writeObjects(const std::vector<PasteboardItem>& items) override {
    return contested() ? false : inner_->writeObjects(items);
  }

 private:
  // The counter goes up before the comparison, so the first write is number 1, and equality makes
  // the other application step in once only. Its items go directly to the simulated pasteboard,
  // past this wrapper, and so do not count as a write of ours.
  bool contested() {
    if (++writes_ != contestedWrite_) return false;
    world_.desktop.pasteboard().setItems(theirs_);
    return true;
  }
  InsertionWorld& world_;
  std::shared_ptr<PasteboardAccess> inner_;
  int contestedWrite_;
  std::vector<PasteboardItem> theirs_;
  int writes_ = 0;
};

// With contestedWrite 1 the transcript's own write fails and begin returns null. With 2 the
// staging succeeds and the first write of the restore fails. In both cases the failed write is not
// followed by a retry, because a retry would clear what the other application has just copied.
TEST(PasteboardTransaction, ACopyAnotherApplicationMakesDuringAWriteOfOursIsNeverOverwritten) {
  struct Case {
    const char* name;
    int contestedWrite;  // 1: the transcript's; 2: the write-back's
    bool staged;
    // Stays std::nullopt where nothing was staged, since there is then no transaction to ask.
    std::optional<PasteboardRestoration> restoration;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"while the transcript is written", 1, false, std::nullopt,
       {"[PasteboardWriteBack] purpose=stage items=2 written=false reason=newer_clipboard"}},
      {"while the clipboard is written back", 2, true, PasteboardRestoration::restoreFailed,
       {"[PasteboardWriteBack] purpose=restore items=2 attempt=1 written=false retrying=false "
        "reason=newer_clipboard"}},
  };
  const std::vector<PasteboardItem> theirs = {PasteboardItem{platform::kPlainTextType, "theirs"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    world.desktop.pasteboard().setItems(userClipboard());
    auto transaction =
        PasteboardTransaction::begin("dictated", std::make_shared<ContestedPasteboard>(world, c.contestedWrite, theirs));
    ASSERT_EQ(transaction != nullptr, c.staged);
    if (transaction) {
      EXPECT_EQ(transaction->restoreIfOwned(), c.restoration);
    }
    EXPECT_EQ(world.desktop.pasteboard().items(), theirs);
    EXPECT_EQ(world.diagnostics.messages("[PasteboardWriteBack]"), c.logs);
  }
}

// Each case stages a transcript, lets something happen and restores twice. The first call's answer
// depends on what happened in between; the second has to be the same in each case.
TEST(PasteboardTransaction, GivesTheClipboardBackOnlyOnceAndOnlyWhileItOwnsIt) {
  struct Case {
    const char* name;
    std::function<void(InsertionWorld&)> betweenStageAndRestore;
    PasteboardRestoration restoration;
    // A function, not a value, so that userClipboard itself can be named as the expected result.
    std::function<std::vector<PasteboardItem>()> clipboardAfter;
  };
  const std::vector<PasteboardItem> newer = {PasteboardItem{platform::kPlainTextType, "copied meanwhile"}};
  const std::vector<Case> cases = {
      {"owned: restored", [](auto&) {}, PasteboardRestoration::restored, userClipboard},
      {"the user copied something newer",
       [&](InsertionWorld& w) { w.desktop.pasteboard().setItems(newer); },
       PasteboardRestoration::preservedNewerClipboard, [&] { return newer; }},
      {"the write-back fails twice", [](InsertionWorld& w) { w.desktop.pasteboard().failWrites(2); },
       PasteboardRestoration::restoreFailed, [] { return std::vector<PasteboardItem>{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    world.desktop.pasteboard().setItems(userClipboard());
    auto transaction = PasteboardTransaction::begin("dictated", world.pasteboard);
    ASSERT_TRUE(transaction);
    EXPECT_EQ(world.desktop.pasteboard().string(), "dictated");
    // The count remembered at staging is still the pasteboard's own, as nobody has copied since. A
    // newer copy moves the count on, which makes the difference between restored and
    // preservedNewerClipboard visible.
    EXPECT_EQ(transaction->stagedChangeCount(), world.desktop.pasteboard().changeCount());
    EXPECT_EQ(transaction->originalItemCount(), 2);
    EXPECT_EQ(transaction->originalTotalBytes(), 14);

    c.betweenStageAndRestore(world);
    EXPECT_EQ(transaction->restoreIfOwned(), c.restoration);
    EXPECT_EQ(world.desktop.pasteboard().items(), c.clipboardAfter());

    // A later copy by the user is never overwritten by a second call.
    world.desktop.pasteboard().setString("later");
    // Holds after restoreFailed as well: a transaction whose write-back failed is finished and
    // does not try again.
    EXPECT_EQ(transaction->restoreIfOwned(), PasteboardRestoration::alreadyFinished);
    EXPECT_EQ(world.desktop.pasteboard().string(), "later");
  }
}

// A promised type is found while copying, before anything is cleared. A transcript that cannot be
// written is found after clearing, so the copy has to go back.
TEST(PasteboardTransaction, AStagingThatCannotStartLeavesTheClipboardAsItWas) {
  struct Case {
    const char* name;
    std::vector<PasteboardItem> clipboard;
    // Writes are used up in order: the transcript first, then the two attempts to write back. One
    // failure therefore costs only the transcript, while 3 defeat all of them and leave the
    // pasteboard empty.
    int failingWrites;
    bool touched;  // cleared and written back
    std::vector<PasteboardItem> after;
  };
  const std::vector<Case> cases = {
      {"a promised type: never touched",
       {item({{"com.example.promised", std::nullopt}})}, 0, false,
       {item({{"com.example.promised", std::nullopt}})}},
      {"the text cannot be written: written back", userClipboard(), 1, true, userClipboard()},
      {"nor can the clipboard be written back", userClipboard(), 3, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    world.desktop.pasteboard().setItems(c.clipboard);
    const auto changeCount = world.desktop.pasteboard().changeCount();
    world.desktop.pasteboard().failWrites(c.failingWrites);
    EXPECT_FALSE(PasteboardTransaction::begin("dictated", world.pasteboard));
    EXPECT_EQ(world.desktop.pasteboard().items(), c.after);
    // The count tells a clipboard that was left alone from one that was cleared and given the same
    // contents again, which the items cannot show.
    EXPECT_EQ(world.desktop.pasteboard().changeCount() != changeCount, c.touched);
    // With one failure the write-back succeeds at its first attempt and logs nothing; lines for
    // the stage appear when that attempt fails too.
    EXPECT_EQ(!world.diagnostics.messages("[PasteboardWriteBack] purpose=stage").empty(), c.failingWrites > 1);
  }
}

}  // namespace
}  // namespace rz
