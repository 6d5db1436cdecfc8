// The trend figure: laid out first (every text measured in the font it is drawn in, so
// that labels are placed where they do not meet), then drawn by cairo on the surface of
// the format asked for, into memory, and written whole.
#include "frontend/trend_plot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/trend_plot_cairo.h"
#include "records/output_file.h"
#include "records/records.h"

namespace frontend {

namespace {

// The drawing library, loaded at the first figure. WriteTrendPlot refuses a figure when
// it cannot be loaded before anything is laid out; a caller that lays one out without it
// is told by the exception.
const TrendCairo& Cairo() {
  const support::Result<const TrendCairo*> loaded = LoadTrendCairo();
  if (!loaded) throw std::runtime_error(loaded.Why());
  return *loaded.Value();
}

}  // namespace

namespace trend {
namespace {

constexpr double kSavedSeconds = records::kSamplesPerBlock / 128.0;

constexpr TrendColour kInk{40, 40, 40};
constexpr TrendColour kSoftInk{105, 105, 105};
constexpr TrendColour kGrid{234, 234, 234};
constexpr TrendColour kFrame{140, 140, 140};

// The layout, in figure units.
constexpr double kPageWidth = 1500;
constexpr double kMargin = 18;
constexpr double kHeadingTop = 14;
constexpr double kHeaderHeight = 50;  // the page's top to its first row
constexpr double kTitleSize = 14, kLabelSize = 12, kSmallSize = 11;
constexpr double kRowTitleHeight = 34;  // a row's top to its panels
constexpr double kPanelHeight = 150;
constexpr double kTimeTop = 11;   // the panel's bottom to its time labels
constexpr double kTimeArea = 48;  // the panel's bottom to the row's end
constexpr double kRowGap = 12;
constexpr double kUnreadableHeight = 40;
constexpr double kValueLabelWidth = 56;
constexpr double kColumnGap = 30;
constexpr std::array<double, kColumns> kColumnShare = {1.0, 1.45, 1.0};
constexpr double kLabelGap = 12;      // the least room between two labels side by side
constexpr double kLeastTickGap = 70;  // time ticks at most one in this much width
constexpr double kLateStart = 3;      // s: a first stretch this late follows a missing signal

struct Series {
  float ScanRow::*Field;
  double Scale;  // ratios are drawn in %
  TrendColour Colour;
  const char* Name;
};

struct ColumnSpec {
  const char* Heading;
  std::vector<Series> Lines;
  const char* Missing;  // why an analysed stretch has none of its values
  double LeastSpan;     // a steadier trend is not magnified into its noise
};

// The augmentation index is missing where no second systolic peak can be told (or the
// one found gave an index outside physiology and was dropped with it).
const std::array<ColumnSpec, kColumns>& Specs() {
  static const std::array<ColumnSpec, kColumns> specs = {{
      {"Heart rate (bpm)",
       {{&ScanRow::HeartRate, 1, kHeartRateColour, "heart rate"}},
       "no heart rate",
       10},
      {"Pressure (mmHg)",
       {{&ScanRow::Systolic, 1, kSystolicColour, "systolic"},
        {&ScanRow::Mean, 1, kMeanColour, "mean"},
        {&ScanRow::Diastolic, 1, kDiastolicColour, "diastolic"},
        {&ScanRow::CentralSystolic, 1, kCentralSystolicColour, "central systolic"}},
       "no pressures",
       20},
      {"Augmentation index (%)",
       {{&ScanRow::Augmentation, 100, kAugmentationColour, "measured"},
        {&ScanRow::CentralAugmentation, 100, kCentralAugmentationColour, "central"}},
       "no second peak",
       10},
  }};
  return specs;
}

std::optional<double> ValueOf(const ScanRow& row, const Series& s) {
  if (row.Status != ScanStatus::Ok) return std::nullopt;
  const float v = row.*s.Field;
  if (v == records::MissingValue || !std::isfinite(v)) return std::nullopt;
  return v * s.Scale;
}

// --- Text -------------------------------------------------------------------------

// Names come from the command line and reasons from files: anything that is not UTF-8
// (which cairo refuses, and then draws nothing more) or is a control character becomes
// '?'.
std::string CleanText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok && n == 1 && (c < 0x20 || c == 0x7F)) ok = false;
    if (ok && n == 2 && c < 0xC2) ok = false;  // overlong
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

void SelectFont(cairo_t* cr, double size, bool bold) {
  Cairo().cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                                 bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  Cairo().cairo_set_font_size(cr, size);
}

// Unhinted metrics: a text is as wide on every surface as it was measured.
void SetFontOptions(cairo_t* cr) {
  cairo_font_options_t* o = Cairo().cairo_font_options_create();
  Cairo().cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
  Cairo().cairo_set_font_options(cr, o);
  Cairo().cairo_font_options_destroy(o);
}

// cairo and fontconfig keep the fonts they found to the end of the program; at its end
// they are given back, so that a leak checker (the sanitizer build's) sees only what was
// lost. By then no cairo object is left: each lives within one figure.
void ReleaseFontCaches() {
  Cairo().cairo_debug_reset_static_data();
  Cairo().FcFini();
}

class Fonts {
 public:
  Fonts()
      : Surface(Cairo().cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1)),
        Cr(Cairo().cairo_create(Surface)) {
    static const bool released = std::atexit(ReleaseFontCaches) == 0;
    (void)released;
    SetFontOptions(Cr);
  }
  ~Fonts() {
    Cairo().cairo_destroy(Cr);
    Cairo().cairo_surface_destroy(Surface);
  }
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  double Width(const std::string& s, double size, bool bold) {
    SelectFont(Cr, size, bold);
    cairo_text_extents_t e;
    Cairo().cairo_text_extents(Cr, s.c_str(), &e);
    return e.x_advance;
  }
  double Ascent(double size, bool bold) { return Extents(size, bold).ascent; }
  double Height(double size, bool bold) {
    const cairo_font_extents_t e = Extents(size, bold);
    return e.ascent + e.descent;
  }

