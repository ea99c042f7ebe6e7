// Every test of the suite must close what it opens. ctest runs each test in a
// process of its own, so this environment wraps exactly one test: it notes the
// open descriptors before it and fails the run if any new one is left after.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "reliability/descriptors.h"

namespace pipeshard {

std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

namespace {

std::string target_of(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

class DescriptorCheck : public ::testing::Environment {
 public:
  void SetUp() override { before_ = open_descriptors(); }
  void TearDown() override {
    for (int fd : open_descriptors()) {
      if (before_.count(fd) == 0) ADD_FAILURE() << "descriptor " << fd << " (" << target_of(fd) << ") was left open";
    }
  }

 private:
  std::set<int> before_;
};

[[maybe_unused]] ::testing::Environment* const g_descriptor_check =
    ::testing::AddGlobalTestEnvironment(new DescriptorCheck);

}  // namespace

}  // namespace pipeshard
