#pragma once
// Calling the coordinator's optional hooks: a hook whose owner has not
// arrived is empty and does nothing (a question to it answers false).
//
// Any thread; the hook runs on the caller's.

#include <utility>

namespace rz {

template <typename Function, typename... Arguments>
void callIfSet(const Function& function, Arguments&&... arguments) {
  if (function) function(std::forward<Arguments>(arguments)...);
}

template <typename Function, typename... Arguments>
bool askIfSet(const Function& function, Arguments&&... arguments) {
  return function && function(std::forward<Arguments>(arguments)...);
}

}  // namespace rz
