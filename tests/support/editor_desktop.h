#pragma once
// A simulated editor for pictures of the screen: the application "Editor"
// (pid 501) with its window 7 "Draft" at Quartz (100, 100, 800, 600) and a
// focused text area at (120, 160, 760, 500) holding "Dear team,\n" with the
// caret at its end.

#include "platform/desktop.h"

namespace rz::test {

inline platform::ax::Element addEditor(platform::SimulatedDesktop& desktop) {
  desktop.addApplication({.pid = 501, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
  desktop.addWindow({.number = 7, .ownerPid = 501, .frame = {{100, 100}, {800, 600}}, .title = "Draft"});
  auto body = desktop.addElement({.pid = 501,
                                  .role = "AXTextArea",
                                  .frame = platform::Rect{{120, 160}, {760, 500}},
                                  .windowNumber = 7,
                                  .selectedTextRange = platform::ax::TextRange{11, 0},
                                  .value = "Dear team,\n"});
  desktop.setFocusedElement(body);
  return body;
}

}  // namespace rz::test
