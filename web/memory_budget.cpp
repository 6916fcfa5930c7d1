/*
 * Tracks a shared atomic byte count and each connection's draw on it beyond its allowance. A
 * hold's taken_ is always exactly what it has drawn. Cover grows it only when the budget can pay,
 * while Set adjusts it either way. Release returns the draw, and Hand moves it to a new hold.
 */
#include "web/memory_budget.h"

#include <utility>

namespace nuvesta::distributed::web {

bool MemoryBudget::TryTake(std::size_t bytes) {
  const auto wanted = static_cast<std::int64_t>(bytes);
  std::int64_t available = available_.load();
  // On failure compare_exchange_weak reloads available, so the check reruns on the fresh value.
  // This path never drives the count below zero.
  do {
    if (available < wanted) {
      return false;
    }
  } while (!available_.compare_exchange_weak(available, available - wanted));
  return true;
}

std::size_t BudgetHold::Needed(std::size_t heldBytes) const {
  const std::size_t allowance = budget_->Allowance();
  // With an allowance of 4096, holding 10000 bytes needs 5904, and holding 3000 needs 0.
  return heldBytes > allowance ? heldBytes - allowance : 0;
}

bool BudgetHold::Cover(std::size_t heldBytes) {
  const std::size_t needed = Needed(heldBytes);
  if (needed <= taken_) {
    return true;
  }
  if (!budget_->TryTake(needed - taken_)) {
    return false;
  }
  taken_ = needed;
  return true;
}

void BudgetHold::Set(std::size_t heldBytes) {
  const std::size_t needed = Needed(heldBytes);
  if (needed > taken_) {
    budget_->Take(needed - taken_);
  } else {
    budget_->Give(taken_ - needed);
  }
  taken_ = needed;
}

void BudgetHold::Release() {
  if (taken_ != 0) {
    budget_->Give(std::exchange(taken_, 0));
  }
}

std::unique_ptr<BudgetHold> BudgetHold::Hand() {
  auto handed = std::make_unique<BudgetHold>(budget_);
  handed->taken_ = std::exchange(taken_, 0);
  return handed;
}

}  // namespace nuvesta::distributed::web
