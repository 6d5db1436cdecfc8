// The scan's trend figure: laid out for one record, six, a record of days, one with only
// refused stretches and others, no text meets another or leaves the page; the time axis
// follows the record's clock; refused stretches are grey bands labelled with their
// cause; a panel without values over analysed stretches says why there; the records are
// titled by their short names; and the figure is written as PNG, PDF or SVG by its name.
#include "frontend/trend_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"
#include "tests/common/png_read.h"
#include "tests/common/tempdir.h"

using namespace frontend;

namespace fs = std::filesystem;
using namespace trend;

namespace {

// Zero for year, month and day stands for a clock without a date, as the time-only records below
// use it.
formats::StartClock ClockOf(int year, int month, int day, int hour, int minute, double second) {
  formats::StartClock c;
  c.Year = year;
  c.Month = month;
  c.Day = day;
  c.Hour = hour;
  c.Minute = minute;
  c.Second = second;
  return c;
}

// A record whose stretches every `every` seconds (the first at 1 s) were all analysed,
// with values that wander slowly.
TrendRecord Steady(const std::string& name, int stretches,
                   std::optional<formats::StartClock> clock = {}, double every = 8) {
  TrendRecord r{name, clock, {}};
  for (int k = 0; k < stretches; ++k) {
    ScanRow row;
    row.Index = k;
    // Starts fall at 1, 9, 17 s and so on by default, so a record of n stretches of 8 s ends at 1
    // + 8n seconds. The tests below work out their positions from this.
    row.Start = 1 + k * every;
    // One wave shared by all the values, with a period of about 251 stretches. Sharing it keeps
    // systolic above mean above diastolic in every row: at w = -1 they are 115, 89 and 76.
    const double w = std::sin(k / 40.0);
    row.HeartRate = static_cast<float>(72 + 8 * w);
    row.Systolic = static_cast<float>(125 + 10 * w);
    row.Mean = static_cast<float>(95 + 6 * w);
    row.Diastolic = static_cast<float>(80 + 4 * w);
    row.CentralSystolic = static_cast<float>(115 + 9 * w);
    row.Augmentation = static_cast<float>(0.2 + 0.1 * w);
    row.CentralAugmentation = static_cast<float>(0.3 + 0.1 * w);
    r.Rows.push_back(row);
  }
  return r;
}

// Turns the stretches from..to, both ends included, into refused ones. Only index and start
// survive: the row is reset so that no value of the analysed stretch is left for the figure to
// draw. It may be applied to a stretch twice; the later status then holds.
void Refuse(frontend::TrendRecord& r, int from, int to, frontend::ScanStatus status,
            const std::string& reason = "") {
  for (int k = from; k <= to; ++k) {
    frontend::ScanRow& row = r.Rows[k];
    // A copy, as row is a reference into the record and the next line clears it.
    const ScanRow kept = row;
    row = frontend::ScanRow{};
    row.Index = kept.Index;
    row.Start = kept.Start;
    row.Status = status;
    row.Reason = reason;
  }
}

// Both ends are included. The stretches keep their status, so they still count as analysed rather
// than refused; just the two augmentation values are gone.
void DropAugmentation(frontend::TrendRecord& r, int from, int to) {
  for (int k = from; k <= to; ++k)
    r.Rows[k].Augmentation = r.Rows[k].CentralAugmentation = records::MissingValue;
}

// Such a record has no stretches: a single row carries the reason, and there is no clock.
TrendRecord Unreadable(const std::string& name, const std::string& why) {
  TrendRecord r{name, {}, {}};
  ScanRow row;
  row.Status = ScanStatus::Unreadable;
  row.Reason = why;
  r.Rows.push_back(row);
  return r;
}

struct Case {
  const char* Name;
  std::vector<frontend::TrendRecord> Records;
};

// Shared by the tests of rules that hold for any figure, texts apart and axes labelled. An awkward
// shape of record added here is tried by both.
std::vector<Case> Figures() {
  std::vector<Case> cases;
  // 74 stretches of 8 s, about ten minutes from 17:27:45.
  cases.push_back({"one record with a clock",
                   {Steady("/data/icu/03700181", 74, ClockOf(1994, 8, 15, 17, 27, 45))}});

  // Two records share the file name bed-01.csv, so their titles need the folder to tell them
  // apart, and one name runs to over 180 characters.
  std::vector<frontend::TrendRecord> six = {
      Steady("ward1/bed-01.csv", 14), Steady("ward2/bed-01.csv", 37),
      Steady("ward1/bed-02.csv", 7),  Steady("night/" + std::string(180, 'n') + ".csv", 24),
      Steady("ward2/bed-03.csv", 5),  Steady("night/short.csv", 1)};
  Refuse(six[1], 12, 16, ScanStatus::Gap, "the pressure is missing");
  Refuse(six[3], 6, 10, ScanStatus::Flat, "no pulse: the pressure swings by 0.4 mmHg");
  // The only stretch of this record, which leaves it with nothing analysed.
  Refuse(six[5], 0, 0, ScanStatus::Gap);
  // All 14 stretches, so this record has no augmentation value anywhere.
  DropAugmentation(six[0], 0, 13);
  cases.push_back({"six records", six});

  // Three days from late evening, every 8 s: refusals scattered and in a long run.
  frontend::TrendRecord days = Steady("days", 3 * 86400 / 8, ClockOf(1994, 8, 14, 21, 30, 0));
  for (int k = 100; k < static_cast<int>(days.Rows.size()); k += 500)
    Refuse(days, k, k, ScanStatus::TooFewBeats, "too few clean, regular beats");
  // Comes after the scattered refusals and covers three of them, 12100, 12600 and 13100, which
  // turn flat too. The run is 1501 stretches, about 3 h 20 min.
  Refuse(days, 12000, 13500, ScanStatus::Flat);
  DropAugmentation(days, 20000, 26000);
  cases.push_back({"a record of days", {days}});

  frontend::TrendRecord refused = Steady("refused.csv", 11);
  // Moves the first stretch from 1 s to 31 s, so there is a span of time before it.
  for (frontend::ScanRow& row : refused.Rows) row.Start += 30;
  // The three runs cover 0 to 10 without a break, so no analysed stretch is left and the panels
  // have no values to take a range from.
  Refuse(refused, 0, 3, ScanStatus::Flat);
  Refuse(refused, 4, 6, ScanStatus::Gap);
  Refuse(refused, 7, 10, ScanStatus::Refused, "the pulse is not steady enough to average");
  cases.push_back({"only refused stretches", {refused}});

  // A time but no date, no clock over two days, overlapping and sparse stretches, an
  // unreadable record, and names that are not UTF-8.
  frontend::TrendRecord timeOnly = Steady("time-only.edf", 40000, ClockOf(0, 0, 0, 23, 0, 0), 4);
  frontend::TrendRecord noClock = Steady("no-clock.csv", 2 * 86400 / 8);
  // Starts 2 s apart overlap, and those 60 s apart below leave holes, measured against the 8 s
  // that the tests here take for a stretch's length.
  frontend::TrendRecord overlapping = Steady("overlapping.csv", 200, {}, 2);
  // A reason of 300 characters is far too long for a band of eleven stretches, so the layout
  // cannot simply write it out there.
  Refuse(overlapping, 50, 60, ScanStatus::Refused, std::string(300, 'r'));
  frontend::TrendRecord sparse = Steady("sparse.csv", 30, {}, 60);
  // In the last name, 0xFF occurs in no UTF-8 text and 0x01 is a control character.
  cases.push_back({"mixed",
                   {timeOnly, noClock, overlapping,
                    Unreadable("gone.csv", "cannot read gone.csv: no such file"), sparse,
                    Steady("bad\xff\x01name.csv", 10)}});
  return cases;
}

void ExpectTextsApart(const Page& page, const std::string& what) {
  const Box whole{0, 0, page.Width, page.Height};
  for (size_t i = 0; i < page.Texts.size(); ++i) {
    const Text& a = page.Texts[i];
    EXPECT_TRUE(whole.Contains(a.Bounds)) << what << ": \"" << a.S << "\" leaves the page";
    // A box without width could pass the overlap checks below without its text having been
    // measured.
    EXPECT_GT(a.Bounds.X1 - a.Bounds.X0, 0) << what << ": \"" << a.S << "\"";
    // Starting after i visits each pair once.
    for (size_t j = i + 1; j < page.Texts.size(); ++j)
      EXPECT_FALSE(a.Bounds.Overlaps(page.Texts[j].Bounds))
          << what << ": \"" << a.S << "\" meets \"" << page.Texts[j].S << "\"";
    // Labels of the axes and titles keep off the panels; the causes and the reasons
    // for no value lie inside one.
    const bool inside = a.Kind == Role::Cause || a.Kind == Role::NoValue;
    // A cause that sticks out of its panel is not contained in it and fails; an axis label that
    // touches a panel with a mere corner overlaps it and fails too. Panels of rows that are not
    // drawn count for neither.
    bool inPanel = false, meetsPanel = false;
    for (const Row& row : page.Rows)
      if (row.Drawn)
        for (const Panel& p : row.Panels) {
          inPanel = inPanel || p.Plot.Contains(a.Bounds);
          meetsPanel = meetsPanel || p.Plot.Overlaps(a.Bounds);
        }
    if (inside)
      EXPECT_TRUE(inPanel) << what << ": \"" << a.S << "\" is not inside a panel";
    else
      EXPECT_FALSE(meetsPanel) << what << ": \"" << a.S << "\" lies over a panel";
  }
}

// Gives the texts that lie wholly inside the area, in the page's order, which the axis checks rely
// on. The pointers lead into page.Texts, so the page must outlive them.
std::vector<const Text*> TextsIn(const Page& page, Role kind, const Box& area) {
  std::vector<const Text*> found;
  for (const Text& t : page.Texts)
    if (t.Kind == kind && area.Contains(t.Bounds)) found.push_back(&t);
  return found;
}

TEST(TrendLayout, NoTextMeetsAnotherLeavesThePageOrLiesOverAPanel) {
  for (const Case& c : Figures())
    for (frontend::TrendFormat format : {frontend::TrendFormat::Png, frontend::TrendFormat::Pdf}) {
      // The two formats spread records differently: a PNG is one page, while a PDF starts a new
      // page after kRecordsPerPdfPage records.
      const Figure figure = LayOut(c.Records, format);
      ASSERT_FALSE(figure.Pages.empty()) << c.Name;
      size_t rows = 0;
      for (const Page& page : figure.Pages) {
        ExpectTextsApart(page, c.Name);
        rows += page.Rows.size();
      }
      // Summed over the pages, so that a record dropped or laid out twice at a page break shows.
      EXPECT_EQ(rows, c.Records.size()) << c.Name;
    }
}

// Each drawn panel has its time labelled under it, left to right, and its values beside
// it, bottom to top.
TEST(TrendLayout, EveryPanelHasItsAxesLabelled) {
  for (const Case& c : Figures()) {
    const Figure figure = LayOut(c.Records, TrendFormat::Pdf);
    for (const Page& page : figure.Pages)
      for (const Row& row : page.Rows) {
        if (!row.Drawn) continue;
        for (const Panel& p : row.Panels) {
          // y grows down the page, so Y1 is the plot's bottom edge. The box reaches past both
          // sides because a label centred on a tick at the edge hangs over it.
          const Box under{p.Plot.X0 - 60, p.Plot.Y1, p.Plot.X1 + 40, p.Plot.Y1 + 48};
          const std::vector<const Text*> times = TextsIn(page, Role::Time, under);
          EXPECT_GE(times.size(), 2u) << c.Name << ", record " << row.Record;
          // Relies on the page listing the times from left to right; it then tests both their
          // order and that neighbours stay clear of each other.
          for (size_t i = 1; i < times.size(); ++i)
            EXPECT_GT(times[i]->Bounds.X0, times[i - 1]->Bounds.X1) << c.Name;
          // Without a value there is no range to put numbers on.
          if (!p.HasValues) continue;
          const std::vector<const Text*> values = TextsIn(
              page, Role::Value, {p.Plot.X0 - 60, p.Plot.Y0 - 10, p.Plot.X0, p.Plot.Y1 + 10});
          EXPECT_GE(values.size(), 3u) << c.Name << ", record " << row.Record;
          for (size_t i = 1; i < values.size(); ++i) {
            // The numbers must rise while y falls, so each label sits above the one before it.
            EXPECT_LT(std::stod(values[i - 1]->S), std::stod(values[i]->S)) << c.Name;
            EXPECT_LT(values[i]->Bounds.Y1, values[i - 1]->Bounds.Y0) << c.Name;
          }
        }
      }
  }
}

// Gives the first page; at() throws when there is none. The reference leads into the figure, so
// the caller keeps the figure in a variable or copies the page within the same statement.
const Page& OnlyPage(const Figure& f) {
  return f.Pages.at(0);
}

// Each panel repeats the time axis, so only what lies under the first panel of the first record is
// taken, and the right limit keeps the next column's labels out. There is no limit below, which
// suits figures of one record.
std::vector<std::string> Labels(const Page& page, Role kind) {
  std::vector<std::string> s;
  for (const Text& t : page.Texts)
    if (t.Kind == kind && t.Bounds.Y0 > page.Rows[0].Panels[0].Plot.Y1 &&
        t.Bounds.X1 < page.Rows[0].Panels[0].Plot.X1 + 20)
      s.push_back(t.S);
  return s;
}

// The same time stands under every panel, so the text must also lie within p's width, with a
// margin for labels that hang over its edges. Gives null when there is none; the height is not
// looked at.
const Text* Find(const Page& page, Role kind, const std::string& s, const Panel& p) {
  for (const Text& t : page.Texts)
    if (t.Kind == kind && t.S == s && t.Bounds.X0 >= p.Plot.X0 - 60 &&
        t.Bounds.X1 <= p.Plot.X1 + 40)
      return &t;
  return nullptr;
}

TEST(TrendLayout, TheTimeAxisFollowsTheRecordsClock) {
  // From 23:50 over midnight: the date under the first time and under midnight, and
  // midnight where the record is 600 s in.
  {
    // The clock starts at 23:49:59, so the first stretch, 1 s in, falls on 23:50:00 and midnight
    // at 601 s. The last stretch ends at 1801 s, 00:20:00.
    const Figure f =
        LayOut({Steady("night.edf", 225, ClockOf(1994, 8, 15, 23, 49, 59))}, TrendFormat::Png);
    const Page& page = OnlyPage(f);
    const Panel& p = page.Rows[0].Panels[kHeartRateColumn];
    const Text* midnight = Find(page, Role::Time, "00:00", p);
    ASSERT_NE(midnight, nullptr);
    EXPECT_NEAR((midnight->Bounds.X0 + midnight->Bounds.X1) / 2, p.X(601), 0.5);
    const std::vector<std::string> days = Labels(page, Role::Day);
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0], "1994-08-15");
    EXPECT_EQ(days[1], "1994-08-16");
    const Text* nextDay = Find(page, Role::Day, "1994-08-16", p);
    ASSERT_NE(nextDay, nullptr);
    // The sum of both edges is twice the centre, so a tolerance of 1 allows half a pixel, as for
    // midnight above.
    EXPECT_NEAR(nextDay->Bounds.X0 + nextDay->Bounds.X1, midnight->Bounds.X0 + midnight->Bounds.X1,
                1);
  }
  // A time without a date: its days are counted, under the hours or in place of them.
  {
    // 2700 stretches are 6 h, which from 22:00 cross one midnight, so both days are named under
    // the hours.
    const Figure f = LayOut({Steady("t.edf", 2700, ClockOf(0, 0, 0, 22, 0, 0))}, TrendFormat::Png);
    EXPECT_EQ(Labels(OnlyPage(f), Role::Day), (std::vector<std::string>{"day 1", "day 2"}));
    // 36000 stretches are 80 h, from 22:00 on day 1 to 06:00 on day 5. Days now take the place of
    // the hours, one label for each of the four midnights, so day 1 has none.
    const Figure days =
        LayOut({Steady("t.edf", 36000, ClockOf(0, 0, 0, 22, 0, 0))}, TrendFormat::Png);
    EXPECT_EQ(Labels(OnlyPage(days), Role::Time),
              (std::vector<std::string>{"day 2", "day 3", "day 4", "day 5"}));
  }
  // No clock: time from the record's start, in a unit that suits its length.
  for (const auto& [stretches, unit] : std::vector<std::pair<int, std::string>>{
           {10, " s"}, {75, " min"}, {2000, " h"}, {40000, " d"}}) {
    // The four lengths are about 80 s, 10 min, 4.4 h and 3.7 days.
    const Figure f = LayOut({Steady("r.csv", stretches)}, TrendFormat::Png);
    const std::vector<std::string> times = Labels(OnlyPage(f), Role::Time);
    ASSERT_GE(times.size(), 2u) << stretches;
    // Time counts from the record's start, not from its first stretch 1 s in.
    EXPECT_EQ(times[0], "0" + unit) << stretches;
    for (const std::string& t : times) EXPECT_EQ(t.substr(t.size() - unit.size()), unit) << t;
    EXPECT_TRUE(Labels(OnlyPage(f), Role::Day).empty());
  }
}

