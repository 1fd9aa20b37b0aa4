// What every event history shares: the build switch and the busy sources.

#include <gtest/gtest.h>

#include "foundation/PersistentDiagnosticLog.h"
#include "support/fake_event_history.h"
#include "support/temp_home.h"

namespace rz {
namespace {

TEST(UnifiedEventHistory, IsEnabledByChannelAndTypedBooleans) {
  using platform::PlistDictionary;
  const PlistDictionary on{{"RirerezuduEventHistoryEnabled", true}};
  const PlistDictionary textTrue{{"RirerezuduEventHistoryEnabled", "true"}};
  const PlistDictionary devOn{{"RirerezuduDevelopmentEventHistoryEnabled", true}};
  const PlistDictionary off{{"RirerezuduEventHistoryEnabled", false}};
  struct Case {
    const PlistDictionary* info;
    const char* channel;
    bool enabled;
  };
  const Case cases[] = {
      {&on, "production", true},        {&on, "development", true},     {&on, "release-test", true},
      {&on, "update-canary-qa", false}, {&on, "qa", false},             {&on, "Production", false},
      {&textTrue, "production", false}, {&off, "production", false},    {&devOn, "development", true},
      {&devOn, "production", false},    {&devOn, "release-test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnifiedEventHistory::isEnabled(*c.info, c.channel), c.enabled) << c.channel;
  }
  EXPECT_FALSE(UnifiedEventHistory::isEnabled({}, "production"));
}

class BusyRecorder : public test::FakeEventHistory {
 public:
  std::vector<bool> changes;

 protected:
  void busyChanged(bool busy) override { changes.push_back(busy); }
};

TEST(UnifiedEventHistory, BusyWhileAnySourceIsBusy) {
  BusyRecorder history;
  history.setBusy("dictation", true);
  history.setBusy("insertion", true);
  history.setBusy("dictation", false);
  EXPECT_TRUE(history.isBusy());
  history.setBusy("insertion", false);
  history.setBusy("insertion", false);
  EXPECT_FALSE(history.isBusy());
  EXPECT_EQ(history.changes, (std::vector<bool>{true, false}));
}

TEST(UnifiedEventHistory, TextHelpersQueueTextEvents) {
  test::FakeEventHistory history;
  test::TempDir dir;
  PersistentDiagnosticLog log(dir.path() / "logs");
  DiagnosticEvent source;
  source.message = "[HistoryText] phase=test";
  history.appendEditorText("hello", std::pair<int64_t, int64_t>{1, 2}, source, log);
  history.appendText("final words", HistoryTextKind::final, source, log);
  auto texts = history.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].values.kind, HistoryTextKind::editor);
  EXPECT_EQ(texts[0].values.selection, (std::pair<int64_t, int64_t>{1, 2}));
  EXPECT_EQ(texts[1].values.text, "final words");
  EXPECT_EQ(texts[1].values.kind, HistoryTextKind::final);
}

}  // namespace
}  // namespace rz
