#include "file_server/server_limits.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace oxlet {
namespace {

TEST(ConnectionCap, KeepsAReserveBelowTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  };
  for (const Case& c : {Case{1024, 384}, Case{524288, 262016}, Case{512, 128}, Case{64, 16},
                        Case{1, 1}, Case{std::uint64_t{1} << 40, std::size_t{1} << 20}}) {
    EXPECT_EQ(connection_cap(c.limit), c.cap) << c.limit;
  }
}

}  // namespace
}  // namespace oxlet
