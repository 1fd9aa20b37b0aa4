/*
 * Reads property lists in XML and binary form into typed values and writes them back as XML. Round
 * trips show that the type of a value survives along with its content, and handmade input covers
 * what the writer would not produce itself. Both directions report failure by throwing
 * std::runtime_error, with a message the tests look at when reading.
 */
#include "platform/plist.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "support/nul_plists.h"

namespace rz::platform {
namespace {

using namespace std::chrono;

WallTime wallSeconds(int64_t sinceEpoch) { return WallTime(seconds(sinceEpoch)); }

// The entries sit where a conversion is likely to lose something. The text "true" stands beside a
// real boolean, 0.1 has no exact binary form and needs enough digits to read back equal, and the
// data holds zero bytes. The date 900000000 lies before 2001, so counted from the reference date
// it is negative: 900000000 - 978307200 = -78307200.
PlistDictionary everyType() {
  return PlistDictionary{
      {"flag", true},
      {"off", false},
      {"text", "true"},
      {"markup", "a < b & c > d \"q\" 'x'"},
      {"unicode", "caf\xC3\xA9 \xF0\x9F\x8E\xA4 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"empty", ""},
      {"zero", 0},
      {"negative", int64_t{-42}},
      {"big", std::numeric_limits<int64_t>::max()},
      {"min", std::numeric_limits<int64_t>::min()},
      {"real", 0.1},
      {"huge", 1e300},
      {"tiny", -2.5e-300},
      {"date", PlistDate{wallSeconds(1700000000)}},
      {"before2001", PlistDate{wallSeconds(900000000)}},
      {"data", PlistData{0x00, 0xff, 0x10, 0x00, 0x7f}},
      {"noData", PlistData{}},
      {"list", PlistArray{1, "two", PlistArray{}, PlistDictionary{{"k", 3.5}}}},
      {"nested", PlistDictionary{{"inner", PlistDictionary{{"deep", true}}}}},
  };
}

TEST(Plist, XMLRoundTripKeepsEveryType) {
  PlistValue original(everyType());
  PlistValue back = parsePlist(serializePlistXML(original));
  ASSERT_NE(back.get<PlistDictionary>(), nullptr);
  // Going key by key names the entry that differs. The comparison of the whole afterwards also
  // catches keys that should not be there.
  for (const auto& [key, value] : everyType()) {
    auto it = back.get<PlistDictionary>()->find(key);
    ASSERT_NE(it, back.get<PlistDictionary>()->end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }
  EXPECT_EQ(back, original);
}

TEST(Plist, BooleanAndStringTrueDiffer) {
  auto info = parsePlist(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>asBool</key><true/>
  <key>asString</key><string>true</string>
  <key>asInteger</key><integer>1</integer>
  <key>negative</key><integer>-7</integer>
</dict></plist>)");
  // This refers into info, which has to stay alive as long as dict is used.
  const auto& dict = *info.get<PlistDictionary>();
  EXPECT_EQ(plistBool(dict, "asBool"), true);
  // The getters do not convert. A value of another type gives nullopt, just as a missing key does,
  // so a caller cannot tell the two apart by the result.
  EXPECT_EQ(plistString(dict, "asBool"), std::nullopt);
  EXPECT_EQ(plistBool(dict, "asString"), std::nullopt);
  EXPECT_EQ(plistString(dict, "asString"), "true");
  EXPECT_EQ(plistBool(dict, "asInteger"), std::nullopt);
  EXPECT_EQ(plistInteger(dict, "asInteger"), 1);
  EXPECT_EQ(plistInteger(dict, "negative"), -7);
  EXPECT_EQ(plistInteger(dict, "missing"), std::nullopt);
}

TEST(Plist, DatesCountFromThe2001ReferenceDate) {
  auto parsed = parsePlist(
      "<plist version=\"1.0\"><array><date>2001-01-01T00:00:00Z</date>"
      "<date>2023-11-14T22:13:20Z</date></array></plist>");
  const auto& dates = *parsed.get<PlistArray>();
  ASSERT_EQ(dates.size(), 2u);
  EXPECT_EQ(dates[0].get<PlistDate>()->time, wallSeconds(kReferenceDateOffsetSeconds));
  // 1700000000 seconds after 1970 are 721692800 after the reference date, which is
  // 2023-11-14T22:13:20Z.
  EXPECT_EQ(dates[1].get<PlistDate>()->time, wallSeconds(1700000000));
  // XML carries whole seconds; the fraction is dropped, not rounded up.
  WallTime fractional = wallSeconds(1700000000) + milliseconds(750);
  auto back = parsePlist(serializePlistXML(PlistArray{PlistDate{fractional}}));
  EXPECT_EQ((*back.get<PlistArray>())[0].get<PlistDate>()->time, wallSeconds(1700000000));
}

TEST(Plist, ReadsBinaryPropertyLists) {
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of each node it is given, so the one plist_free below releases
  // them all.
  plist_dict_set_item(dict, "flag", plist_new_bool(1));
  plist_dict_set_item(dict, "text", plist_new_string("true"));
  // Minus three goes in as the unsigned number 2^64 - 3 and has to come out signed again.
  plist_dict_set_item(dict, "count", plist_new_uint(static_cast<uint64_t>(int64_t{-3})));
  // Ten seconds and 250000 microseconds after the reference date. Unlike XML, the binary form
  // keeps the fraction.
  plist_dict_set_item(dict, "when", plist_new_date(10, 250000));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bin, &length);
  // Binary property lists contain zero bytes, so the length must be given. The string holds its
  // own copy, which lets the buffer be freed before parsing.
  std::string bytes(bin, length);
  std::free(bin);
  plist_free(dict);

  auto parsed = parsePlist(bytes);
  const auto& d = *parsed.get<PlistDictionary>();
  EXPECT_EQ(plistBool(d, "flag"), true);
  EXPECT_EQ(plistString(d, "text"), "true");
  EXPECT_EQ(plistInteger(d, "count"), -3);
  EXPECT_EQ(d.at("when").get<PlistDate>()->time,
            wallSeconds(kReferenceDateOffsetSeconds + 10) + microseconds(250000));
}

TEST(Plist, MalformedInputThrowsWithAReason) {
  // Six hundred arrays, each inside the one before. They are well formed, so only a limit on depth
  // can refuse them.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<array>";
  for (int i = 0; i < 600; ++i) deep += "</array>";
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not a plist", "hello world, this is no property list"},
      {"truncated XML", "<plist version=\"1.0\"><dict><key>a</key><string>b"},
      {"unclosed dict", "<plist version=\"1.0\"><dict><key>a</key><true/></plist>"},
      {"unknown tag", "<plist version=\"1.0\"><dict><key>a</key><bogus/></dict></plist>"},
      {"two keys in a row", "<plist version=\"1.0\"><dict><key>a</key><key>b</key><true/></dict></plist>"},
      {"bad binary", std::string("bplist00\x01\x02\x03garbage", 18)},
      {"nested too deep", "<plist version=\"1.0\">" + deep + "</plist>"},
  };
  for (const auto& [name, bytes] : cases) {
    try {
      parsePlist(bytes);
      ADD_FAILURE() << name << ": parsed without error";
    } catch (const std::runtime_error& e) {
      // Only std::runtime_error is caught here; an exception of another type would leave the loop
      // and fail the test.
      EXPECT_NE(std::string(e.what()), "") << name;
    }
  }
}

// libplist reads these without complaint but aborts the process when the
// text is copied out; they must come back as a malformed file instead.
TEST(Plist, ANulInAStringOrKeyIsMalformed) {
  for (const auto& [name, bytes] : test::nulPlists()) {
    try {
      parsePlist(bytes);
      ADD_FAILURE() << name << ": parsed without error";
    } catch (const std::runtime_error& e) {
      // The message must mention the NUL, or a file refused for some other defect would pass as
      // well.
      EXPECT_NE(std::string(e.what()).find("NUL"), std::string::npos) << name << ": " << e.what();
    }
  }
  // The same shapes without the NUL read as they are, UTF-16 included.
  const auto clean = parsePlist(std::string(
      "bplist00\xd1\x01\x02\x51\x61\x62\x00\xe9\x00\x79\x08\x0b\x0d"
      "\0\0\0\0\0\x00\x01\x01\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x12",
      53));
  ASSERT_NE(clean.get<PlistDictionary>(), nullptr);
  // The expected bytes are UTF-8 for an accented e followed by y, so the UTF-16 text was converted
  // on reading.
  EXPECT_EQ(plistString(*clean.get<PlistDictionary>(), "a"), "\xC3\xA9y");
  EXPECT_EQ(parsePlist(test::xmlPlist("<dict><key>k</key><string>x y</string></dict>")),
            PlistValue(PlistDictionary{{"k", "x y"}}));
}

TEST(Plist, SerialiseRefusesWhatAPlistCannotHold) {
  // The strings with a NUL are built with an explicit length, as the constructor would otherwise
  // stop at the NUL and leave a valid value. The last date, 2^32 seconds after 1970, falls in the
  // year 2106.
  const std::pair<const char*, PlistValue> cases[] = {
      {"NaN", PlistArray{std::nan("")}},
      {"infinity", PlistArray{std::numeric_limits<double>::infinity()}},
      {"NUL in string", PlistArray{std::string("a\0b", 3)}},
      {"NUL in key", PlistDictionary{{std::string("k\0", 2), 1}}},
      {"date far away", PlistArray{PlistDate{wallSeconds(int64_t{1} << 32)}}},
  };
  for (const auto& [name, value] : cases) {
    // The writer has to throw rather than leave out or alter the value, which would lose data
    // unnoticed.
    EXPECT_THROW(serializePlistXML(value), std::runtime_error) << name;
  }
}

}  // namespace
}  // namespace rz::platform
