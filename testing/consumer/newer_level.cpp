// Built by package_test.cmake at -std=c++23 with pkg-config's flags after the
// user's, as a command line has them: it compiles only if those flags left
// the level above C++20. Prints the version the headers give.
#include <pipeshard/pipeshard.h>

#include <iostream>
#include <string_view>
#include <utility>

static_assert(__cplusplus > 202002L, "pkg-config's flags lowered the language level");

int main() {
  constexpr std::string_view version = PIPESHARD_VERSION;
  if (version.empty()) std::unreachable();
  std::cout << version << '\n';
  return 0;
}
