// Network path snapshots, failure signals and their classification.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "dictation/NetworkQualitySignals.h"
#include "platform/cancellation.h"
#include "platform/native_error.h"
#include "providers/AlternateSpeechEvent.h"
#include "services/BetaServiceError.h"

namespace rz {
namespace {

using K = NetworkFailureSignal::Kind;
using S = NetworkTransportStage;

// Table-driven tests follow a network failure from thrown exception to user-facing verdict.
// NetworkFailureSignal::capture turns an exception and a stage into a signal, and
// NetworkQualityAssessment::failure weighs that signal against a path snapshot to give
// attribution, confidence, reason and a warning flag. Separate tests check how a platform path
// reduces to a snapshot and how domain and stage names are looked up. Most expectations compare
// whole diagnostic strings, so a change to a field's order or spelling fails here as well. The two
// path constants and the signal builder are shared and keep no state between tests.
NetworkPathSnapshot pathWithStatus(NetworkPathSnapshotStatus status) {
  NetworkPathSnapshot path;
  path.status = status;
  return path;
}

// Just the status is set, so the interface stays unavailable and the dns, ipv4 and ipv6 flags stay
// false. The path still counts as usable, because the verdicts below turn on the status and not on
// those fields.
const NetworkPathSnapshot kUsable = pathWithStatus(NetworkPathSnapshotStatus::satisfied);
const NetworkPathSnapshot kOffline = pathWithStatus(NetworkPathSnapshotStatus::unsatisfied);

// Builds the signals for the verdict table. An empty {} passed as the code means no code, which
// lets a row give a service category alone.
NetworkFailureSignal signal(K kind, std::optional<int64_t> code = std::nullopt,
                            std::optional<std::string> category = std::nullopt) {
  NetworkFailureSignal s;
  s.kind = kind;
  // The stage is the same for each row, so differences between verdicts in the table come from
  // kind, code, category or path.
  s.stage = S::streamingReceive;
  s.code = code;
  s.serviceCategory = std::move(category);
  return s;
}

TEST(NetworkFailureClassification, RulesAndUrlCodesGiveTheTabledVerdicts) {
  struct Case {
    const char* name;
    NetworkFailureSignal signal;
    NetworkPathSnapshot path;
    const char* verdict;  // attribution confidence reason warning
  };
  // A path that still requires a connection is judged like an offline one, while an unknown path
  // is not: the two timeout rows that use them end in local_network and transport_degraded.
  const NetworkPathSnapshot needsConnection = pathWithStatus(NetworkPathSnapshotStatus::requiresConnection);
  const NetworkPathSnapshot unknown = NetworkPathSnapshot::unknown();
  // The rows also fix precedence. Cancellation, provider errors and a revoked account keep their
  // verdict when offline, but an unavailable service gives way to local_path_unavailable. The path
  // is weighed before the URL code: -999 on a usable path is a quiet cancellation, yet offline it
  // becomes a local_network warning, unlike a signal whose kind is already cancelled. For secure
  // failures -1200 and -1204 are inside the range and -1205 falls through to
  // other_transport_failure.
  for (const auto& c : std::vector<Case>{
           {"cancelled, offline", signal(K::cancelled), kOffline, "non_network high cancellation false"},
           {"provider error, offline", signal(K::providerError), kOffline, "remote_service high provider_error true"},
           {"incomplete terminal", signal(K::incompleteTerminal), kUsable, "remote_service high provider_error true"},
           {"revoked account, offline", signal(K::serviceError, {}, "revoked"), kOffline,
            "non_network high unknown_failure false"},
           {"quota", signal(K::serviceError, {}, "quota_exceeded"), kUsable, "non_network high unknown_failure false"},
           {"service unavailable", signal(K::serviceError, {}, "unavailable"), kUsable,
            "unknown low service_unavailable true"},
           {"service unavailable, offline", signal(K::serviceError, {}, "unavailable"), kOffline,
            "local_network high local_path_unavailable true"},
           {"invalid response", signal(K::serviceError, {}, "invalid_response"), kUsable,
            "unknown low service_unavailable true"},
           {"service error without category", signal(K::serviceError), kUsable,
            "unknown low service_unavailable true"},
           {"timeout, requires connection", signal(K::handshakeTimeout), needsConnection,
            "local_network high local_path_unavailable true"},
           {"handshake timeout", signal(K::handshakeTimeout), kUsable, "transport_degraded medium request_timed_out true"},
           {"response timeout, unknown path", signal(K::responseTimeout), unknown,
            "transport_degraded medium request_timed_out true"},
           {"-1009", signal(K::urlError, -1009), kUsable, "local_network high not_connected true"},
           {"-1020", signal(K::urlError, -1020), kUsable, "local_network high not_connected true"},
           {"-1018", signal(K::urlError, -1018), kUsable, "local_network high not_connected true"},
           {"-1019", signal(K::urlError, -1019), kUsable, "local_network high not_connected true"},
           {"-1200", signal(K::urlError, -1200), kUsable, "transport_degraded medium secure_connection_failed true"},
           {"-1204", signal(K::urlError, -1204), kUsable, "transport_degraded medium secure_connection_failed true"},
           {"-1205 is outside the secure range", signal(K::urlError, -1205), kUsable,
            "transport_degraded medium other_transport_failure true"},
           {"-1006", signal(K::urlError, -1006), kUsable, "transport_degraded medium dns_failure true"},
           {"-1005", signal(K::urlError, -1005), kUsable, "transport_degraded medium connection_lost true"},
           {"-1004", signal(K::urlError, -1004), kUsable, "transport_degraded medium host_unavailable true"},
           {"-1003", signal(K::urlError, -1003), kUsable, "transport_degraded medium host_unavailable true"},
           {"-1001", signal(K::urlError, -1001), kUsable, "transport_degraded medium request_timed_out true"},
           {"-999", signal(K::urlError, -999), kUsable, "non_network high cancellation false"},
           {"-999, offline", signal(K::urlError, -999), kOffline, "local_network high local_path_unavailable true"},
           {"-1011", signal(K::urlError, -1011), kUsable, "transport_degraded medium other_transport_failure true"},
           {"url error without code", signal(K::urlError), kUsable, "unknown low unknown_failure true"},
           {"posix", signal(K::posixError, 54), kUsable, "transport_degraded medium other_transport_failure true"},
           {"other", signal(K::other, 3), kUsable, "unknown low unknown_failure true"},
       }) {
    const auto a = NetworkQualityAssessment::failure(c.signal, c.path);
    // All four parts are joined into one string, so a mismatch prints the complete verdict next to
    // the row's name.
    EXPECT_EQ(std::string(rawText(a.attribution)) + " " + rawText(a.confidence) + " " + rawText(a.reason) + " " +
                  (a.shouldShowWarning ? "true" : "false"),
              c.verdict)
        << c.name;
    // The assessment carries both of its inputs unchanged; its diagnostic line and its equality
    // depend on them.
    EXPECT_EQ(a.path, c.path) << c.name;
    EXPECT_EQ(a.signal, c.signal) << c.name;
  }
}

TEST(NetworkFailureClassification, ThrownErrorsBecomeSignals) {
  using platform::NativeError;
  using platform::NativeErrorException;
  // Taking the error by value with its own type matters: make_exception_ptr stores a copy of the
  // static type, so passing it through a base class would slice it and capture could not recognise
  // it.
  auto thrown = [](auto error) { return std::make_exception_ptr(error); };
  // Used on its own and also as the cause wrapped inside a receive failure, to show that both
  // routes give url_error with code -1005.
  const auto lost = thrown(NativeErrorException(NativeError{"NSURLErrorDomain", -1005, "lost", nullptr}));
  struct Case {
    const char* name;
    std::exception_ptr error;
    const char* description;
  };
  // A receive failure takes kind and code from its cause and adds its own close code, so 4001 over
  // the URL error yields both code=-1005 and webSocketCloseCode=4001. The POSIX row goes in as 104
  // and is expected as 54, so the number is translated on the way. An unrecognised exception
  // reports code=0, whereas a null exception_ptr is accepted and reports no code.
  for (const auto& c : std::vector<Case>{
           {"cancellation", thrown(platform::CancellationError()), "signal=cancelled stage=handshake"},
           {"receive failure over a URL error", thrown(AlternateSpeechWebSocketReceiveFailure(4001, lost)),
            "signal=url_error stage=handshake code=-1005 webSocketCloseCode=4001"},
           {"receive failure without close code",
            thrown(AlternateSpeechWebSocketReceiveFailure(std::nullopt,
                                                          thrown(NativeErrorException(NativeError::posix(104))))),
            "signal=posix_error stage=handshake code=54"},
           {"revoked account", thrown(BetaServiceError::revoked()),
            "signal=service_error stage=handshake serviceCategory=revoked"},
           {"service unavailable", thrown(BetaServiceError::unavailable("down", "r-1")),
            "signal=service_error stage=handshake serviceCategory=unavailable"},
           {"rate limited", thrown(BetaServiceError::signInRateLimited()),
            "signal=service_error stage=handshake serviceCategory=sign_in_rate_limited"},
           {"URL error", lost, "signal=url_error stage=handshake code=-1005"},
           {"task cancellation domain",
            thrown(NativeErrorException(NativeError{kTaskCancellationErrorDomain, 1, "", nullptr})),
            "signal=cancelled stage=handshake code=1"},
           {"closed before opening keeps its close code",
            thrown(AlternateSpeechWebSocketConnectionError::closedBeforeOpening(1006)),
            "signal=other stage=handshake webSocketCloseCode=1006"},
           {"handshake failed: URL domain and code",
            thrown(AlternateSpeechWebSocketConnectionError::handshakeFailed("NSURLErrorDomain", -1009)),
            "signal=url_error stage=handshake code=-1009"},
           {"handshake failed: POSIX domain",
            thrown(AlternateSpeechWebSocketConnectionError::handshakeFailed("NSPOSIXErrorDomain", 61)),
            "signal=posix_error stage=handshake code=61"},
           {"handshake failed: another domain",
            thrown(AlternateSpeechWebSocketConnectionError::handshakeFailed("OSStatus", -9806)),
            "signal=other stage=handshake code=-9806"},
           {"handshake timed out", thrown(AlternateSpeechWebSocketConnectionError::handshakeTimedOut()),
            "signal=handshake_timeout stage=handshake"},
           {"ping timed out", thrown(AlternateSpeechWebSocketConnectionError::pingTimedOut()),
            "signal=response_timeout stage=handshake"},
           {"anything else", thrown(std::runtime_error("odd")), "signal=other stage=handshake code=0"},
           {"nothing thrown", std::exception_ptr(), "signal=other stage=handshake"},
       }) {
    // Absent fields are left out of the description, so an exact match also proves that no stray
    // code, category or close code was set.
    EXPECT_EQ(NetworkFailureSignal::capture(c.error, S::handshake).diagnosticDescription(), c.description) << c.name;
  }
  // The stage comes from the caller's argument and not from the error: the same exception captured
  // at another stage reports that stage.
  EXPECT_EQ(NetworkFailureSignal::capture(lost, S::finalization).stage, S::finalization);
}

TEST(NetworkFailureClassification, TheProviderSocketsOpeningFailuresAreJudgedByWhatTheyCarry) {
  // Runs capture and classification back to back on a usable path, so the path cannot override
  // what the socket error itself says.
  auto verdictOf = [](AlternateSpeechWebSocketConnectionError error) {
    const auto a = NetworkQualityAssessment::failure(
        NetworkFailureSignal::capture(std::make_exception_ptr(error), S::handshake), kUsable);
    return std::string(rawText(a.attribution)) + " " + rawText(a.confidence) + " " + rawText(a.reason) +
           (a.shouldShowWarning ? " warn" : " quiet");
  };
  using E = AlternateSpeechWebSocketConnectionError;
  EXPECT_EQ(verdictOf(E::handshakeFailed("NSURLErrorDomain", -1009)), "local_network high not_connected warn");
  EXPECT_EQ(verdictOf(E::handshakeFailed("NSURLErrorDomain", -1001)), "transport_degraded medium request_timed_out warn");
  // The two timeouts become different signal kinds, handshake_timeout and response_timeout, but
  // share one verdict.
  EXPECT_EQ(verdictOf(E::handshakeTimedOut()), "transport_degraded medium request_timed_out warn");
  EXPECT_EQ(verdictOf(E::pingTimedOut()), "transport_degraded medium request_timed_out warn");
  // A close code alone does not identify a cause: the signal's kind is other, which gives a
  // low-confidence warning.
  EXPECT_EQ(verdictOf(E::closedBeforeOpening(1006)), "unknown low unknown_failure warn");
}

TEST(NetworkFailureClassification, ACloseBeforeOpeningIsUnknownOnAUsablePath) {
  NetworkFailureSignal closed;
  closed.kind = K::other;
  closed.stage = S::handshake;
  closed.webSocketCloseCode = 1008;
  const auto a = NetworkQualityAssessment::failure(closed, kUsable);
  // Pins the order of the full line: verdict first, then path, then signal. The unset code and
  // service category do not appear in it.
  EXPECT_EQ(a.diagnosticDescription(),
            "attribution=unknown confidence=low reason=unknown_failure warning=true pathStatus=satisfied "
            "interface=unavailable expensive=false constrained=false dns=false ipv4=false ipv6=false "
            "signal=other stage=handshake webSocketCloseCode=1008");
  // Verdicts that differ only in their path or in the signal's stage differ.
  auto otherStage = closed;
  otherStage.stage = S::streamingSend;
  EXPECT_NE(a, NetworkQualityAssessment::failure(otherStage, kUsable));
  auto constrained = kUsable;
  // The status stays satisfied, so the verdict itself is unchanged and just the stored path makes
  // the two assessments unequal.
  constrained.isConstrained = true;
  EXPECT_NE(a, NetworkQualityAssessment::failure(closed, constrained));
}

TEST(NetworkFailureClassification, DomainsAndStageNames) {
  EXPECT_EQ(NetworkFailureSignal::kindForDomain("NSURLErrorDomain"), K::urlError);
  EXPECT_EQ(NetworkFailureSignal::kindForDomain("NSPOSIXErrorDomain"), K::posixError);
  EXPECT_EQ(NetworkFailureSignal::kindForDomain(kTaskCancellationErrorDomain), K::cancelled);
  // Domains match exactly, including case. An unknown or empty domain falls back to other instead
  // of failing.
  EXPECT_EQ(NetworkFailureSignal::kindForDomain("nsurlerrordomain"), K::other);
  EXPECT_EQ(NetworkFailureSignal::kindForDomain(""), K::other);
  // Stage names are accepted in camel case and in snake case, the spelling used in diagnostic
  // lines.
  EXPECT_EQ(networkTransportStageNamed("healthProbe"), S::healthProbe);
  EXPECT_EQ(networkTransportStageNamed("health_probe"), S::healthProbe);
  EXPECT_EQ(networkTransportStageNamed("providerTerminal"), S::providerTerminal);
  // A different capital is enough to miss, and a miss gives nullopt, so callers must handle the
  // case of no stage.
  EXPECT_EQ(networkTransportStageNamed("Handshake"), std::nullopt);
  EXPECT_EQ(networkTransportStageNamed(""), std::nullopt);
}

TEST(NetworkPathSnapshotTest, PathsReduceToStatusFirstListedInterfaceAndFlags) {
  using I = platform::NetworkInterfaceKind;
  struct Case {
    const char* name;
    platform::NetworkPath path;
    const char* description;
    bool unavailable;
  };
  // A default NetworkPath is satisfied, wired and supports dns, ipv4 and ipv6. The interface is
  // picked by a fixed preference and not by its position in the path's list: {wiredEthernet, wifi}
  // gives wifi and {other, loopback} gives loopback. An empty list gives unavailable. The five
  // booleans are expensive, constrained, dns, ipv4 and ipv6, in that order.
  for (const auto& c : std::vector<Case>{
           {"wired", {}, "pathStatus=satisfied interface=wired_ethernet expensive=false constrained=false dns=true "
                         "ipv4=true ipv6=true", false},
           {"wifi before wired",
            {platform::NetworkPathStatus::satisfied, {I::wiredEthernet, I::wifi}, true, true, true, false, true},
            "pathStatus=satisfied interface=wifi expensive=true constrained=true dns=true ipv4=false ipv6=true",
            false},
           {"loopback before other",
            {platform::NetworkPathStatus::requiresConnection, {I::other, I::loopback}, false, false, false, false,
             false},
            "pathStatus=requires_connection interface=loopback expensive=false constrained=false dns=false "
            "ipv4=false ipv6=false",
            true},
           {"cellular only", {platform::NetworkPathStatus::satisfied, {I::cellular}, true, false, true, true, false},
            "pathStatus=satisfied interface=cellular expensive=true constrained=false dns=true ipv4=true ipv6=false",
            false},
           {"none", {platform::NetworkPathStatus::unsatisfied, {}, false, false, false, false, false},
            "pathStatus=unsatisfied interface=unavailable expensive=false constrained=false dns=false ipv4=false "
            "ipv6=false",
            true},
       }) {
    const auto snapshot = NetworkPathSnapshot::of(c.path);
    EXPECT_EQ(snapshot.diagnosticDescription(), c.description) << c.name;
    // Unsatisfied and requiresConnection both count as locally unavailable, even when the path
    // lists an interface, as the loopback row does.
    EXPECT_EQ(snapshot.isLocallyUnavailable(), c.unavailable) << c.name;
  }
  // Not knowing the path must not be taken for being offline, or failures would be blamed on the
  // local network without evidence.
  EXPECT_FALSE(NetworkPathSnapshot::unknown().isLocallyUnavailable());
  auto oneFlag = NetworkPathSnapshot::of({});
  oneFlag.supportsIPv6 = false;
  // Equality covers the flags too, so a change of one flag is enough to make two snapshots differ.
  EXPECT_NE(oneFlag, NetworkPathSnapshot::of({}));
}

}  // namespace
}  // namespace rz
