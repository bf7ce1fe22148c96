// console: where a module prints its progress and results; a program may
// send it to another stream or silence it (a null stream prints nothing).
#ifndef CONSOLE_H
#define CONSOLE_H

#include <cstdarg>
#include <cstdio>

class console {
 public:
  FILE* stream() const { return f_; }
  void set(FILE* f) { f_ = f; }
  __attribute__((format(printf, 2, 3))) void say(const char* format, ...) {
    if (f_ == nullptr) return;
    va_list args;
    va_start(args, format);
    vfprintf(f_, format, args);
    va_end(args);
  }
  void flush() {
    if (f_ != nullptr) fflush(f_);
  }

 private:
  FILE* f_ = stdout;
};

#endif  // CONSOLE_H
