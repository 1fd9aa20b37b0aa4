// The fixed table of send looks per application and site, the words the
// control bubble puts on its Send control, and the table reached through a
// real field's presentation.
#include <gtest/gtest.h>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/DestinationSendPresentation.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"
#include "ui/controls/BubbleController.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using Send = DestinationSendPresentation;
using std::nullopt;

// Hidden is both the result of a rule and the fallback for unknown input, so a row proves a rule
// only where its other half would give something else. Pages with "slack" must be hidden although
// "slack" under Chrome gives message; TextEdit without a site would end as hidden either way.
TEST(DestinationSendPresentation, TheTableByApplicationAndSite) {
  const struct {
    std::optional<std::string> bundle;
    std::optional<std::string> site;
    Send expected;
  } rows[] = {
      {nullopt, nullopt, Send::hidden},
      {"com.apple.iWork.Pages", "slack", Send::hidden},
      {"com.microsoft.Word", nullopt, Send::hidden},
      {"com.apple.TextEdit", nullopt, Send::hidden},
      {"com.google.Chrome", "google_docs", Send::hidden},
      {"com.tinyspeck.slackmacgap", "google_docs", Send::hidden},  // the word-processor rule comes first
      {"com.apple.Terminal", "slack", Send::terminal},             // terminals before sites
      {"com.googlecode.iterm2", nullopt, Send::terminal},
      {"dev.warp.Warp-Stable", nullopt, Send::terminal},
      {"co.zeit.hyper", nullopt, Send::terminal},
      {"com.mitchellh.ghostty", nullopt, Send::terminal},
      {"com.github.wez.wezterm", nullopt, Send::terminal},
      {"net.kovidgoyal.kitty", nullopt, Send::terminal},
      {"net.whatsapp.WhatsApp", nullopt, Send::message},
      {"com.tinyspeck.slackmacgap", nullopt, Send::message},
      {"com.hnc.Discord", nullopt, Send::message},
      {"com.apple.MobileSMS", nullopt, Send::message},
      {"rod.odadod.avida", nullopt, Send::message},
      {"com.openai.chat", nullopt, Send::message},
      {"com.google.Chrome", "slack", Send::message},
      {nullopt, "whatsapp", Send::message},
      {"com.apple.Safari", "discord", Send::message},
      {"com.apple.Safari", "chatgpt", Send::message},
      {"com.apple.Safari", "claude", Send::message},
      {"com.apple.Safari", "github", Send::hidden},
      {"com.apple.Safari", "Slack", Send::hidden},  // exact comparisons
      {"com.apple.terminal", nullopt, Send::hidden},
      {"", "", Send::hidden},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DestinationSendPresentationResolver::resolve(row.bundle, row.site), row.expected)
        << row.bundle.value_or("(none)") << " " << row.site.value_or("(none)");
  }
}

// The table above yields only hidden, terminal and message; the remaining looks are covered here.
// Raw text and label are separate things: addAndReturn is written "addAndReturn" but shown as
// "Go".
TEST(DestinationSendPresentation, TextsLabelsAndRetries) {
  const struct {
    Send send;
    const char* text;
    std::optional<std::string> label;
    bool retry;
  } rows[] = {
      {Send::hidden, "hidden", nullopt, false},       {Send::message, "message", nullopt, true},
      {Send::webMessage, "webMessage", nullopt, false}, {Send::terminal, "terminal", nullopt, true},
      {Send::search, "search", "Search", false},      {Send::post, "post", "Post", false},
      {Send::reply, "reply", "Reply", false},         {Send::comment, "comment", "Comment", false},
      {Send::addAndReturn, "addAndReturn", "Go", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rawText(row.send), std::string(row.text));
    // With the check above this makes a round trip: a look turns into its text, and the text must
    // lead back to that same look.
    EXPECT_EQ(destinationSendPresentation(row.text), row.send);
    // An absent label equals only an absent label, so an empty string in its place would fail.
    EXPECT_EQ(visibleLabel(row.send), row.label) << row.text;
    EXPECT_EQ(permitsUnchangedTextRetry(row.send), row.retry) << row.text;
  }
  // Parsing takes the exact text or yields no value; it doesn't fall back to hidden. Case, a
  // snake-case spelling and a trailing space are each enough to be refused.
  for (const char* other : {"", "Hidden", "go", "add_and_return", "message "}) {
    EXPECT_FALSE(destinationSendPresentation(other)) << other;
  }
}

