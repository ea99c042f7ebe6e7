// libFuzzer target: any bytes at all, served as a worker's request stream.
// A crash, an out-of-bounds access, a leak, an allocation beyond the fuzzer's
// limit or a broken check of the report is a finding.
#include <cstdint>
#include <cstdlib>

#include "fuzz/worker_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pipeshard::WorkerStreamReport report = pipeshard::fuzz_worker_stream({reinterpret_cast<const char*>(data), size});
  if (!pipeshard::fuzz_report_holds(report)) std::abort();
  return 0;
}