 private:
  cairo_font_extents_t Extents(double size, bool bold) {
    SelectFont(Cr, size, bold);
    cairo_font_extents_t e;
    Cairo().cairo_font_extents(Cr, &e);
    return e;
  }
  cairo_surface_t* Surface;
  cairo_t* Cr;
};

enum class Align { Start, Centre, End };

struct TextStyle {
  Role Kind;
  double Size = kLabelSize;
  bool Bold = false;
  TrendColour Colour = kInk;
};

// A text placed by one of its points: horizontally its left end, middle or right end at
// x, vertically its top, middle or bottom at y. A vertical text is turned a quarter to
// the left and placed by its turned box.
Text Place(Fonts& f, const std::string& s, const TextStyle& style, double x, Align h, double y,
           Align v, bool vertical = false) {
  Text t;
  t.S = CleanText(s);
  t.Kind = style.Kind;
  t.Size = style.Size;
  t.Bold = style.Bold;
  t.Colour = style.Colour;
  t.Vertical = vertical;
  double w = f.Width(t.S, t.Size, t.Bold), hgt = f.Height(t.Size, t.Bold);
  if (vertical) std::swap(w, hgt);
  const double x0 = h == Align::Start ? x : h == Align::Centre ? x - w / 2 : x - w;
  const double y0 = v == Align::Start ? y : v == Align::Centre ? y - hgt / 2 : y - hgt;
  t.Bounds = {x0, y0, x0 + w, y0 + hgt};
  return t;
}

// `s` shortened, by whole characters, until it fits `width` with an ellipsis in place of
// what was taken (from its front when `front`, for paths, else from its end).
std::string Shortened(Fonts& f, const std::string& text, double size, bool bold, double width,
                      bool front) {
  std::string s = CleanText(text);
  if (f.Width(s, size, bold) <= width) return s;
  const std::string dots = "\u2026";
  while (!s.empty()) {
    if (front) {
      size_t n = 1;
      while (n < s.size() && (static_cast<unsigned char>(s[n]) >> 6) == 2) ++n;
      s.erase(0, n);
    } else {
      size_t n = s.size() - 1;
      while (n > 0 && (static_cast<unsigned char>(s[n]) >> 6) == 2) --n;
      s.erase(n);
    }
    const std::string candidate = front ? dots + s : s + dots;
    if (f.Width(candidate, size, bold) <= width) return candidate;
  }
  return "";
}

// --- Time ---------------------------------------------------------------------------

struct Tick {
  double At = 0;  // seconds from the record's start
  std::string Label, Day;
};

// Where the record's time lies on its clock: seconds from the midnight of day 0 (the
// day since 1970 of its date, or its first day when it gives only a time).
struct Timeline {
  bool Clock = false, Dated = false;
  int64_t FirstDay = 0;
  double Start = 0;
};

Timeline TimelineOf(const std::optional<formats::StartClock>& c) {
  Timeline t;
  if (!c) return t;
  using namespace std::chrono;
  t.Clock = true;
  if (c->Year > 0) {
    t.Dated = true;
    // A day past the month's end counts on into the next month, as the table's clock.
    const sys_days d = sys_days{year{c->Year} / c->Month / 1} + days{c->Day - 1};
    t.FirstDay = d.time_since_epoch().count();
  }
  t.Start =
      static_cast<double>(t.FirstDay) * 86400 + (c->Hour * 60.0 + c->Minute) * 60.0 + c->Second;
  return t;
}

std::string DayText(const Timeline& line, int64_t day) {
  if (!line.Dated) return "day " + std::to_string(day - line.FirstDay + 1);
  using namespace std::chrono;
  const year_month_day d{sys_days{days{day}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::string Number(double v) {
  char buf[32];
  if (std::fabs(v - std::round(v)) < 1e-9)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Steps of a time axis, seconds: those under a day divide a day, so that ticks fall on
// the clock's round times.
constexpr double kTimeSteps[] = {1,      2,       5,       10,      15,      20,    30,
                                 60,     120,     300,     600,     900,     1200,  1800,
                                 3600,   7200,    10800,   21600,   43200,   86400, 172800,
                                 604800, 1209600, 2592000, 7776000, 31536000};

std::vector<Tick> TicksEvery(double step, double span, const Timeline& line) {
  std::vector<Tick> ticks;
  if (!line.Clock) {
    const char* unit = step < 60 ? "s" : step < 3600 ? "min" : step < 86400 ? "h" : "d";
    const double per = step < 60 ? 1 : step < 3600 ? 60 : step < 86400 ? 3600 : 86400;
    for (double k = 0; k * step <= span + 1e-6; ++k)
      ticks.push_back({k * step, Number(k * step / per) + " " + unit, ""});
    return ticks;
  }
  const double first = std::ceil((line.Start - 1e-6) / step) * step;
  int64_t lastDay = INT64_MIN;
  for (double a = first; a <= line.Start + span + 1e-6; a += step) {
    const double whole = std::round(a);
    const auto day = static_cast<int64_t>(std::floor(whole / 86400));
    const auto second = static_cast<int64_t>(whole - static_cast<double>(day) * 86400);
    Tick t;
    t.At = a - line.Start;
    if (step >= 86400) {
      t.Label = DayText(line, day);
    } else {
      char buf[32];
      if (step < 60)
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(second / 3600),
                      static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
      else
        std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(second / 3600),
                      static_cast<int>(second / 60 % 60));
      t.Label = buf;
      if (day != lastDay) t.Day = DayText(line, day);
      lastDay = day;
    }
    ticks.push_back(t);
  }
  return ticks;
}

// The time axis under a panel: the densest ticks whose labels (and the days under
// them) keep apart and within the column, at most one in kLeastTickGap. A label that
// would stick out of the column is left out (its tick stays); a day moves in instead.
void LayOutTime(Fonts& f, Page& page, const Panel& panel, double columnX0, double columnX1,
                const Timeline& line) {
  const double top = panel.Plot.Y1 + kTimeTop;
  const double dayTop = top + f.Height(kLabelSize, false) + 1;
  const double width = panel.Plot.X1 - panel.Plot.X0;
  for (double step : kTimeSteps) {
    const bool last = step == kTimeSteps[std::size(kTimeSteps) - 1];
    if (!last && panel.Seconds / step > width / kLeastTickGap + 1) continue;
    std::vector<Text> labels;
    std::vector<double> at;
    double timeEnd = -INFINITY, dayEnd = -INFINITY;
    bool fits = true;
    for (const Tick& t : TicksEvery(step, panel.Seconds, line)) {
      const double x = panel.X(t.At);
      at.push_back(x);
      Text label = Place(f, t.Label, {Role::Time}, x, Align::Centre, top, Align::Start);
      if (label.Bounds.X0 < columnX0 || label.Bounds.X1 > columnX1) continue;
      fits = fits && label.Bounds.X0 >= timeEnd + kLabelGap;
      timeEnd = label.Bounds.X1;
      labels.push_back(label);
      if (t.Day.empty()) continue;
      Text day = Place(f, t.Day, {Role::Day, kLabelSize, false, kSoftInk}, x, Align::Centre, dayTop,
                       Align::Start);
      const double shift =
          std::max(0.0, columnX0 - day.Bounds.X0) - std::max(0.0, day.Bounds.X1 - columnX1);
      day.Bounds.X0 += shift;
      day.Bounds.X1 += shift;
      fits = fits && day.Bounds.X0 >= dayEnd + kLabelGap;
      dayEnd = day.Bounds.X1;
      labels.push_back(day);
    }
    if (!fits && !last) continue;
    if (!fits) labels.resize(std::min<size_t>(labels.size(), 1));  // nothing fits: the first
    for (double x : at)
      page.Strokes.push_back({{{x, panel.Plot.Y1}, {x, panel.Plot.Y1 + 4}}, kFrame, 1});
    for (Text& t : labels) page.Texts.push_back(t);
    return;
  }
}

// A length in its two largest units, rounded to the smaller one.
std::string Duration(double s) {
  char buf[48];
  if (s < 59.5) {
    std::snprintf(buf, sizeof buf, "%.0f s", s);
    return buf;
  }
  struct Units {
    double Big, Small;
    const char *BigName, *SmallName;
  };
  const Units u = s < 3600 - 0.5   ? Units{60, 1, "min", "s"}
                  : s < 86400 - 30 ? Units{3600, 60, "h", "min"}
                                   : Units{86400, 3600, "d", "h"};
  const long small = std::lround(s / u.Small), per = std::lround(u.Big / u.Small);
  std::snprintf(buf, sizeof buf, "%ld %s %ld %s", small / per, u.BigName, small % per, u.SmallName);
  return buf;
}

// --- Values -------------------------------------------------------------------------

struct ValueScale {
  double Low = 0, High = 1, Step = 1;
  int Decimals = 0;
};

// The finest step of 1, 2 or 5 times a power of ten whose labels keep apart.
ValueScale ScaleFor(double lo, double hi, double leastSpan, double height, double labelHeight) {
  if (hi - lo < leastSpan) {
    const double middle = (lo + hi) / 2;
    lo = middle - leastSpan / 2;
    hi = middle + leastSpan / 2;
  }
  const double pad = (hi - lo) * 0.04;
  lo -= pad;
  hi += pad;
  ValueScale s;
  for (int e = static_cast<int>(std::floor(std::log10((hi - lo) / 50))); e < 12; ++e)
    for (double m : {1.0, 2.0, 5.0}) {
      const double step = m * std::pow(10.0, e);
      const double low = std::floor(lo / step) * step, high = std::ceil(hi / step) * step;
      if (step / (high - low) * height < 2.2 * labelHeight) continue;
      s = {low, high, step, step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9))};
      return s;
    }
  return s;
}

// --- The spans of a row --------------------------------------------------------------

struct Span {
  size_t First = 0, Last = 0;  // rows
  std::string Cause;
};

std::string CauseOf(const ScanRow& row) {
  if (row.Status != ScanStatus::Refused || row.Reason.empty()) return ScanStatusText(row.Status);
  return row.Reason;
}

// Runs of rows next to each other (by their stretch numbers) that `in` takes and that
// have the same `key`.
template <typename In, typename Key>
std::vector<Span> Runs(const std::vector<ScanRow>& rows, In in, Key key) {
  std::vector<Span> spans;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!in(rows[i])) continue;
    const std::string k = key(rows[i]);
    if (!spans.empty() && spans.back().Last + 1 == i && rows[i - 1].Index + 1 == rows[i].Index &&
        spans.back().Cause == k) {
      spans.back().Last = i;
      continue;
    }
    spans.push_back({i, i, k});
  }
  return spans;
}