// Fields in real applications and pages, resolved with the fixed table, as
// the bubble's Send control then shows them.
TEST(DestinationSendPresentation, TheBubblesSendControlFollowsTheDestination) {
  // Declared first, so it is in place before the world and the bubble exist and is destroyed after
  // them.
  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  auto& desktop = world.desktop();
  // Without trust, element reads on the simulated desktop come back as absent, the page address
  // included.
  desktop.accessibility().setTrusted(true);
  struct Application {
    int32_t pid;
    const char* bundle;
    std::optional<std::string> page;  // a web area around the field with this address
    Send expected;
    std::optional<std::string> label;
  };
  // Row order matters: the mode list at the end holds the changes from one row to the next, so
  // moving or adding a row alters that list as well.
  const Application applications[] = {
      {601, "com.tinyspeck.slackmacgap", nullopt, Send::message, nullopt},
      {602, "com.apple.Terminal", nullopt, Send::terminal, nullopt},
      {603, "com.apple.iWork.Pages", nullopt, Send::hidden, nullopt},
      {604, "com.google.Chrome", "https://app.slack.com/client/T1/C2", Send::message, nullopt},
      {605, "com.apple.Safari", "https://docs.google.com/document/d/1", Send::hidden, nullopt},
      {606, "net.kovidgoyal.kitty", nullopt, Send::terminal, nullopt},
      {607, "com.example.notes", nullopt, Send::hidden, nullopt},
  };
  // One bubble serves all rows, so the look set for one row is the state the next row starts from.
  BubbleController bubble(false, std::chrono::seconds(5), world.scheduler(), world.mainThread());
  for (const auto& app : applications) {
    SCOPED_TRACE(app.bundle);
    desktop.addApplication({.pid = app.pid, .bundleIdentifier = app.bundle, .localizedName = app.bundle});
    // The pid doubles as the window number, which gives each application its own window; the field
    // and the web area refer to it by that number.
    desktop.addWindow({.number = static_cast<uint32_t>(app.pid), .ownerPid = app.pid, .frame = {{0, 0}, {800, 600}}});
    std::optional<ax::Element> web;
    if (app.page) {
      web = desktop.addElement({.pid = app.pid, .role = "AXWebArea", .frame = platform::Rect{{0, 50}, {800, 550}},
                                .windowNumber = app.pid, .attributes = {{"AXURL", *app.page}}});
    }
    ax::ElementDescription field{.pid = app.pid, .role = "AXTextArea", .frame = platform::Rect{{30, 80}, {600, 200}},
                                 .windowNumber = app.pid, .attributes = {{"AXEnabled", true}}, .value = "",
                                 .settable = {"AXValue"}};
    // Must happen before the field is moved into the desktop. The link puts the field inside the
    // web area that carries the address; rows without a page leave the parent unset.
    if (web) field.parent = web->identity;
    const auto element = desktop.addElement(std::move(field));
    const auto presentation = AccessibilitySupport::destinationFieldPresentation(
        {desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), world.clock(), world.mainThread()}, element);
    EXPECT_EQ(presentation.sendPresentation, app.expected);
    bubble.setDestinationSendPresentation(presentation.sendPresentation);
    EXPECT_EQ(bubble.sendLabel(), app.label);
    EXPECT_EQ(bubble.destinationSendPresentation(), app.expected);
  }
  world.drain();
  // One line per change: the bubble starts with a message send, so Slack's
  // field changes nothing.
  std::vector<std::string> modes;
  for (const auto& line : diagnostics.messages("[SendPresentation]")) {
    const std::string prefix = "[SendPresentation] mode=";
    // A backward search from position 0 can match only at the start, so this is a prefix test. It
    // is an ASSERT because the cutting below relies on the prefix being there.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // The mode runs from the prefix to the next space. With no space, find gives npos, the length
    // becomes huge and substr stops at the end of the line.
    modes.push_back(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"terminal", "hidden", "message", "hidden", "terminal", "hidden"}));
}

}  // namespace
}  // namespace rz
