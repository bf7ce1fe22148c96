// Real-looking test data of every type, made from a seed: clustered vectors,
// words with misspelt variants, and URL sets drawn from topical site groups.
// Objects are their stored bytes, ready to hand to the index.
#ifndef DATASETS_H
#define DATASETS_H

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "HDefs.h"
#include "HGlobal.h"
#include "user.h"

namespace mhtest {

struct dataset {
  const char* name;
  p_dist_func dist;
  p_print_obj_func print;
  p_read_obj_func read;
  long dims;  // for the reader: components of a vector, else 0
  std::vector<std::string> objects;

  void install() const {
    dist_func = dist;
    print_obj_func = print;
    // Every distance here but the letter sequences' is a metric.
    dist_triangle_inequality = dist != dist_func_dna;
  }
  float distance(const std::string& a, const std::string& b) const {
    return dist((void*)a.data(), (long)a.size(), (void*)b.data(),
                (long)b.size(), UNUSED_DISTANCE);
  }
};

inline dataset clustered_vectors(unsigned seed, int n, int dims = 8,
                                 int clusters = 6) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(0, 100);
  std::normal_distribution<float> noise(0, 4);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dims));
  for (auto& c : centres)
    for (float& x : c) x = centre(rng);
  dataset d{"vectors",
            dist_func_L2_float_vector,
            print_obj_func_float_vector,
            read_obj_func_float_vector,
            dims,
            {}};
  for (int i = 0; i < n; i++) {
    // The modulo needs at least one cluster.
    const auto& c = centres[rng() % clusters];
    std::vector<float> v(dims);
    for (int k = 0; k < dims; k++) v[k] = c[k] + noise(rng);
    // The object is the bare floats with no count in front, so 8 dimensions give 32 bytes.
    d.objects.emplace_back((const char*)v.data(), 4 * (size_t)dims);
  }
  return d;
}

inline dataset words(unsigned seed, int n) {
  static const char* syllables[] = {
      "ba", "be", "ko", "la", "mi", "no", "ra", "se", "ti", "vu", "an",
      "er", "in", "or", "st", "tr", "ch", "sh", "qu", "ex", "y",  "o"};
  std::mt19937 rng(seed);
  dataset d{"words", dist_func_text, print_obj_func_text, read_obj_func_text, 0,
            {}};
  while ((int)d.objects.size() < n) {
    std::string w;
    int parts = 1 + (int)(rng() % 6);
    for (int p = 0; p < parts; p++) w += syllables[rng() % 22];
    // The terminating zero belongs to the stored object, so "ba" takes 3 bytes.
    d.objects.push_back(w + '\0');
    // Up to two variants follow each word; the size test stops them at exactly n objects.
    for (int v = (int)(rng() % 3); v > 0 && (int)d.objects.size() < n; v--) {
      std::string m = w;
      // w holds at least one syllable, so the modulo never sees a zero size.
      size_t at = rng() % m.size();
      char letter = (char)('a' + rng() % 26);
      switch (rng() % 3) {
        case 0:
          m[at] = letter;
          break;
        case 1:
          m.insert(m.begin() + (long)at, letter);
          break;
        default:
          // A one-letter word is kept whole, which makes this variant a duplicate instead of an
          // empty text.
          if (m.size() > 1) m.erase(at, 1);
      }
      d.objects.push_back(m + '\0');
    }
  }
  // Shuffling separates the variants from the words they came from.
  std::shuffle(d.objects.begin(), d.objects.end(), rng);
  return d;
}

// A URL set in its stored form: the count, then each URL with the offset of
// the next entry; URLs sorted and distinct.
inline std::string url_set(std::vector<std::string> urls) {
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  std::string obj(8, '\0');
  long cnt = (long)urls.size();
  memcpy(&obj[0], &cnt, 8);
  for (const std::string& u : urls) {
    // Offsets count from the start of the object. For "a" and "bc" the first is 8 + 8 + 1 + 1 = 18
    // and the second 18 + 8 + 2 + 1 = 29, the object's full length.
    long next = (long)obj.size() + 8 + (long)u.size() + 1;
    obj.append((const char*)&next, 8);
    obj += u;
    obj += '\0';
  }
  return obj;
}

inline dataset url_sets(unsigned seed, int n) {
  std::mt19937 rng(seed);
  const int topics = 5;
  dataset d{
      "urls", dist_func_url_sets, print_obj_func_urls, read_obj_func_urls, 0,
      {}};
  for (int i = 0; i < n; i++) {
    int topic = (int)(rng() % topics);
    std::vector<std::string> urls;
    for (int k = 1 + (int)(rng() % 8); k > 0; k--) {
      // One draw in five picks its topic afresh, so sets of different topics can still share URLs.
      int t = rng() % 5 == 0 ? (int)(rng() % topics) : topic;
      urls.push_back("http://t" + std::to_string(t) + ".example/p" +
                     std::to_string(rng() % 12));
    }
    d.objects.push_back(url_set(urls));
  }
  return d;
}

}  // namespace mhtest

#endif  // DATASETS_H
