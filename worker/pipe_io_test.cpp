#include "worker/pipe_io.h"

#include <gtest/gtest.h>
