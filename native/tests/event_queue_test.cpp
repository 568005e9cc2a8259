/*
 * Checks a queue that batches serialized events for one consumer: as the tests expect, push
 * returns true only for the first event after the queue was emptied, telling the producer to
 * request a drain, and take returns a JSON array of events in order up to a byte limit, with more
 * set while events remain. The tests cover one burst, splitting by size with an oversized event
 * taken alone, and several producers racing a consumer that drains only when asked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/event_queue.h"

namespace velmora::platform {
namespace {

// One event is a JSON array of the name and a payload carrying its number n.
std::string event(int n) { return "[\"engine-chunk\",{\"n\":" + std::to_string(n) + "}]"; }

std::vector<int> numbers(const std::string& batch) {
  std::vector<int> out;
  for (const auto& e : nlohmann::json::parse(batch)) out.push_back(e.at(1).at("n").get<int>());
  return out;
}

TEST(EventQueue, AskForOneDrainPerBurstAndHandsItOverInOrder) {
  EventQueue q;
  EXPECT_TRUE(q.push(event(1)));
  EXPECT_FALSE(q.push(event(2)));  // a drain is already on its way
  EXPECT_FALSE(q.push(event(3)));
  auto b = q.take(1 << 20);
  EXPECT_EQ(b.count, 3u);
  EXPECT_FALSE(b.more);
  EXPECT_EQ(numbers(b.json), (std::vector<int>{1, 2, 3}));
  // Drained: the next event asks for a drain again.
  EXPECT_TRUE(q.push(event(4)));
  EXPECT_EQ(numbers(q.take(1 << 20).json), (std::vector<int>{4}));
  auto none = q.take(1 << 20);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.json, "[]");
}

TEST(EventQueue, SplitsABurstBySizeAndTakesAnOversizedEventAlone) {
  EventQueue q;
  const std::string big = "[\"net-chunk\",{\"n\":9,\"base64\":\"" + std::string(300, 'A') + "\"}]";
  for (int n = 1; n <= 5; ++n) q.push(event(n));
  q.push(big);
  q.push(event(10));
  // Two events of length L give "[" + L + "," + L + "]", which is 2L + 3 bytes, so a third cannot
  // fit.
  const std::size_t limit = event(1).size() * 2 + 3;  // two small events fit, not three
  std::vector<int> all;
  std::vector<std::size_t> counts;
  for (bool more = true; more;) {
    auto b = q.take(limit);
    more = b.more;
    counts.push_back(b.count);
    if (b.count > 1) {
      EXPECT_LE(b.json.size(), limit);
    }
    for (int n : numbers(b.json)) all.push_back(n);
  }
  EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4, 5, 9, 10}));
  // Events 5 and the big one cannot share a batch, so 5 goes alone, the big event alone though
  // over the limit, then event 10.
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 2, 1, 1, 1}));
  EXPECT_TRUE(q.push(event(11)));
}

// Producers on several threads, one consumer that drains only when asked: nothing is
// lost or doubled, and each producer's events keep their order.
TEST(EventQueue, NoEventIsStrandedWhenProducersRaceTheDrain) {
  EventQueue q;
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // asked counts pushes that returned true; the consumer drains fully once per request, so any
  // request lost would leave events stranded.
  std::atomic<int> asked{0};
  std::atomic<bool> producing{true};
  std::vector<std::vector<int>> seen(kThreads);
  std::thread consumer([&] {
    int served = 0;
    for (;;) {
      if (served == asked.load()) {
        // asked is read again after production is seen finished, so a request made just before is
        // still served.
        if (!producing.load() && served == asked.load()) break;
        std::this_thread::yield();
        continue;
      }
      ++served;
      for (bool more = true; more;) {
        auto b = q.take(4096);
        more = b.more;
        // Event number n encodes its producer as n / kEach and its index as n % kEach.
        for (int n : numbers(b.json)) seen[n / kEach].push_back(n % kEach);
      }
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (q.push(event(t * kEach + i))) asked.fetch_add(1);
      }
    });
  }
  for (auto& p : producers) p.join();
  producing.store(false);
  consumer.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach)) << "thread " << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

}  // namespace
}  // namespace velmora::platform
