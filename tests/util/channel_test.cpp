// The bounded channel: order, capacity, closing, and a multi-producer stress
// run (also built under TSan) with real-time-style try_send producers next to
// blocking ones.
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

TEST(Channel, FifoUpToCapacityThenTrySendFails) {
  auto [tx, rx] = make_channel<int>(3);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_FALSE(tx.try_send(4));  // full: dropped
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), 5);
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  auto [one_tx, one_rx] = make_channel<int>(1);  // the smallest ring
  EXPECT_TRUE(one_tx.try_send(1));
  EXPECT_FALSE(one_tx.try_send(2));
  EXPECT_EQ(one_rx.try_recv(), 1);
  EXPECT_TRUE(one_tx.try_send(3));
  EXPECT_EQ(one_rx.try_recv(), 3);
  EXPECT_EQ(one_rx.try_recv(), std::nullopt);
}

TEST(Channel, ClosesWhenTheLastSenderGoesAndDeliversWhatIsLeft) {
  auto [tx, rx] = make_channel<std::string>(4);
  Sender<std::string> second = tx;
  tx.send("a");
  tx.reset();
  EXPECT_FALSE(rx.closed());
  second.send("b");
  second.reset();
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), std::nullopt);  // closed and drained: does not block
}

TEST(Channel, SendsFailOnceTheReceiverIsGoneAndMessagesAreDestroyed) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(2);
  auto tracked = std::make_shared<int>(7);
  tx.send(tracked);
  EXPECT_EQ(tracked.use_count(), 2);
  rx.reset();
  EXPECT_FALSE(tx.send(tracked));
  EXPECT_FALSE(tx.try_send(tracked));
  tx.reset();  // the channel's last owner: the queued copy goes with it
  EXPECT_EQ(tracked.use_count(), 1);
}

TEST(Channel, BlockingSendWaitsForRoomAndRecvWaitsForAMessage) {
  auto [tx, rx] = make_channel<int>(1);
  tx.send(1);
  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx]() mutable {
    tx.send(2);  // waits until the receiver makes room
    sent.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  producer.join();
  EXPECT_TRUE(sent.load());

  std::thread late([&, tx = tx]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    tx.send(3);
  });
  EXPECT_EQ(rx.recv(), 3);
  late.join();
}

// Non-blocking producers retry a full channel the way nothing in the program
// does, so that every message of every producer must arrive, in order.
TEST(Channel, ManyProducersKeepTheirOwnOrderAndLoseNothing) {
  constexpr int BLOCKING = 3, NON_BLOCKING = 3, PER_PRODUCER = 20000;
  struct Msg {
    int producer;
    int seq;
  };
  auto [tx, rx] = make_channel<Msg>(64);
  std::vector<std::thread> threads;
  std::atomic<int> refused[NON_BLOCKING] = {};
  for (int p = 0; p < BLOCKING + NON_BLOCKING; ++p) {
    threads.emplace_back([p, tx = tx, &refused]() mutable {
      for (int i = 0; i < PER_PRODUCER; ++i) {
        if (p < BLOCKING) {
          ASSERT_TRUE(tx.send(Msg{p, i}));
        } else {
          while (!tx.try_send(Msg{p, i})) {
            refused[p - BLOCKING].fetch_add(1);
            std::this_thread::yield();
          }
        }
      }
    });
  }
  tx.reset();  // the channel closes when every producer is done

  std::vector<int> last(BLOCKING + NON_BLOCKING, -1);
  std::vector<int> received(BLOCKING + NON_BLOCKING, 0);
  while (auto m = rx.recv()) {
    ASSERT_GT(m->seq, last[m->producer]) << "producer " << m->producer;
    last[m->producer] = m->seq;
    ++received[m->producer];
  }
  for (auto& t : threads)
    t.join();
  for (int p = 0; p < BLOCKING + NON_BLOCKING; ++p)
    EXPECT_EQ(received[p], PER_PRODUCER) << "producer " << p;
  int total_refused = 0;
  for (auto& r : refused)
    total_refused += r.load();
  EXPECT_GT(total_refused, 0);  // the channel really was full at times
}

}  // namespace
}  // namespace tavrin
