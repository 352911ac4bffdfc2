#pragma once
// The answers out at this moment that hold the last byte of what they send.
// A client that splits a download may hand the end of a range still in
// flight to a connection of its own (aria2 does when one connection falls
// behind): the later answer starts inside the earlier one and both end at the
// last byte, and the client may read both to their end to keep the
// connection. One download, so one count: the earlier answer is superseded
// and only the later one counts. Two recipients of one file rarely begin one
// inside the other's answer at the same moment; when they do, one download
// goes uncounted.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace oxlet {

class TailAnswers {
 public:
  struct Answer {
    std::string version;  // the ETag of what is sent
    std::uint64_t first;  // its first byte
    bool superseded = false;
  };

  // Notes an answer of `version` from byte `first` to the end as out, and
  // supersedes those out of the same version that start before it.
  std::shared_ptr<Answer> open(std::string version, std::uint64_t first) const;
  // The answer is no longer out; true when it still counts.
  bool close(const std::shared_ptr<Answer>& answer) const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<Answer>> out_;
};

}  // namespace oxlet
