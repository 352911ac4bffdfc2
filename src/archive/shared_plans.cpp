#include "archive/shared_plans.hpp"

#include <iterator>
#include <utility>

namespace oxlet {

SharedPlans& SharedPlans::process() {
  static SharedPlans plans;
  return plans;
}

std::shared_ptr<const ArchivePlan> SharedPlans::share(const std::string& key, ArchivePlan plan) {
  std::lock_guard lock(mutex_);
  // Plans nobody holds any more go as they are met.
  const auto [first, end] = plans_.equal_range(key);
  for (auto it = first; it != end;) {
    std::shared_ptr<const ArchivePlan> held = it->second.lock();
    if (!held) {
      it = plans_.erase(it);
      continue;
    }
    if (*held == plan) return held;
    ++it;
  }
  plan.shrink_to_fit();
  auto shared = std::make_shared<const ArchivePlan>(std::move(plan));
  plans_.emplace(key, shared);
  // Now and then, the others nobody holds.
  if (plans_.size() > 64) std::erase_if(plans_, [](const auto& p) { return p.second.expired(); });
  return shared;
}

std::size_t SharedPlans::size() const {
  std::lock_guard lock(mutex_);
  std::size_t held = 0;
  for (const auto& [key, plan] : plans_) held += plan.expired() ? 0 : 1;
  return held;
}

}  // namespace oxlet
