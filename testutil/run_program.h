// run_program: a program under test run as a user runs it, from a shell,
// or its main() run in the test's own process, with what it prints caught.
#ifndef RUN_PROGRAM_H
#define RUN_PROGRAM_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"

namespace mhtest {

struct program_result {
  int status;  // the exit status; -1 when a signal ended the program
  std::string out, err;
};

// Runs `program args` through the shell with `input` on standard input and
// `env` (assignments such as "NAME=value") ahead of it.
inline program_result run_program(const std::string& program,
                                  const std::string& args,
                                  const std::string& input = "",
                                  const std::string& env = "") {
  TempDir io;
  std::string in = io.file("in"), out = io.file("out"), err = io.file("err");
  write_file(in, input);
  std::string cmd =
      env + " " + program + " " + args + " <" + in + " >" + out + " 2>" + err;
  int st = system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(out), read_file(err)};
}

// Runs a program's main in this process, so that a test can arm a fault in
// it first: standard output goes to /dev/null, standard error to `err`.
inline int run_in_process(int (*main_fn)(int, char**), const std::string& name,
                          const std::vector<std::string>& args,
                          std::string& err) {
  std::vector<std::string> words = {name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  TempDir io;
  std::string path = io.file("err");
  fflush(stdout);
  fflush(stderr);
  int saved_out = dup(1), saved_err = dup(2);
  int out = open("/dev/null", O_WRONLY),
      to = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  dup2(out, 1);
  dup2(to, 2);
  int st = main_fn((int)words.size(), argv.data());
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  for (int fd : {saved_out, saved_err, out, to}) close(fd);
  err = read_file(path);
  return st;
}

}  // namespace mhtest

#endif  // RUN_PROGRAM_H
