// The loopback dictation service as a program of its own, for running the
// helper against something that answers like the real service.
//
//   loopback-dictation-service PORT SAMPLES-FOLDER CA-FOLDER
//
// PORT 0 picks a free port; the port is the first line of standard output
// either way. The certificate authority in CA-FOLDER is made on first run
// and kept (its "test-ca.pem" is what a client trusts). Commands, one per
// line on standard input, each answered with a line:
//   "sample NAME"       later requests recognise that sample (the first by
//                       name until then);
//   "drop-after BYTES"  the next request to reach BYTES of audio loses its
//                       connection there, once, as a network would drop it;
//   "refuse-streaming"  streaming connections are refused (503) from now
//                       on; the batch recovery route still answers;
//   "refuse-after-drop" the same, from the moment the armed drop happens;
//   "outage-after-drop MS"  at the armed drop the whole service goes away
//                       and listens again on the same port MS later;
//   "stall-after BYTES MS"  the next request to reach BYTES of audio stalls
//                       there once: nothing of it is read or answered for
//                       MS, the connection open;
//   "ignore-finish"     the next request's finish goes unanswered, the
//                       connection open (a service that dies as the client
//                       finishes, with "stop" after it);
//   "batch-fail STATUS" the batch recovery route answers STATUS (0: the
//                       sample's transcript again);
//   "slow-ready MS"     the next connection is greeted MS late, as a slow
//                       service would answer;
//   "stop"              the service stops listening: connections are
//                       refused from now on.
// The service's evidence archive routes ("/v3/dictation/archive/...") are
// answered as the loopback evidence archive answers them, and each request
// prints one line: "archive checkpoint dictation=ID after=N events=M
// first=KIND last=KIND [history=R] status=S" for a batch (S 200 when
// stored; R the records of the event history's file it carried), "archive
// owner status=S", "archive audio bytes=N status=S".
// The program ends when standard input closes or it is killed. Each
// release of words prints them ("words ..." while a segment grows,
// "completed ..." once it is done), and each finished or dropped request
// prints how its audio compared with the sample.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "sample_recognizer.h"
#include "support/dictation_draft_service.h"
#include "support/dictation_service.h"
#include "support/dictation_speech_session.h"
#include "support/evidence_archive.h"
#include "support/gzip_bytes.h"
#include "support/test_tls.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << "loopback-dictation-service: " << problem << "\n"
            << "usage: loopback-dictation-service PORT SAMPLES-FOLDER CA-FOLDER\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace rz;
  if (argc != 4) return usage("expected three arguments");
  const std::string portText = argv[1];
  char* end = nullptr;
  const long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535)
    return usage("the port \"" + portText + "\" is not a number from 0 to 65535");
  // A client that goes away mid-write must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    auto samples = tools::loadSpeechSamples(argv[2]);
    const auto authority = test::TestCertificateAuthority::reuseOrCreate(argv[3]);

    std::mutex outputMutex;
    auto say = [&outputMutex](const std::string& line) {
      std::lock_guard guard(outputMutex);
      std::cout << line << std::endl;
    };

    test::DictationSpeechScript speech;
    speech.onStart = {R"({"type":"session.ready","version":3,"audio_receipts_version":1})"};
    speech.reportProgress = true;
    speech.audioReceipts = true;
    // A long-lived process: the audio is counted and compared, never kept.
    speech.keepAudio = false;
    test::DictationSpeechSessions sessions(speech);
    auto draft = std::make_shared<test::DictationDraftService>();
    // "refuse-after-drop": streaming connections are refused from the moment
    // the armed drop happens.
    std::atomic<bool> refuseAfterDrop{false};
    std::atomic<test::DictationService*> running{nullptr};
    // "outage-after-drop MS": at the armed drop the whole service goes away
    // (every connection cut, nothing listening) and comes back on the same
    // port MS later. The restart runs on a thread of its own: a connection
    // thread cannot end the service it belongs to.
    std::atomic<int> outageMilliseconds{0};
    std::mutex outageMutex;
    std::condition_variable outageWake;
    bool outageDue = false;
    bool quitting = false;
    tools::SampleRecognizer recognizer(
        std::move(samples), draft,
        [say, &refuseAfterDrop, &running, &outageMilliseconds, &outageMutex, &outageWake,
         &outageDue](const tools::AudioCheck& check) {
          if (check.dropped && refuseAfterDrop.exchange(false)) {
            if (auto* service = running.load()) service->refuseUpgrades(503);
          }
          say(check.describe());
          if (check.dropped && outageMilliseconds.load() > 0) {
            std::lock_guard guard(outageMutex);
            outageDue = true;
            outageWake.notify_all();
          }
        },
        [say](const tools::Release& release) { say(release.describe()); });
    test::DictationServiceScript script;
    script.keepAudio = false;
    // "slow-ready MS": the next connection says hello MS late, as a slow
    // service would; the upgrade itself is answered at once.
    auto readyDelay = std::make_shared<std::atomic<int>>(0);
    script.hello = [readyDelay](const test::DictationConnectionAttempt& attempt) -> std::optional<std::string> {
      if (const int delay = readyDelay->exchange(0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      return test::DictationService::standardHello(attempt.connectionID);
    };
    sessions.install(script);
    draft->install(script);
    recognizer.install(script);

    // The archive's routes, answered beside the service's own.
    test::LoopbackEvidenceArchive archive(authority);
    auto archiveRoutes = [&archive, say](const test::PeerUpgradeRequest& request,
                                         const std::string& body) -> std::optional<test::PeerPlainReply> {
      auto reply = archive.answerServiceRoute(request, body);
      if (!reply) return std::nullopt;
      const std::string path = request.target.substr(0, request.target.find('?'));
      const std::string prefix = "/v3/dictation/archive/";
      const std::string route = path.substr(prefix.size());
      std::string line = "archive " + route;
      if (route == "checkpoint") {
        const auto batch = nlohmann::json::parse(test::gunzipBytes(body).value_or(""), nullptr, false);
        const auto events = batch.is_object() ? batch.value("events", nlohmann::json::array()) : nlohmann::json();
        line += " dictation=" + (batch.is_object() ? batch.value("dictation_id", "?") : std::string("?"));
        line += " after=" + (batch.is_object() ? std::to_string(batch.value("after", int64_t{0})) : std::string("?"));
        line += " events=" + std::to_string(events.is_array() ? events.size() : 0);
        if (events.is_array() && !events.empty()) {
          line += " first=" + events.front().value("kind", std::string("?"));
          line += " last=" + events.back().value("kind", std::string("?"));
        }
        // The event history's file the checkpoint carried: its records, counted.
        if (batch.is_object() && batch.contains("diagnostics_file")) {
          const auto file = batch["diagnostics_file"].value("gzip_base64", std::string());
          const auto bytes = platform::base64Decode(file).value_or(std::vector<uint8_t>{});
          const auto lines = test::gunzipBytes(std::string(bytes.begin(), bytes.end())).value_or("");
          const auto count = std::count(lines.begin(), lines.end(), '\n');
          line += " history=" + std::to_string(count > 0 ? count - 1 : 0);
        }
      } else if (route == "audio") {
        line += " bytes=" + std::to_string(body.size());
      }
      say(line + " status=" + std::to_string(reply->status));
      return reply;
    };
    auto service =
        std::make_unique<test::DictationService>(&authority, std::vector{script}, static_cast<uint16_t>(port));
    service->setPlainHandler(archiveRoutes);
    running = service.get();
    say(std::to_string(service->server().port()));
    // The batch recovery route answers whole recordings; "batch-fail STATUS"
    // makes it answer with that status instead until "batch-fail 0".
    auto batchFailure = std::make_shared<std::atomic<int>>(0);
    auto batchHandler = [&recognizer, say, batchFailure](const test::DictationBatchUpload& upload, std::size_t) {
      std::string describe;
      test::PeerPlainReply reply = recognizer.answerBatch(upload.body, describe);
      if (const int status = batchFailure->load(); status != 0) {
        reply = {};
        reply.status = status;
        describe += " answered " + std::to_string(status);
      }
      say(describe);
      return reply;
    };
    service->setBatchHandler(batchHandler);
    const auto listeningPort = service->server().port();
    std::mutex serviceMutex;
    std::thread restarter([&] {
      std::unique_lock lock(outageMutex);
      for (;;) {
        outageWake.wait(lock, [&] { return outageDue || quitting; });
        if (quitting) return;
        outageDue = false;
        const int milliseconds = outageMilliseconds.exchange(0);
        lock.unlock();
        {
          std::lock_guard guard(serviceMutex);
          running = nullptr;
          service.reset();
        }
        say("outage");
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        {
          std::lock_guard guard(serviceMutex);
          service = std::make_unique<test::DictationService>(&authority, std::vector{script}, listeningPort);
          service->setBatchHandler(batchHandler);
          service->setPlainHandler(archiveRoutes);
          running = service.get();
        }
        say("restarted");
        lock.lock();
      }
    });

    for (std::string line; std::getline(std::cin, line);) {
      if (line.rfind("sample ", 0) == 0) {
        const std::string name = line.substr(7);
        say(recognizer.select(name) ? "sample " + name : "no sample " + name);
      } else if (line.rfind("drop-after ", 0) == 0) {
        const std::string count = line.substr(11);
        char* last = nullptr;
        const unsigned long long bytes = std::strtoull(count.c_str(), &last, 10);
        if (count.empty() || *last != '\0' || bytes == 0) {
          say("not a byte count: " + count);
        } else {
          recognizer.dropAfter(bytes);
          say("drop-after " + count);
        }
      } else if (line.rfind("stall-after ", 0) == 0) {
        const std::string arguments = line.substr(12);
        char* last = nullptr;
        const unsigned long long bytes = std::strtoull(arguments.c_str(), &last, 10);
        char* end = nullptr;
        const long hold = *last == ' ' ? std::strtol(last + 1, &end, 10) : 0;
        if (bytes == 0 || !end || *end != '\0' || hold <= 0 || hold > 60000) {
          say("not a byte count and a duration: " + arguments);
        } else {
          recognizer.stallAfter(bytes, std::chrono::milliseconds(hold));
          say("stall-after " + arguments);
        }
      } else if (line.rfind("batch-fail ", 0) == 0) {
        const std::string status = line.substr(11);
        char* last = nullptr;
        const long value = std::strtol(status.c_str(), &last, 10);
        if (status.empty() || *last != '\0' || value < 0 || value > 599) {
          say("not a status: " + status);
        } else {
          batchFailure->store(static_cast<int>(value));
          say("batch-fail " + status);
        }
      } else if (line.rfind("outage-after-drop ", 0) == 0) {
        const std::string duration = line.substr(18);
        char* last = nullptr;
        const long value = std::strtol(duration.c_str(), &last, 10);
        if (duration.empty() || *last != '\0' || value <= 0 || value > 600000) {
          say("not a duration: " + duration);
        } else {
          outageMilliseconds = static_cast<int>(value);
          say("outage-after-drop " + duration);
        }
      } else if (line.rfind("slow-ready ", 0) == 0) {
        const std::string duration = line.substr(11);
        char* last = nullptr;
        const long value = std::strtol(duration.c_str(), &last, 10);
        if (duration.empty() || *last != '\0' || value <= 0 || value > 60000) {
          say("not a duration: " + duration);
        } else {
          readyDelay->store(static_cast<int>(value));
          say("slow-ready " + duration);
        }
      } else if (line == "ignore-finish") {
        recognizer.ignoreNextFinish();
        say("ignore-finish");
      } else if (line == "refuse-after-drop") {
        refuseAfterDrop = true;
        say("refuse-after-drop");
      } else if (line == "refuse-streaming") {
        std::lock_guard guard(serviceMutex);
        if (service) service->refuseUpgrades(503);
        say("refuse-streaming");
      } else if (line == "stop") {
        std::lock_guard guard(serviceMutex);
        running = nullptr;
        service.reset();
        say("stopped");
      } else if (!line.empty()) {
        say("unknown command: " + line);
      }
    }
    {
      std::lock_guard guard(outageMutex);
      quitting = true;
      outageWake.notify_all();
    }
    restarter.join();
  } catch (const std::exception& e) {
    std::cerr << "loopback-dictation-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
