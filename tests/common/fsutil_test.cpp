#include "common/fsutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/tempdir.h"

namespace brx::fs {
namespace {

TEST(SystemDirectory, TheSystemsOwnFoldersAndWhatLeadsThereAreRefused) {
  brx::testing::TempDir tmp;
  const std::string link = tmp.File("to-cron");
  ASSERT_EQ(::symlink("/etc/cron.d", link.c_str()), 0);
  ASSERT_EQ(::symlink("/usr", tmp.File("to-usr").c_str()), 0);
  struct Case {
    std::string path;
    bool system;
  };
  const Case cases[] = {
      {"/", true},
      {"/etc", true},
      {"/etc/cron.d", true},
      {"/etc/cron.d/", true},
      {"/usr/local/lib", true},
      {"/var/lib", true},
      {"/var/lib/brx/../../lib", true},
      {"/mnt/../etc/cron.d", true},
      {"/srv/./", true},
      {link, true},
      {tmp.File("to-usr") + "/share/new", true},  // not there yet: the link still leads into /usr
      {"/mnt/exports", false},
      {"/srv/exports", false},
      {"/var/lib/brx-exports", false},
      {"/etcetera", false},
      {tmp.File("exports"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSystemDirectory(c.path), c.system) << c.path;
}

}  // namespace
}  // namespace brx::fs
