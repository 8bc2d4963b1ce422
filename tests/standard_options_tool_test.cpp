// Every program answers --help and --version as Linux programs do, and only
// when either is the sole argument.

#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace teskar {
namespace {

// One program under test, as the parameter of every StandardOptions test.
struct Program {
  const char* name;
  const char* path;
  const char* usage;  // the program's usage text, which its help begins with
};

// Each entry adds one instance of all three tests below.
const Program kPrograms[] = {
    {"teskar-format", TESKAR_FORMAT_PROGRAM,
     "Usage: teskar-format <size-MiB> <member.img> <member.img> [up to 16 members]\n"
     "   or: teskar-format --sized <size-MiB> <member.img> [repeat 2..16 times]\n"},
    {"teskar-mount", TESKAR_MOUNT_PROGRAM,
     "Usage: teskar-mount <drive-letter:> <member.img> <member.img> [up to 16 members]\n"},
    {"teskar-check", TESKAR_CHECK_PROGRAM,
     "Usage: teskar-check <member1.img> <member2.img> [up to 16 members]\n"
     "   or: teskar-check --repair-final-tail <member1.img> <member2.img> [up to 16 members]\n"},
    {"teskar-scrub", TESKAR_SCRUB_PROGRAM, "Usage: teskar-scrub <member1.img> <member2.img> [up to 16 members]\n"},
    {"teskarctl", TESKARCTL_PROGRAM,
     "Usage: teskarctl discover <seed.img> [search-root ...]\n"
     "       teskarctl mount <drive:> <seed.img> [search-root ...]\n"
     "       teskarctl status [<drive:>]\n"
     "       teskarctl unmount <drive:>\n"},
    {"mount.teskar", TESKAR_MOUNT_HELPER_PROGRAM, "Usage: mount.teskar <member.img> <folder> [-o options]\n"},
};

// The manual page a program's help points to: its own, or for the mount
// helper the page of the program it starts.
std::string manual_page(const Program& program) {
  // name is a const char*, so it is compared through std::string rather than as a pointer. For
  // example, teskar-scrub gives "teskar-scrub(8)" and mount.teskar gives "teskar-mount(8)".
  return program.name == std::string("mount.teskar") ? "teskar-mount(8)" : std::string(program.name) + "(8)";
}

// Lets googletest print the program's name for a failing parameter instead of its raw bytes.
void PrintTo(const Program& program, std::ostream* os) { *os << program.name; }

class StandardOptions : public ::testing::TestWithParam<Program> {};

TEST_P(StandardOptions, HelpGoesToStandardOutputWithTheUsageAndTheManualPage) {
  const Program& program = GetParam();
  const auto result = testing::run_program(program.path, {"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // The help starts with exactly the usage text that refusals print, then must mention --version
  // and the manual page.
  EXPECT_TRUE(result.out.starts_with(program.usage)) << result.out;
  EXPECT_NE(result.out.find("--version"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(manual_page(program)), std::string::npos) << result.out;
}

TEST_P(StandardOptions, VersionIsOneLineNamingProgramAndRelease) {
  const Program& program = GetParam();
  const auto result = testing::run_program(program.path, {"--version"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // For example "teskar-scrub (Teskar) " followed by the release and a newline, with nothing else
  // and nothing on standard error.
  EXPECT_EQ(result.out, std::string(program.name) + " (Teskar) " + TESKAR_RELEASE_VERSION + "\n");
}

TEST_P(StandardOptions, AreArgumentsLikeAnyOtherBesideFurtherArguments) {
  const Program& program = GetParam();
  // An option beside another argument, or spelled with a different case, must be handled like any
  // other argument and make the program fail.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help", "a.img"}, std::vector<std::string>{"a.img", "--version"},
        std::vector<std::string>{"--Help"}}) {
    const auto result = testing::run_program(program.path, args);
    EXPECT_NE(result.exit_code, 0) << args[0];
    // "Teskar) " is the tail of a version line, and "Usage:" begins every help text, so neither
    // may reach standard output.
    EXPECT_EQ(result.out.find("Teskar) "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Usage:"), std::string::npos) << result.out;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, StandardOptions, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "mount.teskar" becomes "mountteskar" and "teskar-scrub" becomes
                           // "teskarscrub".
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           std::erase(name, '.');
                           return name;
                         });

}  // namespace
}  // namespace teskar
