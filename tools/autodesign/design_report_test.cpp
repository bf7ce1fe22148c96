// Checks the design report's text against lines derived from its input, and
// that the SVG picture is well-formed XML showing the very figures the
// report prints, also for empty and oversized designs, and is written whole
// or not at all.
#include "design_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using namespace autodesign;
namespace fs = std::filesystem;

// --- A small strict XML reader, enough to judge the picture. ---

struct xml_element {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string text;  // character data directly inside, entities decoded
};

// Elements stand flat in the order of their start tags, so elements[0] is the root and a parent
// comes before its children; the nesting itself is checked while parsing but not kept. After an
// error the list holds whatever was read before it.
struct xml_doc {
  std::string error;  // empty when well-formed
  std::vector<xml_element> elements;
};

// The cast matters: isalpha and isalnum are undefined for negative values, which a plain char
// holds for bytes from 0x80 up where char is signed.
bool is_name_start(char c) { return isalpha((unsigned char)c) || c == '_'; }
bool is_name_char(char c) {
  return isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.' ||
         c == ':';
}

// Decodes `s`, refusing a raw '<', a control character XML does not allow
// and any '&' that does not start one of XML's five entities or a character
// reference.
bool decode(const std::string& s, std::string* out) {
  static const std::map<std::string, char> named = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    // Tab, line feed and carriage return are the control characters below 0x20 that XML allows.
    // Bytes from 0x80 up pass through as they are, so UTF-8 in a method name survives, but its
    // validity is not checked here.
    if (c == '<' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r'))
      return false;
    if (s[i] != '&') {
      *out += s[i];
      continue;
    }
    // The entity runs to the next ';' wherever that is. In "a & b" there is none, which refuses
    // the text at once; a ';' further on would make the text between the two an unknown entity.
    size_t end = s.find(';', i);
    if (end == std::string::npos) return false;
    std::string ent = s.substr(i + 1, end - i - 1);
    // Named entities give their character. A decimal reference such as &#65; is accepted but
    // stands as '?' in the result, and a hexadecimal one such as &#x41; is refused because x is
    // not a digit.
    if (named.count(ent)) {
      *out += named.at(ent);
    } else if (ent.size() > 1 && ent[0] == '#' &&
               ent.find_first_not_of("0123456789", 1) == std::string::npos) {
      *out += '?';
    } else {
      return false;
    }
    // Leaves i on the ';', and the loop's own increment steps past it.
    i = end;
  }
  return true;
}

