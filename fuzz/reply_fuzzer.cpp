// libFuzzer target: any bytes at all, run as a script of requests on a map
// whose reply pipes hold the script's bytes (reply_stream.h). A crash, an
// out-of-bounds access, a leak, a hang or a broken check of the report is a
// finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/reply_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pipeshard::ReplyStreamReport report =
      pipeshard::fuzz_reply_stream({reinterpret_cast<const char*>(data), size});
  if (!pipeshard::reply_report_holds(report)) {
    std::fprintf(stderr, "reply stream check failed: %s\n", report.fault.c_str());
    std::abort();
  }
  return 0;
}