TEST(TrendLayout, RefusedStretchesAreGreyBandsLabelledWithTheirCause) {
  // In this record of 601 s the bands run from 161 to 201 s, from 321 to 329 s and from 401 to 433
  // s, so they differ in the room they leave for a label.
  frontend::TrendRecord r = Steady("r.csv", 75);
  Refuse(r, 20, 24, ScanStatus::Flat, "no pulse: the pressure swings by 0.4 mmHg");
  Refuse(r, 40, 40, ScanStatus::Gap, "the pressure is missing at 321 s");
  Refuse(r, 50, 53, ScanStatus::Refused, "the beats are too irregular to average");
  const Figure f = LayOut({r}, TrendFormat::Png);
  const Page& page = OnlyPage(f);
  for (const Panel& p : page.Rows[0].Panels) {
    struct Band {
      int From, To;
      std::vector<std::string> Labels;  // one of these, or none when empty
    };
    for (const Band& b :
         std::vector<Band>{{20, 24, {"flat"}},
                           {40, 40, {}},
                           {50, 53, {"the beats are too irregular to average", "refused"}}}) {
      // A band ends where its last stretch ends, 8 s after that stretch starts.
      const double x0 = p.X(r.Rows[b.From].Start), x1 = p.X(r.Rows[b.To].Start + 8);
      // A band is a fill in the gap colour over the panel's full height. One that would be
      // narrower than a pixel is still drawn one pixel wide, so the expected right edge is at
      // least x0 + 1 and a short refusal in a long record stays visible.
      bool grey = false;
      for (const Fill& fill : page.Fills)
        grey = grey || (fill.Colour.R == kGapColour.R && std::fabs(fill.Area.X0 - x0) <= 0.5 &&
                        std::fabs(fill.Area.X1 - std::max(x1, x0 + 1)) <= 0.5 &&
                        fill.Area.Y0 == p.Plot.Y0 && fill.Area.Y1 == p.Plot.Y1);
      EXPECT_TRUE(grey) << "stretches " << b.From << ".." << b.To;
      // Half a pixel of slack on either side; a label reaching further out of its band is not
      // found, and the count below fails.
      const std::vector<const Text*> causes =
          TextsIn(page, Role::Cause, {x0 - 0.5, p.Plot.Y0, x1 + 0.5, p.Plot.Y1});
      if (b.Labels.empty()) {
        EXPECT_TRUE(causes.empty()) << "a band of one stretch has no room for its cause";
      } else {
        ASSERT_EQ(causes.size(), 1u) << b.From;
        EXPECT_NE(std::find(b.Labels.begin(), b.Labels.end(), causes[0]->S), b.Labels.end())
            << causes[0]->S;
      }
      // No line runs through a band.
      for (const Stroke& s : page.Strokes)
        for (const auto& pt : s.Points)
          if (pt[1] > p.Plot.Y0 && pt[1] < p.Plot.Y1) {
            // Half a pixel is allowed at each side, since a line may end on the band's edge.
            // Points on the panel's top and bottom edges are not looked at.
            EXPECT_FALSE(pt[0] > x0 + 0.5 && pt[0] < x1 - 0.5) << "a point in a band";
          }
    }
  }
  // The title counts what was not analysed, by cause, also the band too narrow to say it.
  std::string title;
  // A title may be split into several texts, so they are joined before the search.
  for (const Text& t : page.Texts)
    if (t.Kind == Role::Title) title += t.S + " ";
  // 75 less 5, 1 and 4 leaves 65.
  EXPECT_NE(title.find("75 stretches, 65 analysed"), std::string::npos) << title;
  EXPECT_NE(title.find("5 flat, 1 gap, 4 refused"), std::string::npos) << title;
}

