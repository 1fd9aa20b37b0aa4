#include "services/AccountSessionRenewal.h"

#include "platform/main_loop.h"

namespace rz {

const char* AccountSessionRenewal::rawText(Outcome outcome) {
  switch (outcome) {
    case Outcome::renewed: return "renewed";
    case Outcome::notDue: return "notDue";
    case Outcome::signInRequired: return "signInRequired";
    case Outcome::unavailable: return "unavailable";
    case Outcome::unconfigured: return "unconfigured";
  }
  return "unavailable";
}

void AccountSessionRenewal::perform(const std::string&, const std::optional<platform::ParsedURL>& origin,
                                    const std::filesystem::path&, platform::WallTime,
                                    std::function<void(Outcome)> completion) {
  const Outcome outcome = origin ? Outcome::unavailable : Outcome::unconfigured;
  platform::MainLoop::shared().post([completion = std::move(completion), outcome] {
    if (completion) completion(outcome);
  });
}

IdleAccountSessionRenewal::IdleAccountSessionRenewal(Work work,
                                                     std::function<void(const std::string&)> signInRequired,
                                                     std::function<void(const std::string&)> record)
    : work_(std::move(work)), signInRequired_(std::move(signInRequired)), record_(std::move(record)) {}

bool IdleAccountSessionRenewal::tick(const std::optional<std::string>&, platform::WallTime, double, double, bool) {
  return false;
}

}  // namespace rz
