#pragma once
// Running coroutines of the message connection from tests on the main loop,
// with a test certificate authority trusted for the process and virtual
// time for the limits.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <variant>

#include "foundation/captured_diagnostics.h"
#include "platform/cancellation.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "speechstream/SpeechStreamErrors.h"
#include "support/handed_time.h"
#include "support/speech_stream_peer.h"
#include "support/temp_home.h"
#include "support/test_tls.h"

namespace rz {
inline void PrintTo(const SpeechStreamSessionError &error, std::ostream *out) {
  *out << error.what();
}
} // namespace rz

namespace rz::test {

// The result of a coroutine started on the main loop.
template <typename T> struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;

  // The session error it failed with; fails the test for anything else.
  SpeechStreamSessionError sessionError() const {
    try {
      if (error)
        std::rethrow_exception(error);
    } catch (const SpeechStreamSessionError &thrown) {
      return thrown;
    } catch (const std::exception &other) {
      ADD_FAILURE() << "not a session error: " << other.what();
    }
    ADD_FAILURE() << "no error";
    return SpeechStreamSessionError::notConfigured();
  }
  bool cancelled() const {
    try {
      if (error)
        std::rethrow_exception(error);
    } catch (const platform::CancellationError &) {
      return true;
    } catch (...) {
    }
    return false;
  }
  std::optional<platform::NativeError> nativeError() const {
    try {
      if (error)
        std::rethrow_exception(error);
    } catch (const platform::NativeErrorException &thrown) {
      return thrown.error();
    } catch (...) {
    }
    return std::nullopt;
  }
};

template <typename T>
platform::Task<void> captureInto(platform::Task<T> task,
                                 std::shared_ptr<Outcome<T>> outcome) {
  try {
    outcome->value = co_await std::move(task);
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
}

inline platform::Task<void>
captureInto(platform::Task<void> task,
            std::shared_ptr<Outcome<std::monostate>> outcome) {
  try {
    co_await std::move(task);
    outcome->value = std::monostate{};
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
}

template <typename T> auto startOnMain(platform::Task<T> task) {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto outcome = std::make_shared<Outcome<Value>>();
  platform::spawnOnMain(captureInto(std::move(task), outcome));
  return outcome;
}

// A test with a trusted CA, captured diagnostics and virtual time.
class LoopbackTest : public testing::Test {
protected:
  platform::MainLoop &loop() { return vt.mainThread(); }

  // Runs the main loop (real time, bounded) until `outcome` is done.
  template <typename O>
  bool finish(const std::shared_ptr<O> &outcome,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return loop().runUntil([&] { return outcome->done; }, limit);
  }
  // Moves virtual time, running what falls due on the main loop.
  void advance(platform::Duration by) { vt.advance(by); }

  CapturedDiagnostics diagnostics;
  test::HandedVirtualTime vt;
  TestCertificateAuthority authority{currentTmp() / "tls"};
  ScopedCertificateFile trust{authority.caCertificateFile()};
};

} // namespace rz::test
