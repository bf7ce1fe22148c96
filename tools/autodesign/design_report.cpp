// The design report's text and its SVG picture. The picture is written as
// plain SVG elements, with no plotting library, and every figure in it comes
// from format_report, the same sentences the printed report shows.
#include "design_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace autodesign {

namespace {

std::string printf_text(const char* format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string printf_text(const char* format, int digits, double v) {
  char buf[400];  // "%.*f" of a large value needs its integer digits
  snprintf(buf, sizeof buf, format, digits, v);
  return buf;
}

}  // namespace

std::string number_text(double v) {
  if (v == 0) return "0";  // also -0
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    return printf_text("%.0f", v);
  char buf[64];
  std::to_chars_result res;
  float f = (float)v;
  if (std::isfinite(v) && (double)f == v)
    res = std::to_chars(buf, buf + sizeof buf, f);
  else
    res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string percent_text(double percent) {
  if (percent == 0) return "0.00";
  if (std::fabs(percent) < 0.01) return printf_text("%.2g", percent);
  return printf_text("%.2f", percent);
}

std::string ratio_text(double v) {
  if (!std::isfinite(v) || v == 0) return number_text(v);
  // Rounding to three digits first settles the exponent: 99.96 becomes
  // 1.00e+02 and prints as "100", not "100.0".
  std::string sci = printf_text("%.2e", v);
  int exponent = std::atoi(sci.c_str() + sci.find('e') + 1);
  double rounded = std::strtod(sci.c_str(), nullptr);
  return printf_text("%.*f", std::max(0, 2 - exponent), rounded);
}

namespace {

std::string share_text(double share) { return percent_text(share * 100); }

// Names given from outside (the method, an unknown target kind) as they may
// be shown: a control character would garble a terminal, and a byte that is
// not UTF-8 makes the picture unreadable XML, so both become '?'.
std::string printable(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    unsigned char next = i + 1 < s.size() ? s[i + 1] : 0;
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xE0 && next < 0xA0) || (c == 0xED && next >= 0xA0) ||
        (c == 0xF0 && next < 0x90) || (c == 0xF4 && next >= 0x90))
      n = 0;
    for (size_t k = 1; k < n; k++)
      if (i + k >= s.size() || ((unsigned char)s[i + k] >> 6) != 2) n = 0;
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f))) {
      out += '?';
      i++;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string counted(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string target_sentence(const design_target& t) {
  std::string v = number_text(t.value);
  if (t.kind == "radius") return "range queries of radius " + v;
  if (t.kind == "k") return v + "-NN queries";
  if (t.kind == "mu") return "self-joins within mu " + v;
  if (t.kind == "hand") return "a hand design, judged at the radius rho " + v;
  return printable(t.kind) + " " + v;
}

}  // namespace

report_text format_report(const design& d, const design_report& r) {
  report_text t;
  t.design =
      "design: " + counted((long)d.levels.size(), "level", "levels") + ", " +
      counted((long)d.refs.size(), "reference object", "reference objects");
  if (!r.method.empty()) t.design += " (" + printable(r.method) + ")";
  t.design += ", rho " + number_text(d.rho) + ", eps " + number_text(d.eps) +
              ", seed " + std::to_string(d.seed);
  t.target = "made for: " + target_sentence(d.target);
  t.sample = "figures from a sample of " + std::to_string(r.sample) + " of " +
             std::to_string(r.objects) + " objects and " +
             std::to_string(r.queries) + " queries";
  for (const level_figures& l : r.levels)
    t.levels.push_back("kept " + share_text(l.stored_share) + " %, passed on " +
                       share_text(l.passed_share) + " %, copies " +
                       share_text(l.copies_share) + " %");
  t.exclusion = "exclusion bucket: " + share_text(r.exclusion_share) +
                " % of the objects";
  double p = r.expected_percent;
  t.expected = "expected distances per query: " + percent_text(p) +
               " % of n (a scan: 100 %)";
  if (p > 0 && p <= 100)
    t.expected += ", " + ratio_text(100 / p) + " x fewer than a scan";
  else if (p > 100)
    t.expected += ", " + ratio_text(p / 100) + " x more than a scan";
  if (r.design_seconds > 0)
    t.time = "design time: " + ratio_text(r.design_seconds) + " s";
  return t;
}

void print_design_report(const design& d, const design_report& r, FILE* out) {
  report_text t = format_report(d, r);
  fprintf(out, "%s\n%s\n%s\n", t.design.c_str(), t.target.c_str(),
          t.sample.c_str());
  if (!r.levels.empty()) {
    fprintf(out, "%5s  %10s  %8s  %7s  %11s  %8s\n", "level", "partitions",
            "buckets", "kept %", "passed on %", "copies %");
    for (size_t i = 0; i < r.levels.size(); i++) {
      const level_figures& l = r.levels[i];
      fprintf(out, "%5zu  %10ld  %8ld  %7s  %11s  %8s\n", i + 1, l.partitions,
              l.buckets, share_text(l.stored_share).c_str(),
              share_text(l.passed_share).c_str(),
              share_text(l.copies_share).c_str());
    }
  }
  fprintf(out, "%s\n%s\n", t.exclusion.c_str(), t.expected.c_str());
  if (!t.time.empty()) fprintf(out, "%s\n", t.time.c_str());
}

namespace {

// The picture's geometry, in SVG user units.
const double kWidth = 900;
const double kMargin = 20;
const double kInner = kWidth - 2 * kMargin;
const double kPivotAreaWidth = 550;  // left of the bucket panel
const int kPanelColumns = 5;         // pivot panels per row before wrapping
const double kPanelMaxWidth = 200;
const double kPanelGap = 10;
const double kPlotHeight = 56;
const double kPanelPitch = 94;  // label, plot, axis labels, gap
const double kBucketX = 590;
const double kBucketWidth = kWidth - kMargin - kBucketX;
const double kBucketPlotHeight = 70;
const double kBucketPanelHeight = 16 + kBucketPlotHeight + 24;
// More buckets than this are drawn largest first, averaged a group to a bar:
// a bar narrower than a pixel shows nothing.
const size_t kMaxBucketBars = 256;

// Text as XML character data or attribute value; format_report has already
// replaced what XML cannot hold at all.
std::string xml(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A coordinate; a figure that is not a number (a histogram with a NaN
// bound) must not make the attribute unreadable.
std::string num(double v) {
  if (!std::isfinite(v)) v = 0;
  std::string s = printf_text("%.2f", v);
  return s == "-0.00" ? "0.00" : s;
}

class svg_writer {
 public:
  std::string out;

  // A line of text in at most `room` units: a line that would run longer
  // (a long method name, a narrow panel) gets a smaller font rather than run
  // into its neighbour; a smaller font, unlike textLength, every renderer
  // honours. The width is estimated at 0.55 em a character.
  void text(double x, double y, const std::string& s, double size, double room,
            const char* anchor = "start", const char* extra = "") {
    double wide = s.size() * size * 0.55;
    if (wide > room) size = std::max(6.0, size * room / wide);
    out += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" +
           num(size) + "\" text-anchor=\"" + anchor + "\"" + extra + ">" +
           xml(s) + "</text>\n";
  }
  void rect(double x, double y, double w, double h, const char* style,
            const char* cls = nullptr) {
    out += "<rect";
    if (cls != nullptr) out += std::string(" class=\"") + cls + "\"";
    out += " x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" +
           num(std::max(0.0, w)) + "\" height=\"" + num(std::max(0.0, h)) +
           "\" " + style + "/>\n";
  }
  void line(double x1, double y1, double x2, double y2, const char* style) {
    out += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" +
           num(x2) + "\" y2=\"" + num(y2) + "\" " + style + "/>\n";
  }
};

const char* kFrame = "fill=\"none\" stroke=\"#999999\" stroke-width=\"1\"";
const char* kBin = "fill=\"#4878a8\" shape-rendering=\"crispEdges\"";
const char* kBucket = "fill=\"#58a058\" shape-rendering=\"crispEdges\"";
const char* kZone = "fill=\"#e07070\" fill-opacity=\"0.3\"";
const char* kDm = "class=\"dm\" stroke=\"#c03030\" stroke-width=\"1.5\"";
const char* kNote = " fill=\"#666666\"";

// One pivot's panel: its histogram, dm and the exclusion zone around it.
// `b` is null when the design has no ball for this histogram.
void pivot_panel(svg_writer& w, double px, double py, double pw,
                 const histogram* h, const ball* b, size_t index, double rho) {
  std::string label = b != nullptr ? "ref " + std::to_string(b->refobj) +
                                         ", dm " + number_text(b->dm)
                                   : "partition " + std::to_string(index + 1);
  w.text(px, py + 11, label, 11, pw);
  double top = py + 16, bottom = top + kPlotHeight;
  long total = 0, most = 0;
  if (h != nullptr)
    for (long c : h->counts) {
      total += std::max(0L, c);
      most = std::max(most, c);
    }
  if (h == nullptr || total == 0) {
    w.rect(px, top, pw, kPlotHeight, kFrame);
    w.text(px + pw / 2, top + kPlotHeight / 2 + 4, "no distances", 10, pw,
           "middle", kNote);
    return;
  }
  // All distances equal (lo == hi, or bounds out of order): the panel shows
  // a range around that one value, with a single bar at it.
  bool flat = !(h->hi > h->lo);
  double lo = h->lo, hi = h->hi;
  if (flat) {
    double half = lo != 0 ? std::fabs(lo) / 2 : 1;
    hi = lo + half;
    lo -= half;
  }
  auto x_of = [&](double v) { return px + (v - lo) / (hi - lo) * pw; };
  if (b != nullptr && rho > 0) {
    double z0 = std::max(lo, (double)b->dm - rho);
    double z1 = std::min(hi, (double)b->dm + rho);
    if (z1 > z0) w.rect(x_of(z0), top, x_of(z1) - x_of(z0), kPlotHeight, kZone);
  }
  if (flat) {
    double bw = pw / 10;
    w.rect(x_of(h->lo) - bw / 2, top, bw, kPlotHeight, kBin, "bin");
  } else {
    double bw = pw / h->counts.size();
    for (size_t i = 0; i < h->counts.size(); i++) {
      long c = h->counts[i];
      if (c <= 0) continue;
      double bh = kPlotHeight * c / most;
      w.rect(px + i * bw, bottom - bh, bw, bh, kBin, "bin");
    }
  }
  if (b != nullptr && b->dm >= lo && b->dm <= hi)
    w.line(x_of(b->dm), top - 2, x_of(b->dm), bottom + 2, kDm);
  w.rect(px, top, pw, kPlotHeight, kFrame);
  w.text(px, bottom + 12, number_text(h->lo), 10, pw / 2 - 2, "start", kNote);
  w.text(px + pw, bottom + 12, number_text(h->hi), 10, pw / 2 - 2, "end",
         kNote);
}

// The level's bucket sizes, and its figures as the report prints them.
void bucket_panel(svg_writer& w, double y, const level_figures& l,
                  const std::string& figures) {
  const std::vector<double>& shares = l.bucket_shares;
  double top = y + 16, bottom = top + kBucketPlotHeight;
  std::vector<double> bars;
  std::string label = counted((long)shares.size(), "bucket", "buckets");
  if (shares.size() <= kMaxBucketBars) {
    bars = shares;
  } else {
    std::vector<double> sorted = shares;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    size_t group = (sorted.size() + kMaxBucketBars - 1) / kMaxBucketBars;
    for (size_t i = 0; i < sorted.size(); i += group) {
      size_t end = std::min(sorted.size(), i + group);
      double sum = 0;
      for (size_t j = i; j < end; j++) sum += sorted[j];
      bars.push_back(sum / (end - i));
    }
    label += ", largest first, mean of " + std::to_string(group) + " per bar";
  }
  w.text(kBucketX, y + 11, label, 11, kBucketWidth);
  double most = 0;
  for (double s : bars)
    if (std::isfinite(s)) most = std::max(most, s);
  if (bars.empty()) {
    w.text(kBucketX + kBucketWidth / 2, top + kBucketPlotHeight / 2 + 4,
           "no buckets", 10, kBucketWidth, "middle", kNote);
  } else if (most > 0) {
    double bw = kBucketWidth / bars.size();
    for (size_t i = 0; i < bars.size(); i++) {
      double s = std::isfinite(bars[i]) ? std::max(0.0, bars[i]) : 0;
      double bh = kBucketPlotHeight * s / most;
      w.rect(kBucketX + i * bw, bottom - bh, bw, bh, kBucket, "bucket");
    }
    w.text(kBucketX + kBucketWidth - 3, top + 11,
           "top: " + share_text(most) + " %", 10, kBucketWidth / 2, "end",
           kNote);
  } else {
    w.text(kBucketX + kBucketWidth / 2, top + kBucketPlotHeight / 2 + 4,
           "all buckets empty", 10, kBucketWidth, "middle", kNote);
  }
  w.rect(kBucketX, top, kBucketWidth, kBucketPlotHeight, kFrame);
  w.text(kBucketX, bottom + 16, figures, 12, kBucketWidth);
}

std::string design_svg(const design& d, const design_report& r) {
  report_text t = format_report(d, r);
  svg_writer w;
  w.text(kMargin, 28, t.design, 15, kInner, "start", " font-weight=\"bold\"");
  w.text(kMargin, 48, t.target, 13, kInner);
  w.text(kMargin, 66, t.sample, 13, kInner);
  w.text(kMargin, 84,
         "bars: the pivots' distances on the sample; red line: dm; shaded: "
         "dm - rho to dm + rho, the exclusion zone",
         11, kInner, "start", kNote);
  double y = 104;
  if (r.levels.empty()) {
    w.text(kMargin, y + 14,
           "no levels: every object lies in the exclusion bucket", 13, kInner);
    y += 30;
  }
  for (size_t li = 0; li < r.levels.size(); li++) {
    const level_figures& l = r.levels[li];
    const std::vector<ball>* balls =
        li < d.levels.size() ? &d.levels[li] : nullptr;
    size_t panels = std::max(l.pivots.size(), balls ? balls->size() : 0);
    w.text(kMargin, y + 14,
           "level " + std::to_string(li + 1) + ": " +
               counted(l.partitions, "ball partition", "ball partitions") +
               ", " + counted(l.buckets, "bucket", "buckets"),
           13, kInner, "start", " font-weight=\"bold\"");
    double content = y + 24;
    size_t columns =
        std::min<size_t>(std::max<size_t>(panels, 1), kPanelColumns);
    double pw =
        std::min(kPanelMaxWidth, (kPivotAreaWidth - kPanelGap * (columns - 1)) /
                                     (double)columns);
    size_t rows = (panels + columns - 1) / columns;
    if (panels == 0)
      w.text(kMargin, content + 30, "no ball partitions", 11, kPivotAreaWidth,
             "start", kNote);
    for (size_t i = 0; i < panels; i++) {
      double px = kMargin + (i % columns) * (pw + kPanelGap);
      double py = content + (i / columns) * kPanelPitch;
      const histogram* h = i < l.pivots.size() ? &l.pivots[i] : nullptr;
      const ball* b = balls && i < balls->size() ? &(*balls)[i] : nullptr;
      pivot_panel(w, px, py, pw, h, b, i, d.rho);
    }
    bucket_panel(w, content, l, t.levels[li]);
    y = content + std::max(rows * kPanelPitch, kBucketPanelHeight) + 16;
  }
  w.text(kMargin, y + 14, t.exclusion, 13, kInner);
  w.text(kMargin, y + 34, t.expected, 13, kInner);
  y += 40;
  if (!t.time.empty()) {
    w.text(kMargin, y + 14, t.time, 13, kInner);
    y += 20;
  }
  double height = y + kMargin;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
         num(kWidth) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " +
         num(kWidth) + " " + num(height) + "\" font-family=\"sans-serif\">\n" +
         "<rect width=\"100%\" "
         "height=\"100%\" fill=\"white\"/>\n" +
         w.out + "</svg>\n";
}

bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += (size_t)n;
  }
  return true;
}

}  // namespace

bool write_design_svg(const design& d, const design_report& r,
                      const std::string& path, std::string* error) {
  std::string svg = design_svg(d, r);
  // A name of our own beside the target, created exclusively so that two
  // writers never share one; open() rather than mkstemp() so the picture
  // gets the usual permissions under the umask, not 0600.
  static std::atomic<unsigned long> serial{0};
  std::string tmp;
  int fd = -1;  // stays >= 0 after the close: the temporary exists
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = path + ".tmp." + std::to_string(getpid()) + "." +
          std::to_string(serial++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  bool ok = fd >= 0 && write_all(fd, svg) && fsync(fd) == 0;
  int saved = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    if (fd >= 0) ::unlink(tmp.c_str());
    if (error != nullptr)
      *error = "cannot write the picture " + path + ": " + strerror(saved);
  }
  return ok;
}

}  // namespace autodesign
