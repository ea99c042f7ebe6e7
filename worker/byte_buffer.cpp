#include "worker/byte_buffer.h"

#include <new>

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "lengths on the pipes are 64-bit");

void ByteBufferFree::operator()(char* bytes) const noexcept { ::operator delete(bytes); }

std::optional<ByteBuffer> byte_buffer_new(std::uint64_t size) {
  // The plain allocation function, not new[]: it reports an impossible size as
  // nullptr instead of throwing std::bad_array_new_length.
  void* raw = ::operator new(size, std::nothrow);
  if (raw == nullptr) return std::nullopt;
  ByteBuffer buffer;
  buffer.data.reset(static_cast<char*>(raw));
  buffer.size = size;
  return buffer;
}
