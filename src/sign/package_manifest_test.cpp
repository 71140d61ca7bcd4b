// SPDX-License-Identifier: MIT
#include "sign/package_manifest.h"

#include <gtest/gtest.h>

namespace {

// An installer version takes the limits of the newest row not after it, compared as versions are.
TEST(InstallerLimits, AVersionTakesTheNewestRowNotAfterIt) {
  const struct {
    const char* version;
    const char* row;
  } cases[] = {
      {"0.9", "1.0.0"},   {"1.0.0", "1.0.0"}, {"1.0.9", "1.0.0"}, {"1.1.0~rc1", "1.0.0"},
      {"1.1.0", "1.1.0"}, {"1.1.0-2", "1.1.0"}, {"1.10", "1.1.0"}, {"1:0.1", "1.1.0"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.row, limits_of_installer(c.version).since) << c.version;
  // Limits only grow, and this installer's own are the newest.
  for (size_t i = 1; i < sizeof installer_limits / sizeof installer_limits[0]; ++i) {
    EXPECT_LT(compare_versions(installer_limits[i - 1].since, installer_limits[i].since), 0);
    EXPECT_GE(installer_limits[i].manifest_bytes, installer_limits[i - 1].manifest_bytes);
    EXPECT_GE(installer_limits[i].metadata_bytes, installer_limits[i - 1].metadata_bytes);
  }
  EXPECT_EQ(&own_installer_limits, &limits_of_installer("99"));
}

}  // namespace
