// The other tools given a version 3 pool: the checker inspects it, the tools
// that handle only the current formats refuse it with their usual report
// and exit code, and nothing changes.

#include <gtest/gtest.h>

#include "lib/layout/legacy_format.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace teskar {
namespace {

TEST(LegacyTools, CheckInspectsAVersionThreePoolScrubAndTeskarctlRefuseIt) {
  testing::TempDir dir;
  const std::string a = (dir / "a.img").string(), b = (dir / "b.img").string();
  format_v3_images({a, b}, 256ull << 20);
  const testing::Snapshot metadata({{a, 0, 1 << 20}, {b, 0, 1 << 20}});
  const std::vector<Bytes> before = metadata.current();
  const std::string not_v6 = "teskarctl: seed is not a valid current v6 member image: " + a + "\n";
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {TESKAR_CHECK_PROGRAM, {a, b}, 0, ""},
      {TESKAR_CHECK_PROGRAM,
       {"--repair-final-tail", a, b},
       3,
       "status: CORRUPT\nreason: --repair-final-tail requires exactly one clean extra final record; no changes made\n"},
      {TESKAR_SCRUB_PROGRAM,
       {a, b},
       1,
       "status: ERROR\nreason: scrub requires a v5 or v6 pool; v3 data blocks carry no checksums to verify\n"},
      {TESKARCTL_PROGRAM, {"discover", a}, 1, not_v6},
      {TESKARCTL_PROGRAM, {"mount", "P:", a}, 1, not_v6},
  };
  for (const Case& c : cases) {
    const testing::ProgramResult r =
        testing::run_program(c.program, c.args, {{"TESKAR_DRIVE_ROOT", (dir / "drives").string()}});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.program << " " << r.out << r.err;
    EXPECT_EQ(r.err, c.err) << c.program;
  }
  EXPECT_EQ(metadata.current(), before);
}

}  // namespace
}  // namespace teskar
