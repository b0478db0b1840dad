/*
 * Runs ordered_blocks with producers that finish out of order and checks that the consumer still
 * gets blocks 0, 1, 2 and so on. One test runs to the end and also watches how far producers run
 * ahead and on which threads. The other ends the run early, by a false return from the consumer or
 * by an exception from either side, and checks which blocks were consumed before the end.
 */
#include "inversion/side_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace roedp::side_file {
namespace {

// Block k holds the text "k\n"; later blocks are made faster than earlier ones so that they
// are finished out of order.
void produce_number(int k, int count, Block& b) {
  // The delay falls by 50 us per block and jumps back every seven: with count = 60, block 4 waits
  // 0 us, block 5 waits 300 us and block 11 waits 0 us again.
  std::this_thread::sleep_for(std::chrono::microseconds(50 * ((count - k) % 7)));
  const std::string text = std::to_string(k) + "\n";
  b.text.clear();
  text.copy(b.text.extend(text.size()), text.size());
}

TEST(ordered_blocks, ConsumesInOrderWithBoundedBlocksInFlight) {
  constexpr int count = 60;
  for (int workers : {1, 2, 5}) {
    SCOPED_TRACE(workers);
    constexpr int depth = 6;
    // Atomic because the producer callback reads or sets these from worker threads while the
    // consumer advances the count.
    std::atomic<int> consumed = 0;
    std::atomic<bool> too_far = false, other_thread = false;
    const auto caller = std::this_thread::get_id();
    std::string all;
    ordered_blocks(
        count,
        workers,
        depth,
        [&](int w, int k, Block& b) {
          EXPECT_GE(w, 0);
          EXPECT_LT(w, workers);
          // With depth 6 and nothing consumed, blocks 0 to 5 may start but block 6 may not. The
          // consumer raises the count before it returns, so a slot freed after that return is not
          // reported as too early.
          if (k >= consumed.load() + std::max(depth, workers)) too_far = true;
          if (std::this_thread::get_id() != caller) other_thread = true;
          produce_number(k, count, b);
        },
        [&](int k, const Block& b) {
          EXPECT_EQ(b.text.view(), std::to_string(k) + "\n");
          all.append(b.text.view());
          ++consumed;
          return true;
        });
    std::string expect;
    for (int k = 0; k < count; ++k) expect += std::to_string(k) + "\n";
    EXPECT_EQ(all, expect);
    EXPECT_FALSE(too_far) << "a block started before its slot was free";
    EXPECT_EQ(other_thread.load(), workers > 1) << "one worker means no thread";
  }
}

TEST(ordered_blocks, EndsEarlyAndPassesExceptionsToTheCaller) {
  constexpr int count = 40;
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    const auto produce = [](int, int k, Block& b) { produce_number(k, count, b); };

    std::vector<int> seen;
    ordered_blocks(count, workers, 8, produce, [&](int k, const Block&) {
      seen.push_back(k);
      // Block 5 is itself consumed before its false return ends the run, so it belongs in the
      // expected list.
      return k < 5;
    });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));

    // A failed write on the consuming side, then a failure while producing.
    seen.clear();
    EXPECT_THROW(ordered_blocks(count,
                                workers,
                                8,
                                produce,
                                [&](int k, const Block&) {
                                  seen.push_back(k);
                                  if (k == 3) throw std::runtime_error("write failed");
                                  return true;
                                }),
                 std::runtime_error);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));

    seen.clear();
    EXPECT_THROW(ordered_blocks(
                     count,
                     workers,
                     8,
                     [&](int w, int k, Block& b) {
                       if (k == 7) throw std::length_error("no memory");
                       produce(w, k, b);
                     },
                     [&](int k, const Block&) {
                       seen.push_back(k);
                       return true;
                     }),
                 std::length_error);
    // Fewer than seven is accepted, since block 7 may fail while earlier ones still wait; those
    // consumed must run from 0 without a gap.
    ASSERT_LE(seen.size(), 7u) << "nothing after the failed block";
    for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], static_cast<int>(k));
  }
}

}  // namespace
}  // namespace roedp::side_file
