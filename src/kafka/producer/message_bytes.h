// The bytes of the messages of one `send`, copied once on the JavaScript thread.
//
// A Buffer's memory belongs to JavaScript: the caller may refill, transfer or shrink it, and a
// worker thread's teardown frees it, the moment `send` returns. So every payload, key and header
// is copied into native memory while the call still runs, and only that copy is handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qavrel::kafka::producer {

// A piece of an arena: stays where it is for the arena's life.
struct ByteSpan {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Grows by blocks and never moves what it holds, so each byte is copied exactly once.
class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(ByteArena&&) noexcept = default;
  ByteArena& operator=(ByteArena&&) noexcept = default;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;

  ByteSpan copy(const void* data, size_t size) {
    if (size == 0) return ByteSpan{reinterpret_cast<const uint8_t*>(""), 0};
    if (size > left_) grow(size);
    uint8_t* at = cursor_;
    __builtin_memcpy(at, data, size);
    cursor_ += size;
    left_ -= size;
    return ByteSpan{at, size};
  }

  size_t bytes() const { return total_; }

 private:
  void grow(size_t need) {
    // Blocks double from 4 KiB up to 4 MiB: a small send costs one small block, a large one
    // few allocations; a piece larger than that gets a block of its own size.
    size_t size = next_;
    if (next_ < (size_t{4} << 20)) next_ *= 2;
    if (size < need) size = need;
    blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(size));
    cursor_ = blocks_.back().get();
    left_ = size;
    total_ += size;
  }

  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint8_t* cursor_ = nullptr;
  size_t left_ = 0;
  size_t next_ = 4096;
  size_t total_ = 0;
};

struct MessageHeader {
  ByteSpan name;
  ByteSpan value;
};

// One message of a `send`; its bytes live in the arena of its record.
struct MessageProducer {
  ByteSpan payload;
  std::optional<ByteSpan> key;
  std::vector<MessageHeader> headers;
};

}  // namespace qavrel::kafka::producer
