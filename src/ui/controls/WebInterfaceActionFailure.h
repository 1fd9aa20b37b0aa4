#pragma once
// The refusal a web-interface handler throws. It lives below the bridge so
// that the settings the page edits (hotkeys and the like) can refuse a value
// in the words the page shows.
//
// Thread safety: a value; any thread.

#include <stdexcept>
#include <string>

namespace rz {

// A refusal by a handler (or the session) with a message of its own. The
// message reaches the page only when it is an approved user-facing text.
class WebInterfaceActionFailure : public std::runtime_error {
 public:
  explicit WebInterfaceActionFailure(std::string message)
      : std::runtime_error(message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace rz
