#include "statistics.h"
#include "wire.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

TEST(Wire, SignIsMd5OfDigestDeviceTypeAndTime) {
  // md5("") is d41d8cd98f00b204e9800998ecf8427e; the sign text is then
  // "d41d...427e^dev^8^1700000000".
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ExpectedSign("", "1700000000", "dev", "8"), Md5Hex("d41d8cd98f00b204e9800998ecf8427e^dev^8^1700000000"));
  EXPECT_EQ(ExpectedSign("", "-5", "", "", "c"), Md5Hex("c^d41d8cd98f00b204e9800998ecf8427e^^^-5"));
  std::string long_a(100000, 'a');
  std::string long_b = long_a;
  long_b[600] = 'b';
  EXPECT_EQ(ExpectedSign(long_a, "1", "d", "8"), ExpectedSign(long_b, "1", "d", "8"));  // only 512 bytes count
  long_b[511] = 'b';
  EXPECT_NE(ExpectedSign(long_a, "1", "d", "8"), ExpectedSign(long_b, "1", "d", "8"));
}

TEST(Wire, StatisticsCipherIsRc4UnderTheTextKey) {
  // Key stream and a text as the test service's own RC4 (Python) gives them
  // under the 32 ASCII key bytes.
  EXPECT_EQ(StatisticsCipher(std::string(8, '\0')), "\xa7\x74\xef\x23\x11\x9a\xb9\x5d");
  EXPECT_EQ(StatisticsCipher("client=sample"), "\xc4\x18\x86\x46\x7f\xee\x84\x2e\xa9\x07\x90\xb5\xa4");
  EXPECT_EQ(StatisticsCipher(StatisticsCipher("client=sample")), "client=sample");
  EXPECT_EQ(StatisticsCipher(""), "");
}

TEST(Wire, RawQueryKeepsValuesAsWritten) {
  auto fields = RawQuery(
      "/rest/2.0/cumulo/dump?method=set&device_id=[n/a]&device_type=8&time=-1&sign=ab&"
      "version=7.22.0.8&");
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(Field(fields, "device_id"), std::string("[n/a]"));
  EXPECT_EQ(Field(fields, "version"), std::string("7.22.0.8"));
  EXPECT_FALSE(Field(fields, "cookie"));
  EXPECT_EQ(TargetPath("/statistics?x=1"), "/statistics");
  EXPECT_TRUE(RawQuery("/no-query").empty());
  EXPECT_EQ(Field(RawQuery("/p?a=b=c&flag"), "a"), std::string("b=c"));
  EXPECT_EQ(Field(RawQuery("/p?a=b=c&flag"), "flag"), std::string(""));
}

TEST(Wire, TimeFieldIsASigned32BitDecimal) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  for (const Case& c :
       {Case{"1700000000", true, 1700000000}, Case{"-5", true, -5}, Case{"2147483647", true, 2147483647},
        Case{"2147483648", false, 0}, Case{"-2147483649", false, 0}, Case{"", false, 0}, Case{"12a", false, 0},
        Case{"+5", false, 0}, Case{" 5", false, 0}, Case{"99999999999999999999", false, 0}}) {
    auto parsed = ParseTime(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok && parsed) { EXPECT_EQ(*parsed, c.value) << c.text; }
  }
}

TEST(Statistics, ExceptionCodeComesFromTheAppendedField) {
  struct Case {
    std::string text;
    std::string code;
  };
  for (const Case& c :
       {Case{"client=sample@#exception_code=0xc0000005@#exception_addr=0x0000000140001234", "0xC0000005"},
        Case{"@#exception_code=0xc0000094@#exception_addr=0x1", "0xC0000094"},
        Case{"@#exception_code=0x1@#exception_addr=0x1", "unknown"},
        Case{"fake@#exception_code=0xdeadbeef@#exception_code=0xc0000005@#exception_addr=0x1", "0xC0000005"},
        Case{"no code at all", "unknown"}, Case{"", "unknown"}, Case{"@#exception_code=0xc0000005zz", "unknown"}}) {
    StatisticsEntry entry = ReadStatistics(StatisticsCipher(c.text));
    EXPECT_EQ(entry.text, c.text);
    EXPECT_EQ(entry.exception_code, c.code) << c.text;
  }
  EXPECT_EQ(DayOf(0), "1970-01-01");
  EXPECT_EQ(DayOf(1700000000), "2023-11-14");
}

}  // namespace
}  // namespace collector
