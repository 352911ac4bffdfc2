#pragma once
// The plans of the archives being written, one copy each. A plan holds a
// record of a few hundred bytes per entry, for as long as a download of it
// runs; the recipients of one link often fetch the same folder at the same
// time, and their downloads then share one plan instead of holding a copy
// each.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "archive/archive_plan.hpp"

namespace oxlet {

class SharedPlans {
 public:
  // The process's plans.
  static SharedPlans& process();

  // A plan equal to `plan` that is in use already, or `plan` itself, kept
  // here for as long as someone holds it. `key` finds candidates (an entity
  // tag of the plan); only an equal plan is shared. Any thread.
  std::shared_ptr<const ArchivePlan> share(const std::string& key, ArchivePlan plan);

  // The plans held now.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_multimap<std::string, std::weak_ptr<const ArchivePlan>> plans_;
};

}  // namespace oxlet
