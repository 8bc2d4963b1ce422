#include "lib/raw/guid.h"

#include <gtest/gtest.h>

#include "lib/core/error.h"

namespace teskar {
namespace {

TEST(Guid, ParsesBothFormsAndEitherCaseAndPrintsUpperCase) {
  const std::string canonical = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  for (const char* text : {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7",
                           "{EbD0a0A2-B9E5-4433-87C0-68B6B72699C7}"}) {
    const Guid g = parse_guid(text);
    EXPECT_EQ(g.data1, 0xEBD0A0A2u) << text;
    EXPECT_EQ(g.data2, 0xB9E5u) << text;
    EXPECT_EQ(g.data3, 0x4433u) << text;
    EXPECT_EQ(g.data4[0], 0x87u) << text;
    EXPECT_EQ(g.data4[7], 0xC7u) << text;
    EXPECT_EQ(format_guid(g), canonical) << text;
  }
}

TEST(Guid, MalformedTextIsInvalid) {
  for (const char* text : {
           "",
           "EBD0A0A2-B9E5-4433-87C0-68B6B72699C",     // 35 characters
           "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7A",   // 37 characters
           "EBD0A0A2B-9E5-4433-87C0-68B6B72699C7",    // dash out of place
           "EBD0A0A2-B9E5-4433-87C0-68B6B72699G7",    // not hexadecimal
           "EBD0A0A2-B9E5-4433-87C0+68B6B72699C7",    // not a dash
           "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",   // one brace
           "(EBD0A0A2-B9E5-4433-87C0-68B6B72699C7)",  // other brackets
           " EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
       }) {
    try {
      parse_guid(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "invalid GUID") << text;
      EXPECT_EQ(e.code(), ErrorCode::Unsupported) << text;
    }
  }
}

TEST(Guid, PartitionTableByteOrderHasTheFirstThreeFieldsLittleEndian) {
  const Guid g = parse_guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  const platform::GuidBytes expected = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                        0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(guid_bytes(g), expected);
  EXPECT_EQ(guid_from_bytes(expected), g);
}

}  // namespace
}  // namespace teskar