// Reads the text in one pass, with a stack of open elements to match the end tags, and stops at
// the first error. Comments, CDATA sections and a DOCTYPE end in "bad tag", since '!' cannot start
// a name; design_svg writes none of them.
xml_doc parse_xml(const std::string& s) {
  xml_doc doc;
  // Records the reason and returns a copy of doc, so that a check can report and leave parse_xml
  // in one statement.
  auto fail = [&](const std::string& why, size_t at) {
    doc.error = why + " at offset " + std::to_string(at);
    return doc;
  };
  size_t pos = 0;
  if (s.compare(0, 5, "<?xml") == 0) {
    pos = s.find("?>");
    if (pos == std::string::npos) return fail("unclosed declaration", 0);
    pos += 2;
  }
  // Indices rather than pointers, because push_back on doc.elements may move the elements while
  // their parents are still open.
  std::vector<size_t> open;  // indices into doc.elements
  bool root_seen = false;
  auto skip_space = [&] {
    while (pos < s.size() && isspace((unsigned char)s[pos])) pos++;
  };
  // Returns an empty string and leaves pos alone when no name starts here; the callers for start
  // tags and attributes take that as an error.
  auto read_name = [&] {
    size_t start = pos;
    if (pos < s.size() && is_name_start(s[pos]))
      while (pos < s.size() && is_name_char(s[pos])) pos++;
    return s.substr(start, pos - start);
  };
  while (pos < s.size()) {
    if (s[pos] != '<') {
      // find returns npos when no further tag follows; the minimum turns that into the end of the
      // input.
      size_t end = std::min(s.find('<', pos), s.size());
      std::string raw = s.substr(pos, end - pos), text;
      if (!decode(raw, &text)) return fail("bad character data", pos);
      // Outside the root just white space may stand, such as the line feed after the declaration
      // or after </svg>.
      if (open.empty()) {
        if (raw.find_first_not_of(" \t\r\n") != std::string::npos)
          return fail("text outside the root", pos);
      } else {
        // Text goes to the innermost open element, so pieces on both sides of a child are joined:
        // a parent holding "a", a child and "c" gets the text "ac".
        doc.elements[open.back()].text += text;
      }
      pos = end;
      continue;
    }
    size_t at = pos++;
    if (pos < s.size() && s[pos] == '/') {
      pos++;
      std::string name = read_name();
      skip_space();
      if (pos >= s.size() || s[pos] != '>') return fail("bad end tag", at);
      pos++;
      // An end tag must name the innermost open element. In <g><text></g> the stack's top is text,
      // so </g> fails although a g is open.
      if (open.empty() || doc.elements[open.back()].name != name)
        return fail("end tag </" + name + "> does not match", at);
      open.pop_back();
      continue;
    }
    xml_element e;
    e.name = read_name();
    if (e.name.empty()) return fail("bad tag", at);
    // An empty stack after the root was seen means that the root has already closed. The flag is
    // needed because the stack is just as empty before the first element.
    if (open.empty() && root_seen) return fail("second root element", at);
    root_seen = true;
    bool empty = false;
    for (;;) {
      // Remembers where the last name or value ended, to tell below whether white space came
      // before the next attribute.
      size_t before = pos;
      skip_space();
      if (pos >= s.size()) return fail("unclosed tag", at);
      if (s[pos] == '>') {
        pos++;
        break;
      }
      if (s.compare(pos, 2, "/>") == 0) {
        pos += 2;
        empty = true;
        break;
      }
      // This comes after the tests for '>' and '/>', which need no space before them. In
      // x="1"y="2" the second name starts right where the first value ended, so pos has not moved.
      if (pos == before) return fail("attributes not separated", pos);
      std::string name = read_name();
      if (name.empty()) return fail("bad attribute name", pos);
      skip_space();
      if (pos >= s.size() || s[pos] != '=') return fail("no '='", pos);
      pos++;
      skip_space();
      if (pos >= s.size() || (s[pos] != '"' && s[pos] != '\''))
        return fail("unquoted attribute value", pos);
      // The value ends at the same kind of quote that opened it, so the other kind may appear
      // inside.
      char quote = s[pos++];
      size_t end = s.find(quote, pos);
      if (end == std::string::npos) return fail("unclosed value", pos);
      std::string value;
      if (!decode(s.substr(pos, end - pos), &value))
        return fail("bad attribute value", pos);
      // emplace leaves the map unchanged and returns false when the name is already there, which
      // is how a repeated attribute shows.
      if (!e.attrs.emplace(name, value).second)
        return fail("repeated attribute " + name, pos);
      pos = end + 1;
    }
    // The element is stored once its start tag is complete; one closed by '/>' stays off the
    // stack, as no end tag will follow for it.
    doc.elements.push_back(e);
    if (!empty) open.push_back(doc.elements.size() - 1);
  }
  if (!open.empty())
    return fail("unclosed <" + doc.elements[open.back()].name + ">", pos);
  if (doc.elements.empty()) return fail("no root element", pos);
  const xml_element& root = doc.elements[0];
  // From here on the text is well-formed, but it must also be SVG: without this namespace on the
  // root, a viewer would take the file for plain XML.
  if (root.name != "svg") return fail("root is not <svg>", 0);
  auto ns = root.attrs.find("xmlns");
  if (ns == root.attrs.end() || ns->second != "http://www.w3.org/2000/svg")
    return fail("no SVG namespace", 0);
  return doc;
}

