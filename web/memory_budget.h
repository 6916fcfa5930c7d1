#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace nuvesta::distributed::web {

// Bytes that many connections together may hold (what they receive, or what waits to be sent). Each connection
// holds its first `allowance` bytes without drawing on the budget, so small traffic is served even while large
// messages have used the budget up.
class MemoryBudget {
 public:
  MemoryBudget(std::size_t bytes, std::size_t allowance)
      : bytes_(bytes), available_(static_cast<std::int64_t>(bytes)), allowance_(allowance) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // All or nothing.
  bool TryTake(std::size_t bytes);
  // Takes even what the budget does not have: for what must be held anyway. Later TryTakes fail until it is back.
  void Take(std::size_t bytes) { available_ -= static_cast<std::int64_t>(bytes); }
  void Give(std::size_t bytes) { available_ += static_cast<std::int64_t>(bytes); }
  std::int64_t Available() const { return available_.load(); }
  std::size_t Bytes() const { return bytes_; }
  std::size_t Allowance() const { return allowance_; }

 private:
  const std::size_t bytes_;
  std::atomic<std::int64_t> available_;
  const std::size_t allowance_;
};

// What one connection holds of a budget: the bytes it holds beyond its allowance. Gives them back when released or
// destroyed.
class BudgetHold {
 public:
  explicit BudgetHold(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
  ~BudgetHold() { Release(); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Takes from the budget what holding heldBytes needs beyond what this hold has; false, keeping what it had, when
  // the budget cannot give that much.
  bool Cover(std::size_t heldBytes);
  // Holds what heldBytes needs, more or less than before, whether or not the budget has it.
  void Set(std::size_t heldBytes);
  void Release();
  // Moves what this hold has taken into a new hold (for the handler of a received message) and keeps none.
  std::unique_ptr<BudgetHold> Hand();

 private:
  std::size_t Needed(std::size_t heldBytes) const;

  std::shared_ptr<MemoryBudget> budget_;
  std::size_t taken_ = 0;
};

}  // namespace nuvesta::distributed::web
