// progress_bar on a stream in memory with a clock the test moves: what a
// terminal would show, how often it is repainted, and that a bar that is off
// writes nothing at all.
#include "progress_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A memory stream and a hand-moved clock for one bar.
struct fake_terminal {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  double now = 100.0;
  progress_bar::clock clock() {
    return [this] { return now; };
  }
  std::string text() {
    fflush(f);
    return std::string(buf, size);
  }
  ~fake_terminal() {
    fclose(f);
    free(buf);
  }
};

size_t paints(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\r';
  return n;
}

TEST(ProgressBar, OffWritesNothing) {
  fake_terminal t;
  {
    progress_bar bar("inserting", "objects", 100, t.f, false, t.clock());
    for (int i = 0; i <= 100; i++) {
      t.now += 1;
      bar.update(i);
    }
    bar.clear();
    bar.restart("joining", 10);
    bar.update(5);
    bar.finish();
  }
  EXPECT_EQ(t.text(), "");
}

TEST(ProgressBar, RepaintsAtMostTenTimesASecond) {
  fake_terminal t;
  progress_bar bar("inserting", "objects", 1000, t.f, true, t.clock());
  // 1000 updates a millisecond apart: one second of work.
  for (int i = 1; i <= 1000; i++) {
    t.now += 0.001;
    bar.update(i);
  }
  size_t n = paints(t.text());
  EXPECT_GE(n, 9u);
  EXPECT_LE(n, 11u);
  EXPECT_EQ(t.text().find('\n'), std::string::npos);
  bar.finish();
  std::string all = t.text();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n');
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
  EXPECT_NE(all.find("100.0%  1000 objects  1000/s  in 0:01"),
            std::string::npos)
      << all;
}

TEST(ProgressBar, LineShowsShareRateAndTimeLeft) {
  struct {
    long long done, count, total;
    double elapsed;
    bool finished;
    const char* expected;
  } cases[] = {
      {40, -1, 100, 4, false,
       "inserting [########............]  40.0%  40 objects  10/s  0:06 left"},
      // The share of bytes read, the count of objects.
      {500, 20, 1000, 10, false,
       "inserting [##########..........]  50.0%  20 objects  2/s  0:10 left"},
      // Unknown total (standard input): count and rate only.
      {300, -1, 0, 3, false, "inserting  300 objects  100/s"},
      {100, -1, 100, 4000, true,
       "inserting [####################] 100.0%  100 objects  0/s  in 1:06:40"},
      // Nothing done yet: no rate, no guess at the time left.
      {0, -1, 100, 0, false,
       "inserting [....................]   0.0%  0 objects"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_bar::line("inserting", "objects", c.done, c.count,
                                 c.total, c.elapsed, c.finished),
              c.expected);
}

TEST(ProgressBar, ClearBlanksTheLineAndAShorterLineCoversALonger) {
  fake_terminal t;
  progress_bar bar("deleting", "objects", 0, t.f, true, t.clock());
  t.now += 1;
  bar.update(123456);
  std::string first = t.text();
  size_t width = first.size() - 1;  // after the "\r"
  bar.clear();
  std::string blank = t.text().substr(first.size());
  EXPECT_EQ(blank, "\r" + std::string(width, ' ') + "\r");
  // A cleared bar stays clear within the repaint interval (output between
  // the paints would make it flicker), and is painted again after it.
  t.now += 0.01;
  bar.update(7);
  EXPECT_EQ(t.text().size(), first.size() + blank.size());
  t.now += progress_bar::kRepaintSeconds;
  bar.update(8);
  EXPECT_GT(t.text().size(), first.size() + blank.size());
  bar.clear();
  bar.clear();  // twice: nothing more
  size_t at = t.text().size();
  bar.finish();  // painted in this phase: the last figures and a newline
  EXPECT_EQ(t.text().back(), '\n');
  EXPECT_GT(t.text().size(), at);
}

TEST(ProgressBar, RestartEndsThePhaseAndTimesTheNext) {
  fake_terminal t;
  progress_bar bar("sampling", "objects", 0, t.f, true, t.clock());
  t.now += 2;
  bar.update(10);
  bar.restart("neighbours", 10);
  std::string ended = t.text();
  EXPECT_EQ(ended.back(), '\n');
  EXPECT_NE(ended.find("sampling  10 objects  5/s  in 0:02"), std::string::npos)
      << ended;
  t.now += 1;
  bar.update(5);
  EXPECT_NE(t.text().find("neighbours [##########..........]  50.0%  5 "
                          "objects  5/s  0:01 left"),
            std::string::npos)
      << t.text();
  // A phase never painted ends without a line of its own.
  bar.restart("choosing", 0);
  size_t at = t.text().size();
  bar.restart("done", 0);
  bar.finish();
  EXPECT_EQ(t.text().size(), at);
}

}  // namespace
