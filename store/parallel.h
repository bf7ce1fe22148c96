// parallel: a batch of independent pieces of work run on a few threads
// (std::thread, the calling thread one of them), and the cores the process
// may use.
//
// The pieces are numbered 0 .. n-1 and taken in that order by whichever
// thread is free; each writes only its own result. When pieces fail, the
// failure of the lowest-numbered one is rethrown once every thread has
// stopped, so that a batch fails as the same batch on one thread fails
// (with the first failing piece, whatever the order the threads met them).
#ifndef HASHINDEX_PARALLEL_H
#define HASHINDEX_PARALLEL_H

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace hashindex {

// The cores the process may run on (its affinity mask; taskset, cgroups);
// at least 1.
inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return (unsigned)n;
  }
  unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? h : 1;
}

// The threads a call asked for: 0 means every usable core.
inline unsigned threads_for(unsigned asked) {
  return asked == 0 ? usable_cores() : asked;
}

// Runs work(i) for i in [0, n) on at most `threads` threads (0: every
// usable core); never more threads than pieces.
template <typename F>
void parallel_for(size_t n, unsigned threads, F&& work) {
  threads = threads_for(threads);
  if ((size_t)threads > n) threads = (unsigned)n;
  if (threads <= 1) {
    for (size_t i = 0; i < n; i++) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex failed_mu;
  size_t failed_at = n;  // the lowest piece that failed
  std::exception_ptr failure;
  auto run = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      {
        // Pieces after a failure are not worth doing: their results are
        // never given out.
        std::lock_guard<std::mutex> g(failed_mu);
        if (i > failed_at) continue;
      }
      try {
        work(i);
      } catch (...) {
        std::lock_guard<std::mutex> g(failed_mu);
        if (i < failed_at) {
          failed_at = i;
          failure = std::current_exception();
        }
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (unsigned t = 1; t < threads; t++) pool.emplace_back(run);
  } catch (...) {
    // No more threads to be had: those started and this one do the work.
  }
  run();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hashindex

#endif  // HASHINDEX_PARALLEL_H
