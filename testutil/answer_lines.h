// answer_lines: the answer lines a range or k-NN command prints,
// QUERY_NUMBER<TAB>DISTANCE<TAB>OBJECT, taken apart for the tests.
#ifndef ANSWER_LINES_H
#define ANSWER_LINES_H

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace mhtest {

struct answer_line {
  long query;
  std::string distance, object;
};

// The answer lines of `out`, in printed order; a line without its three
// columns fails the test and is passed over.
inline std::vector<answer_line> answer_lines(const std::string& out) {
  std::vector<answer_line> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    EXPECT_NE(t2, std::string::npos) << line;
    if (t2 == std::string::npos) continue;
    lines.push_back({std::stol(line.substr(0, t1)),
                     line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
  }
  return lines;
}

}  // namespace mhtest

#endif  // ANSWER_LINES_H