// The text of a span in its area, horizontal where it fits, else turned, else none.
// `choices` are tried in order, the longest first.
void LabelSpan(Fonts& f, Page& page, const Box& area, const std::vector<std::string>& choices,
               const TextStyle& style) {
  const double w = area.X1 - area.X0, h = area.Y1 - area.Y0;
  const double cx = (area.X0 + area.X1) / 2, cy = (area.Y0 + area.Y1) / 2;
  for (const std::string& s : choices) {
    const double tw = f.Width(CleanText(s), style.Size, style.Bold);
    const double th = f.Height(style.Size, style.Bold);
    if (tw + 8 <= w && th + 4 <= h) {
      page.Texts.push_back(Place(f, s, style, cx, Align::Centre, cy, Align::Centre));
      return;
    }
    if (th + 3 <= w && tw + 8 <= h) {
      page.Texts.push_back(Place(f, s, style, cx, Align::Centre, cy, Align::Centre, true));
      return;
    }
  }
}

// --- A record's row -----------------------------------------------------------------

struct Columns {
  std::array<double, kColumns> X0{}, X1{};
};

Columns ColumnPlaces() {
  Columns c;
  double sum = 0;
  for (double s : kColumnShare) sum += s;
  const double usable = kPageWidth - 2 * kMargin - (kColumns - 1) * kColumnGap;
  double x = kMargin;
  for (int i = 0; i < kColumns; ++i) {
    c.X0[i] = x;
    c.X1[i] = x + usable * kColumnShare[i] / sum;
    x = c.X1[i] + kColumnGap;
  }
  return c;
}

