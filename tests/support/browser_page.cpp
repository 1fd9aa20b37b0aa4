/*
 * Builds an accessibility tree on the simulated desktop the caller passes in and hands out
 * elements of it. The constructor adds application, window, web area and main group in that order,
 * each tied to the ones before by pid, window number or parent. The other builders go through
 * `add`, which fills the gaps in a description, and the composer builders bundle the resulting
 * elements in a `BrowserComposer`. `readyToSend` then changes such a composer in place, so the
 * elements in it stay usable.
 */
#include "support/browser_page.h"

namespace rz::test {

namespace ax = platform::ax;

BrowserPage::BrowserPage(platform::SimulatedDesktop& desktop, std::optional<std::string> address,
                         std::string bundleIdentifier)
    : desktop(desktop) {
  desktop.accessibility().setTrusted(true);
  desktop.addApplication({.pid = kPid, .bundleIdentifier = std::move(bundleIdentifier), .localizedName = "Google Chrome"});
  desktop.addWindow({.number = kWindowNumber, .ownerPid = kPid, .frame = {{0, 0}, {1280, 800}}, .title = "Home"});
  ax::ElementDescription page{.pid = kPid, .role = "AXWebArea", .frame = platform::Rect{{0, 80}, {1280, 720}},
                              .windowNumber = kWindowNumber};
  // Without an address the attribute is absent, which differs from an empty one.
  if (address) page.attributes["AXURL"] = *address;
  webArea = desktop.addElement(std::move(page));
  // The window element is read back from the web area, and the result is dereferenced at once, so
  // the web area must answer AXWindow by now.
  window = *ax::elementValue(desktop.accessibility().copyAttributeValue(webArea, "AXWindow"));
  main = group(webArea);
}

ax::Element BrowserPage::add(const ax::Element& parent, ax::ElementDescription description) {
  // Overwrites whatever pid the description has; the three lines below only fill what is missing.
  description.pid = kPid;
  if (!description.windowNumber) description.windowNumber = kWindowNumber;
  if (!description.parent) description.parent = parent.identity;
  // Inside the web area: x 10 to 410, y 100 to 140. Elements that bring no frame all share this
  // one, so a test that depends on position must give its own.
  if (!description.frame) description.frame = platform::Rect{{10, 100}, {400, 40}};
  return desktop.addElement(std::move(description));
}

ax::Element BrowserPage::group(const ax::Element& parent, Attributes attributes) {
  return add(parent, {.role = "AXGroup", .attributes = std::move(attributes)});
}

ax::Element BrowserPage::field(const ax::Element& parent, Attributes labels) {
  // `emplace` keeps an existing entry, so a caller gets a disabled field by passing AXEnabled as
  // false in `labels`.
  labels.emplace("AXEnabled", true);
  return add(parent, {.role = "AXTextArea", .attributes = std::move(labels), .value = "", .settable = {"AXValue"}});
}

ax::Element BrowserPage::button(const ax::Element& parent, const std::string& title, bool press) {
  return add(parent, {.role = "AXButton",
                      .attributes = {{"AXTitle", title}, {"AXEnabled", true}},
                      .actions = press ? std::vector<std::string>{"AXPress"} : std::vector<std::string>{}});
}

ax::Element BrowserPage::staticText(const ax::Element& parent, const std::string& text) {
  return add(parent, {.role = "AXStaticText", .value = text});
}

BrowserComposer BrowserPage::postComposer(bool threadHint, bool press) {
  BrowserComposer composer;
  composer.region = group(main);
  composer.editor = field(composer.region, {{"AXDescription", std::string("Post text")}});
  if (threadHint) composer.threadHint = staticText(group(composer.region), "Add another post");
  // The button's parent is the toolbar group, so it is a grandchild of the region, while the
  // editor is a direct child. In the reply and comment composers both are direct children.
  composer.button = button(group(composer.region, {{"AXDescription", std::string("Toolbar")}}), "Post", press);
  return composer;
}

BrowserComposer BrowserPage::replyComposer(bool press) {
  BrowserComposer composer;
  composer.region = group(main);
  composer.editor = field(composer.region, {{"AXPlaceholderValue", std::string("Reply to Ada Lovelace")}});
  composer.button = button(composer.region, "Comment", press);
  return composer;
}

BrowserComposer BrowserPage::commentComposer(bool press) {
  BrowserComposer composer;
  composer.region = group(main);
  composer.editor = field(composer.region, {{"AXPlaceholderValue", std::string("Add a comment")}});
  composer.button = button(composer.region, "Comment", press);
  return composer;
}

ax::Element BrowserPage::searchLandmarkField() {
  const auto region = add(main, {.role = "AXGroup", .subrole = "AXLandmarkSearch"});
  const auto searchField = field(region);
  button(region, "Go");
  return searchField;
}

void BrowserPage::readyToSend(const BrowserComposer& composer, const std::string& text) {
  desktop.updateElement(composer.editor, [&](ax::ElementDescription& d) {
    d.value = text;
    // A caret with no selection, placed after the text: the default text is 22 bytes long, which
    // gives {22, 0}.
    d.selectedTextRange = ax::TextRange{static_cast<int64_t>(text.size()), 0};
  });
  desktop.updateElement(composer.button, [&](ax::ElementDescription& d) {
    // Covers x 600 to 680 and y 300 to 332, clear of the default frame that `add` gives, so a
    // click at its centre (640, 316) does not land on an element placed there.
    d.frame = kSendButtonFrame;
    d.behaviour.sendClears = composer.editor.identity;
  });
  desktop.setFocusedElement(composer.editor);
}

}  // namespace rz::test
