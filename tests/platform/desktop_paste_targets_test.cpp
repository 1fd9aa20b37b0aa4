// What the desktop offers the paste and send code: pasteboard items with
// ordered types that hold bytes or only a promise, owner writes that can
// fail, another party's copy at a chosen time; hosts that act on Return;
// Accessibility observers that hear only what they registered for, only
// while on the run loop; posted keys journalled with their source.

#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kChat = 501;
constexpr int32_t kOther = 502;
constexpr uint32_t kWindow = 7;

// Each test starts with two running applications and one window of the chat, but no element;
// field() adds one. The tests act through desktop_ as a user or another program would, then read
// the result through ax(), valueOf() and the desktop's journal. Notifications collect in heard_,
// which the observers' callbacks reach through the captured fixture.
class DesktopPasteTargetsTest : public testing::Test {
 protected:
  void SetUp() override {
    world_.mainThread().bindToCurrentThread();
    desktop_.accessibility().setTrusted(true);
    desktop_.addApplication({kChat, "com.example.chat", "Chat", TerminateBehavior::obey(), {}});
    desktop_.addApplication({kOther, "com.example.other", "Other", TerminateBehavior::obey(), {}});
    desktop_.addWindow({.number = kWindow, .ownerPid = kChat, .frame = {{100, 100}, {800, 600}}, .title = "Chat"});
  }

  // Adds a text area to the chat's window and focuses it, so keys posted next land there. The
  // caret sits at 3, just after "Hi ", which is why pasting "there" gives "Hi there". A loop may
  // call this once per case: the new field takes the focus over from the previous one.
  ax::Element field(ax::ElementBehaviour behaviour = {}) {
    auto element = desktop_.addElement({.pid = kChat,
                                        .role = "AXTextArea",
                                        .frame = Rect{{120, 160}, {760, 40}},
                                        .windowNumber = kWindow,
                                        .selectedTextRange = ax::TextRange{3, 0},
                                        .value = "Hi ",
                                        .behaviour = behaviour});
    desktop_.setFocusedElement(element);
    return element;
  }

  // An observer of the chat application; what it hears, in order.
  ax::Observer observe(const ax::Element& on, const std::vector<std::string>& names) {
    auto [error, observer] = ax().createObserver(kChat, [this](const ax::Element& element, const std::string& name,
                                                               const ax::ObserverContext&) {
      heard_.push_back(name + "@" + std::to_string(element.identity));
    });
    // EXPECT, since the ASSERT macros return without a value and cannot be used in a function that
    // returns one.
    EXPECT_EQ(error, ax::kSuccess);
    for (const auto& name : names) EXPECT_EQ(ax().addNotification(*observer, on, name, nullptr), ax::kSuccess);
    // Registering alone delivers nothing; the observer starts to hear once it is on the run loop.
    ax().addObserverToRunLoop(*observer);
    return *observer;
  }

  // Reads the desktop's own description instead of the AXValue attribute, so it still answers for
  // a host that refuses to show its value. An element that is gone and one without a value both
  // give nullopt.
  std::optional<std::string> valueOf(const ax::Element& element) {
    auto description = ax().describe(element);
    return description ? description->value : std::nullopt;
  }
  Accessibility& ax() { return desktop_.accessibility(); }

  test::TestWorld world_;
  // A reference into world_, so world_ has to be declared before it.
  SimulatedDesktop& desktop_ = world_.desktop();
  std::vector<std::string> heard_;
};

