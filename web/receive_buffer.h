#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <new>

#include "web/memory_budget.h"

// The buffer that a WebSocket message is received into, on either side of a connection, and how it grows.
namespace nuvesta::distributed::web {

// Blocks from 1 MiB up come straight from the system and go back to it when freed: a large message that is refused
// or abandoned leaves nothing behind in the allocator's free lists, where it would stay counted in the process's
// memory long after its connection closed.
template <typename T>
struct SystemPageAllocator {
  using value_type = T;
  static constexpr std::size_t kMinSystemBlockBytes = 1024 * 1024;

  SystemPageAllocator() = default;
  template <typename U>
  SystemPageAllocator(const SystemPageAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kMinSystemBlockBytes) {
      return static_cast<T*>(::operator new(bytes));
    }
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kMinSystemBlockBytes) {
      ::operator delete(block);
    } else {
      ::munmap(block, bytes);
    }
  }

  template <typename U>
  bool operator==(const SystemPageAllocator<U>&) const noexcept {
    return true;
  }
};

// Every read gets at least this much room.
inline constexpr std::size_t kMinReadRoomBytes = 4 * 1024;

// Makes room in a flat buffer for the next read of a message: a full buffer grows by half its size (at least
// kMinReadRoomBytes) to exactly that capacity, once the hold has taken the whole new capacity from its budget, so
// what a message holds, slack included, never passes what the budget allows. False, leaving the buffer as it was,
// when the budget cannot give it. Read at most ReadRoom bytes next, so that the read itself does not grow the
// buffer.
template <typename FlatBuffer>
bool MakeReadRoom(FlatBuffer& buffer, BudgetHold& hold) {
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

template <typename FlatBuffer>
std::size_t ReadRoom(const FlatBuffer& buffer) {
  return buffer.capacity() - buffer.size();
}

// After a message (or a refused one): the buffer keeps no more than the budget's allowance, which a connection
// holds without drawing on the budget.
template <typename FlatBuffer>
void EmptyReadBuffer(FlatBuffer& buffer, const MemoryBudget& budget) {
  buffer.clear();
  if (buffer.capacity() > budget.Allowance()) {
    buffer.shrink_to_fit();
  }
}

}  // namespace nuvesta::distributed::web
