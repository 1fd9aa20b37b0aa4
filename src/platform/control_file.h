#pragma once
// The control file of a whole-process run: a file another process appends
// command lines to, read every 100 ms on the main loop. Each whole line is
// handed over once, in order; a line still being written waits for its
// newline.
//
// Threading: main thread; the commands are handed over there.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace rz::platform {

// Polls `control` until `alive` turns false; `command` gets every new line
// that is not empty.
void pollControlFile(std::filesystem::path control, std::shared_ptr<bool> alive,
                      std::function<void(const std::string& command)> command);

}  // namespace rz::platform
