#pragma once
// The state of one send attempt (the automatic Return, Command-Return or web
// send after a paste) and the "send-v1" metadata of each of its events: the
// stage, the validated facts, timing, and the verdict the attempt has reached.
//
// Thread safety: a plain value. Its owner (the logging facade, on the main
// thread) takes it out of its map, changes it and stores it back; two events
// must never change one trace at once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace rz {

struct SendDiagnosticTrace {
  // Non-final events beyond this many are refused and only counted.
  static constexpr int64_t kEventCap = 160;
  static constexpr int64_t kMaximumDropped = 10000;
  static constexpr int64_t kMaximumElapsedMilliseconds = 60000;
  static constexpr std::size_t kMaximumElementAliases = 64;

  using Metadata = std::map<std::string, std::string>;

  std::string traceID;
  std::string attemptID;
  double startedAt = 0;  // system uptime in seconds
  int64_t sequence = 0;
  int64_t dropped = 0;
  std::string verdict = "incomplete";
  std::string lastMutation = "unavailable";
  Metadata context;
  Metadata mutationByPhase;
  std::string latestReturnPhase = "initial";
  std::string lastFailure = "none";
  std::map<std::string, int64_t> elementAliases;

  SendDiagnosticTrace(std::string attemptID, double now, std::string traceID);

  // Applies the event to the trace and answers its metadata; nothing when a
  // non-final event finds the cap reached (the event still moves the verdict).
  // A final event is never refused and carries the end-of-attempt summary.
  std::optional<Metadata> event(const std::string& stage, const Metadata& facts, double now,
                                bool final);

  // The short alias of an Accessibility element identity (a decimal integer
  // that fits 64 bits, sign allowed): stable per identity, numbered from 1;
  // "0" for every new identity once 64 are held. Nothing for other input.
  std::optional<std::string> elementAlias(const std::string& identity);
};

}  // namespace rz
