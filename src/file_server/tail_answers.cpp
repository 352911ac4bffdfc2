#include "file_server/tail_answers.hpp"

#include <algorithm>
#include <utility>

namespace oxlet {

std::shared_ptr<TailAnswers::Answer> TailAnswers::open(std::string version,
                                                       std::uint64_t first) const {
  auto answer = std::make_shared<Answer>(Answer{std::move(version), first});
  std::lock_guard lock(mutex_);
  for (const auto& other : out_) {
    if (other->version == answer->version && other->first < first) other->superseded = true;
  }
  out_.push_back(answer);
  return answer;
}

bool TailAnswers::close(const std::shared_ptr<Answer>& answer) const {
  std::lock_guard lock(mutex_);
  std::erase(out_, answer);
  return !answer->superseded;
}

}  // namespace oxlet