void LayOutHeader(Fonts& f, Page& page) {
  const Columns cols = ColumnPlaces();
  for (int c = 0; c < kColumns; ++c) {
    const ColumnSpec& spec = Specs()[c];
    double x = cols.X0[c] + kValueLabelWidth;
    const Text heading = Place(f, spec.Heading, {Role::Heading, 13, true}, x, Align::Start,
                               kHeadingTop, Align::Start);
    page.Texts.push_back(heading);
    x = heading.Bounds.X1 + 16;
    const double mid = (heading.Bounds.Y0 + heading.Bounds.Y1) / 2;
    if (spec.Lines.size() > 1)
      for (const Series& s : spec.Lines) {
        page.Strokes.push_back({{{x, mid}, {x + 18, mid}}, s.Colour, 3});
        const Text name = Place(f, s.Name, {Role::Key}, x + 23, Align::Start, mid, Align::Centre);
        page.Texts.push_back(name);
        x = name.Bounds.X1 + 14;
      }
    if (c == kHeartRateColumn) {
      page.Fills.push_back({{x, mid - 6, x + 16, mid + 6}, kGapColour});
      page.Texts.push_back(
          Place(f, "not analysed", {Role::Key}, x + 21, Align::Start, mid, Align::Centre));
    }
  }
}

