// pipeshard: starts its pool of shard workers, loads the seed dictionary into
// it, and exits, killing the workers on the way out. Takes no arguments.
#include "driver/driver.h"

int main() {
  // Started with 0, 1 or 2 closed, the pipes would otherwise take their place.
  if (!pipeshard::pipeshard_open_standard_descriptors()) return 1;
  return pipeshard::pipeshard_main();
}
