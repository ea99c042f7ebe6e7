// What the test suite replays of a fuzzer (fuzz/run names its targets):
// its seed corpus, fuzz/corpus/TARGET, and every input a run of it stopped
// on, fuzz/regressions/TARGET. For the tests only: PIPESHARD_FUZZ_DIR is
// where those folders are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/files.h"

namespace pipeshard {

inline std::filesystem::path fuzz_corpus(std::string_view target) {
  return std::filesystem::path(PIPESHARD_FUZZ_DIR) / "corpus" / target;
}

struct KeptInput {
  std::filesystem::path path;
  std::string bytes;
};

// The seeds, then the kept inputs; files whose name begins with a dot are
// not inputs.
inline std::vector<KeptInput> kept_inputs(std::string_view target) {
  std::vector<KeptInput> inputs;
  for (const std::filesystem::path& folder :
       {fuzz_corpus(target), std::filesystem::path(PIPESHARD_FUZZ_DIR) / "regressions" / target}) {
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
      inputs.push_back({entry.path(), read_file(entry.path())});
    }
  }
  return inputs;
}

}  // namespace pipeshard