TEST(XmlChecker, RefusesWhatIsNotWellFormedSvg) {
  const std::string ns = "<svg xmlns=\"http://www.w3.org/2000/svg\"";
  xml_doc good = parse_xml("<?xml version=\"1.0\"?>\n" + ns +
                           "><g><text x='1'>a &amp; &lt;b&gt;</text>"
                           "<rect y=\"2\"/></g></svg>\n");
  ASSERT_EQ(good.error, "");
  // The four are svg, g, text and rect in that order, which puts the text element at index 2.
  ASSERT_EQ(good.elements.size(), 4u);
  EXPECT_EQ(good.elements[2].text, "a & <b>");
  EXPECT_EQ(good.elements[2].attrs.at("x"), "1");
  for (std::string bad : {
           ns + "><text>",                        // unclosed
           ns + "><g><text></g></text></svg>",    // misnested
           ns + "><rect x=1/></svg>",             // unquoted
           ns + "><text>a & b</text></svg>",      // raw '&'
           ns + "><text>&nbsp;</text></svg>",     // unknown entity
           ns + "><text>\x01</text></svg>",       // control character
           ns + "><rect x=\"<\"/></svg>",         // '<' in a value
           ns + "><rect x=\"1\"y=\"2\"/></svg>",  // attributes run together
           ns + "></svg>" + ns + "></svg>",       // two roots
           std::string("<svg></svg>"),            // no namespace
           std::string("<g xmlns=\"http://www.w3.org/2000/svg\"></g>"),
       }) {
    // Requires some error without saying which, so the wording of the reasons can change freely.
    EXPECT_NE(parse_xml(bad).error, "") << bad;
  }
}

// --- Fixtures ---

histogram hist(T_DISTANCE lo, T_DISTANCE hi, std::vector<long> counts) {
  histogram h;
  h.lo = lo;
  h.hi = hi;
  h.counts = std::move(counts);
  return h;
}

// The distances, rho and eps are binary fractions, which a float holds exactly, so the expected
// texts do not hang on rounding. The five balls use each of the five reference objects once.
design two_level_design() {
  design d;
  d.refs = {"r0", "r1", "r2", "r3", "r4"};
  d.levels = {{{0, 1.5f}, {1, 2.25f}}, {{2, 0.75f}, {3, 1.0f}, {4, 3.0f}}};
  d.rho = 0.5f;
  d.eps = 0.125f;
  d.seed = 7;
  d.target = {"radius", 1.5};
  return d;
}

// In both levels the bucket shares add up to stored_share. The second level's figures sit at the
// edges of the formatting: 0.29997 becomes 29.997 % and prints as 30.00, while 0.00003 becomes
// 0.003 % and must not print as 0.00. Some bins and the last bucket are empty, since the picture
// leaves out an empty bin but keeps an empty bucket's bar at height 0.
design_report two_level_report() {
  design_report r;
  r.objects = 100000;
  r.sample = 1000;
  r.queries = 50;
  level_figures l1;
  l1.partitions = 2;
  l1.buckets = 4;
  l1.stored_share = 0.6;
  l1.passed_share = 0.3;
  l1.copies_share = 0;
  l1.bucket_shares = {0.25, 0.2, 0.1, 0.05};
  l1.pivots = {hist(0, 4, {1, 5, 9, 4, 0, 2, 1, 1}),
               hist(0.5f, 3.5f, {3, 0, 7, 2})};
  level_figures l2;
  l2.partitions = 3;
  l2.buckets = 8;
  l2.stored_share = 0.29997;
  l2.passed_share = 0.00003;
  l2.copies_share = 0.015;
  l2.bucket_shares = {0.1, 0.05, 0.05, 0.04, 0.03, 0.02, 0.00997, 0};
  l2.pivots = {hist(0, 2, {4, 4}), hist(0, 2, {1, 2, 3}),
               hist(1, 5, {2, 6, 1, 1, 0})};
  r.levels = {l1, l2};
  r.exclusion_share = 0.1;
  r.expected_percent = 3.0;
  r.design_seconds = 1.5;
  r.method = "max spread";
  return r;
}

