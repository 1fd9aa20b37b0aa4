// The contract tables: their sizes (which the collector shares) and the
// entries that distinguish one table from another.

#include <gtest/gtest.h>

#include "eventhistory/EventHistoryContract.h"

namespace rz {
namespace {

using Contract = EventHistoryContract;

TEST(EventHistoryContract, TablesHoldTheAgreedNumberOfEntries) {
  EXPECT_EQ(Contract::categories().size(), 305u);
  EXPECT_EQ(Contract::descriptions().size(), 88u);
  EXPECT_EQ(Contract::descriptionList().size(), 88u);
  EXPECT_EQ(Contract::textFields().size(), 3u);
  EXPECT_EQ(Contract::uuidFields().size(), 22u);
  EXPECT_EQ(Contract::booleanFields().size(), 87u);
  EXPECT_EQ(Contract::numberFields().size(), 108u);
  EXPECT_EQ(Contract::enumFields().size(), 68u);
  EXPECT_EQ(Contract::values().size(), 1'529u);
  EXPECT_EQ(Contract::fieldEnums().size(), 48u);
  EXPECT_EQ(Contract::boundedIntegers().size(), 42u);
  // The shared 21 keys and five more that name credentials as plainly.
  EXPECT_EQ(Contract::sensitiveTextKeys().size(), 26u);
}

TEST(EventHistoryContract, SpotValuesOfEachTable) {
  struct Case {
    const Contract::TextSet& table;
    const char* entry;
    bool present;
  };
  const Case cases[] = {
      {Contract::categories(), "AXUIElement", true},
      {Contract::categories(), "WebActionDiscovery", true},
      {Contract::categories(), "REDACTED", true},
      {Contract::categories(), "General", false},
      {Contract::categories(), "webaction", false},
      {Contract::descriptions(), "[App] dictation ended without insertion:", true},
      {Contract::descriptions(), "[WebInterface] request rejected", true},
      {Contract::descriptions(), "[App] launched", false},
      {Contract::textFields(), "dictatedText", true},
      {Contract::textFields(), "documentText", true},
      {Contract::textFields(), "selectedText", true},
      {Contract::textFields(), "text", false},
      {Contract::uuidFields(), "server_request_id", true},
      {Contract::uuidFields(), "requestId", true},
      {Contract::uuidFields(), "requestid", false},
      {Contract::booleanFields(), "webActionMouseHeld", true},
      {Contract::booleanFields(), "gap", true},
      {Contract::numberFields(), "webActionAXError", true},
      {Contract::numberFields(), "status", true},
      {Contract::enumFields(), "status", true},
      {Contract::enumFields(), "bubbleSurface", true},
      {Contract::values(), "no_apple_word", true},
      {Contract::values(), "missing_final_transcript", true},
      {Contract::values(), "supervisor_ready", true},
      {Contract::values(), "Missing_final_transcript", false},
      {Contract::sensitiveTextKeys(), "accesstoken", true},
      {Contract::sensitiveTextKeys(), "requestheaders", true},
      {Contract::sensitiveTextKeys(), "privatekey", true},
      {Contract::sensitiveTextKeys(), "pin", true},
      {Contract::sensitiveTextKeys(), "access_token", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.table.contains(c.entry), c.present) << c.entry;
}

TEST(EventHistoryContract, KeysWithTheirOwnValuesAndBounds) {
  const auto& enums = Contract::fieldEnums();
  const auto& previous = enums.at("previousCategory");
  EXPECT_EQ(previous.size(), 301u);
  EXPECT_TRUE(previous.contains("WebAction"));
  EXPECT_FALSE(previous.contains("UIOperation"));
  EXPECT_TRUE(Contract::categories().contains("UIOperation"));
  EXPECT_EQ(enums.at("sendSchema"), (Contract::TextSet{"send-v1"}));
  EXPECT_EQ(enums.at("unit"), (Contract::TextSet{"events", "files", "attempts", "sources"}));
  EXPECT_EQ(enums.at("sendApp").size(), 17u);
  EXPECT_TRUE(enums.at("sendNotification").contains("AXUIElementDestroyed"));

  const auto& bounds = Contract::boundedIntegers();
  EXPECT_EQ(bounds.at("uploadAttempts"), 20);
  EXPECT_EQ(bounds.at("queueOldestMs"), 2'592'000'000);
  EXPECT_EQ(bounds.at("sendAXError"), 25'220);
  EXPECT_EQ(bounds.at("sendRetry"), 1);
  EXPECT_EQ(bounds.at("webActionReadAttempt"), 20);

  // Keys with values of their own stand in no other key table.
  for (const auto* table : {&Contract::uuidFields(), &Contract::booleanFields(), &Contract::numberFields(),
                            &Contract::enumFields(), &Contract::textFields()}) {
    for (const auto& [key, values] : enums) EXPECT_FALSE(table->contains(key)) << key;
    for (const auto& [key, bound] : bounds) EXPECT_FALSE(table->contains(key)) << key;
  }
}

TEST(EventHistoryContract, EveryKnownTextOpensWithAKnownCategory) {
  for (auto text : Contract::descriptionList()) {
    ASSERT_EQ(text.front(), '[') << text;
    const auto close = text.find(']');
    ASSERT_NE(close, std::string_view::npos) << text;
    EXPECT_TRUE(Contract::categories().contains(text.substr(1, close - 1))) << text;
  }
}

}  // namespace
}  // namespace rz
