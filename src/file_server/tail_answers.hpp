#pragma once
// The answers out at this moment that hold the last byte of what they send.
// A client that splits a download may hand the end of a range still in
// flight to a connection of its own (aria2 does when one connection falls
// behind), and may ask every segment from its start to the end: each later
// answer starts inside an earlier one and all end at the last byte. The client
// may read them to their end to keep its connections, or drop some once it
// has their bytes from another: one download, so the first of them that its
// client takes counts and the others do not. Two
// recipients of one file rarely begin one inside the other's answer at the
// same moment; when they do, one download goes uncounted.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace oxlet {

class TailAnswers {
 public:
  // One download, brought by one answer or by several, each later one
  // starting inside an earlier one.
  struct Download {
    bool counted = false;
  };
  struct Answer {
    std::string version;  // the ETag of what is sent
    std::uint64_t first;  // its first byte
    std::shared_ptr<Download> download;
  };

  // Notes an answer of `version` from byte `first` to the end as out; one that
  // starts inside an answer out of the same version is part of its download,
  // unless another answer out starts at the same byte.
  std::shared_ptr<Answer> open(std::string version, std::uint64_t first) const;
  // The answer is no longer out, `taken` by its client or not; true when it
  // counts: taken, the first of its download.
  bool close(const std::shared_ptr<Answer>& answer, bool taken) const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<Answer>> out_;
};

}  // namespace oxlet
