// An owning run of bytes that knows its size: the form in which keys, values,
// padded keys and lookup replies are held on both ends of the pipes.
#pragma once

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