double LayOutRow(Fonts& f, Page& page, const TrendRecord& record, const std::string& name,
                 size_t index, double top) {
  const Columns cols = ColumnPlaces();
  Row row;
  row.Record = index;
  const std::vector<ScanRow>& rows = record.Rows;
  const bool unreadable =
      rows.empty() || (rows.size() == 1 && rows[0].Status == ScanStatus::Unreadable);

  // The title: the name, then what the scan of it gave.
  std::string details;
  std::string causes;
  if (unreadable) {
    details =
        rows.empty() ? "no stretches" : std::string("could not be scanned: ") + rows[0].Reason;
  } else {
    const double seconds = rows.back().Start + kSavedSeconds;
    if (record.Clock) {
      std::string clock = ClockAt(*record.Clock, 0);
      if (clock.size() > 4 && clock.compare(clock.size() - 4, 4, ".000") == 0)
        clock.resize(clock.size() - 4);
      details = "from " + clock + ", ";
    }
    size_t analysed = 0;
    std::map<std::string, int> counted;
    std::vector<std::string> order;
    for (const ScanRow& r : rows) {
      if (r.Status == ScanStatus::Ok) {
        ++analysed;
        continue;
      }
      const std::string k = ScanStatusText(r.Status);
      if (counted[k]++ == 0) order.push_back(k);
    }
    details += Duration(seconds) + ": " + std::to_string(rows.size()) + " stretch" +
               (rows.size() == 1 ? "" : "es") + ", " + std::to_string(analysed) + " analysed";
    for (const std::string& k : order)
      causes += (causes.empty() ? "; not analysed: " : ", ") + std::to_string(counted[k]) + " " + k;
  }
  const double room = kPageWidth - 2 * kMargin;
  const double nameWidth = f.Width(CleanText(name), kTitleSize, true);
  std::string shown = details + causes;
  if (nameWidth + 16 + f.Width(CleanText(shown), kLabelSize, false) > room) shown = details;
  const double shownWidth = std::min(f.Width(CleanText(shown), kLabelSize, false), room * 0.6);
  const Text title =
      Place(f, Shortened(f, name, kTitleSize, true, room - shownWidth - 16, true),
            {Role::Title, kTitleSize, true}, kMargin, Align::Start, top + 6, Align::Start);
  page.Texts.push_back(title);
  const double baseline = title.Bounds.Y0 + f.Ascent(kTitleSize, true);
  Text more = Place(
      f, Shortened(f, shown, kLabelSize, false, room - (title.Bounds.X1 - kMargin) - 16, false),
      {Role::Title}, title.Bounds.X1 + 16, Align::Start, baseline - f.Ascent(kLabelSize, false),
      Align::Start);
  page.Texts.push_back(more);
  if (unreadable) {
    page.Rows.push_back(row);
    return kUnreadableHeight + kRowGap;
  }

  row.Drawn = true;
  const double seconds = std::max(rows.back().Start + kSavedSeconds, kSavedSeconds);
  const Timeline line = TimelineOf(record.Clock);
  const double labelHeight = f.Height(kLabelSize, false);
  const std::vector<Span> bands = Runs(
      rows, [](const ScanRow& r) { return r.Status != ScanStatus::Ok; }, CauseOf);
  for (int c = 0; c < kColumns; ++c) {
    const ColumnSpec& spec = Specs()[c];
    Panel& p = row.Panels[c];
    p.Plot = {cols.X0[c] + kValueLabelWidth, top + kRowTitleHeight, cols.X1[c],
              top + kRowTitleHeight + kPanelHeight};
    p.Seconds = seconds;
    double lo = INFINITY, hi = -INFINITY;
    for (const ScanRow& r : rows)
      for (const Series& s : spec.Lines)
        if (const auto v = ValueOf(r, s)) lo = std::min(lo, *v), hi = std::max(hi, *v);
    p.HasValues = lo <= hi;
    if (p.HasValues) {
      const ValueScale scale = ScaleFor(lo, hi, spec.LeastSpan, kPanelHeight, labelHeight);
      p.Low = scale.Low;
      p.High = scale.High;
      for (double v = scale.Low; v <= scale.High + scale.Step / 2; v += scale.Step) {
        const double y = p.Y(v);
        if (v > scale.Low + scale.Step / 2 && v < scale.High - scale.Step / 2)
          page.Strokes.push_back({{{p.Plot.X0, y}, {p.Plot.X1, y}}, kGrid, 1});
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.*f", scale.Decimals,
                      std::fabs(v) < scale.Step * 1e-6 ? 0.0 : v);
        page.Texts.push_back(
            Place(f, buf, {Role::Value}, p.Plot.X0 - 6, Align::End, y, Align::Centre));
      }
    }

    // Grey bands over the stretches not analysed, each with its cause where it fits.
    for (const Span& b : bands) {
      // On whole pixels, so that bands side by side meet without a seam, and at least a
      // pixel wide, so that one stretch of a long record still shows.
      const double x0 = std::round(p.X(rows[b.First].Start));
      const double x1 = std::round(p.X(rows[b.Last].Start + kSavedSeconds));
      const Box area{x0, p.Plot.Y0, std::max(x1, x0 + 1), p.Plot.Y1};
      page.Fills.push_back({area, kGapColour});
      std::vector<std::string> choices = {b.Cause};
      if (rows[b.First].Status == ScanStatus::Refused && b.Cause != "refused")
        choices.push_back("refused");
      LabelSpan(f, page, area, choices, {Role::Cause, kSmallSize, false, kInk});
    }
    // Before the first stretch: the first begins where the record's signals are all
    // there, past the resampling filter's reach of the start (a second or two); later
    // than that, a signal was missing.
    if (rows[0].Start > kLateStart)
      LabelSpan(f, page, {p.Plot.X0, p.Plot.Y0, p.X(rows[0].Start - 0.25), p.Plot.Y1},
                {"no signal"}, {Role::NoValue, kSmallSize, false, kSoftInk});
    // Analysed stretches where this panel has no value: why, written there.
    const auto none = [&](const ScanRow& r) {
      if (r.Status != ScanStatus::Ok) return false;
      for (const Series& s : spec.Lines)
        if (ValueOf(r, s)) return false;
      return true;
    };
    for (const Span& s : Runs(rows, none, [](const ScanRow&) { return std::string(); }))
      LabelSpan(
          f, page,
          {p.X(rows[s.First].Start), p.Plot.Y0, p.X(rows[s.Last].Start + kSavedSeconds), p.Plot.Y1},
          {spec.Missing}, {Role::NoValue, kSmallSize, false, kSoftInk});

    // The lines: one value a stretch at the middle of its saved 8 seconds, joined to the
    // next stretch's; a value alone between gaps is a dot.
    for (const Series& s : spec.Lines) {
      Stroke stroke{{}, s.Colour, 1.5};
      const ScanRow* previous = nullptr;
      auto end = [&] {
        if (stroke.Points.size() == 1)
          page.Dots.push_back({stroke.Points[0][0], stroke.Points[0][1], s.Colour});
        else if (stroke.Points.size() > 1)
          page.Strokes.push_back(stroke);
        stroke.Points.clear();
      };
      for (const ScanRow& r : rows) {
        const std::optional<double> v = ValueOf(r, s);
        if (!v) {
          end();
          previous = nullptr;
          continue;
        }
        if (previous != nullptr && previous->Index + 1 != r.Index) end();
        stroke.Points.push_back({p.X(r.Start + kSavedSeconds / 2), p.Y(*v)});
        previous = &r;
      }
      end();
    }
    const Box& b = p.Plot;
    page.Strokes.push_back(
        {{{b.X0, b.Y0}, {b.X1, b.Y0}, {b.X1, b.Y1}, {b.X0, b.Y1}, {b.X0, b.Y0}}, kFrame, 1});
    LayOutTime(f, page, p, cols.X0[c],
               c + 1 < kColumns ? cols.X1[c] + kColumnGap / 2 - 2 : kPageWidth - 4, line);
  }
  page.Rows.push_back(row);
  return kRowTitleHeight + kPanelHeight + kTimeArea + kRowGap;
}

