#include "platform/base/unicode.h"

#include <gtest/gtest.h>

namespace teskar::platform {
namespace {

struct Pair {
  std::string utf8;
  std::u16string utf16;
};

TEST(Unicode, ValidTextConvertsBothWays) {
  const Pair cases[] = {
      {"", u""},
      {"plain.txt", u"plain.txt"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC 5", u"\u20AC 5"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},  // the last code point
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Unicode, BadUtf8GivesNothing) {
  const std::string cases[] = {
      "\x80",              // continuation byte as lead
      "\xC0\x80",          // lead byte that only makes overlong forms
      "\xE0\x80\x80",      // overlong three-byte form
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // lead byte above F4
      "\xE2\x82",          // cut short
      "\xE2\x41\x82",      // bad continuation byte
  };
  for (const std::string& c : cases) EXPECT_EQ(utf8_to_utf16(c), std::nullopt) << testing::PrintToString(c);
}

TEST(Unicode, UnpairedSurrogatesGiveNothing) {
  const std::u16string cases[] = {u"\xD800", std::u16string(1, u'\xDC00'), std::u16string{u'\xD800', u'a'},
                                  std::u16string{u'a', u'\xDFFF'}};
  for (const std::u16string& c : cases) EXPECT_EQ(utf16_to_utf8(c), std::nullopt);
}

}  // namespace
}  // namespace teskar::platform
