// The helper's other loopback peers as one program, for running the helper
// in a world of its own beside tools/loopback-dictation-service (which also
// answers the evidence archive's routes): the account service with one
// signed-in account, the event-history collector and the product-usage
// analytics peer.
//
//   loopback-peers CA-FOLDER RECEIVED-FILE
//
// CA-FOLDER's certificate authority is made on first run and kept (the
// dictation service shares it). Standard output starts with four lines:
//   "account ORIGIN"      what "RirerezuduServiceURL" names
//   "session TOKEN"       the signed-in account's session token
//   "collector ORIGIN"    what "RirerezuduEventHistoryCollectorURL" names
//   "analytics ORIGIN"    the analytics peer (project token
//                         "phc_loopback_peers_demo")
// RECEIVED-FILE is a JSON object of what each peer received, rewritten
// whenever that changes: counts, routes, record categories and event names,
// never the records' text. The program ends when standard input closes or
// it is killed.

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/account_service.h"
#include "support/analytics_service.h"
#include "support/event_history_collector.h"
#include "support/test_tls.h"

namespace {

using nlohmann::json;

json accountReceived(const rz::test::AccountService& account, const std::string& session) {
  std::map<std::string, int> routes;
  const auto requests = account.requests();
  for (const auto& request : requests) {
    std::string route = request.target.substr(0, request.target.find('?'));
    if (route.starts_with("/")) route.erase(0, 1);
    ++routes[request.method + " " + route];
  }
  return {{"requests", requests.size()},
          {"routes", routes},
          {"signedIn", account.sessionActive(session)},
          {"revoked", account.revokedSessions().size()}};
}

json collectorReceived(const rz::test::EventHistoryCollector& collector) {
  std::map<std::string, int> categories;
  const auto lines = collector.acceptedEventLines();
  for (const auto& line : lines) {
    const auto event = json::parse(line, nullptr, false);
    ++categories[event.is_object() ? event.value("category", "?") : "?"];
  }
  return {{"uploads", collector.uploads().size()},
          {"acceptedBatches", collector.accepted().size()},
          {"records", lines.size()},
          {"categories", categories}};
}

json analyticsReceived(const rz::test::AnalyticsService& analytics) {
  std::map<std::string, int> events;
  const auto bodies = analytics.acceptedBodies();
  for (const auto& body : bodies) {
    const auto event = json::parse(body, nullptr, false);
    ++events[event.is_object() ? event.value("event", "?") : "?"];
  }
  return {{"requests", analytics.requests().size()}, {"events", events}};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace rz;
  if (argc != 3) {
    std::cerr << "usage: loopback-peers CA-FOLDER RECEIVED-FILE\n";
    return 2;
  }
  // A client that goes away mid-write must not end the peers.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const auto authority = test::TestCertificateAuthority::reuseOrCreate(argv[1]);
    const std::filesystem::path received = argv[2];
    test::AccountService account(authority);
    const std::string session = account.issueSession();
    test::EventHistoryCollector collector(authority);
    test::AnalyticsService analytics(authority, "phc_loopback_peers_demo");
    std::cout << "account " << account.baseURL() << "\n"
              << "session " << session << "\n"
              << "collector " << collector.origin() << "\n"
              << "analytics " << analytics.origin() << std::endl;

    std::atomic<bool> ended{false};
    std::thread input([&ended] {
      for (std::string line; std::getline(std::cin, line);) {
      }
      ended = true;
    });
    input.detach();
    std::string written;
    for (;;) {
      const bool last = ended.load();
      const json now = {{"account", accountReceived(account, session)},
                        {"collector", collectorReceived(collector)},
                        {"analytics", analyticsReceived(analytics)}};
      if (const auto text = now.dump(1) + "\n"; text != written) {
        if (const auto error = platform::files::atomicWrite(received, text, 0644)) {
          std::cerr << "loopback-peers: cannot write " << received << ": " << error.message() << "\n";
          return 1;
        }
        written = text;
      }
      if (last) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  } catch (const std::exception& e) {
    std::cerr << "loopback-peers: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
