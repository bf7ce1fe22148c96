// progress_bar: one line on a terminal showing how far a long command has
// come, its rate and the time left, repainted in place and ended when done.
//
// Invariants: nothing is ever written when the bar is off (a stream that is
// not a terminal sees no byte of it); the line is repainted at most once per
// kRepaintSeconds, so a loop may call update() for every object; the width
// painted last is remembered so that a shorter line, or clear(), blanks what
// the longer one left.
#ifndef PROGRESS_BAR_H
#define PROGRESS_BAR_H

#include <cstdio>
#include <functional>
#include <string>

class progress_bar {
 public:
  // Seconds on a clock that never goes back; tests pass a fake one.
  using clock = std::function<double()>;
  static double steady_seconds();
  // True when `f` is a terminal: a bar is only for a person watching.
  static bool is_terminal(FILE* f);

  static constexpr double kRepaintSeconds = 0.1;

  // `what` heads the line ("inserting"); `unit` names what update() counts
  // ("objects"). A total of 0 or less is unknown: the line shows the count
  // and rate, without bar or time left.
  progress_bar(std::string what, std::string unit, long long total, FILE* out,
               bool on, clock now = steady_seconds);
  // On standard error when that is a terminal.
  progress_bar(std::string what, std::string unit, long long total);
  ~progress_bar() { finish(); }
  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;

  bool on() const { return on_; }
  // A stream flushed before each paint: the command's own output, when it
  // shares the terminal, so that its buffered lines come before the bar.
  void flush_before_paint(FILE* f) { other_ = f; }
  // A new phase of the same command: its heading, total and (when given)
  // unit; the last phase's line is ended, and the clock of the rate and
  // time left starts again.
  void restart(std::string what, long long total, std::string unit = "");
  void set_total(long long total) { total_ = total; }
  // `done` of the total so far; `count`, when given, is what the line shows
  // as the number of units (objects) when the total counts something else
  // (bytes of the input).
  void update(long long done, long long count = -1);
  // Blanks the line, for output that must reach the same terminal; an
  // update paints it again once the repaint interval is over.
  void clear();
  // Paints the last figures with the time taken and ends the line. Nothing
  // when nothing was shown.
  void finish();

  // The text of the line for the figures given (without "\r"), e.g.
  //   inserting [########............]  40.0%  4000 objects  1000/s  0:06 left
  static std::string line(const std::string& what, const std::string& unit,
                          long long done, long long count, long long total,
                          double elapsed, bool finished);

 private:
  void paint(bool finished);

  std::string what_, unit_;
  long long total_;
  FILE* out_;
  bool on_;
  clock now_;
  FILE* other_ = nullptr;
  double start_ = 0, painted_at_ = 0;
  long long done_ = 0, count_ = -1;
  bool shown_ = false;    // a line is on the terminal now
  bool painted_ = false;  // a line was painted in this phase
  size_t width_ = 0;      // of the line on the terminal
};

#endif  // PROGRESS_BAR_H