// Takes the lines from the real printing function rather than from format_report, so the picture
// tests compare two separate outputs.
std::vector<std::string> report_lines(const design& d, const design_report& r) {
  std::string text =
      mhtest::printed([&](FILE* f) { print_design_report(d, r, f); });
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splitting at white space makes the table checks independent of column widths and padding. A
// heading such as "passed on %" therefore counts as three words.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Compares whole lines; where the line stands and how often it appears do not matter.
bool has_line(const std::vector<std::string>& lines, const std::string& l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}

// --- The report's text ---

TEST(DesignReport, FormatsFiguresWithTheDigitsTheyNeed) {
  // The limit between the two formats is 0.01: that value itself still takes two decimals, while
  // 0.0034 takes two significant digits.
  struct {
    double v;
    const char* percent;
  } percents[] = {{3.2, "3.20"},    {96.8, "96.80"},    {0.12, "0.12"},
                  {0.003, "0.003"}, {0.0034, "0.0034"}, {0, "0.00"},
                  {100, "100.00"},  {0.01, "0.01"}};
  for (auto c : percents) EXPECT_EQ(percent_text(c.v), c.percent) << c.v;
  // Widened to double, (float)0.1 is about 0.10000000149, yet it must read "0.1" because it equals
  // a float exactly. The double 0.1 equals no float and reaches the same text through the double's
  // shortest digits.
  struct {
    double v;
    const char* number;
  } numbers[] = {{(float)0.1, "0.1"}, {0.1, "0.1"},   {1.5, "1.5"},
                 {10, "10"},          {0, "0"},       {100000, "100000"},
                 {0.125, "0.125"},    {1e-6, "1e-06"}};
  for (auto c : numbers) EXPECT_EQ(number_text(c.v), c.number) << c.v;
  // For 1234.5 the rounding gives 1.23e+03, so no decimals remain and 1230 is printed. For 0.95238
  // it gives 9.52e-01, and the exponent -1 asks for three decimals.
  struct {
    double v;
    const char* ratio;
  } ratios[] = {{100 / 3.0, "33.3"},
                {1234.5, "1230"},
                {99.96, "100"},
                {0.95238, "0.952"},
                {5, "5.00"}};
  for (auto c : ratios) EXPECT_EQ(ratio_text(c.v), c.ratio) << c.v;
}

TEST(DesignReport, PrintsTheDesignItsTargetAndEveryLevel) {
  design d = two_level_design();
  design_report r = two_level_report();
  std::vector<std::string> lines = report_lines(d, r);
  // Three opening lines, the table's heading, two levels, the exclusion bucket, the expected
  // distances and the design time.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0],
            "design: 2 levels, 5 reference objects (max spread), rho 0.5, "
            "eps 0.125, seed 7");
  EXPECT_EQ(lines[1], "made for: range queries of radius 1.5");
  EXPECT_EQ(lines[2],
            "figures from a sample of 1000 of 100000 objects and 50 queries");
  EXPECT_EQ(words(lines[3]), (std::vector<std::string>{
                                 "level", "partitions", "buckets", "kept", "%",
                                 "passed", "on", "%", "copies", "%"}));
  EXPECT_EQ(words(lines[4]), (std::vector<std::string>{"1", "2", "4", "60.00",
                                                       "30.00", "0.00"}));
  EXPECT_EQ(words(lines[5]), (std::vector<std::string>{"2", "3", "8", "30.00",
                                                       "0.003", "1.50"}));
  EXPECT_EQ(lines[6], "exclusion bucket: 10.00 % of the objects");
  // 100 / 3.00 is 33.33, cut to three significant digits.
  EXPECT_EQ(lines[7],
            "expected distances per query: 3.00 % of n (a scan: 100 %), 33.3 "
            "x fewer than a scan");
  EXPECT_EQ(lines[8], "design time: 1.50 s");

  // A method that is not printable text shows '?' for the bytes that are
  // not, and keeps what is UTF-8.
  r.method = "x\x01y\xff\xc0\x80\xe0\x80\x80z\xc3\xa9";
  // The 0x01 gives the first '?'. The six after y are one each for 0xff, 0xc0, 0x80 and the three
  // bytes of the overlong e0 80 80, since a refused sequence advances by a single byte. The final
  // two-byte character is valid and stays.
  EXPECT_EQ(
      report_lines(d, r)[0],
      "design: 2 levels, 5 reference objects (x?y??????z\xc3\xa9), rho 0.5, "
      "eps 0.125, seed 7");

  // Without a method, a design time or an expectation those parts go, and a
  // design without levels has no table.
  d.levels.clear();
  // Both lists must go: the first line counts the design's levels, while the table is built from
  // the report's.
  r.levels.clear();
  r.method.clear();
  r.design_seconds = 0;
  // At 0 there is no ratio to a scan to state, so the sentence ends after the percentage.
  r.expected_percent = 0;
  r.exclusion_share = 1;
  lines = report_lines(d, r);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "design: 0 levels, 5 reference objects, rho 0.5, eps "
                       "0.125, seed 7",
                       "made for: range queries of radius 1.5",
                       "figures from a sample of 1000 of 100000 objects and "
                       "50 queries",
                       "exclusion bucket: 100.00 % of the objects",
                       "expected distances per query: 0.00 % of n (a scan: "
                       "100 %)"}));
}

