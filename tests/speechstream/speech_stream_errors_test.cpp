/*
 * Checks how speech stream failures are described, compared, retried and rebuilt after being
 * caught. Nearly every test is a table: a row pairs an error made by one of the factory functions
 * with the answer expected from it, and a loop runs the rows, printing the error's `what()` text
 * or the row's name on a mismatch. Retry decisions and clean-close recognition both look at the
 * same payload, which is the close code together with the transport domain and code. Those
 * payloads must therefore survive the trip through an exception pointer, which the caught-error
 * tests check. The tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/UserFacingFailure.h"
#include "platform/native_error.h"
#include "speechstream/SpeechStreamCaughtError.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {
namespace {

using E = SpeechStreamSessionError;
using Kind = SpeechStreamSessionError::Kind;

// These three texts are each shared by several error cases. The comparison is byte for byte, so
// the curly apostrophes matter: a straight one here or in the product text fails the test.
const std::string kConnect = "We couldn’t connect. Please check your internet connection and try again.";
const std::string kGeneric = "Something went wrong with dictation. Please try again.";
const std::string kMicrophone = "We couldn’t use your microphone. Check it’s connected and try again.";

// The two relay admission rows are one case with two outcomes: status 429 gives its own text and
// the category relay_admission, while 503 gives the generic text and relay_service. The other rows
// hold one case each, and their order matters because the last loop finds them by position.
TEST(SpeechStreamSessionErrorTest, EveryCaseHasItsUserTextAndCategory) {
  struct Case {
    E error;
    std::string text;
    std::string category;
  } cases[] = {
      {E::relayAdmission(429), "Dictation isn’t available right now. Please try again in a little while.",
       "relay_admission"},
      {E::relayAdmission(503), kGeneric, "relay_service"},
      {E::handshakeFailed("NSURLErrorDomain", -1004), kConnect, "handshake"},
      {E::transportFailed("NSPOSIXErrorDomain", 54), kConnect, "transport"},
      {E::connectionClosed(1006), kConnect, "transport"},
      {E::notConfigured(), kGeneric, "not_configured"},
      {E::invalidCredential(), "Please sign in to Rirerezudu and try again.", "credential"},
      {E::updateRequired(), "Please update Rirerezudu to continue dictating.", "update_required"},
      {E::invalidEndpoint(), kGeneric, "protocol"},
      {E::invalidHandshake(), kGeneric, "protocol"},
      {E::handshakeTimedOut(), kConnect, "handshake"},
      {E::unexpectedBinaryResponse(), kGeneric, "transport"},
      {E::malformedEvent(), kGeneric, "protocol"},
      {E::provider(), kGeneric, "provider"},
      {E::audioFormatUnavailable(), kMicrophone, "audio_conversion"},
      {E::audioBufferUnavailable(), kMicrophone, "audio_conversion"},
      {E::audioConversionFailed(), kMicrophone, "audio_conversion"},
      {E::audioBackpressure(), kGeneric, "audio_backpressure"},
      {E::eventBackpressure(), kGeneric, "event_backpressure"},
      {E::finalizationTimedOut(), kGeneric, "finalization_timeout"},
      {E::missingSpeechComplete(), kGeneric, "missing_speech_complete"},
      {E::missingFinalTranscript(), kGeneric, "missing_final_transcript"},
  };
  // The last loop maps an error code to a row. Code 0 reads row 0, and a code i above 0 reads row
  // i + 1, because relay admission takes up rows 0 and 1; code 1, for example, reads row 2,
  // handshakeFailed. The table therefore needs exactly one row more than kCaseCount. A new case
  // must be added here at its place in the declaration, or the rows after it no longer match their
  // codes.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.text) << c.error.what();
    EXPECT_EQ(c.error.diagnosticCategory(), c.category) << c.error.what();
    // Every text gets through the approved-text gate unchanged.
    EXPECT_EQ(UserFacingFailure::approved(c.error.errorDescription(), UserFacingFailure::lastActionFailed), c.text)
        << c.error.what();
  }
  // Every case appears, in declaration order.
  for (int i = 0; i < E::kCaseCount; ++i)
    EXPECT_EQ(cases[i == 0 ? 0 : i + 1].error.errorCode(), i) << E::name(static_cast<E::Kind>(i));
}

// Absent values still print, so the line has the same three fields for each error: a missing
// domain becomes "none", a missing transport code 0 and a missing close code -1. The relay status
// is not among them, as the 503 row shows.
TEST(SpeechStreamSessionErrorTest, TransportFieldsDescribeTheSystemErrorAndCloseCode) {
  struct Case {
    E error;
    std::string fields;
  } cases[] = {
      {E::handshakeFailed("NSURLErrorDomain", -1001), "transportDomain=NSURLErrorDomain transportCode=-1001 closeCode=-1"},
      {E::transportFailed("NSPOSIXErrorDomain", 57), "transportDomain=NSPOSIXErrorDomain transportCode=57 closeCode=-1"},
      {E::connectionClosed(), "transportDomain=none transportCode=0 closeCode=-1"},
      {E::connectionClosed(1006, "NSURLErrorDomain", -1005),
       "transportDomain=NSURLErrorDomain transportCode=-1005 closeCode=1006"},
      {E::connectionClosed(std::nullopt, "NSOSStatusErrorDomain", -9805),
       "transportDomain=NSOSStatusErrorDomain transportCode=-9805 closeCode=-1"},
      {E::connectionClosed(4000), "transportDomain=none transportCode=0 closeCode=4000"},
      {E::relayAdmission(503), "transportDomain=none transportCode=0 closeCode=-1"},
      {E::provider(), "transportDomain=none transportCode=0 closeCode=-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.diagnosticTransportFields(), c.fields) << c.error.what();
}

// An absent payload is not equal to a zero one: a closure without a transport code differs from
// one with code 0, and the same holds for the close code. The diagnostic fields print 0 for an
// absent transport code, so they cannot stand in for this comparison.
TEST(SpeechStreamSessionErrorTest, EqualityComparesCaseAndEveryPayload) {
  EXPECT_EQ(E::connectionClosed(1000, "d", 1), E::connectionClosed(1000, "d", 1));
  EXPECT_NE(E::connectionClosed(1000, "d", 1), E::connectionClosed(1000, "d", 2));
  EXPECT_NE(E::connectionClosed(), E::connectionClosed(std::nullopt, std::nullopt, 0));
  EXPECT_NE(E::connectionClosed(), E::connectionClosed(0));
  EXPECT_NE(E::handshakeFailed("d", 1), E::transportFailed("d", 1));
  EXPECT_NE(E::relayAdmission(429), E::relayAdmission(503));
  EXPECT_EQ(E::of(E::Kind::provider), E::provider());
  EXPECT_STREQ(E::connectionClosed(1006, "NSURLErrorDomain", -1005).what(),
               "connectionClosed(1006,NSURLErrorDomain,-1005)");
}

// Relay statuses are retried from 500 to 599, and 499 and 600 mark the edges. A closure must pass
// two checks. Its close code must be absent or one of the retried ones, and if its domain is
// NSOSStatusErrorDomain, the transport code must be -9805. So 1006 with -9806 is refused for its
// transport code, and 4000 with -9805 for its close code. In handshake and transport failures the
// domain and code decide together: 54 is retried under POSIX but not under "rz.error".
TEST(SpeechStreamSessionErrorTest, RetriesExactlyTheTransportFailuresOfALostOrUnreachableNetwork) {
  const char* posix = "NSPOSIXErrorDomain";
  const char* url = "NSURLErrorDomain";
  const char* osStatus = "NSOSStatusErrorDomain";
  struct Case {
    E error;
    bool retried;
  };
  std::vector<Case> cases = {
      {E::relayAdmission(500), true},
      {E::relayAdmission(503), true},
      {E::relayAdmission(599), true},
      {E::relayAdmission(429), false},
      {E::relayAdmission(600), false},
      {E::relayAdmission(499), false},
      {E::handshakeTimedOut(), true},
      {E::transportFailed(posix, 2), false},
      {E::transportFailed(posix, 61), false},  // connection refused
      {E::handshakeFailed(posix, 104), false},  // a Linux number, not Darwin's
      {E::transportFailed(url, -1000), false},
      {E::transportFailed(url, -1200), false},
      {E::transportFailed("rz.error", 54), false},
      {E::handshakeFailed(osStatus, -9805), false},
      {E::connectionClosed(), true},
      {E::connectionClosed(1000), true},
      {E::connectionClosed(1001), true},
      {E::connectionClosed(1006), true},
      {E::connectionClosed(1011), true},
      {E::connectionClosed(1012), true},
      {E::connectionClosed(1013), true},
      {E::connectionClosed(1002), false},
      {E::connectionClosed(1009), false},
      {E::connectionClosed(4000), false},
      {E::connectionClosed(std::nullopt, osStatus, -9805), true},
      {E::connectionClosed(std::nullopt, osStatus, -9806), false},
      {E::connectionClosed(1006, osStatus, -9806), false},
      {E::connectionClosed(1006, osStatus, -9805), true},
      {E::connectionClosed(4000, osStatus, -9805), false},
      {E::connectionClosed(std::nullopt, posix, 2), true},  // another transport domain: its code does not matter
      {E::connectionClosed(1006, url, -1005), true},
  };
  // Each retried code is tried both as a transport and as a handshake failure, since the two cases
  // must give the same answer. The POSIX numbers are Darwin's on every platform.
  for (int64_t code : {57, 54, 53, 32, 60, 50, 51, 65}) {
    cases.push_back({E::transportFailed(posix, code), true});
    cases.push_back({E::handshakeFailed(posix, code), true});
  }
  for (int64_t code : {-1001, -1003, -1004, -1005, -1006, -1009}) {
    cases.push_back({E::transportFailed(url, code), true});
    cases.push_back({E::handshakeFailed(url, code), true});
  }
  // The four skipped cases decide by their payload and have rows of their own above. Of the
  // remaining cases only handshakeTimedOut may be retried, so a newly added case is expected to be
  // final unless this condition is changed.
  for (int k = 0; k < E::kCaseCount; ++k) {
    const auto kind = static_cast<Kind>(k);
    if (kind == Kind::relayAdmission || kind == Kind::handshakeFailed || kind == Kind::transportFailed ||
        kind == Kind::connectionClosed)
      continue;
    cases.push_back({E::of(kind), kind == Kind::handshakeTimedOut});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.mayBeRetried(), c.retried) << c.error.what();
  }
}

// The fallback applies only to foreign errors. If it replaced a session error, a relay 503 caught
// with the provider fallback would lose its status and stop being retried. The second loop adds
// one error of each kind, so that cases without a payload are covered too.
TEST(SpeechStreamSessionErrorTest, ACaughtSessionErrorIsItsOwnCaseWhateverTheFallback) {
  std::vector<E> errors = {E::relayAdmission(503), E::relayAdmission(429),
                           E::handshakeFailed("NSURLErrorDomain", -1005), E::transportFailed("NSPOSIXErrorDomain", 2),
                           E::connectionClosed(1006, "NSPOSIXErrorDomain", 54), E::connectionClosed(4000)};
  for (int i = 0; i < E::kCaseCount; ++i) errors.push_back(E::of(static_cast<Kind>(i)));
  for (const E& thrown : errors) {
    for (Kind fallback : {Kind::provider, Kind::transportFailed, Kind::handshakeFailed}) {
      const E caught = speechStreamErrorOf(std::make_exception_ptr(thrown), fallback);
      EXPECT_EQ(caught, thrown) << thrown.what() << " with " << E::name(fallback);
      EXPECT_EQ(caught.mayBeRetried(), thrown.mayBeRetried()) << thrown.what();
    }
  }
}

// The fallback sets the kind, and the thrown error supplies the domain and code. The system_error
// row holds the host's ECONNRESET, which is 104 on Linux, and must come out as Darwin's 54,
// because the retry rule knows only Darwin's numbers. Exceptions without a system error, and even
// a thrown int, become "rz.error" with code 0, which is not retried. The provider fallback carries
// no payload, so a lost connection caught with it is final.
TEST(SpeechStreamSessionErrorTest, AnyOtherCaughtErrorBecomesTheFallbackCarryingItsSystemError) {
  const auto native = [](const char* domain, int64_t code) {
    return std::make_exception_ptr(platform::NativeErrorException(platform::NativeError{domain, code, "", nullptr}));
  };
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    Kind fallback;
    E expected;
    bool retried;
  };
  const Case cases[] = {
      {"a lost connection on the socket", native("NSURLErrorDomain", -1005), Kind::transportFailed,
       E::transportFailed("NSURLErrorDomain", -1005), true},
      {"the same while opening", native("NSURLErrorDomain", -1005), Kind::handshakeFailed,
       E::handshakeFailed("NSURLErrorDomain", -1005), true},
      {"a refused connection", native("NSPOSIXErrorDomain", 61), Kind::handshakeFailed,
       E::handshakeFailed("NSPOSIXErrorDomain", 61), false},
      {"a system error in the system's numbering", std::make_exception_ptr(std::system_error(ECONNRESET, std::generic_category())),
       Kind::transportFailed, E::transportFailed("NSPOSIXErrorDomain", 54), true},
      {"a plain failure", std::make_exception_ptr(std::runtime_error("boom")), Kind::transportFailed,
       E::transportFailed("rz.error", 0), false},
      {"something that is no exception", std::make_exception_ptr(42), Kind::handshakeFailed,
       E::handshakeFailed("rz.error", 0), false},
      {"a failed recovery attempt", native("NSURLErrorDomain", -1005), Kind::provider, E::provider(), false},
      {"a plain failure of an attempt", std::make_exception_ptr(std::runtime_error("boom")), Kind::provider,
       E::provider(), false},
  };
  for (const Case& c : cases) {
    const E caught = speechStreamErrorOf(c.thrown, c.fallback);
    EXPECT_EQ(caught, c.expected) << c.name << ": " << caught.what();
    EXPECT_EQ(caught.mayBeRetried(), c.retried) << c.name;
  }
}

// Close code 1000 is enough by itself, whatever transport error comes with it. The TLS receipt
// needs three things together: a connectionClosed error, no close code, and -9805 in the
// NSOSStatusErrorDomain. Changing any one of them gives no receipt. A clean close can also be
// retried according to the retry table, as 1000 is, so code that asks both questions has to choose
// which answer comes first.
TEST(SpeechStreamTerminalReceiptTest, RecognisesOnlyACleanClose) {
  struct Case {
    E error;
    std::optional<SpeechStreamTerminalReceipt> receipt;
  } cases[] = {
      {E::connectionClosed(1000), SpeechStreamTerminalReceipt::webSocketNormal},
      {E::connectionClosed(1000, "NSPOSIXErrorDomain", 57), SpeechStreamTerminalReceipt::webSocketNormal},
      {E::connectionClosed(std::nullopt, "NSOSStatusErrorDomain", -9805),
       SpeechStreamTerminalReceipt::secureTransportGracefulEOF},
      {E::connectionClosed(1001), std::nullopt},
      {E::connectionClosed(1001, "NSOSStatusErrorDomain", -9805), std::nullopt},
      {E::connectionClosed(std::nullopt, "NSOSStatusErrorDomain", -9806), std::nullopt},
      {E::connectionClosed(std::nullopt, "NSPOSIXErrorDomain", -9805), std::nullopt},
      {E::connectionClosed(), std::nullopt},
      {E::transportFailed("NSOSStatusErrorDomain", -9805), std::nullopt},
      {E::handshakeTimedOut(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(recognizeTerminalReceipt(c.error), c.receipt) << c.error.what();
  // The raw strings are fixed separately from the enumerators, so renaming an enumerator must not
  // change them.
  EXPECT_STREQ(rawValue(SpeechStreamTerminalReceipt::webSocketNormal), "websocket_1000");
  EXPECT_STREQ(rawValue(SpeechStreamTerminalReceipt::secureTransportGracefulEOF), "tls_graceful_eof");
}

}  // namespace
}  // namespace rz
