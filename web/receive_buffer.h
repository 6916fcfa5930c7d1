#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "web/memory_budget.h"

// Included by web/'s own sources only: it brings Asio in.
namespace nuvesta::distributed::web {

// The buffer a WebSocket message is received into, on either side of a connection: one contiguous block, as Asio's
// dynamic buffers (first version) expect, that Beast reads into and the message is taken from whole. A block from
// 1 MiB up comes straight from the system and goes back to it when freed, so that a large message that is refused or
// abandoned leaves nothing behind in the allocator's free lists, where it would stay counted in the process's memory
// long after its connection closed.
// Such a block grows with mremap, which moves no byte: a message received in many pieces is not copied again each
// time its buffer grows, which for a message of tens of MiB would hold the network thread up for a long while.
class ReceiveBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;
  static constexpr std::size_t kMinSystemBlockBytes = 1024 * 1024;

  ReceiveBuffer() = default;
  ~ReceiveBuffer() { Free(block_, capacity_); }
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  std::size_t size() const { return end_ - begin_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t max_size() const { return maxSize_; }
  void max_size(std::size_t bytes) { maxSize_ = bytes; }

  const_buffers_type data() const { return {block_ + begin_, size()}; }
  // Room for bytes more after the data, growing the block when it has not enough; length_error past max_size.
  mutable_buffers_type prepare(std::size_t bytes) {
    if (bytes > maxSize_ - size()) {
      throw std::length_error("receive buffer: more than its maximum size");
    }
    if (bytes > capacity_ - end_) {
      Resize(std::max(capacity_, size() + bytes));
    }
    prepared_ = bytes;
    return {block_ + end_, bytes};
  }
  void commit(std::size_t bytes) {
    end_ += std::min(bytes, prepared_);
    prepared_ = 0;
  }
  void consume(std::size_t bytes) {
    begin_ += std::min(bytes, size());
    if (begin_ == end_) {
      clear();
    }
  }
  void clear() { begin_ = end_ = prepared_ = 0; }
  // At least this capacity, the data kept.
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) {
      Resize(capacity);
    }
  }
  // Capacity down to the data's size; an empty buffer gives its block back.
  void shrink_to_fit() {
    if (capacity_ > size()) {
      Resize(size());
    }
  }

 private:
  static char* Allocate(std::size_t bytes) {
    if (bytes < kMinSystemBlockBytes) {
      return bytes == 0 ? nullptr : static_cast<char*>(::operator new(bytes));
    }
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      throw std::bad_alloc();
    }
    return static_cast<char*>(block);
  }

  static void Free(char* block, std::size_t bytes) noexcept {
    if (block == nullptr) {
      return;
    }
    if (bytes < kMinSystemBlockBytes) {
      ::operator delete(block);
    } else {
      ::munmap(block, bytes);
    }
  }

  // To exactly this capacity (at least the data's size), the data moved to the block's start.
  void Resize(std::size_t capacity) {
    if (begin_ > 0) {
      std::memmove(block_, block_ + begin_, size());
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity == capacity_) {
      return;
    }
    if (capacity >= kMinSystemBlockBytes && capacity_ >= kMinSystemBlockBytes) {
      void* moved = ::mremap(block_, capacity_, capacity, MREMAP_MAYMOVE);
      if (moved == MAP_FAILED) {
        throw std::bad_alloc();
      }
      block_ = static_cast<char*>(moved);
    } else {
      char* fresh = Allocate(capacity);
      if (end_ > 0) {
        std::memcpy(fresh, block_, end_);
      }
      Free(block_, capacity_);
      block_ = fresh;
    }
    capacity_ = capacity;
  }

  char* block_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // the data: [begin_, end_)
  std::size_t end_ = 0;
  std::size_t prepared_ = 0;
  std::size_t maxSize_ = std::numeric_limits<std::size_t>::max();
};

// Every read gets at least this much room; a larger message grows the buffer by half at a time. Small, as most sockets
// only listen (a stream's readers), and each holds this much from its first read: 4 KB made 8 MB for 2,000 readers.
inline constexpr std::size_t kMinReadRoomBytes = 512;

// Makes room in the buffer for the next read of a message: a full buffer grows by half its size (at least
// kMinReadRoomBytes) to exactly that capacity, once the hold has taken the whole new capacity from its budget, so
// what a message holds, slack included, never passes what the budget allows. False, leaving the buffer as it was,
// when the budget cannot give it. Read at most ReadRoom bytes next, so that the read itself does not grow the
// buffer.
inline bool MakeReadRoom(ReceiveBuffer& buffer, BudgetHold& hold) {
  const std::size_t size = buffer.size();
  if (buffer.capacity() - size >= kMinReadRoomBytes) {
    return true;
  }
  const std::size_t capacity = size + std::max(kMinReadRoomBytes, size / 2);
  if (!hold.Cover(capacity)) {
    return false;
  }
  buffer.max_size(capacity);
  buffer.reserve(capacity);
  return true;
}

inline std::size_t ReadRoom(const ReceiveBuffer& buffer) {
  return buffer.capacity() - buffer.size();
}

// After a message (or a refused one): the buffer keeps no more than the budget's allowance, which a connection
// holds without drawing on the budget.
inline void EmptyReadBuffer(ReceiveBuffer& buffer, const MemoryBudget& budget) {
  buffer.clear();
  if (buffer.capacity() > budget.Allowance()) {
    buffer.shrink_to_fit();
  }
}

}  // namespace nuvesta::distributed::web
