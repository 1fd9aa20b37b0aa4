/*
 * Holds the process-wide history and remote reporter registrations. The history is a shared
 * pointer copied under a mutex, so a caller's copy survives replacement; the reporter is an atomic
 * raw pointer that owns nothing.
 */
#include "foundation/DiagnosticSinks.h"

#include <atomic>

namespace rz {

namespace {

std::mutex& historyMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<DiagnosticHistorySink>& registeredHistory() {
  static std::shared_ptr<DiagnosticHistorySink> history;
  return history;
}

std::atomic<RemoteDiagnosticReporter*> gRemoteReporter{nullptr};

}  // namespace

std::shared_ptr<DiagnosticHistorySink> DiagnosticHistorySink::shared() {
  std::lock_guard<std::mutex> lock(historyMutex());
  return registeredHistory();
}

void DiagnosticHistorySink::setShared(std::shared_ptr<DiagnosticHistorySink> history) {
  std::lock_guard<std::mutex> lock(historyMutex());
  registeredHistory() = std::move(history);
}

RemoteDiagnosticReporter* RemoteDiagnosticReporter::shared() {
  return gRemoteReporter.load(std::memory_order_acquire);
}

void RemoteDiagnosticReporter::setShared(RemoteDiagnosticReporter* reporter) {
  // Pairs with the acquire load: a thread that sees the pointer also sees the writes made before
  // registration.
  gRemoteReporter.store(reporter, std::memory_order_release);
}

}  // namespace rz
