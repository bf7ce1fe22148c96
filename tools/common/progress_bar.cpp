// A progress line on a terminal: bar, share, count, rate and time left.
#include "progress_bar.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

double progress_bar::steady_seconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool progress_bar::is_terminal(FILE* f) {
  return f != nullptr && isatty(fileno(f)) != 0;
}

// on_ ends up true only with a non-null stream, so the methods that write test on_ alone. The
// clock is not read for a bar that is off.
progress_bar::progress_bar(std::string what, std::string unit, long long total,
                           FILE* out, bool on, clock now)
    : what_(std::move(what)),
      unit_(std::move(unit)),
      total_(total),
      out_(out),
      on_(on && out != nullptr),
      now_(std::move(now)) {
  if (on_) start_ = now_();
}

progress_bar::progress_bar(std::string what, std::string unit, long long total)
    : progress_bar(std::move(what), std::move(unit), total, stderr,
                   is_terminal(stderr)) {}

void progress_bar::restart(std::string what, long long total,
                           std::string unit) {
  // Must come first: finish() paints the old phase's heading, figures and elapsed time, which the
  // lines below overwrite.
  finish();
  what_ = std::move(what);
  if (!unit.empty()) unit_ = std::move(unit);
  total_ = total;
  done_ = 0;
  count_ = -1;
  painted_ = false;
  if (on_) start_ = now_();
}

void progress_bar::update(long long done, long long count) {
  // Stored before the early returns, so finish() shows the latest figures even when the repaint
  // interval swallowed the last update.
  done_ = done;
  count_ = count;
  if (!on_) return;
  double t = now_();
  if (painted_ && t - painted_at_ < kRepaintSeconds) return;
  painted_at_ = t;
  paint(false);
}

void progress_bar::clear() {
  if (!on_ || !shown_) return;
  std::string blank = "\r" + std::string(width_, ' ') + "\r";
  fputs(blank.c_str(), out_);
  fflush(out_);
  // painted_ stays set, so the repaint interval still holds and finish() still ends the phase with
  // a full line.
  shown_ = false;
  width_ = 0;
}

void progress_bar::finish() {
  // finish() resets painted_, so a second call, such as the destructor's after an explicit one,
  // writes nothing.
  if (!on_ || !painted_) return;
  paint(true);
  fputc('\n', out_);
  fflush(out_);
  shown_ = false;
  painted_ = false;
  width_ = 0;
}

namespace {

// M:SS, or H:MM:SS from an hour on.
std::string duration_text(double seconds) {
  // NaN, infinite and negative times become 0; others round to the nearest second, so 59.6 gives
  // "1:00".
  long s = std::isfinite(seconds) && seconds > 0 ? std::lround(seconds) : 0;
  char buf[32];
  if (s >= 3600)
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace

std::string progress_bar::line(const std::string& what, const std::string& unit,
                               long long done, long long count, long long total,
                               double elapsed, bool finished) {
  const int kBarWidth = 20;
  std::string s = what;
  if (total > 0) {
    double share = (double)done / (double)total;
    if (share > 1) share = 1;
    if (share < 0) share = 0;
    // Truncated, so the bar fills only at the total: 999 of 1000 gives 19.98, hence 19 marks.
    int full = (int)(share * kBarWidth);
    s += " [" + std::string((size_t)full, '#') +
         std::string((size_t)(kBarWidth - full), '.') + "]";
    char pct[16];
    snprintf(pct, sizeof pct, " %5.1f%%", 100 * share);
    s += pct;
  }
  // The rate follows the number shown, while share and time left follow done: 4 s for 40 of 100
  // leaves 4 * 60 / 40 = 6 s.
  long long shown = count >= 0 ? count : done;
  s += "  " + std::to_string(shown) + " " + unit;
  if (elapsed > 0) {
    char rate[32];
    snprintf(rate, sizeof rate, "  %.0f/s", (double)shown / elapsed);
    s += rate;
  }
  if (finished)
    s += "  in " + duration_text(elapsed);
  else if (total > 0 && done > 0 && done < total && elapsed > 0)
    s += "  " + duration_text(elapsed * (double)(total - done) / (double)done) +
         " left";
  return s;
}

void progress_bar::paint(bool finished) {
  if (other_ != nullptr) fflush(other_);
  std::string text =
      line(what_, unit_, done_, count_, total_, now_() - start_, finished);
  // Measured before padding; width_ keeps the widest line since the last reset, so clear() blanks
  // all of it.
  size_t len = text.size();
  if (len < width_) text += std::string(width_ - len, ' ');
  fputc('\r', out_);
  fputs(text.c_str(), out_);
  fflush(out_);
  width_ = len > width_ ? len : width_;
  shown_ = true;
  painted_ = true;
}
