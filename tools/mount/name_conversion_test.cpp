/*
 * Tests convert_name on a table of names, each with its expected status and path. It also tests
 * the path-length limit, which is counted in UTF-8 bytes, and the exceptions for text that does
 * not convert in either direction. Paths are compared only for accepted names; for refused names
 * only the status is checked.
 */
#include "tools/mount/name_conversion.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace teskar::mount {
namespace {

// One table row: the UTF-16 name given, the status expected, and the path expected when the status
// is success.
struct Case {
  std::u16string name;
  fsp::NtStatus status;
  std::string path;  // when converted
};

TEST(NameConversion, NamesAndWhatTheyBecome) {
  const Case cases[] = {
      {u"\\", fsp::kStatusSuccess, ""},
      {u"\\a.txt", fsp::kStatusSuccess, "a.txt"},
      {u"\\dir\\sub\\caf\u00E9 x", fsp::kStatusSuccess, "dir/sub/caf\xC3\xA9 x"},
      {u"\\CONSOLE", fsp::kStatusSuccess, "CONSOLE"},
      {u"\\COM10", fsp::kStatusSuccess, "COM10"},
      {u"\\COM0", fsp::kStatusSuccess, "COM0"},
      {u"\\con_x", fsp::kStatusSuccess, "con_x"},
      {u"\\ lead", fsp::kStatusSuccess, " lead"},
      {u"a", fsp::kStatusObjectPathSyntaxBad, ""},
      {u"", fsp::kStatusObjectPathSyntaxBad, ""},
      {u"/a", fsp::kStatusObjectPathSyntaxBad, ""},
      {u"\\CON.txt", fsp::kStatusObjectNameInvalid, ""},
      {u"\\d\\com1", fsp::kStatusObjectNameInvalid, ""},
      {u"\\LPT9.log", fsp::kStatusObjectNameInvalid, ""},
      {u"\\nul", fsp::kStatusObjectNameInvalid, ""},
      {u"\\aux.tar.gz", fsp::kStatusObjectNameInvalid, ""},
      {u"\\Prn", fsp::kStatusObjectNameInvalid, ""},
      {u"\\COM\u00B9", fsp::kStatusObjectNameInvalid, ""},
      {u"\\lpt\u00B3.x", fsp::kStatusObjectNameInvalid, ""},
      {u"\\trailing.", fsp::kStatusObjectNameInvalid, ""},
      {u"\\trailing ", fsp::kStatusObjectNameInvalid, ""},
      {u"\\file:stream", fsp::kStatusObjectNameInvalid, ""},
      {u"\\a\\\\b", fsp::kStatusObjectNameInvalid, ""},
      {u"\\a\\", fsp::kStatusObjectNameInvalid, ""},
      {u"\\.", fsp::kStatusObjectNameInvalid, ""},
      {u"\\a\\..\\b", fsp::kStatusObjectNameInvalid, ""},
      {u"\\a*", fsp::kStatusObjectNameInvalid, ""},
      {u"\\a?", fsp::kStatusObjectNameInvalid, ""},
      {u"\\a|b", fsp::kStatusObjectNameInvalid, ""},
      {u"\\a\"b", fsp::kStatusObjectNameInvalid, ""},
      {u"\\a<b>", fsp::kStatusObjectNameInvalid, ""},
      {u"\\a/b", fsp::kStatusObjectNameInvalid, ""},
      {u"\\tab\there", fsp::kStatusObjectNameInvalid, ""},
  };
  for (const Case& c : cases) {
    // The output starts as "junk" so the root case shows convert_name clears it and returns "".
    std::string path = "junk";
    EXPECT_EQ(convert_name(c.name.c_str(), path), c.status) << testing::PrintToString(c.path);
    if (c.status == fsp::kStatusSuccess) {
      EXPECT_EQ(path, c.path);
    }
  }
  std::string path;
  EXPECT_EQ(convert_name(nullptr, path), fsp::kStatusObjectPathSyntaxBad);
}

TEST(NameConversion, PathsUpTo1024Bytes) {
  const std::u16string component(200, u'x');
  std::u16string name;
  for (int k = 0; k < 5; ++k) name += u"\\" + component;  // 5 * 200 + 4 slashes = 1004 bytes
  std::string path;
  // 1004 bytes plus a backslash plus 19 units makes exactly 1024 and is accepted; the next call
  // has 20 units, makes 1025 and is refused.
  EXPECT_EQ(convert_name((name + u"\\" + std::u16string(19, u'y')).c_str(), path), fsp::kStatusSuccess);
  EXPECT_EQ(path.size(), 1024u);
  EXPECT_EQ(convert_name((name + u"\\" + std::u16string(20, u'y')).c_str(), path), fsp::kStatusObjectNameInvalid);
  // Three UTF-8 bytes per unit count, not units.
  EXPECT_EQ(convert_name((u"\\" + std::u16string(342, u'\u20AC')).c_str(), path), fsp::kStatusObjectNameInvalid);
}

TEST(NameConversion, UnconvertibleTextIsAnInvalidArgument) {
  std::string path;
  // A high surrogate with no low surrogate after it is not valid UTF-16, so the conversion to
  // UTF-8 throws.
  const std::u16string lone_surrogate{u'\\', u'a', static_cast<char16_t>(0xD800)};
  try {
    (void)convert_name(lone_surrogate.c_str(), path);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid UTF-16 file name");
  }
  try {
    (void)listed_name_to_utf16("bad\xFF");
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid UTF-8 file name");
  }
  EXPECT_EQ(listed_name_to_utf16("caf\xC3\xA9"), u"caf\u00E9");
  EXPECT_EQ(convert_marker(u"caf\u00E9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace teskar::mount
