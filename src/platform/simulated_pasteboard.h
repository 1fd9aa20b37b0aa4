#pragma once
// The simulated desktop's general pasteboard (pasteboard.h), and what a test
// or a scenario scripts of it: writes of this process that fail, and another
// party's copy at a later time.
//
// Its items are part of the desktop's one world: a posted Command-V
// (events.h) inserts them at the focused field under the same lock.
//
// Thread safety: every member may be called from any thread; each takes the
// world's lock. A later copy is made on the desktop's runner.

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/pasteboard.h"

namespace rz::platform {

struct DesktopState;

class SimulatedPasteboard final : public Pasteboard {
 public:
  explicit SimulatedPasteboard(const std::shared_ptr<DesktopState>& state);
  int64_t clearContents() override;
  void setItems(std::vector<PasteboardItem> items) override;
  using Pasteboard::setString;
  bool setString(const std::string& text, const std::string& type) override;
  bool writeObjects(const std::vector<PasteboardItem>& items) override;
  std::vector<PasteboardItem> items() const override;
  int64_t changeCount() const override;

  // ---- Scripting.
  // The owner's next `count` writes fail (0: none).
  void failWrites(int count);
  // Another party copies `items` once `after` has passed on the desktop's
  // scheduler (a user's copy during a paste); nothing when the desktop is
  // gone by then.
  void copyAfter(Duration after, std::vector<PasteboardItem> items);

 private:
  DesktopState& state_;
  std::weak_ptr<DesktopState> weak_;  // for later copies, which may outlive the desktop
};

}  // namespace rz::platform
