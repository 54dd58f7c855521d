/*
 * Checks that AptPeriodic turns on package-list updates and unattended upgrades only when
 * PatchMode is exactly "auto", and writes both switches as "0" for any other value.
 */
#include "render/updates.h"

#include <gtest/gtest.h>

#include "render/svc_support.h"

namespace brx::render {
namespace {

TEST(AptPeriodic, OnOnlyForAuto) {
  store::Intent in;
  in.System.PatchMode = "auto";
  testing::ExpectGolden("apt-periodic-auto.conf", AptPeriodic(in));
  // The match is exact: "Auto" and "auto " count as off, like "manual".
  for (const char* mode : {"manual", "", "Auto", "auto "}) {
    in.System.PatchMode = mode;
    EXPECT_EQ(AptPeriodic(in),
              "// Rendered by brx. Do not hand-edit.\n"
              "APT::Periodic::Update-Package-Lists \"0\";\n"
              "APT::Periodic::Unattended-Upgrade \"0\";\n")
        << mode;
  }
}

}  // namespace
}  // namespace brx::render
