// Everything a program that uses the store needs, in one include:
// `#include <pipeshard/pipeshard.h>`. The build copies this header beside the
// generated version.h (both in the build tree and in an install), so the
// paths below are relative to that folder; spell it that way in-tree too.
//
// Start with pipeshard::Pool (shard_map/pool.h). The lower layer it stands on
// (shard_map/shard_map.h), the process-wide pool of the programs
// (driver/driver.h) and the seed dictionary are here for programs that want them.
#pragma once

// Below C++20 the first of these stops the compiler with one message that
// says what to pass (see wire/byte_buffer.h).
#include "driver/driver.h"
#include "driver/seed_dictionary.h"
#include "shard_map/pool.h"
#include "shard_map/shard_map.h"
#include "version.h"
#include "wire/byte_buffer.h"
#include "wire/key_hash.h"
