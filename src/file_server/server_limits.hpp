#pragma once
// What one connection of the file server may cost before it is cut.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace oxlet {

struct ServerLimits {
  // Request line and headers together; a longer head is refused with 431.
  std::size_t header_limit = 64 * 1024;
  // A request body (none is used) is read and dropped up to this size;
  // a larger one is refused with 413.
  std::size_t body_limit = 16 * 1024;
  // From a new connection, or from the first byte of a request on a kept-alive
  // one, until the whole request has arrived.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A kept-alive connection quiet this long between requests is parked: the
  // server watches its socket and keeps its deadlines, and its task, timer and
  // buffers go until the next request (a parked connection holds a few hundred
  // bytes instead of several KiB). Short, because the memory of those not yet
  // parked stays with the process; long enough that a client sending request
  // after request never waits for a revival.
  std::chrono::milliseconds park_after = std::chrono::milliseconds(5);
  // A write that makes no progress at all. Downloads have no overall limit.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  // An answer that counts a download, sent whole, counts once its client shows
  // it took it: its next request or an orderly close, or this long with the
  // connection open, quiet and every byte acknowledged (a browser keeps its
  // connection). A reset before then, which is how a client drops what it did
  // not read, counts nothing.
  std::chrono::milliseconds delivery_grace = std::chrono::seconds(2);
  // Connections open at once; more wait in the listen queue until one ends.
  // 0: connection_cap() of the process's descriptor limit at start.
  std::size_t max_connections = 0;
  // ZIP writers running at once; an archive download beyond them is refused
  // with 503. A writer holds a blocking-pool thread for as long as its client
  // is slow, and the pool grows to 512 threads at most: left uncapped, anyone
  // with a folder link could take them all with clients that never read, and
  // leave listings, archive scans and every other job of the pool waiting.
  // A few dozen parallel folder downloads are far more than the people one
  // share reaches start at once, and leave the pool nearly all free.
  std::size_t archive_writers = 32;
};

// Descriptors kept for the app's own files, processes and pipes.
inline constexpr std::uint64_t kReservedDescriptors = 256;

// The connections that fit under `descriptor_limit` (the soft RLIMIT_NOFILE)
// besides the reserve: each holds its socket and usually one open file (an
// archive writer a few more, and there are few of them).
constexpr std::size_t connection_cap(std::uint64_t descriptor_limit) {
  const std::uint64_t usable = descriptor_limit > 2 * kReservedDescriptors
                                   ? descriptor_limit - kReservedDescriptors
                                   : descriptor_limit / 2;
  const std::uint64_t cap = usable / 2;
  constexpr std::uint64_t kMost = std::uint64_t{1} << 20;
  return static_cast<std::size_t>(cap == 0 ? 1 : cap < kMost ? cap : kMost);
}

}  // namespace oxlet
