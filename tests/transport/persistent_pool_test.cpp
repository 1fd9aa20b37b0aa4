// The pool of persistent transports: one per dictation service origin, for
// the life of the process, maintained from the moment it is handed out.
//
// The pool signs with the process-wide connection identity, which stays
// bound to the first test's home for the rest of the process; this file
// sorts after the identity's own tests so that running the whole binary in
// one process leaves those intact.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/coro.h"
#include "speechstream/connection_test_support.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationTransport.h"

namespace rz {
namespace {

class PoolTest : public test::LoopbackTest {
 protected:
  PoolTest() { PersistentDictationPool::resetForTesting(); }
  ~PoolTest() override { PersistentDictationPool::resetForTesting(); }

  // No account session: maintenance runs without going on the network.
  static std::shared_ptr<DictationRelay> relay(const std::string& origin, const std::string& route) {
    return std::make_shared<DictationRelay>(origin, [] { return std::optional<std::string>(); },
                                            [] {}, route, "kv_stream_", "DictationRelay",
                                            std::string("1"));
  }
};

TEST_F(PoolTest, OneTransportPerServiceOriginStartedOnFirstUse) {
  auto first = PersistentDictationPool::transport(relay("https://a.example", "v3/dictation"));
  auto again = PersistentDictationPool::transport(relay("https://a.example", "v9/other"));
  auto other = PersistentDictationPool::transport(relay("https://b.example", "v3/dictation"));

  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  // The transport keeps the relay it was created with.
  EXPECT_EQ(again->relay().routePrefix, "v3/dictation");
  // Handing a transport out started its maintenance (queued on the actor
  // ahead of this read).
  for (const auto& transport : {first, other}) {
    auto snapshot = test::startOnMain(transport->snapshotForTesting());
    ASSERT_TRUE(finish(snapshot));
    ASSERT_TRUE(snapshot->value);
    EXPECT_TRUE(snapshot->value->maintaining);
  }
}

}  // namespace
}  // namespace rz
