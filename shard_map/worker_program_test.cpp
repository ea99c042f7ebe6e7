// Where a pool made with ShardMapOptions::exec_worker finds the worker
// program when the options name none, and what a start says when the
// program cannot be run. (An installed package's program, found from its
// headers, and an installed program's, found beside it, are tried by the
// package test, which installs into a prefix of its own.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "driver/driver.h"
#include "shard_map/pool.h"

namespace pipeshard {

namespace {

// $PIPESHARD_WORKER_PROGRAM set to `value` (unset for nullopt) for the
// scope, and put back as it was after.
class WorkerProgramVariable {
 public:
  explicit WorkerProgramVariable(std::optional<std::string> value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value) {
      setenv(kName, value->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }
  ~WorkerProgramVariable() {
    if (old_) {
      setenv(kName, old_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }
  WorkerProgramVariable(const WorkerProgramVariable&) = delete;
  WorkerProgramVariable& operator=(const WorkerProgramVariable&) = delete;

 private:
  static constexpr const char* kName = "PIPESHARD_WORKER_PROGRAM";
  std::optional<std::string> old_;
};

ShardMapOptions exec_worker(const char* path = nullptr) {
  ShardMapOptions options;
  options.exec_worker = true;
  options.worker_path = path;
  return options;
}

// A pool that starts and answers, its workers running the program.
void expect_pool_answers(const ShardMapOptions& options) {
  ShardError error = ShardError::NONE;
  std::optional<Pool> pool = Pool::open(options, &error);
  ASSERT_TRUE(pool) << shard_error_name(error);
  ASSERT_EQ(pool->put("key", "value").error, ShardError::NONE);
  const ShardResult got = pool->get("key");
  EXPECT_EQ(got.error, ShardError::NONE);
  EXPECT_EQ(got.value.view(), "value");
}

// The test program runs from the build tree, where the worker program is
// built beside it: a pool that names no program finds that one, and
// $PIPESHARD_WORKER_PROGRAM names another.
TEST(WorkerProgram, APoolThatNamesNoProgramFindsTheOneBesideTheProgramOrTheOneTheEnvironmentNames) {
  {
    const WorkerProgramVariable unset(std::nullopt);
    expect_pool_answers(exec_worker());
  }
  {
    const WorkerProgramVariable named(PIPESHARD_WORKER_BINARY);
    expect_pool_answers(exec_worker());
  }
  {
    const WorkerProgramVariable empty("");  // Empty: as if unset.
    expect_pool_answers(exec_worker());
  }
}

// A start whose program cannot be run fails as NO_WORKER_PROGRAM, through
// Pool::open and pipeshard_start alike, and worker_program_failure names the
// path tried and why; options.worker_path goes before the environment.
TEST(WorkerProgram, AProgramThatCannotBeRunFailsTheStartNamingThePathAndWhy) {
  char folder[] = "/tmp/pipeshard-worker-program-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string not_a_program = std::string(folder) + "/not-a-program";
  const int fd = open(not_a_program.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string missing = std::string(folder) + "/missing";

  struct Case {
    const char* name;
    std::optional<std::string> variable;
    const char* worker_path;
    std::string tried;
    int error;
  };
  const Case cases[] = {
      {"no such file, named by the options", std::nullopt, missing.c_str(), missing, ENOENT},
      {"not allowed to run, named by the options", std::nullopt, not_a_program.c_str(), not_a_program, EACCES},
      {"no such file, named by the environment", missing, nullptr, missing, ENOENT},
      {"the options before the environment", PIPESHARD_WORKER_BINARY, missing.c_str(), missing, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerProgramVariable variable(c.variable);
    ShardError error = ShardError::NONE;
    EXPECT_FALSE(Pool::open(exec_worker(c.worker_path), &error));
    EXPECT_EQ(error, ShardError::NO_WORKER_PROGRAM);
    EXPECT_STREQ(shard_error_name(error), "no worker program");
    WorkerProgramFailure failure = worker_program_failure();
    EXPECT_EQ(failure.path, c.tried);
    EXPECT_EQ(failure.error, c.error);

    error = ShardError::NONE;
    EXPECT_EQ(pipeshard_start(exec_worker(c.worker_path), &error), nullptr);
    EXPECT_EQ(g_shard_map, nullptr);
    EXPECT_EQ(error, ShardError::NO_WORKER_PROGRAM);
    failure = worker_program_failure();
    EXPECT_EQ(failure.path, c.tried);
    EXPECT_EQ(failure.error, c.error);
  }
  unlink(not_a_program.c_str());
  rmdir(folder);
}

}  // namespace

}  // namespace pipeshard