TEST(DesignReport, SaysWhatTheDesignWasMadeFor) {
  struct {
    const char* kind;
    double value;
    const char* line;
  } cases[] = {
      {"radius", 0.25, "made for: range queries of radius 0.25"},
      {"k", 10, "made for: 10-NN queries"},
      {"mu", 2.5, "made for: self-joins within mu 2.5"},
      {"hand", 0.5, "made for: a hand design, judged at the radius rho 0.5"},
  };
  // Just the target changes between cases; number_text keeps 10 free of decimals, which gives
  // "10-NN".
  for (auto c : cases) {
    design d = two_level_design();
    d.target = {c.kind, c.value};
    EXPECT_TRUE(has_line(report_lines(d, two_level_report()), c.line))
        << c.kind;
  }
}

// --- The picture ---

struct svg_case {
  const char* name;
  // Alters fresh copies of the two-level fixtures before the picture is written.
  std::function<void(design&, design_report&)> change;
  // What the case shows besides the figures; may be empty.
  std::function<void(const xml_doc&)> check;
};

// Returns pointers into doc.elements in drawing order; they are valid as long as doc lives and its
// elements are not changed.
std::vector<const xml_element*> with_class(const xml_doc& doc,
                                           const std::string& cls) {
  std::vector<const xml_element*> out;
  for (const xml_element& e : doc.elements) {
    auto it = e.attrs.find("class");
    if (it != e.attrs.end() && it->second == cls) out.push_back(&e);
  }
  return out;
}

// A missing attribute reads as 0, so a caller to whom absence matters has to look in attrs itself.
double attr(const xml_element& e, const char* name) {
  auto it = e.attrs.find(name);
  return it == e.attrs.end() ? 0 : std::stod(it->second);
}

