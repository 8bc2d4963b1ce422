/*
 * Table tests of the path helpers. Each validator case names the message it expects, with an empty
 * message meaning accepted, as read back through message_of. Further tables cover the byte layout
 * of the path field and the values that attribute normalisation stores or refuses.
 */
#include "lib/files/path.h"

#include <gtest/gtest.h>

#include "tests/support/thrown_error.h"

#include "lib/core/error.h"

namespace teskar {
namespace {

using testing::message_of;

// Concatenates n copies of unit, used to build paths of exact lengths.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ValidateV6Path, Cases) {
  struct Case {
    std::string path;
    std::string message;  // "" = accepted
  };
  const std::string component_1000 = repeat("a", 1000);
  // The first long case is 128 copies of "abcdefg/" (1024 bytes) cut to 1023 plus "x", which
  // replaces the trailing slash and stays at the limit. The second appends "x" to all 1024 bytes,
  // giving 1025.
  const Case cases[] = {
      {"a", ""},
      {"dir/file.txt", ""},
      {" leading space", ""},
      {repeat("abcdefg/", 128).substr(0, 1023) + "x", ""},  // 1024 bytes
      {repeat("abcdefg/", 128) + "x", "invalid v6 path length"},  // 1025 bytes
      {"", "invalid v6 path length"},
      {repeat("\xE4\xB8\x80", 255), ""},                                // 255 BMP characters
      {repeat("\xF0\x9F\x98\x80", 128), "invalid v6 path component"},  // 256 UTF-16 units
      {"a/", "empty path component"},
      {"/a", "invalid v6 path component"},
      {"a//b", "invalid v6 path component"},
      {"a/./b", "invalid v6 path component"},
      {"a/../b", "invalid v6 path component"},
      {"name.", "invalid Windows path component"},
      {"name ", "invalid Windows path component"},
      {"a:b", "invalid Windows path component"},
      {"a\\b", "invalid Windows path component"},
      {"q?", "invalid Windows path component"},
      {"x\xE2\x82", "truncated UTF-8 path"},
      {"x\xE2\x82/y", "truncated UTF-8 path"},
      {"\xE2\x41\x82", "invalid UTF-8 path"},
      {"\xC0\x80", "invalid UTF-8 path"},
      {"\xFF", "invalid UTF-8 path"},
      {"\xE0\x80\x80", "invalid Unicode path component"},
      {"\xED\xA0\x80", "invalid Unicode path component"},
      {"a\tb", "invalid Unicode path component"},
      {"a\x7F", "invalid Unicode path component"},
      {"con", "reserved Windows device name"},
      {"Nul.txt", "reserved Windows device name"},
      {"com7.tar.gz", "reserved Windows device name"},
      {"LPT\xC2\xB2", "reserved Windows device name"},
      {"CON/x", "reserved Windows device name"},
      {"x/CON", "reserved Windows device name"},
      {"CONSOLE", ""},
      {"con_x", ""},
      {"COM10", ""},
      {"COM0", ""},
  };
  // An accepted path must throw nothing, so message_of has to yield the empty string.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { validate_v6_path(c.path); }), c.message) << c.path;
  }
}

TEST(ValidateFileName, Cases) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The v1-v5 check accepts trailing dots and spaces, colons and bytes that are not UTF-8, all of
  // which the v6 validator refuses.
  const Case cases[] = {
      {"name.", true}, {"name ", true},  {"a:b", true},  {"\xFF\xFE", true}, {repeat("n", 255), true},
      {"", false},     {"..", false},    {".", false},   {"a/b", false},     {"a\\b", false},
      {"a\x1F", false}, {"a\x7F", false}, {repeat("n", 256), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { validate_file_name(c.name); }), c.valid ? "" : "invalid file name") << c.name;
  }
  EXPECT_EQ(validate_file_name("abc"), 3u);
}

TEST(AppendPathField, LengthThenBytes) {
  // The leading byte shows that the field is appended after existing content.
  Bytes buffer = {9};
  const std::string path(1024, 'p');
  append_path_field(buffer, path);
  ASSERT_EQ(buffer.size(), 1u + 2 + 1024);
  // 1024 is 0x0400, written low byte first as 0x00 then 0x04.
  EXPECT_EQ(buffer[1], 0x00);
  EXPECT_EQ(buffer[2], 0x04);
  EXPECT_EQ(buffer[3], 'p');
  EXPECT_EQ(message_of([&] { append_path_field(buffer, path + "q"); }), "file path too long");
  // After the refused 1025-byte path the buffer still holds only the earlier field.
  EXPECT_EQ(buffer.size(), 1u + 2 + 1024);
}

TEST(NormalizeAttributes, Cases) {
  struct Case {
    std::uint32_t attributes;
    bool directory;
    std::int64_t expected;  // -1 = refused
  };
  // 0x81 on a file loses the normal bit and becomes 0x01. The directory bit on a file, 0x40 on a
  // directory, 0x8 and 0x100 lie outside what is allowed and are refused.
  const Case cases[] = {
      {0, false, 0x80},   {0x80, false, 0x80}, {0x81, false, 0x01}, {0x23, false, 0x23},
      {0, true, 0x10},    {0x80, true, 0x10},  {0x03, true, 0x13},  {0x10, false, -1},
      {0x100, false, -1}, {0x40, true, -1},    {0x8, false, -1},
  };
  for (const Case& c : cases) {
    if (c.expected < 0) {
      EXPECT_EQ(message_of([&] { normalize_attributes(c.attributes, c.directory); }), "unsupported file attributes")
          << c.attributes;
    } else {
      EXPECT_EQ(normalize_attributes(c.attributes, c.directory), static_cast<std::uint32_t>(c.expected))
          << c.attributes;
    }
  }
}

}  // namespace
}  // namespace teskar
