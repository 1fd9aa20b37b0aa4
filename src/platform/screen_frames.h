#pragma once
// Writes the simulated screen as PNG files, so that a person can see what a
// user would have seen during a whole-process run (the scenario file's
// "screenFrames" key). A frame is drawn after something visible changed —
// a panel of this process ordered in or out, moved, faded or redrawn, or a
// side effect on the desktop (a paste, a key, a click) — at most once per
// interval, and written only when its pixels differ from the last frame
// written. The screen under the panels is drawn again only when what it
// shows changed, and over an unchanged one only the pixels the panels cover
// are compared. Beside the frames, "frames.jsonl" holds one line per frame: its
// file, the uptime and the wall time ("wallMs", since 1970) in milliseconds,
// and each visible panel with its frame
// and the texts it drew.
//
// Drawing reads the panels and runs on the desktop's runner (the main
// thread); encoding and writing run on a queue of their own.
//
// Thread safety: `noteChange` may be called from any thread; the rest from
// the desktop's runner.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/display.h"

namespace rz::platform {

class SimulatedDesktop;

class ScreenFrameWriter {
 public:
  // Nothing, with the reason, when the folder cannot be made.
  static std::unique_ptr<ScreenFrameWriter> make(SimulatedDesktop& desktop, ScreenFrameOptions options,
                                                 Scheduler& scheduler, TaskRunner& runner, std::string& error);
  ~ScreenFrameWriter();
  ScreenFrameWriter(const ScreenFrameWriter&) = delete;
  ScreenFrameWriter& operator=(const ScreenFrameWriter&) = delete;

  void noteChange();
  // Frames written so far, after every frame already drawn has been written.
  std::size_t framesWritten();

  struct State;

 private:
  explicit ScreenFrameWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace rz::platform
