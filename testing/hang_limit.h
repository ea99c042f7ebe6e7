// A limit that turns a hang into a failure: SIGALRM after `seconds` unless
// the limit is gone by then (its default action ends the test process).
// Held by the test, it is disarmed however the test leaves its scope, so a
// failed ASSERT does not leave the alarm set for the next test.
#pragma once

#include <unistd.h>

namespace pipeshard {

class HangLimit {
 public:
  explicit HangLimit(unsigned seconds) { alarm(seconds); }
  ~HangLimit() { disarm(); }
  HangLimit(const HangLimit&) = delete;
  HangLimit& operator=(const HangLimit&) = delete;

  // Ends the limit before the scope does.
  void disarm() { alarm(0); }
};

}  // namespace pipeshard
