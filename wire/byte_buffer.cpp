#include "wire/byte_buffer.h"

#include <cstdlib>

namespace pipeshard {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "lengths on the pipes are 64-bit");

// malloc and free rather than operator new and delete, so that a buffer can
// grow in place with realloc (which, for a large block, remaps its pages
// instead of copying them).
void ByteBufferFree::operator()(char* bytes) const noexcept { std::free(bytes); }

std::optional<ByteBuffer> byte_buffer_new(std::uint64_t size) {
  // A block of at least one byte, so that an empty buffer is never null.
  void* raw = std::malloc(size > 0 ? size : 1);
  if (raw == nullptr) return std::nullopt;
  ByteBuffer buffer;
  buffer.data.reset(static_cast<char*>(raw));
  buffer.size = size;
  return buffer;
}

bool byte_buffer_resize(ByteBuffer& buffer, std::uint64_t size) {
  void* raw = std::realloc(buffer.data.get(), size > 0 ? size : 1);
  if (raw == nullptr) return false;
  (void)buffer.data.release();  // realloc has taken the old block over.
  buffer.data.reset(static_cast<char*>(raw));
  buffer.size = size;
  return true;
}

}  // namespace pipeshard