std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::vector<std::string> ShortNames(const std::vector<std::string>& given) {
  std::vector<std::vector<std::string>> parts;
  for (const std::string& g : given) parts.push_back(Parts(g));
  std::vector<size_t> taken(given.size(), 1);
  auto name = [&](size_t i) {
    const std::vector<std::string>& p = parts[i];
    std::string s;
    for (size_t k = p.size() - std::min(taken[i], p.size()); k < p.size(); ++k)
      s += (s.empty() ? "" : "/") + p[k];
    return s;
  };
  for (bool changed = true; changed;) {
    changed = false;
    std::map<std::string, std::vector<size_t>> byName;
    for (size_t i = 0; i < given.size(); ++i) byName[name(i)].push_back(i);
    for (const auto& [n, members] : byName) {
      if (members.size() < 2) continue;
      for (size_t i : members) {
        bool differs = false;
        for (size_t j : members) differs = differs || parts[j] != parts[i];
        if (differs && taken[i] < parts[i].size()) {
          ++taken[i];
          changed = true;
        }
      }
    }
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < given.size(); ++i) names.push_back(parts[i].empty() ? given[i] : name(i));
  return names;
}

Figure LayOut(const std::vector<TrendRecord>& records, TrendFormat format) {
  Fonts f;
  Figure figure;
  std::vector<std::string> given;
  for (const TrendRecord& r : records) given.push_back(r.Name);
  const std::vector<std::string> names = ShortNames(given);
  const size_t shown =
      format == TrendFormat::Pdf ? records.size() : std::min(records.size(), kMaxRecordsOnOnePage);
  const size_t perPage = format == TrendFormat::Pdf ? kRecordsPerPdfPage : kMaxRecordsOnOnePage;
  if (shown < records.size())
    figure.Note = "the figure shows the first " + std::to_string(shown) + " of the " +
                  std::to_string(records.size()) +
                  " records; a PDF (--plot FILE.pdf) has them all, " +
                  std::to_string(kRecordsPerPdfPage) + " a page";
  for (size_t first = 0; first < shown || (first == 0 && shown == 0); first += perPage) {
    Page page;
    page.Width = kPageWidth;
    LayOutHeader(f, page);
    double y = kHeaderHeight;
    for (size_t r = first; r < std::min(shown, first + perPage); ++r)
      y += LayOutRow(f, page, records[r], names[r], r, y);
    if (!figure.Note.empty()) {
      page.Texts.push_back(
          Place(f, figure.Note, {Role::Note}, kMargin, Align::Start, y, Align::Start));
      y += f.Height(kLabelSize, false) + kRowGap;
    }
    page.Height = std::ceil(y + kMargin);
    figure.Pages.push_back(std::move(page));
    if (shown == 0) break;
  }
  return figure;
}

}  // namespace trend

