/*
 * Checks runtimeVersion's order of precedence across a table of stamped versions and
 * build-information versions. It also checks the defaults this build stamps and the format of the
 * version line. Each case swaps the two process-wide hooks through ScopedOverride, and the old
 * values come back when the case ends.
 */
#include "cmd/zskill/version.h"

#include <gtest/gtest.h>

#include "internal/base/hook.h"

namespace zskill::cmd {
namespace {

TEST(RuntimeVersion, Derivation) {
  struct Case {
    std::string build;
    std::optional<std::string> info;  // main module version in the build information, none when absent
    std::string want;
  };
  const Case cases[] = {
      {"0.6.0", std::nullopt, "0.6.0"},
      {"v1.2.3", std::nullopt, "1.2.3"},
      {"vv1.2.3", std::nullopt, "v1.2.3"},
      {"v", std::nullopt, ""},
      {"0.6.0", "v9.9.9", "0.6.0"},  // a stamped version wins
      {"", std::nullopt, "dev"},
      {"dev", std::nullopt, "dev"},
      {"", "v0.7.1", "0.7.1"},
      {"dev", "0.7.1", "0.7.1"},
      {"", "(devel)", "dev"},
      {"", "", "dev"},
  };
  for (const auto& c : cases) {
    // Both overrides are restored at the end of each loop iteration, so one row's values never
    // reach the next.
    base::ScopedOverride<std::string> build(buildVersion, c.build);
    base::ScopedOverride<std::function<std::optional<BuildInfo>()>> info(
        readBuildInfo, [&]() -> std::optional<BuildInfo> {
          if (!c.info) return std::nullopt;
          return BuildInfo{*c.info};
        });
    EXPECT_EQ(runtimeVersion(), c.want) << "build " << c.build;
  }
}

TEST(RuntimeVersion, StampedAndLine) {
  // The test build must define ZSKILL_EXPECTED_VERSION as the same value that ZSKILL_BUILD_VERSION
  // stamps, and the hook's default must return no build information.
  EXPECT_EQ(buildVersion, ZSKILL_EXPECTED_VERSION);
  EXPECT_EQ(readBuildInfo(), std::nullopt);
  // "v2.0.0" has its 'v' removed, so the line reads "zskill 2.0.0 <os>/<arch>" followed by a
  // newline.
  base::ScopedOverride<std::string> build(buildVersion, "v2.0.0");
  EXPECT_EQ(versionLine(), "zskill 2.0.0 " + std::string(targetOS()) + "/" + std::string(targetArch()) + "\n");
}

}  // namespace
}  // namespace zskill::cmd