TEST(TrendLayout, APanelWithoutValuesSaysWhyThere) {
  frontend::TrendRecord r = Steady("r.csv", 75);
  // Stretches 10 to 40, from 81 s to 329 s, lose both augmentation values while rate and pressures
  // stay, so only one column has something to explain.
  DropAugmentation(r, 10, 40);
  frontend::TrendRecord late = Steady("late.csv", 20);
  for (frontend::ScanRow& row : late.Rows) row.Start += 60;
  const Figure f = LayOut({r, late, Steady("prompt.csv", 20)}, TrendFormat::Png);
  const Page& page = OnlyPage(f);
  for (int c = 0; c < kColumns; ++c) {
    const Panel& p = page.Rows[0].Panels[c];
    // The box spans just those stretches, so the message must stand where the values are absent,
    // not merely somewhere in the panel.
    const Box span{p.X(r.Rows[10].Start), p.Plot.Y0, p.X(r.Rows[40].Start + 8), p.Plot.Y1};
    const std::vector<const Text*> why = TextsIn(page, Role::NoValue, span);
    if (c == kAugmentationColumn) {
      ASSERT_EQ(why.size(), 1u);
      EXPECT_EQ(why[0]->S, "no second peak");
    } else {
      EXPECT_TRUE(why.empty()) << c;
    }
    // A record whose signals begin a minute in says so before its first stretch; one
    // that begins at once does not.
    const Panel& l = page.Rows[1].Panels[c];
    // The late record's first stretch starts at 61 s. The box runs from the panel's left edge to
    // there, and the message is expected in every column, since none has values in that time.
    const std::vector<const Text*> before =
        TextsIn(page, Role::NoValue, {l.Plot.X0, l.Plot.Y0, l.X(late.Rows[0].Start), l.Plot.Y1});
    ASSERT_EQ(before.size(), 1u) << c;
    EXPECT_EQ(before[0]->S, "no signal");
    // This record starts 1 s in, which is too short a wait to remark on. The box is the whole
    // panel, so a message anywhere in it counts.
    EXPECT_TRUE(TextsIn(page, Role::NoValue, page.Rows[2].Panels[c].Plot).empty()) << c;
  }
}