TEST(DesignSvg, IsWellFormedAndShowsTheReportsFigures) {
  const svg_case cases[] = {
      {"two levels", [](design&, design_report&) {}, {}},
      {"no levels",
       [](design& d, design_report& r) {
         // The design and the report are emptied together because the title counts the one and the
         // level panels follow the other.
         d.levels.clear();
         r.levels.clear();
         r.exclusion_share = 1;
         r.expected_percent = 0;
       },
       {}},
      {"all distances equal",
       [](design& d, design_report& r) {
         d.levels[0][0].dm = 2;
         // With lo == hi == 2 the panel shows the range 1 to 3, so 2 falls in its middle. Two
         // panels are 200 wide each, the first from x = 20: its bar runs from 110 to 130 and the
         // dm line stands at 120.
         r.levels[0].pivots[0] = hist(2, 2, {17});
         // Three bins but no width to spread them over: the panel must still draw one bar.
         r.levels[0].pivots[1] = hist(2, 2, {0, 3, 0});
       },
       [](const xml_doc& doc) {
         // dm equals every distance: its line runs through the one bar.
         const xml_element& bar = *with_class(doc, "bin").at(0);
         // Panels are written in level order, so the first bin and the first dm line belong to the
         // same pivot.
         const xml_element& dm = *with_class(doc, "dm").at(0);
         EXPECT_GT(attr(bar, "width"), 0);
         EXPECT_NEAR(attr(dm, "x1"), attr(bar, "x") + attr(bar, "width") / 2,
                     0.01);
       }},
      {"no distances and no buckets",
       [](design&, design_report& r) {
         // An empty list of bins and, in the next line, bins that are all 0: both must end in the
         // "no distances" panel, with no division by a zero maximum.
         r.levels[0].pivots[0].counts.clear();
         r.levels[0].pivots[1].counts.assign(4, 0);
         r.levels[1].bucket_shares.clear();
         // The level keeps three balls but has two histograms left, so the third panel has a ball
         // and a null histogram.
         r.levels[1].pivots.pop_back();  // a ball without its histogram
       },
       {}},
      {"2^12 buckets",
       [](design& d, design_report& r) {
         d.levels[0].clear();
         r.levels[0].pivots.clear();
         // Twelve panels at five to a row wrap into three rows. i % 5 keeps each refobj within the
         // five reference objects, and dm, from 1 to 12, lies inside the histogram's 0 to 16.
         for (int i = 0; i < 12; i++) {
           d.levels[0].push_back({i % 5, 1.0f + i});
           r.levels[0].pivots.push_back(hist(0, 16, {1, 3, 2, 5, 8, 1}));
         }
         r.levels[0].partitions = 12;
         r.levels[0].buckets = 4096;
         r.levels[0].bucket_shares.clear();
         // The shares jump between 0 and 100 millionths in an unsorted order, so descending bars
         // can come just from the sorting. With 4096 buckets and at most 256 bars, each bar is the
         // mean of 16.
         for (int i = 0; i < 4096; i++)
           r.levels[0].bucket_shares.push_back(((i * 37) % 101) * 1e-6);
       },
       [](const xml_doc& doc) {
         // The level's 256 bars come first, largest first, and say so.
         std::vector<const xml_element*> bars = with_class(doc, "bucket");
         // Neighbours may be equal, as the heights are rounded to two decimals; the check after
         // the loop makes sure that the bars are not all the same. The bars of the second level
         // start at index 256.
         for (size_t i = 1; i < 256; i++)
           EXPECT_LE(attr(*bars[i], "height"), attr(*bars[i - 1], "height"));
         EXPECT_GT(attr(*bars[0], "height"), attr(*bars[255], "height"));
         bool said = false;
         for (const xml_element& e : doc.elements)
           said |= e.text.find("largest first") != std::string::npos;
         EXPECT_TRUE(said);
       }},
      {"text needing escapes",
       [](design&, design_report& r) { r.method = "a<b & \"c\" 'd' >\x02"; },
       {}},
  };
  // Each case starts from new fixtures and its own directory, so no change carries over to the
  // next.
  for (const svg_case& c : cases) {
    SCOPED_TRACE(c.name);
    design d = two_level_design();
    design_report r = two_level_report();
    c.change(d, r);
    mhtest::TempDir dir;
    std::string path = dir.file("design.svg"), error;
    ASSERT_TRUE(write_design_svg(d, r, path, &error)) << error;
    xml_doc doc = parse_xml(mhtest::read_file(path));
    ASSERT_EQ(doc.error, "");

    // The reader has decoded the entities, so a method with '<' or '&' compares equal to the plain
    // printed line.
    std::vector<std::string> texts;
    for (const xml_element& e : doc.elements)
      if (e.name == "text") texts.push_back(e.text);
    // The title, the levels' figures and the closing lines, exactly as the
    // report prints them.
    std::vector<std::string> lines = report_lines(d, r);
    for (size_t i = 0; i < 3; i++)
      EXPECT_TRUE(has_line(texts, lines[i])) << lines[i];
    for (size_t i = 0; i < r.levels.size(); i++) {
      std::vector<std::string> row = words(lines[4 + i]);
      ASSERT_EQ(row.size(), 6u);
      std::string figures = "kept " + row[3] + " %, passed on " + row[4] +
                            " %, copies " + row[5] + " %";
      EXPECT_TRUE(has_line(texts, figures)) << figures;
    }
    // The closing lines follow the three opening ones directly without a table, otherwise the
    // heading and one row per level: with two levels they start at 6. At least two must be there;
    // the design time is optional.
    size_t rest = r.levels.empty() ? 3 : 4 + r.levels.size();
    ASSERT_GE(lines.size(), rest + 2);
    for (size_t i = rest; i < lines.size(); i++)
      EXPECT_TRUE(has_line(texts, lines[i])) << lines[i];

    // One bar per non-empty bin (a single one when all distances are
    // equal), one per bucket up to 256 (the 2^12 case checks the rest).
    size_t bins = 0, bucket_bars = 0;
    for (const level_figures& l : r.levels) {
      for (const histogram& h : l.pivots) {
        size_t nonzero = std::count_if(h.counts.begin(), h.counts.end(),
                                       [](long n) { return n > 0; });
        // A flat histogram counts as one bar if it holds anything. The unchanged two-level case
        // gives 7 + 3 + 2 + 3 + 4 = 19 bins and 4 + 8 = 12 bucket bars.
        bins += h.lo == h.hi ? (nonzero > 0) : nonzero;
      }
      bucket_bars += std::min<size_t>(l.bucket_shares.size(), 256);
    }
    EXPECT_EQ(with_class(doc, "bin").size(), bins);
    EXPECT_EQ(with_class(doc, "bucket").size(), bucket_bars);
    if (c.check) c.check(doc);
    // Everything lies inside the picture, however many panels a level has.
    double width = attr(doc.elements[0], "width");
    double height = attr(doc.elements[0], "height");
    for (const xml_element& e : doc.elements) {
      // The background has no x and gives its size as 100%, which attr would read as 100 units, so
      // it is passed over.
      if (e.name != "rect" || !e.attrs.count("x")) continue;
      EXPECT_GE(attr(e, "x"), 0);
      // Position and size are rounded to two decimals separately, so their sum may pass the edge
      // by a hundredth.
      EXPECT_LE(attr(e, "x") + attr(e, "width"), width + 0.01);
      EXPECT_GE(attr(e, "y"), 0);
      EXPECT_LE(attr(e, "y") + attr(e, "height"), height + 0.01);
    }
  }
}

