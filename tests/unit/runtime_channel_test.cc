#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "wait_util.h"

namespace kdb::runtime {
namespace {

using namespace std::chrono_literals;
using waiting::Event;

TEST(RuntimeChannel, HoldsCapacityThenSendWaitsForRoom) {
  auto ch = make_channel<std::string>(100);
  auto& tx = ch.first;
  auto& rx = ch.second;
  for (int i = 0; i < 100; ++i) {
    std::string item = std::to_string(i);
    ASSERT_EQ(tx.try_send(item), SendStatus::Sent);
  }
  std::string extra = "100";
  EXPECT_EQ(tx.try_send(extra), SendStatus::Full);
  EXPECT_EQ(extra, "100");  // left with the caller
  EXPECT_EQ(rx.size(), 100u);

  std::atomic<bool> sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(tx.send("100"));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  std::string out;
  EXPECT_EQ(rx.try_recv(out), Receiver<std::string>::Poll::Item);
  EXPECT_EQ(out, "0");
  producer.join();
  EXPECT_TRUE(sent);
  for (int i = 1; i <= 100; ++i) {
    ASSERT_EQ(rx.try_recv(out), Receiver<std::string>::Poll::Item);
    EXPECT_EQ(out, std::to_string(i));
  }
  EXPECT_EQ(rx.try_recv(out), Receiver<std::string>::Poll::Empty);
}

// Weighted elements (batches of rows) count as their weight until the receiver reports them
// consumed; the sender waits from the bound to the low-water mark as with single items.
TEST(RuntimeChannel, WeightedElementsCountUntilConsumed) {
  auto ch = make_channel<int>(100, [](const int& rows) { return uint64_t(rows); });
  auto& tx = ch.first;
  auto& rx = ch.second;
  int batch = 60;
  ASSERT_EQ(tx.try_send(batch), SendStatus::Sent);
  batch = 250;  // room is left, so a batch above the bound is still taken whole
  ASSERT_EQ(tx.try_send(batch), SendStatus::Sent);
  batch = 1;
  EXPECT_EQ(tx.try_send(batch), SendStatus::Full);

  int woken = 0;
  tx.on_ready([&] { ++woken; });
  int out = 0;
  ASSERT_EQ(rx.try_recv(out), Receiver<int>::Poll::Item);
  ASSERT_EQ(rx.try_recv(out), Receiver<int>::Poll::Item);
  EXPECT_EQ(out, 250);
  EXPECT_EQ(tx.try_send(batch), SendStatus::Full);  // taken is not consumed
  rx.consume(60 + 174);                             // 76 left, above the low-water mark
  EXPECT_EQ(woken, 0);
  rx.consume(1);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(tx.try_send(batch), SendStatus::Sent);
}

TEST(RuntimeChannel, EndComesAfterTheQueuedItems) {
  auto ch = make_channel<int>(10);
  auto& rx = ch.second;
  {
    Sender<int> tx = std::move(ch.first);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(i));
  }
  int out = 0;
  ASSERT_EQ(rx.try_recv(out), Receiver<int>::Poll::Item);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(rx.recv(), std::optional<int>(2));
  EXPECT_EQ(rx.recv(), std::optional<int>(3));
  EXPECT_EQ(rx.try_recv(out), Receiver<int>::Poll::End);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(RuntimeChannel, SendFailsOnceTheReceiverIsGone) {
  auto ch = make_channel<std::shared_ptr<int>>(1);
  auto& tx = ch.first;
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(queued));
  std::thread producer([&] { EXPECT_FALSE(tx.send(std::make_shared<int>(2))); });  // waits: full
  std::this_thread::sleep_for(20ms);
  { Receiver<std::shared_ptr<int>> gone = std::move(ch.second); }
  producer.join();
  EXPECT_EQ(queued.use_count(), 1);  // the undelivered item went with the receiver
  EXPECT_TRUE(tx.receiver_closed());
  auto item = std::make_shared<int>(3);
  EXPECT_EQ(tx.try_send(item), SendStatus::Closed);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, 3);
}

TEST(RuntimeChannel, ReceiverWakerFiresOnceOnItemOrEnd) {
  using Poll = Receiver<int>::Poll;
  enum class When { BeforeItem, ItemWaiting, BeforeEnd, AfterEnd };
  for (When when : {When::BeforeItem, When::ItemWaiting, When::BeforeEnd, When::AfterEnd}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto ch = make_channel<int>(4);
    auto& tx = ch.first;
    auto& rx = ch.second;
    int calls = 0;
    Poll seen = Poll::Empty;
    // The waker polls the channel itself: it must not run under the channel's lock.
    auto waker = [&] {
      ++calls;
      int out;
      seen = rx.try_recv(out);
    };
    if (when == When::ItemWaiting) {
      ASSERT_TRUE(tx.send(1));
    }
    if (when == When::AfterEnd) tx.close();
    rx.on_ready(waker);
    if (when == When::BeforeItem || when == When::BeforeEnd) {
      EXPECT_EQ(calls, 0);
    }
    if (when == When::BeforeItem) {
      ASSERT_TRUE(tx.send(1));
    }
    if (when == When::BeforeEnd) tx.close();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, when == When::BeforeItem || when == When::ItemWaiting ? Poll::Item : Poll::End);
    if (!tx.receiver_closed()) {
      ASSERT_TRUE(tx.send(2));
    }
    tx.close();
    EXPECT_EQ(calls, 1);
  }
}