TEST(TrendLayout, RecordsAreTitledByTheirShortNames) {
  // A title is the shortest tail of the path that tells the records apart: bed-02.csv stands alone
  // by its file name, while a/x/r.edf needs both folders, since x/r.edf would fit two records.
  // r.csv and ./r.csv are the same path, so no tail can part them and both become r.csv. A slash
  // at the end is dropped unless it is the whole name.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"/data/mimic/37/03700181"}, {"03700181"}},
      {{"ward1/bed-01.csv", "ward2/bed-01.csv", "ward1/bed-02.csv"},
       {"ward1/bed-01.csv", "ward2/bed-01.csv", "bed-02.csv"}},
      {{"a/x/r.edf", "b/x/r.edf", "c/y/s.edf"}, {"a/x/r.edf", "b/x/r.edf", "s.edf"}},
      {{"r.csv", "./r.csv", "old/r.csv"}, {"r.csv", "r.csv", "old/r.csv"}},
      {{"records/", "/"}, {"records", "/"}},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(ShortNames(given), expected) << given[0];

  // The name's end is what tells it from others, so that end must survive the shortening.
  const std::string longName = "db/" + std::string(300, 'x') + "-record.csv";
  const Figure f = LayOut(
      {Steady("/very/deep/folder/of/the/ward/03700181", 5), Steady(longName, 5)}, TrendFormat::Png);
  std::vector<std::string> titles;
  // A record's name is the bold text of its title, so one is expected for each record.
  for (const Text& t : OnlyPage(f).Texts)
    if (t.Kind == Role::Title && t.Bold) titles.push_back(t.S);
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[0], "03700181");
  // Searching backwards from position 0 tests whether the text starts with the ellipsis.
  EXPECT_EQ(titles[1].rfind("\u2026", 0), 0u) << "shortened from its front: " << titles[1];
  EXPECT_NE(titles[1].find("-record.csv"), std::string::npos) << titles[1];
}

