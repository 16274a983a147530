// The one UTF-8/UTF-16 codec: well-formed text both ways, and every kind of malformed UTF-8
// refused at the right byte. Expected bytes are the encodings written out by hand.
#include "platform/common/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf, RoundTripsEveryLength) {
  struct Case {
    std::u16string units;
    std::string bytes;
  } cases[] = {
      {u"", ""},
      {u"A~", "A~"},
      {u"\u00e9", "\xc3\xa9"},                    // 2 bytes
      {u"\u07ff\u0800", "\xdf\xbf\xe0\xa0\x80"},  // the edges of 2 and 3 bytes
      {u"\u20ac", "\xe2\x82\xac"},                // euro sign
      {u"\uffff", "\xef\xbf\xbf"},
      {u"\U00010000", "\xf0\x90\x80\x80"},  // the first surrogate pair
      {u"\U0001f600x", "\xf0\x9f\x98\x80x"},
      {u"\U0010ffff", "\xf4\x8f\xbf\xbf"},  // the last code point
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf::toUtf8(c.units), c.bytes);
    std::u16string back;
    std::size_t bad = 99;
    EXPECT_TRUE(utf::appendUtf16(back, c.bytes, bad)) << c.bytes;
    EXPECT_EQ(back, c.units);
    EXPECT_EQ(bad, 99u);
  }
}

TEST(Utf, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::u16string lone[] = {std::u16string(1, u'\xd800'), std::u16string(1, u'\xdfff'),
                                 std::u16string{u'\xdc00', u'\xd800'}};
  EXPECT_EQ(utf::toUtf8(lone[0]), "\xef\xbf\xbd");
  EXPECT_EQ(utf::toUtf8(lone[1]), "\xef\xbf\xbd");
  EXPECT_EQ(utf::toUtf8(lone[2]), "\xef\xbf\xbd\xef\xbf\xbd");  // the wrong order is no pair
  EXPECT_EQ(utf::toUtf8(std::u16string{u'a', u'\xd83d'}), "a\xef\xbf\xbd");  // cut short
}

// The conversion for the wide system calls replaces each invalid byte and keeps the rest.
TEST(Utf, ToUtf16ReplacesEachInvalidByte) {
  EXPECT_EQ(utf::toUtf16("J\xc3\xb6rg"), u"J\u00f6rg");
  EXPECT_EQ(utf::toUtf16("\xf0\x9f\x98\x80"), u"\U0001F600");
  EXPECT_EQ(utf::toUtf16("a\x80"
                         "b\xc3"),
            u"a\uFFFDb\uFFFD");
  EXPECT_EQ(utf::toUtf16("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(utf::toUtf16(""), u"");
}

TEST(Utf, MalformedUtf8IsRefusedAtItsFirstByte) {
  struct Case {
    std::string bytes;
    std::size_t bad;
    std::u16string before;  // what was appended before the fault
  } cases[] = {
      {"ab\x80", 2, u"ab"},              // a continuation byte with no lead
      {"\xc3", 0, u""},                  // cut short
      {"x\xe2\x82", 1, u"x"},            // cut short
      {"\xc3(", 0, u""},                 // a bad continuation byte
      {"\xc0\x80", 0, u""},              // overlong NUL
      {"\xe0\x80\xaf", 0, u""},          // overlong '/'
      {"\xf0\x82\x82\xac", 0, u""},      // overlong euro sign
      {"\xed\xa0\x80", 0, u""},          // an encoded surrogate
      {"\xf4\x90\x80\x80", 0, u""},      // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, u""},  // a 5-byte lead
      {"\xff", 0, u""},
      {"ok\xc3\xa9\xfe", 4, u"ok\u00e9"},
  };
  for (const Case& c : cases) {
    std::u16string out;
    std::size_t bad = 99;
    EXPECT_FALSE(utf::appendUtf16(out, c.bytes, bad)) << testing::PrintToString(c.bytes);
    EXPECT_EQ(bad, c.bad) << testing::PrintToString(c.bytes);
    EXPECT_EQ(out, c.before) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
