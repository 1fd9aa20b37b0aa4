#pragma once
// Calling the coordinator's optional hooks: a hook whose owner has not
// arrived is empty and does nothing (a question to it answers false).
//
// Any thread; the hook runs on the caller's.

#include <functional>
#include <type_traits>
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

// The same for a hook of a known type, whose arguments convert as in a
// direct call (braced lists included).
template <typename... Arguments>
void callHook(const std::function<void(Arguments...)>& hook, std::type_identity_t<Arguments>... arguments) {
  if (hook) hook(arguments...);
}

// The hook's answer, or `fallback` when it is empty.
template <typename Result>
Result askOr(const std::function<Result()>& hook, std::type_identity_t<Result> fallback) {
  return hook ? hook() : fallback;
}

}  // namespace rz
