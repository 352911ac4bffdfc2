#include "archive/chunk_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using test::wait_for;

struct Drained {
  std::vector<Chunk> chunks;
  error_code end;
  bool done = false;
};

asio::awaitable<void> drain(ChunkReceiver& receiver, Drained& out) {
  for (;;) {
    auto [ec, chunk] = co_await receiver.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.end = ec;
      out.done = true;
      co_return;
    }
    out.chunks.push_back(std::move(chunk));
  }
}

// Starts a receive whose chunk, or its error's message, lands in `got` when
// `io` runs it.
void receive_into(ChunkReceiver& receiver, asio::io_context& io, std::vector<Chunk>& got) {
  receiver.async_receive(asio::bind_executor(
      io, [&got](error_code ec, Chunk chunk) { got.push_back(ec ? ec.message() : chunk); }));
}

std::vector<Chunk> numbered_chunks(int count) {
  std::vector<Chunk> chunks;
  for (int i = 0; i < count; ++i) chunks.push_back("chunk " + std::to_string(i));
  return chunks;
}

TEST(ChunkChannel, DeliversEveryChunkInOrderThenEndOfStream) {
  // A small room forces the sender to wait many times while the receiver runs.
  const auto sent = numbered_chunks(200);
  auto channel = make_chunk_channel(3);
  std::thread sender([&, tx = std::move(channel.sender)]() mutable {
    for (const auto& chunk : sent) ASSERT_TRUE(tx.send(chunk).has_value());
    // Empty chunks are never delivered: they would end an HTTP body early.
    ASSERT_TRUE(tx.send(Chunk()).has_value());
  });  // the sender is destroyed here, which ends the stream

  asio::io_context io;
  Drained got;
  asio::co_spawn(io, drain(channel.receiver, got), asio::detached);
  io.run();
  sender.join();

  EXPECT_EQ(got.end, asio::error::eof);
  EXPECT_EQ(got.chunks, sent);
  // The end stays the end.
  Drained again;
  asio::co_spawn(io, drain(channel.receiver, again), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(again.end, asio::error::eof);
  EXPECT_TRUE(again.chunks.empty());
}

TEST(ChunkChannel, ChunksQueuedBeforeCloseAreStillDelivered) {
  auto channel = make_chunk_channel(4);
  ASSERT_TRUE(channel.sender.send("a").has_value());
  ASSERT_TRUE(channel.sender.send("bc").has_value());
  EXPECT_EQ(channel.receiver.queued_chunks(), 2u);
  EXPECT_EQ(channel.receiver.queued_bytes(), 3u);
  channel.sender.close();

  asio::io_context io;
  Drained got;
  asio::co_spawn(io, drain(channel.receiver, got), asio::detached);
  io.run();
  EXPECT_EQ(got.chunks, (std::vector<Chunk>{"a", "bc"}));
  EXPECT_EQ(got.end, asio::error::eof);
  EXPECT_EQ(channel.receiver.queued_bytes(), 0u);
}

TEST(ChunkChannel, TryReceiveTakesOnlyWhatIsQueuedAndMakesRoom) {
  auto channel = make_chunk_channel(4);
  EXPECT_EQ(channel.receiver.try_receive(), std::nullopt);
  for (const char* chunk : {"a", "b", "c", "d"}) ASSERT_TRUE(channel.sender.send(chunk));
  // A full channel: the next send waits until try_receive has made room for
  // a batch (one chunk here).
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ASSERT_TRUE(channel.sender.send("e"));
    sent = true;
    channel.sender.close();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(channel.receiver.try_receive(), Chunk("a"));
  EXPECT_TRUE(wait_for([&] { return sent.load(); }));
  sender.join();
  std::vector<Chunk> rest;
  while (auto chunk = channel.receiver.try_receive()) rest.push_back(*chunk);
  EXPECT_EQ(rest, (std::vector<Chunk>{"b", "c", "d", "e"}));
}

// An aborted stream must not read as complete, neither to a receive that
// waits when the sender aborts nor to one that comes afterwards.
TEST(ChunkChannel, AbortedSenderEndsTheStreamAsBroken) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "receive waiting" : "receive after the abort");
    auto channel = make_chunk_channel(4);
    ASSERT_TRUE(channel.sender.send("a").has_value());
    asio::io_context io;
    Drained got;
    asio::co_spawn(io, drain(channel.receiver, got), asio::detached);
    if (waiting) {
      io.poll();  // takes "a", then waits
      ASSERT_FALSE(got.done);
    }
    channel.sender.abort();
    io.run();
    EXPECT_EQ(got.chunks, (std::vector<Chunk>{"a"}));
    EXPECT_EQ(got.end, asio::error::connection_aborted);
  }
}

