// An owning run of bytes that knows its size: the form in which keys, values,
// padded keys and lookup replies are held on both ends of the pipes.
#pragma once

// Every public header that needs C++20 includes this one before any code of
// its own, so that below C++20 the compiler stops here: at the #error, which
// says what to pass, and then at the include of a file that does not exist,
// an error no compiler goes on after, so that none of the errors the headers'
// C++20 would give follows (testing/package_test.cmake, at -std=c++17). The
// package leaves the language level to the user (a -std flag from pkg-config
// would lower a newer one).
#if __cplusplus < 202002L
#error "pipeshard needs C++20 or later: compile with -std=c++20 (or a newer level)"
#include <pipeshard needs C++20 or later, see the error above>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace pipeshard {

struct ByteBufferFree {
  void operator()(char* bytes) const noexcept;
};

struct ByteBuffer {
  std::unique_ptr<char, ByteBufferFree> data;
  std::size_t size = 0;

  std::span<char> bytes() { return {data.get(), size}; }
  std::span<const char> bytes() const { return {data.get(), size}; }
  std::string_view view() const { return {data.get(), size}; }
};

// Returns a buffer of `size` uninitialised bytes, or nullopt when the memory
// cannot be had (including sizes no allocator could satisfy). Never throws.
std::optional<ByteBuffer> byte_buffer_new(std::uint64_t size);

// Makes `buffer` `size` bytes long, keeping its first min(old, new) bytes; the
// bytes beyond them are uninitialised. Returns false, leaving `buffer` as it
// was, when the memory cannot be had. Never throws.
bool byte_buffer_resize(ByteBuffer& buffer, std::uint64_t size);

}  // namespace pipeshard