TEST(TrendFigure, TheFormatIsTheNamesExtension) {
  // What counts is the last extension of the file's own name, in capitals or not. The dot in
  // dir.png/trend belongs to the folder, and .png is a whole name that begins with a dot, so
  // neither has an extension.
  const std::vector<std::pair<std::string, std::optional<frontend::TrendFormat>>> cases = {
      {"trend.png", TrendFormat::Png}, {"out/Trend.PDF", TrendFormat::Pdf},
      {"a.b.svg", TrendFormat::Svg},   {"trend.jpg", std::nullopt},
      {"png", std::nullopt},           {".png", std::nullopt},
      {"dir.png/trend", std::nullopt}, {"trend.png.txt", std::nullopt},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(frontend::TrendFormatOf(name), format) << name;
}

// The first n bytes, or the whole file when it is shorter; the minimum keeps the end iterator
// inside the buffer.
std::string Head(const fs::path& p, size_t n) {
  const std::vector<uint8_t> b = ReadBytes(p);
  return std::string(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

TEST(TrendFigure, WrittenAsPngPdfOrSvgWholeOrNotAtAll) {
  TempDir dir;
  frontend::TrendRecord r = Steady("r.csv", 75);
  Refuse(r, 20, 29, ScanStatus::Flat);
  // Eight records are enough to need a second PDF page; the first is replaced by the one with a
  // band.
  std::vector<frontend::TrendRecord> eight(8, Steady("s.csv", 20));
  eight[0] = r;

  const support::Result<std::string> png = frontend::WriteTrendPlot((dir / "t.png").string(), {r});
  ASSERT_TRUE(png) << png.Why();
  EXPECT_EQ(png.Value(), "");
  RgbImage image;
  ASSERT_TRUE(ReadPng((dir / "t.png").string(), image));
  // A copy, because the figure is a temporary that ends with this statement. Laying out the same
  // record again must give the positions used in the written image, which lets the checks below
  // look up pixels by time and value.
  const Page page = OnlyPage(LayOut({r}, TrendFormat::Png));
  EXPECT_EQ(image.Width, page.Width);
  EXPECT_EQ(image.Height, page.Height);
  // The band's middle is grey in every panel; an analysed stretch's is not, and its heart
  // rate is drawn in its colour.
  for (const Panel& p : page.Rows[0].Panels) {
    // Stretches 20 to 29 run from 161 to 241 s, so the middle is at 201 s.
    const int band = static_cast<int>(p.X((r.Rows[20].Start + r.Rows[29].Start + 8) / 2));
    const int y = static_cast<int>((p.Plot.Y0 + p.Plot.Y1) / 2) + 20;
    EXPECT_EQ(image.At(band, y), 0xDEDEDEu);
    const int ok = static_cast<int>(p.X(r.Rows[50].Start + 4));
    // Walks down the whole panel at 405 s, the middle of stretch 50, leaving out the rows at its
    // border.
    for (int yy = static_cast<int>(p.Plot.Y0) + 2; yy < p.Plot.Y1 - 1; ++yy)
      EXPECT_NE(image.At(ok, yy), 0xDEDEDEu) << yy;
  }
  const Panel& hr = page.Rows[0].Panels[kHeartRateColumn];
  // A value is drawn at the middle of its stretch, 4 s after the start.
  const int x = static_cast<int>(std::round(hr.X(r.Rows[50].Start + 4)));
  const int y = static_cast<int>(std::round(hr.Y(r.Rows[50].HeartRate)));
  bool red = false;
  // One pixel row either way allows for rounding in where the line falls.
  for (int dy = -1; dy <= 1; ++dy) {
    const uint32_t c = image.At(x, y + dy);
    // The pixel is packed as 0xRRGGBB. Limits are used instead of an exact colour because the
    // edges of a drawn line can be blended with the ground.
    red = red || ((c >> 16 & 0xFF) > 150 && (c >> 8 & 0xFF) < 120 && (c & 0xFF) < 120);
  }
  EXPECT_TRUE(red) << "the heart rate's line at its value";

  ASSERT_TRUE(frontend::WriteTrendPlot((dir / "t.PDF").string(), eight));
  EXPECT_EQ(Head(dir / "t.PDF", 5), "%PDF-");
  const std::vector<uint8_t> pdf = ReadBytes(dir / "t.PDF");
  const std::string text(pdf.begin(), pdf.end());
  size_t pages = 0;
  // The text sought also begins "/Type /Pages", the entry of the page tree, so a hit followed by
  // an s is not counted as a page.
  for (size_t at = text.find("/Type /Page"); at != std::string::npos;
       at = text.find("/Type /Page", at + 1))
    pages += text.compare(at, 12, "/Type /Pages") != 0;
  EXPECT_EQ(pages, 2u) << "8 records, 6 a page";

  ASSERT_TRUE(frontend::WriteTrendPlot((dir / "t.svg").string(), {r}));
  // 400 bytes are taken to reach past the XML declaration to the opening svg tag.
  const std::string svg = Head(dir / "t.svg", 400);
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u) << svg;
  EXPECT_NE(svg.find("<svg"), std::string::npos) << svg;

  // Into a folder that is not there: refused, nothing made. Over a file: replaced whole.
  const support::Result<std::string> none =
      frontend::WriteTrendPlot((dir / "absent" / "t.png").string(), {r});
  EXPECT_FALSE(none);
  EXPECT_FALSE(fs::exists(dir / "absent"));
  // A million bytes, far more than the figure needs: writing over them without cutting the file
  // would leave the old tail, which the size and the last bytes would show.
  WriteBytes(dir / "old.svg", std::vector<uint8_t>(1000000, 'x'));
  ASSERT_TRUE(frontend::WriteTrendPlot((dir / "old.svg").string(), {r}));
  const std::vector<uint8_t> replaced = ReadBytes(dir / "old.svg");
  // t.svg was written from the same record, so the two files must have the same size.
  EXPECT_EQ(replaced.size(), ReadBytes(dir / "t.svg").size());
  EXPECT_EQ(std::string(replaced.end() - 7, replaced.end()), "</svg>\n");
  // An extension without a format is refused, and no file is left under that name.
  EXPECT_FALSE(frontend::WriteTrendPlot((dir / "t.gif").string(), {r}));
  EXPECT_FALSE(fs::exists(dir / "t.gif"));
}

// A one-page figure holds so many records and says which it left out; a PDF holds all.
TEST(TrendFigure, AOnePageFigureSaysWhatItLeavesOut) {
  // Six records over the limit, so a one-page figure has to leave some out.
  const std::vector<frontend::TrendRecord> many(kMaxRecordsOnOnePage + 6, Steady("s.csv", 12));
  for (frontend::TrendFormat format : {frontend::TrendFormat::Png, frontend::TrendFormat::Svg}) {
    const Figure f = LayOut(many, format);
    ASSERT_EQ(f.Pages.size(), 1u);
    EXPECT_EQ(f.Pages[0].Rows.size(), kMaxRecordsOnOnePage);
    EXPECT_NE(f.Note.find("first " + std::to_string(kMaxRecordsOnOnePage) + " of the " +
                          std::to_string(many.size())),
              std::string::npos)
        << f.Note;
    // The note comes back with the figure and must also be drawn on the page, so that someone who
    // sees only the image knows records were left out.
    bool said = false;
    for (const Text& t : f.Pages[0].Texts) said = said || (t.Kind == Role::Note && t.S == f.Note);
    EXPECT_TRUE(said);
  }
  // A PDF turns to a new page instead, so it leaves nothing out and its note is empty.
  const Figure pdf = LayOut(many, TrendFormat::Pdf);
  EXPECT_EQ(pdf.Note, "");
  size_t rows = 0;
  for (const Page& p : pdf.Pages) {
    EXPECT_LE(p.Rows.size(), kRecordsPerPdfPage);
    rows += p.Rows.size();
  }
  EXPECT_EQ(rows, many.size());
}

}  // namespace
