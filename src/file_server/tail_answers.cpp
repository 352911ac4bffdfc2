#include "file_server/tail_answers.hpp"

#include <algorithm>
#include <utility>

namespace oxlet {

std::shared_ptr<TailAnswers::Answer> TailAnswers::open(std::string version,
                                                       std::uint64_t first) const {
  auto answer = std::make_shared<Answer>(Answer{std::move(version), first, nullptr});
  std::lock_guard lock(mutex_);
  // The download of the answer out that starts nearest before this one; none
  // when one starts exactly here, which a client splitting its own download
  // never asks for twice.
  const Answer* before = nullptr;
  bool same_start = false;
  for (const auto& other : out_) {
    if (other->version != answer->version) continue;
    if (other->first == first) same_start = true;
    if (other->first < first && (!before || other->first > before->first)) before = other.get();
  }
  answer->download = before && !same_start ? before->download : std::make_shared<Download>();
  out_.push_back(answer);
  return answer;
}

bool TailAnswers::close(const std::shared_ptr<Answer>& answer, bool taken) const {
  std::lock_guard lock(mutex_);
  std::erase(out_, answer);
  if (!taken || answer->download->counted) return false;
  answer->download->counted = true;
  return true;
}

}  // namespace oxlet
