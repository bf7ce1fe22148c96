// c_random: the number sequence of the C library's rand() after srand(seed),
// from a generator of one's own.
//
// The design programs have always drawn their samples from rand(), and runs
// replayed with a seed must keep choosing the same objects. A module that
// owns a c_random draws exactly those numbers while no other code that calls
// rand() or srand() in the same process can disturb it, and two modules in
// one program can be seeded apart.
//
// The sequence is glibc's default one (the additive feedback generator over
// 31 words): the words are seeded with r[0] = seed (1 for seed 0) and
// r[i] = 16807 * r[i - 1] mod (2^31 - 1); every later word is
// r[i] = r[i - 31] + r[i - 3] modulo 2^32, the first 310 of those are
// discarded, and each number drawn is a word shifted right by one bit.
#ifndef C_RANDOM_H
#define C_RANDOM_H

#include <cstdint>

class c_random {
 public:
  // The largest number next() returns, RAND_MAX of glibc.
  static constexpr int kMax = 2147483647;

  // Unseeded, rand() behaves as after srand(1).
  c_random() { seed(1); }
  explicit c_random(unsigned int s) { seed(s); }

  void seed(unsigned int s) {
    // srand stores the seed as a signed 32-bit word, so seeds above 2^31 - 1
    // start from a negative one; the remainder is taken as C takes it and
    // then moved into 0 .. 2^31 - 2.
    int64_t word = (int32_t)(s == 0 ? 1u : s);
    words_[0] = (uint32_t)word;
    for (int i = 1; i < kWords; i++) {
      word = (16807 * word) % 2147483647;
      if (word < 0) word += 2147483647;
      words_[i] = (uint32_t)word;
    }
    // Words 31 to 33 repeat words 0 to 2, which the ring already holds in
    // their places, so the first new word is word 34.
    next_ = 34 % kWords;
    for (int i = 0; i < 310; i++) advance();
  }

  // The next number, in 0 .. kMax.
  int next() { return (int)(advance() >> 1); }

 private:
  static constexpr int kWords = 31;

  // r[i] = r[i - 31] + r[i - 3]: the ring keeps the last 31 words, word i in
  // slot i mod 31, so r[i - 31] is the slot being replaced and r[i - 3] the
  // one 28 places on.
  uint32_t advance() {
    uint32_t w = words_[next_] + words_[(next_ + kWords - 3) % kWords];
    words_[next_] = w;
    next_ = (next_ + 1) % kWords;
    return w;
  }

  uint32_t words_[kWords];
  int next_;
};

#endif  // C_RANDOM_H
