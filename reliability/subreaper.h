// A fixture for tests whose processes may be orphaned on purpose.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "testing/processes.h"

namespace pipeshard {

// The test process adopts every orphan below it, and kills and reaps whatever
// is still there when a test ends, passed or failed.
class SubreaperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    for (pid_t pid : children_of(getpid())) kill(pid, SIGKILL);
    reap_all_children(10s);
  }
};

}  // namespace pipeshard