TEST(RuntimeChannel, SenderWakerFiresOnceOnRoomOrReceiverGone) {
  enum class When { BeforeRoom, RoomFree, BeforeGone, AfterGone };
  for (When when : {When::BeforeRoom, When::RoomFree, When::BeforeGone, When::AfterGone}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto ch = make_channel<int>(1);
    auto& tx = ch.first;
    auto rx = std::make_unique<Receiver<int>>(std::move(ch.second));
    int calls = 0;
    SendStatus seen = SendStatus::Full;
    auto waker = [&] {
      ++calls;
      int item = 7;
      seen = tx.try_send(item);
    };
    if (when != When::RoomFree) {
      ASSERT_TRUE(tx.send(1));
    }
    if (when == When::AfterGone) rx.reset();
    tx.on_ready(waker);
    if (when == When::BeforeRoom || when == When::BeforeGone) {
      EXPECT_EQ(calls, 0);
    }
    int out;
    if (when == When::BeforeRoom) {
      ASSERT_EQ(rx->try_recv(out), Receiver<int>::Poll::Item);
    }
    if (when == When::BeforeGone) rx.reset();
    EXPECT_EQ(calls, 1);
    bool gone = when == When::BeforeGone || when == When::AfterGone;
    EXPECT_EQ(seen, gone ? SendStatus::Closed : SendStatus::Sent);
    rx.reset();
    EXPECT_EQ(calls, 1);
  }
}

TEST(RuntimeChannel, WakerRacingTheOtherSideFiresExactlyOnce) {
  enum class Race { ItemArrives, SenderDropped, RoomMade, ReceiverDropped };
  for (Race race : {Race::ItemArrives, Race::SenderDropped, Race::RoomMade, Race::ReceiverDropped}) {
    SCOPED_TRACE(static_cast<int>(race));
    for (int round = 0; round < 500; ++round) {
      auto ch = make_channel<int>(1);
      auto tx = std::make_unique<Sender<int>>(std::move(ch.first));
      auto rx = std::make_unique<Receiver<int>>(std::move(ch.second));
      bool sender_side = race == Race::RoomMade || race == Race::ReceiverDropped;
      if (sender_side) {
        ASSERT_TRUE(tx->send(0));
      }
      std::atomic<int> calls{0};
      std::thread other([&] {
        int out;
        switch (race) {
          case Race::ItemArrives: tx->send(1); break;
          case Race::SenderDropped: tx.reset(); break;
          case Race::RoomMade: rx->try_recv(out); break;
          case Race::ReceiverDropped: rx.reset(); break;
        }
      });
      if (sender_side)
        tx->on_ready([&] { ++calls; });
      else
        rx->on_ready([&] { ++calls; });
      other.join();
      tx.reset();
      rx.reset();
      ASSERT_EQ(calls.load(), 1);
    }
  }
}

TEST(RuntimeChannel, ThreadsPassEveryItemInOrder) {
  // Polling with wakers on one side and blocking calls on the other, both ways round.
  constexpr int kItems = 100000;
  for (bool polling_producer : {true, false}) {
    SCOPED_TRACE(polling_producer);
    auto ch = make_channel<int>(100);
    auto tx = std::move(ch.first);
    auto rx = std::move(ch.second);
    std::thread producer([&] {
      struct Closer {
        Sender<int>& tx;
        ~Closer() { tx.close(); }
      } closer{tx};
      for (int i = 0; i < kItems; ++i) {
        if (!polling_producer) {
          ASSERT_TRUE(tx.send(i));
          continue;
        }
        for (int item = i;;) {
          SendStatus s = tx.try_send(item);
          ASSERT_NE(s, SendStatus::Closed);
          if (s == SendStatus::Sent) break;
          auto room = std::make_shared<Event>();
          tx.on_ready([room] { room->set(); });
          ASSERT_TRUE(room->wait()) << "lost wakeup at " << i;
        }
      }
      tx.close();
    });
    int expected = 0;
    for (;;) {
      int out;
      if (polling_producer) {
        auto next = rx.recv();
        if (!next) break;
        out = *next;
      } else {
        auto p = rx.try_recv(out);
        if (p == Receiver<int>::Poll::End) break;
        if (p == Receiver<int>::Poll::Empty) {
          auto ready = std::make_shared<Event>();
          rx.on_ready([ready] { ready->set(); });
          if (!ready->wait()) {
            ADD_FAILURE() << "lost wakeup at " << expected;
            break;
          }
          continue;
        }
      }
      if (out != expected) {
        ADD_FAILURE() << out << " came in place of " << expected;
        break;
      }
      ++expected;
    }
    rx.close();
    producer.join();
    EXPECT_EQ(expected, kItems);
  }
}

}  // namespace
}  // namespace kdb::runtime
