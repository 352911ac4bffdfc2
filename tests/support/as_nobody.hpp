#pragma once
// Dropping root's privileges for a while, so that permission bits bind.

#include <unistd.h>

#include <cstdlib>

namespace oxlet::test {

// Runs as "nobody" while alive, so that permission bits bind for a root user.
class AsNobody {
 public:
  AsNobody() {
    if (::geteuid() == 0) dropped_ = ::seteuid(65534) == 0;
  }
  ~AsNobody() {
    if (dropped_ && ::seteuid(0) != 0) std::abort();
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

 private:
  bool dropped_ = false;
};

}  // namespace oxlet::test
