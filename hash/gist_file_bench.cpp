// Figures of the buffer pool: pins per second of pages already in the pool,
// and page reads per second for a scan of a 100 000-page file (8 KiB pages;
// the file is freshly written, so the reads come from the system's cache).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "HGlobal.h"
#include "gist_file.h"
#include "test_util.h"

namespace {

const unsigned long kPageSize = 8192;
const shpid_t kScanPages = 100000;

// A file of `pages` written pages after the header, each marked in byte 0.
void build(gist_file& f, const std::string& path, shpid_t pages) {
  if (f.create(path.c_str(), kPageSize) != RCOK) abort();
  for (shpid_t i = 0; i < pages; i++) {
    gist_file::page_descr* d = f.allocPage();
    if (d == nullptr) abort();
    d->page[0] = (char)d->pageNo;
    f.setDirty(d, true);
    f.unpinPage(d);
  }
  if (f.flush() != RCOK) abort();
}

void BM_PinCachedPage(benchmark::State& state) {
  mhtest::TempDir dir;
  gist_file f;
  build(f, dir.file("data"), GISTBUFS);
  shpid_t page = 1;
  unsigned long long reads = stats_pages_read;
  for (auto _ : state) {
    gist_file::page_descr* d = f.pinPage(page);
    benchmark::DoNotOptimize(d);
    f.unpinPage(d);
    page = page % GISTBUFS + 1;
  }
  if (stats_pages_read != reads) state.SkipWithError("a cached pin read");
  state.counters["pins/s"] = benchmark::Counter((double)state.iterations(),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PinCachedPage);

struct scan_file {
  mhtest::TempDir dir;
  gist_file f;
  scan_file() { build(f, dir.file("scan"), kScanPages); }
};

void BM_ScanFile(benchmark::State& state) {
  static std::unique_ptr<scan_file> file(new scan_file);
  gist_file& f = file->f;
  unsigned long long reads = 0;
  for (auto _ : state) {
    unsigned long long before = stats_pages_read;
    for (shpid_t p = 1; p <= kScanPages; p++) {
      gist_file::page_descr* d = f.pinPage(p);
      if (d == nullptr || d->page[0] != (char)p) {
        state.SkipWithError("scan read a wrong page");
        return;
      }
      f.unpinPage(d);
    }
    reads += stats_pages_read - before;
  }
  state.counters["pages"] = kScanPages;
  state.counters["reads/s"] =
      benchmark::Counter((double)reads, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanFile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