TEST(DesignSvg, IsWrittenWholeOrNotAtAll) {
  mhtest::TempDir dir;
  design d = two_level_design();
  design_report r = two_level_report();
  // Lists everything below the directory, so a leftover temporary shows under any name. The names
  // are sorted because directory iteration has no fixed order.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      names.push_back(e.path().lexically_relative(dir.path()).string());
    std::sort(names.begin(), names.end());
    return names;
  };
  fs::create_directory(dir.file("taken"));
  // The two cases fail at different steps. In the missing directory the temporary cannot even be
  // created. For the path that is a directory it is written in full and then the rename fails, so
  // it has to be removed again.
  struct {
    std::string path;
    int err;
  } failures[] = {{dir.file("missing/design.svg"), ENOENT},
                  {dir.file("taken"), EISDIR}};
  for (const auto& f : failures) {
    std::string error;
    EXPECT_FALSE(write_design_svg(d, r, f.path, &error));
    EXPECT_NE(error.find(f.path), std::string::npos) << error;
    // The reason must be that of the step that failed, although close and unlink run afterwards
    // and could change errno.
    EXPECT_NE(error.find(strerror(f.err)), std::string::npos) << error;
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
  }
  // A second write replaces the first, and neither leaves its temporary.
  std::string path = dir.file("design.svg"), error;
  // The first pass has to replace a file that something else wrote, the second the picture of the
  // first.
  mhtest::write_file(path, "old");
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(write_design_svg(d, r, path, &error)) << error;
    EXPECT_EQ(entries(), (std::vector<std::string>{"design.svg", "taken"}));
    EXPECT_EQ(parse_xml(mhtest::read_file(path)).error, "");
  }
}

}  // namespace