TEST(ChunkChannel, FullChannelBlocksSenderAndGoneReceiverAbortsIt) {
  auto channel = make_chunk_channel(3);
  std::atomic<int> returned{0};
  std::optional<std::expected<void, std::string>> failed;
  std::thread sender([&, tx = std::move(channel.sender)]() mutable {
    for (int i = 0; i < 10; ++i) {
      auto sent = tx.send(Chunk(1000, 'x'));
      if (!sent) {
        failed = sent;
        return;
      }
      ++returned;
    }
  });

  ASSERT_TRUE(wait_for([&] { return returned == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returned, 3) << "a send went through a full channel";
  EXPECT_EQ(channel.receiver.queued_chunks(), 3u);
  EXPECT_EQ(channel.receiver.queued_bytes(), 3000u);

  // Taking one chunk makes room for exactly one more.
  asio::io_context io;
  asio::co_spawn(
      io,
      [](ChunkReceiver& rx) -> asio::awaitable<void> {
        co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
      }(channel.receiver),
      asio::detached);
  io.run();
  ASSERT_TRUE(wait_for([&] { return returned == 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returned, 4);
  EXPECT_EQ(channel.receiver.queued_chunks(), 3u);

  // The receiver goes away: the waiting send wakes up with the error.
  channel.receiver.close();
  sender.join();
  EXPECT_EQ(returned, 4);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error(), "download aborted");
}

// A pending receive ends in one of three ways; in each, its handler runs
// through its own executor only, never on the thread that ended it.
TEST(ChunkChannel, PendingReceiveCompletesOnlyThroughItsExecutor) {
  struct Case {
    const char* name;
    std::function<void(ChunkChannel&)> act;  // run on another thread
    error_code want_ec;
    Chunk want_chunk;
  };
  const std::vector<Case> cases = {
      {"chunk sent", [](ChunkChannel& c) { ASSERT_TRUE(c.sender.send("x").has_value()); }, {}, "x"},
      {"sender closed", [](ChunkChannel& c) { c.sender.close(); }, asio::error::eof, ""},
      {"receiver closed", [](ChunkChannel& c) { c.receiver.close(); },
       asio::error::operation_aborted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = make_chunk_channel(2);  // small enough that one chunk wakes a receive
    asio::io_context io;
    bool ran = false;
    error_code got_ec;
    Chunk got_chunk;
    std::thread::id ran_on;
    channel.receiver.async_receive(asio::bind_executor(io, [&](error_code ec, Chunk chunk) {
      ran = true;
      got_ec = ec;
      got_chunk = std::move(chunk);
      ran_on = std::this_thread::get_id();
    }));

    // The waiting receive counts as outstanding work of its context.
    io.run_for(20ms);
    EXPECT_FALSE(io.stopped());
    EXPECT_FALSE(ran);

    std::thread other([&] { c.act(channel); });
    other.join();
    EXPECT_FALSE(ran) << "the handler ran before its context did";

    io.restart();
    io.run();
    EXPECT_TRUE(ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(got_ec, c.want_ec);
    EXPECT_EQ(got_chunk, c.want_chunk);
  }
}

// Waking the other side costs about as much as a chunk's bytes, so each side
// that waits is woken once per quarter of the capacity.
TEST(ChunkChannel, WaitingSidesAreWokenPerBatch) {
  constexpr int kBatch = kChunkChannelCapacity / 4;
  {
    SCOPED_TRACE("a receive waits for a batch");
    auto channel = make_chunk_channel();
    asio::io_context io;
    std::vector<Chunk> got;
    const auto receive = [&] { receive_into(channel.receiver, io, got); };
    receive();
    for (int i = 0; i < kBatch - 1; ++i) ASSERT_TRUE(channel.sender.send("c").has_value());
    io.poll();
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(channel.sender.send("c").has_value());
    io.restart();
    io.poll();
    EXPECT_EQ(got, std::vector<Chunk>{"c"});
    EXPECT_EQ(channel.receiver.queued_chunks(), kBatch - 1u);
  }
  {
    SCOPED_TRACE("closing the sender hands over what is held");
    auto channel = make_chunk_channel();
    asio::io_context io;
    Drained got;
    asio::co_spawn(io, drain(channel.receiver, got), asio::detached);
    io.poll();
    ASSERT_TRUE(channel.sender.send("a").has_value());
    ASSERT_TRUE(channel.sender.send("b").has_value());
    io.restart();
    io.poll();
    EXPECT_TRUE(got.chunks.empty());
    channel.sender.close();
    io.restart();
    io.run();
    EXPECT_EQ(got.chunks, (std::vector<Chunk>{"a", "b"}));
    EXPECT_EQ(got.end, asio::error::eof);
  }
  {
    SCOPED_TRACE("a full channel's sender waits for room for a batch");
    auto channel = make_chunk_channel();
    std::atomic<int> returned{0};
    std::thread sender([&, tx = std::move(channel.sender)]() mutable {
      for (std::size_t i = 0; i < kChunkChannelCapacity + kBatch; ++i) {
        if (tx.send("c")) ++returned;
      }
    });
    ASSERT_TRUE(wait_for([&] { return returned == kChunkChannelCapacity; }));
    asio::io_context io;
    const auto take = [&](int count) {
      for (int i = 0; i < count; ++i) {
        channel.receiver.async_receive(asio::bind_executor(io, [](error_code, Chunk) {}));
        io.restart();
        io.run();
      }
    };
    take(kBatch - 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(returned, kChunkChannelCapacity);
    take(1);
    EXPECT_TRUE(wait_for([&] { return returned == kChunkChannelCapacity + kBatch; }));
    sender.join();
  }
}

TEST(ChunkChannel, ReceiveOfAQueuedChunkIsNotCompletedInline) {
  auto channel = make_chunk_channel();
  ASSERT_TRUE(channel.sender.send("queued").has_value());
  asio::io_context io;
  Chunk got;
  channel.receiver.async_receive(
      asio::bind_executor(io, [&](error_code, Chunk chunk) { got = std::move(chunk); }));
  EXPECT_EQ(got, "");
  io.run();
  EXPECT_EQ(got, "queued");
}

TEST(ChunkChannel, CancelledReceiveLosesNothing) {
  auto channel = make_chunk_channel();
  asio::io_context io;
  asio::cancellation_signal cancel;
  Drained first;
  asio::co_spawn(io, drain(channel.receiver, first),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  ASSERT_FALSE(first.done);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(first.done);
  EXPECT_EQ(first.end, asio::error::operation_aborted);

  // The channel still works, and a cancellation after completion is harmless.
  ASSERT_TRUE(channel.sender.send("after").has_value());
  channel.sender.close();
  cancel.emit(asio::cancellation_type::terminal);
  Drained second;
  asio::co_spawn(io, drain(channel.receiver, second), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(second.chunks, std::vector<Chunk>{"after"});
  EXPECT_EQ(second.end, asio::error::eof);
}

// What a slow consumer costs is bounded in bytes: the chunks queued and those
// taken but not yet sent (sent once the consumer asks again) stay within the
// bound; a receive waiting for a batch gets what there is once the sender has
// to wait for memory; a chunk larger than the bound goes alone.
TEST(ChunkChannel, BytesHeldStayWithinTheMemoryBound) {
  auto channel = make_chunk_channel(16, 100);
  const Chunk forty(40, 'x');
  const Chunk large(300, 'y');
  asio::io_context io;
  std::vector<Chunk> got;
  const auto receive = [&] { receive_into(channel.receiver, io, got); };

  receive();
  ASSERT_TRUE(channel.sender.send(forty).has_value());
  io.poll();
  EXPECT_TRUE(got.empty()) << "a batch is four chunks";
  ASSERT_TRUE(channel.sender.send(forty).has_value());
  io.restart();
  io.poll();
  EXPECT_EQ(got, std::vector<Chunk>{forty}) << "a third would not fit";
  EXPECT_EQ(channel.receiver.taken_bytes(), 40u);

  std::atomic<int> sent{0};
  std::thread sender([&] {
    ASSERT_TRUE(channel.sender.send(forty).has_value());
    ++sent;
    ASSERT_TRUE(channel.sender.send(large).has_value());
    ++sent;
    channel.sender.close();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent, 0) << "40 queued and 40 taken leave no room for 40";
  ASSERT_EQ(channel.receiver.try_receive(), forty);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent, 0) << "taken by try_receive, still held";

  receive();  // the two taken have been sent: the third comes, and goes to it
  io.restart();
  io.run();
  EXPECT_TRUE(wait_for([&] { return sent == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent, 1) << "the large chunk waits until nothing is held";
  EXPECT_LE(channel.receiver.queued_bytes() + channel.receiver.taken_bytes(), 100u);

  Drained rest;
  asio::co_spawn(io, drain(channel.receiver, rest), asio::detached);
  io.restart();
  io.run();
  sender.join();
  EXPECT_EQ(got, (std::vector<Chunk>{forty, forty}));
  EXPECT_EQ(rest.chunks, std::vector<Chunk>{large});
  EXPECT_EQ(rest.end, asio::error::eof);
}

// Buffers given back are filled again up to the memory bound, but only
// those worth it: short ones (the bytes between two stretches) are dropped,
// so a long run of them cannot pile up beside the bound.
TEST(ChunkChannel, OnlyBuffersOfASizeablePartOfTheBoundAreKeptForReuse) {
  auto channel = make_chunk_channel(16, 1000);
  auto buffer_of = [](std::size_t room) {
    std::string bytes;
    bytes.reserve(room);
    bytes = "sent";
    return Chunk(std::move(bytes));
  };
  for (int i = 0; i < 100; ++i) channel.receiver.give_back(buffer_of(200));
  channel.receiver.give_back(buffer_of(400));
  channel.receiver.give_back(buffer_of(400));
  channel.receiver.give_back(buffer_of(400));  // beyond the bound
  for (int i = 0; i < 2; ++i) {
    const std::string reused = channel.sender.reuse();
    EXPECT_TRUE(reused.empty());
    EXPECT_GE(reused.capacity(), 400u);
  }
  EXPECT_EQ(channel.sender.reuse().capacity(), std::string().capacity());
}

asio::awaitable<void> receive_forever(ChunkReceiver receiver, bool& resumed) {
  co_await receiver.async_receive(asio::as_tuple(asio::use_awaitable));
  resumed = true;
}

// The coroutine that waits owns the receiver, and the waiting handler owns the
// coroutine. When its io_context goes away, all of it must go too (a leak under
// the sanitizers otherwise), and the sender must learn that nobody listens.
TEST(ChunkChannel, ContextDestroyedWhileReceiveWaits) {
  struct Case {
    const char* name;
    bool stop_first;
    bool send_while_stopped;
  };
  for (const auto& c :
       {Case{"destroyed while waiting", false, false}, Case{"stopped, then destroyed", true, false},
        Case{"stopped, chunk posted, then destroyed", true, true}}) {
    SCOPED_TRACE(c.name);
    auto channel = make_chunk_channel();
    bool resumed = false;
    {
      asio::io_context io;
      asio::co_spawn(io, receive_forever(std::move(channel.receiver), resumed), asio::detached);
      io.poll();
      if (c.stop_first) io.stop();
      if (c.send_while_stopped) {
        std::thread other([&] { ASSERT_TRUE(channel.sender.send("lost").has_value()); });
        other.join();
      }
    }
    EXPECT_FALSE(resumed);
    auto sent = channel.sender.send("late");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "download aborted");
  }
}

}  // namespace
}  // namespace oxlet
