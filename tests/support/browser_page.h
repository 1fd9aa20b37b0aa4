#pragma once
// A browser on the simulated desktop showing one web page: the application
// (bundle "com.google.Chrome"), its window, the page's web area with its
// address, and builders for what pages put around a text field: post, reply
// and comment composers (their send buttons with or without AXPress, the
// "Add another post" line of a thread), search regions and plain groups.
//
// Thread safety: as the desktop's scripting calls (any thread); a test uses
// one page from one thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/desktop.h"

namespace rz::test {

struct BrowserComposer {
  platform::ax::Element region;  // the group that holds the editor and its button
  platform::ax::Element editor;
  platform::ax::Element button;
  std::optional<platform::ax::Element> threadHint;  // the "Add another post" line
};

class BrowserPage {
 public:
  static constexpr int32_t kPid = 4242;
  static constexpr uint32_t kWindowNumber = 42;
  using Attributes = std::map<std::string, platform::ax::AttributeValue>;

  // Adds the browser, trusts the helper and shows the page; none: a web
  // area without an address.
  explicit BrowserPage(platform::SimulatedDesktop& desktop,
                       std::optional<std::string> address = std::string("https://x.com/home"),
                       std::string bundleIdentifier = "com.google.Chrome");

  // An element of the page under `parent` (pid, window, parent and a frame
  // filled in unless the description has them).
  platform::ax::Element add(const platform::ax::Element& parent, platform::ax::ElementDescription description);
  platform::ax::Element group(const platform::ax::Element& parent, Attributes attributes = {});
  // An enabled text area; `labels` by attribute ("AXPlaceholderValue", ...).
  platform::ax::Element field(const platform::ax::Element& parent, Attributes labels = {});
  platform::ax::Element button(const platform::ax::Element& parent, const std::string& title, bool press = true);
  platform::ax::Element staticText(const platform::ax::Element& parent, const std::string& text);

  // A post composer ("Post text" editor, a toolbar with a "Post" button),
  // with the "Add another post" line of a thread when `threadHint`.
  BrowserComposer postComposer(bool threadHint = false, bool press = true);
  // A reply composer ("Reply to …" editor beside a "Comment" button, as
  // comment threads label their reply boxes).
  BrowserComposer replyComposer(bool press = true);
  // A comment composer ("Add a comment" editor, "Comment" button).
  BrowserComposer commentComposer(bool press = true);
  // A search region (a search landmark) holding one unlabelled field and
  // its button; answers the field.
  platform::ax::Element searchLandmarkField();

  // Readies a composer for sending, as a user leaves it after a dictation:
  // the editor holds `text` and keyboard focus (the browser in front), the
  // button sits at `kSendButtonFrame` on top of the page and empties the
  // editor when it is pressed or clicked.
  static constexpr platform::Rect kSendButtonFrame{{600, 300}, {80, 32}};
  void readyToSend(const BrowserComposer& composer, const std::string& text = "Hello from a dictation");

  platform::SimulatedDesktop& desktop;
  platform::ax::Element window;
  platform::ax::Element webArea;
  platform::ax::Element main;  // the page's main group, under the web area
};

}  // namespace rz::test