TEST_F(DesktopPasteTargetsTest, HostsKeepClearOrReplaceTheirFieldOnReturn) {
  struct Case {
    ax::ElementBehaviour::OnReturn onReturn;
    const char* outcome;
    std::string valueAfter;  // of the field focused afterwards
    bool replaced;
    std::vector<std::string> notifications;  // names only
  };
  const std::vector<Case> cases = {
      {ax::ElementBehaviour::OnReturn::keep, "kept", "Hi ", false, {}},
      {ax::ElementBehaviour::OnReturn::clear, "cleared", "", false, {"AXValueChanged"}},
      {ax::ElementBehaviour::OnReturn::replace, "replaced", "", true,
       {"AXUIElementDestroyed", "AXCreated", "AXFocusedUIElementChanged"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    auto chat = field({.onReturn = c.onReturn});
    // Registered on the application element, not on the field: in the replace case the element
    // reported as created does not exist yet when the observer registers.
    const auto observer = observe(ax().applicationElement(kChat), {"AXValueChanged", "AXUIElementDestroyed",
                                                                    "AXCreated", "AXFocusedUIElementChanged"});
    // Drops the names left by the previous case; without this the replace case would begin with
    // the AXValueChanged of the clear case.
    heard_.clear();
    desktop_.events().post(InputEvent::key(InputEvent::kKeyCodeReturn, true));
    desktop_.events().post(InputEvent::key(InputEvent::kKeyCodeReturn, false));
    world_.drain();

    // Asked again after Return, because a host that replaces its field moves the focus to a new
    // element and the old handle no longer leads there.
    const auto focused = ax().focusedElement().element;
    ASSERT_TRUE(focused);
    EXPECT_EQ(*focused != chat, c.replaced);
    EXPECT_EQ(valueOf(*focused), c.valueAfter);
    // A replaced field's old handle turns invalid, while a kept or cleared one still answers.
    EXPECT_EQ(ax().copyAttributeValue(chat, "AXRole").error, c.replaced ? ax::kInvalidUIElement : ax::kSuccess);
    std::vector<std::string> names;
    // Cuts the "@identity" suffix that observe() appends, so that the comparison does not depend
    // on the numbers the desktop gives its elements.
    for (const auto& entry : heard_) names.push_back(entry.substr(0, entry.find('@')));
    EXPECT_EQ(names, c.notifications);
    // Return is journalled in the keep case too, where no notification tells that the host handled
    // it.
    EXPECT_EQ(desktop_.journal().entries("returnApplied").back().field("outcome"), c.outcome);
    // An observer left on the run loop would go on writing to heard_, and the next case would find
    // its notifications twice.
    ax().removeObserverFromRunLoop(observer);
  }
}

TEST_F(DesktopPasteTargetsTest, ObserversHearOnlyWhatTheyRegisteredWhileOnTheRunLoop) {
  auto chat = field();
  desktop_.accessibility().setUnsupportedNotifications(kChat, {"AXMenuOpened"});
  auto [error, observer] = ax().createObserver(kChat, [this](const ax::Element&, const std::string& name,
                                                             const ax::ObserverContext&) { heard_.push_back(name); });
  ASSERT_EQ(error, ax::kSuccess);
  EXPECT_EQ(ax().addNotification(*observer, chat, "AXMenuOpened", nullptr), ax::kNotificationUnsupported);
  EXPECT_EQ(ax().addNotification(*observer, chat, "AXValueChanged", nullptr), ax::kSuccess);
  EXPECT_EQ(ax().addNotification(*observer, ax().applicationElement(kChat), "AXApplicationDeactivated", nullptr),
            ax::kSuccess);
  // The two accepted registrations; the refused AXMenuOpened leaves no trace in the count.
  EXPECT_EQ(desktop_.accessibility().registeredNotificationCount(), 2u);

  // A notification posted now is lost, not kept for later: the list checked after the observer
  // joins the run loop holds a single AXValueChanged, the one from the paste.
  desktop_.accessibility().postNotification(chat, "AXValueChanged");  // not on the run loop yet
  world_.drain();
  EXPECT_TRUE(heard_.empty());

  ax().addObserverToRunLoop(*observer);
  desktop_.pasteboard().setString("there");
  desktop_.events().postPasteKeystroke();  // the host inserts: a value change
  desktop_.setFrontmost(kOther);           // the chat steps back
  desktop_.accessibility().postNotification(chat, "AXLayoutChanged");  // not registered
  world_.drain();
  EXPECT_EQ(heard_, (std::vector<std::string>{"AXValueChanged", "AXApplicationDeactivated"}));

  // Removing a registration works once; the second attempt finds none and fails. The value change
  // posted afterwards is not heard, so the count stays at 2.
  EXPECT_EQ(ax().removeNotification(*observer, chat, "AXValueChanged"), ax::kSuccess);
  EXPECT_EQ(ax().removeNotification(*observer, chat, "AXValueChanged"), ax::kFailure);
  desktop_.accessibility().postNotification(chat, "AXValueChanged");
  world_.drain();
  EXPECT_EQ(heard_.size(), 2u);

  desktop_.accessibility().setObserverCreationError(kChat, ax::kCannotComplete);
  // The callback can be empty here because creation fails before there is an observer to call it.
  EXPECT_EQ(ax().createObserver(kChat, {}).first, ax::kCannotComplete);
  desktop_.closeWindow(kWindow);
  desktop_.accessibility().setObserverCreationError(kChat, ax::kSuccess);
  // The observer itself was made earlier and still exists; the call fails because closing the
  // window took the field with it.
  EXPECT_EQ(ax().addNotification(*observer, chat, "AXValueChanged", nullptr), ax::kInvalidUIElement);
}

TEST_F(DesktopPasteTargetsTest, PasteboardItemsKeepTheirTypesAndOwnerWritesCanFail) {
  // The explicit length of 2 keeps the leading zero byte; built from the literal alone, the string
  // would end there and be empty. The nullopt entry is a type that is offered without its bytes.
  const PasteboardItem item(std::vector<PasteboardRepresentation>{
      {"com.example.binary", std::string("\0\xFF", 2)}, {kPlainTextType, "mine"}, {"com.example.lazy", std::nullopt}});
  auto& pasteboard = desktop_.pasteboard();
  pasteboard.setItems({item});
  // Taken after setItems, so that the counts below are relative to the copied item.
  const auto copied = pasteboard.changeCount();
  EXPECT_EQ(pasteboard.items()[0].types(),
            (std::vector<std::string>{"com.example.binary", kPlainTextType, "com.example.lazy"}));
  // The promised type is listed with the others, yet reading it gives no data.
  EXPECT_EQ(pasteboard.items()[0].data("com.example.lazy"), std::nullopt);
  EXPECT_EQ(pasteboard.string(), "mine");

  // The owner clears (one count) and writes (no count), unless a write fails.
  EXPECT_EQ(pasteboard.clearContents(), copied + 1);
  // Fails just the next write: the first setString below returns false and the same call repeated
  // succeeds.
  desktop_.pasteboard().failWrites(1);
  EXPECT_FALSE(pasteboard.setString("dictated", kPlainTextType));
  // A failed write does not bring back what clearContents removed; the pasteboard stays empty.
  EXPECT_TRUE(pasteboard.items().empty());
  EXPECT_TRUE(pasteboard.setString("dictated", kPlainTextType));
  EXPECT_EQ(pasteboard.string(), "dictated");
  // Neither the failed nor the successful write moved the count, so the one step comes from
  // clearContents.
  EXPECT_EQ(pasteboard.changeCount(), copied + 1);
  EXPECT_EQ(desktop_.journal().entries("pasteboardWrite").back().field("result"), "written");

  // Not UTF-8: no string.
  pasteboard.setItems({PasteboardItem{kPlainTextType, "\xC3\x28"}});
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so the data cannot be read
  // as text.
  EXPECT_EQ(pasteboard.string(), std::nullopt);

  // Another party copies at a chosen time.
  desktop_.pasteboard().copyAfter(40ms, {PasteboardItem{kPlainTextType, "later"}});
  // Stops one millisecond short of the 40 ms to show that the copy has not happened yet; the next
  // step of 1 ms reaches it exactly.
  world_.scheduler().advance(39ms, [this] { world_.drain(); });
  EXPECT_EQ(pasteboard.string(), std::nullopt);
  world_.scheduler().advance(1ms, [this] { world_.drain(); });
  EXPECT_EQ(pasteboard.string(), "later");
}

TEST_F(DesktopPasteTargetsTest, HostsThatNeverReadAPasteOrShowOnlyTheirCaret) {
  struct Case {
    const char* name;
    ax::ElementBehaviour behaviour;
    std::string value;  // as the desktop holds it
    bool valueReadable;
    ax::TextRange selection;
  };
  // The first host leaves text and caret as they were. The second inserts "there" at 3, which puts
  // the caret at 3 + 5 = 8, but refuses to show the text, so the caret is the outside sign that
  // the paste arrived.
  const std::vector<Case> cases = {
      {"never reads", {.ignoresPaste = true}, "Hi ", true, {3, 0}},
      {"caret only", {.exposesOnlyCaret = true}, "Hi there", false, {8, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chat = field(c.behaviour);
    desktop_.pasteboard().setString("there");
    desktop_.events().postPasteKeystroke();
    world_.drain();
    // What the desktop holds, checked apart from what the host shows through AXValue on the next
    // line.
    EXPECT_EQ(valueOf(chat), c.value);
    EXPECT_EQ(ax().copyAttributeValue(chat, "AXValue").error == ax::kSuccess, c.valueReadable);
    EXPECT_EQ(ax::rangeValue(ax().copyAttributeValue(chat, "AXSelectedTextRange")), c.selection);
  }
  // Posted keys carry their source's state and their user-data field.
  auto key = InputEvent::key(InputEvent::kKeyCodeReturn, true);
  key.sourceState = InputEvent::SourceState::privateState;
  key.userData = 42;
  desktop_.events().post(key);
  const auto posted = desktop_.journal().entries("eventPosted").back();
  EXPECT_EQ(posted.field("sourceState"), "private");
  EXPECT_EQ(posted.field("userData"), "42");
  // No modifier was set on the key, so the field is present but empty.
  EXPECT_EQ(posted.field("flags"), "");
}

TEST_F(DesktopPasteTargetsTest, KeysGoToThePanelThatHoldsTheKeyboard) {
  auto chat = field();
  // The search field belongs to the other application and has neither window nor frame; the
  // override below is enough to send keys to it.
  auto search = desktop_.addElement({.pid = kOther, .role = "AXTextField", .value = "", .behaviour = {}});
  desktop_.setSystemFocusOverride(search);
  desktop_.pasteboard().setString("query");
  desktop_.events().postPasteKeystroke();
  // Read without draining the loop: a host with no read delay inserts while the keystroke is being
  // posted.
  EXPECT_EQ(valueOf(search), "query");
  EXPECT_EQ(valueOf(chat), "Hi ");
  // With the override gone, keys reach the chat's field again without its being focused anew, and
  // its caret is still at 3.
  desktop_.setSystemFocusOverride(std::nullopt);
  desktop_.events().postPasteKeystroke();
  EXPECT_EQ(valueOf(chat), "Hi query");
}

}  // namespace
}  // namespace rz::platform
