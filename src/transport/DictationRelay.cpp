#include "transport/DictationRelay.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "foundation/BuildPolicy.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/settings_store.h"
#include "platform/main_loop.h"
#include "platform/random.h"

namespace rz {

namespace {

std::mutex& installationLock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::string>& installationValue() {
  static std::optional<std::string> value;
  return value;
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

struct Pool {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<PersistentDictationTransport>> transports;
};

Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

std::string DictationRelay::installationID() {
  std::lock_guard<std::mutex> guard(installationLock());
  auto& value = installationValue();
  if (value) return *value;
  auto& defaults = TaskTestRuntime::defaults();
  const auto stored = defaults.string(kInstallationIDKey);
  if (stored && isUUID(*stored)) {
    value = lowercased(*stored);
  } else {
    value = lowercased(platform::makeUUID());
    defaults.set(kInstallationIDKey, platform::PlistValue(*value));
  }
  return *value;
}

void DictationRelay::resetInstallationIDForTesting() {
  std::lock_guard<std::mutex> guard(installationLock());
  installationValue().reset();
}

std::string DictationRelay::poolKey() const {
  return serviceOrigin == ServiceOrigin::releaseTest ? "release-test" : "production";
}

PersistentDictationTransport::PersistentDictationTransport(std::shared_ptr<DictationRelay> relay)
    : relay_(std::move(relay)), confirmedConnection_(std::make_shared<ConfirmedConnection>()) {}

std::optional<std::string> PersistentDictationTransport::confirmedCredential() const {
  std::lock_guard<std::mutex> guard(confirmedConnection_->lock);
  return confirmedConnection_->credential;
}

std::shared_ptr<PersistentDictationTransport> PersistentDictationPool::transport(
    const std::shared_ptr<DictationRelay>& relay) {
  auto& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  auto& slot = p.transports[relay->poolKey()];
  if (!slot) slot = std::make_shared<PersistentDictationTransport>(relay);
  return slot;
}

void PersistentDictationPool::resetForTesting() {
  auto& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  p.transports.clear();
}

std::shared_ptr<DictationRelay> DictationProductComposition::relay() {
  static const std::shared_ptr<DictationRelay> product = [] {
    auto relay = std::make_shared<DictationRelay>();
    relay->serviceOrigin = AppBuildPolicy::channel() == "release-test"
                               ? DictationRelay::ServiceOrigin::releaseTest
                               : DictationRelay::ServiceOrigin::production;
    return relay;
  }();
  return product;
}

void DictationProductComposition::prepare(uint64_t, SpeechStreamMode, PrepareCompletion completion) {
  // The signed persistent connection is not built: nothing can be prepared.
  platform::MainLoop::shared().post([completion = std::move(completion)] {
    if (completion) completion(nullptr, std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
  });
}

}  // namespace rz
