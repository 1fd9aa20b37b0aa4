#pragma once
// The simulated desktop's Accessibility (accessibility.h), and what a test or
// a scenario scripts of it: whether this process is trusted, how element
// reads fail, what the messaging time-outs answer, the calls made into other
// applications and the observers' notifications.
//
// Its answers come from the desktop's one world (the elements, their windows
// and applications, the focus), which it shares with the other facilities of
// the same `SimulatedDesktop`: a paste, a click and a read see the same
// element. What only Accessibility reads (trust, read errors, time-outs,
// call records, observer faults) is scripted here, beside the calls that
// read it.
//
// Thread safety: every member may be called from any thread; each takes the
// world's lock. Observers and the call observer run with no lock held.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.h"

namespace rz::platform {

struct DesktopState;

class SimulatedAccessibility final : public Accessibility {
 public:
  explicit SimulatedAccessibility(DesktopState& state) : state_(state) {}
  bool isProcessTrustedWithOptions(bool prompt) override;
  ax::ElementRead elementAtPosition(Point quartzPoint) override;
  ax::ElementRead focusedElement() override;
  ax::Element applicationElement(int32_t pid) const override;
  std::optional<Point> currentPointerQuartzLocation() override;
  std::optional<ax::ElementDescription> describe(const ax::Element& element) override;
  ax::AttributeRead copyAttributeValue(const ax::Element& element, const std::string& attribute) override;
  std::pair<int32_t, bool> isAttributeSettable(const ax::Element& element, const std::string& attribute) override;
  int32_t setAttributeValue(const ax::Element& element, const std::string& attribute,
                            const ax::AttributeValue& value) override;
  ax::AttributeRead copyParameterizedAttributeValue(const ax::Element& element, const std::string& attribute,
                                                    const ax::AttributeValue& parameter) override;
  int32_t performAction(const ax::Element& element, const std::string& action) override;
  std::pair<int32_t, std::vector<std::string>> copyActionNames(const ax::Element& element) override;
  ax::ActionNamesRead copyActionNameList(const ax::Element& element) override;
  std::pair<int32_t, int32_t> processIdentifier(const ax::Element& element) override;
  int32_t setMessagingTimeout(float seconds) override;
  std::pair<int32_t, std::optional<ax::Observer>> createObserver(int32_t pid, ax::ObserverCallback callback) override;
  int32_t addNotification(const ax::Observer& observer, const ax::Element& element, const std::string& notification,
                          ax::ObserverContext context) override;
  int32_t removeNotification(const ax::Observer& observer, const ax::Element& element,
                             const std::string& notification) override;
  void addObserverToRunLoop(const ax::Observer& observer) override;
  void removeObserverFromRunLoop(const ax::Observer& observer) override;
  ax::MultipleAttributeRead copyMultipleAttributeValues(const ax::Element& element,
                                                        const std::vector<std::string>& attributes) override;
  std::pair<int32_t, int64_t> attributeValueCount(const ax::Element& element, const std::string& attribute) override;
  ax::AttributeRead copyAttributeValues(const ax::Element& element, const std::string& attribute, int64_t index,
                                        int64_t maxValues) override;
  int32_t setElementMessagingTimeout(const ax::Element& element, float seconds) override;

  // ---- Scripting: trust and reads.
  void setTrusted(bool trusted);
  void setGrantOnPrompt(bool grant);
  // Every element read answers `error` (kSuccess restores normal reads).
  void setElementReadError(int32_t error);
  // Readiness that changes between reads: each following element read by
  // position or focus first makes the next of `errors` the answer of every
  // read (the last one stays).
  void setElementReadErrorSequence(std::vector<int32_t> errors);

  // ---- Scripting: messaging time-outs.
  // What the next messaging time-out settings answer.
  void setMessagingTimeoutResult(int32_t result);
  Duration messagingTimeout() const;
  // The messaging time-outs set on single elements and not yet reset, by
  // element identity.
  std::map<uint64_t, Duration> elementMessagingTimeouts() const;

  // ---- Scripting: calls into other applications.
  // Starts (or stops) keeping every call into another application, for a
  // test that reads them back; nothing is kept until asked.
  void recordCalls(bool record);
  // Every call into another application since recording started (bounded;
  // the oldest go).
  std::vector<ax::CallRecord> calls() const;
  // Calls blocked on a hung application whose wait has not yet ended on the
  // desktop's clock (a test advances the clock once its callers are there).
  std::size_t callsWaitingOnTheClock() const;
  // Runs at every call into another application (as `calls` records it),
  // before the call answers, on the calling thread with no lock held (none:
  // no observer).
  void setCallObserver(std::function<void(const ax::CallRecord& call)> observer);

  // ---- Scripting: observers and notifications.
  // Creating an observer for `pid` answers `error` (kSuccess restores).
  void setObserverCreationError(int32_t pid, int32_t error);
  // The elements of `pid` do not send these notifications ("*": none at all).
  void setUnsupportedNotifications(int32_t pid, std::set<std::string> notifications);
  // Sends a notification about the element, as its host would.
  void postNotification(const ax::Element& element, const std::string& notification);
  // Notification registrations still held by observers.
  std::size_t registeredNotificationCount() const;

 private:
  ax::ElementRead hitTest(Point quartzPoint);
  // One attribute of a known element as the desktop answers it; the caller
  // holds the lock and has waited for the application.
  ax::AttributeRead attributeLocked(const ax::Element& element, const std::string& attribute);
  DesktopState& state_;
};

}  // namespace rz::platform
