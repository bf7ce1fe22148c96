// quiet_stdout: standard output sent to /dev/null while it lives, for code
// that prints progress there (the loader, the design modules, the joins)
// when its caller has no use for it.
#ifndef QUIET_STDOUT_H
#define QUIET_STDOUT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

class quiet_stdout {
 public:
  quiet_stdout() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    if (saved_ >= 0 && null >= 0) dup2(null, 1);
    if (null >= 0) close(null);
  }
  ~quiet_stdout() {
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }
  quiet_stdout(const quiet_stdout&) = delete;
  quiet_stdout& operator=(const quiet_stdout&) = delete;

  // The descriptor of what standard output was (-1 when it could not be
  // kept), for output that must still reach it meanwhile.
  int saved_fd() const { return saved_; }

 private:
  int saved_;
};

#endif  // QUIET_STDOUT_H
