#pragma once
// Diagnostic records as the logging call makes them, for the policy's tests.

#include <string>
#include <utility>

#include "foundation/DiagnosticEvent.h"

namespace rz::test {

inline const std::string kHistoryAppSession = "7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098";

inline DiagnosticEvent historyRecord(std::string category, std::string message, DiagnosticMetadata metadata = {}) {
  DiagnosticEvent event;
  event.schemaVersion = 2;
  event.timestamp = "2026-01-02T03:04:05.678Z";
  event.sessionID = "0B1C2D3E-4F5A-4B6C-8D7E-9F0A1B2C3D4E";
  event.level = DiagnosticLevel::notice;
  event.category = std::move(category);
  event.message = std::move(message);
  event.metadata = std::move(metadata);
  return event;
}

}  // namespace rz::test
