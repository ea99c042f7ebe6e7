// The descriptors a process holds, read from /proc.
#pragma once

#include <set>

namespace pipeshard {

// The descriptors this process holds open, without the one used to list them.
std::set<int> open_descriptors();

}  // namespace pipeshard
