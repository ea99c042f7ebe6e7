// pipeshard: starts its pool of shard workers, loads the seed dictionary into
// it, and exits, killing the workers on the way out. Takes no arguments.
#include "driver/driver.h"

int main() { return pipeshard_main(); }