namespace {

using namespace trend;

void SetColour(cairo_t* cr, TrendColour c) {
  Cairo().cairo_set_source_rgb(cr, c.R / 255.0, c.G / 255.0, c.B / 255.0);
}

void Draw(cairo_t* cr, const Page& page) {
  SetFontOptions(cr);
  Cairo().cairo_set_source_rgb(cr, 1, 1, 1);
  Cairo().cairo_paint(cr);
  for (const Fill& fill : page.Fills) {
    SetColour(cr, fill.Colour);
    Cairo().cairo_rectangle(cr, fill.Area.X0, fill.Area.Y0, fill.Area.X1 - fill.Area.X0,
                            fill.Area.Y1 - fill.Area.Y0);
    Cairo().cairo_fill(cr);
  }
  Cairo().cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  Cairo().cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  for (const Stroke& s : page.Strokes) {
    if (s.Points.size() < 2) continue;
    SetColour(cr, s.Colour);
    Cairo().cairo_set_line_width(cr, s.Width);
    Cairo().cairo_move_to(cr, s.Points[0][0], s.Points[0][1]);
    for (size_t i = 1; i < s.Points.size(); ++i)
      Cairo().cairo_line_to(cr, s.Points[i][0], s.Points[i][1]);
    Cairo().cairo_stroke(cr);
  }
  for (const Dot& d : page.Dots) {
    SetColour(cr, d.Colour);
    Cairo().cairo_arc(cr, d.X, d.Y, 1.8, 0, 2 * std::numbers::pi);
    Cairo().cairo_fill(cr);
  }
  for (const Text& t : page.Texts) {
    SelectFont(cr, t.Size, t.Bold);
    cairo_font_extents_t e;
    Cairo().cairo_font_extents(cr, &e);
    SetColour(cr, t.Colour);
    Cairo().cairo_save(cr);
    if (t.Vertical) {
      Cairo().cairo_translate(cr, t.Bounds.X0 + e.ascent, t.Bounds.Y1);
      Cairo().cairo_rotate(cr, -std::numbers::pi / 2);
      Cairo().cairo_move_to(cr, 0, 0);
    } else {
      Cairo().cairo_move_to(cr, t.Bounds.X0, t.Bounds.Y0 + e.ascent);
    }
    Cairo().cairo_show_text(cr, t.S.c_str());
    Cairo().cairo_restore(cr);
  }
}

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

support::Result<std::string> Render(const Figure& figure, TrendFormat format) {
  std::string bytes;
  const Page& first = figure.Pages.front();
  cairo_surface_t* surface = nullptr;
  switch (format) {
    case TrendFormat::Png:
      surface = Cairo().cairo_image_surface_create(
          CAIRO_FORMAT_RGB24, static_cast<int>(first.Width), static_cast<int>(first.Height));
      break;
    case TrendFormat::Pdf:
      surface =
          Cairo().cairo_pdf_surface_create_for_stream(Append, &bytes, first.Width, first.Height);
      break;
    case TrendFormat::Svg:
      surface =
          Cairo().cairo_svg_surface_create_for_stream(Append, &bytes, first.Width, first.Height);
      break;
  }
  cairo_t* cr = Cairo().cairo_create(surface);
  for (const Page& page : figure.Pages) {
    if (format == TrendFormat::Pdf)
      Cairo().cairo_pdf_surface_set_size(surface, page.Width, page.Height);
    Draw(cr, page);
    if (format == TrendFormat::Pdf) Cairo().cairo_show_page(cr);
  }
  cairo_status_t status = Cairo().cairo_status(cr);
  Cairo().cairo_destroy(cr);
  if (status == CAIRO_STATUS_SUCCESS && format == TrendFormat::Png)
    status = Cairo().cairo_surface_write_to_png_stream(surface, Append, &bytes);
  Cairo().cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = Cairo().cairo_surface_status(surface);
  Cairo().cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS)
    return support::Refused{std::string("cannot draw the figure: ") +
                            Cairo().cairo_status_to_string(status)};
  return bytes;
}

}  // namespace

std::optional<TrendFormat> TrendFormatOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return std::nullopt;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return TrendFormat::Png;
  if (ext == "pdf") return TrendFormat::Pdf;
  if (ext == "svg") return TrendFormat::Svg;
  return std::nullopt;
}

support::Result<std::string> WriteTrendPlot(const std::string& path,
                                            const std::vector<TrendRecord>& records) {
  const std::optional<TrendFormat> format = TrendFormatOf(path);
  if (!format) return support::Refused{"the figure's name must end in .png, .pdf or .svg"};
  if (support::Result<const TrendCairo*> cairo = LoadTrendCairo(); !cairo) return cairo.Refusal();
  const Figure figure = LayOut(records, *format);
  support::Result<std::string> bytes = Render(figure, *format);
  if (!bytes) return support::Refused{bytes.Why()};
  if (support::Result<> written = records::ReplaceFile(path, bytes.Value()); !written)
    return support::Refused{written.Why()};
  return figure.Note;
}

}  // namespace frontend
