// parallel_for: every piece done once, at any thread count; of several
// failing pieces, the lowest-numbered one's failure is the one rethrown.
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(ParallelFor, EveryPieceOnceAndTheFirstFailureInOrder) {
  for (size_t n : {0ul, 1ul, 5ul, 1000ul})
    for (unsigned threads : {1u, 3u, 8u, 0u}) {
      SCOPED_TRACE(std::to_string(n) + " pieces, " + std::to_string(threads) +
                   " threads");
      std::vector<std::atomic<int>> done(n);
      hashindex::parallel_for(n, threads, [&](size_t i) { done[i]++; });
      for (size_t i = 0; i < n; i++) EXPECT_EQ(done[i].load(), 1) << i;
      if (n < 5) continue;
      // Pieces 3 and n - 1 fail: whichever thread meets which first, the
      // batch fails with piece 3's failure, as on one thread.
      try {
        hashindex::parallel_for(n, threads, [&](size_t i) {
          if (i == 3 || i == n - 1)
            throw std::runtime_error("piece " + std::to_string(i));
        });
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "piece 3");
      }
    }
  EXPECT_GE(hashindex::usable_cores(), 1u);
  EXPECT_EQ(hashindex::threads_for(5), 5u);
  EXPECT_EQ(hashindex::threads_for(0), hashindex::usable_cores());
}

}  // namespace
