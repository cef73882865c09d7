#include "core/param_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/datetime.h"

namespace tw {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads every entry back through GetStrings so that the stored form
// (including the empty-value marker) is what gets compared.
Entries Stored(const TParamParser& p, const std::vector<std::string>& names) {
  Entries out;
  for (const std::string& n : names) {
    std::vector<std::string> values;
    p.GetStrings(n, values);
    for (std::string& v : values) out.emplace_back(n, std::move(v));
  }
  return out;
}

struct ParseCase {
  const char* input;
  std::vector<std::string> names;  // names to look up, in the order expected
  Entries expected;
  int count;
};

TEST(ParamParserParse, SplitsEntriesAsTheSyntaxSays) {
  const ParseCase cases[] = {
      {" /id=1234 /type=1", {"id", "type"}, {{"id", "1234"}, {"type", "1"}}, 2},
      // No leading blank: the one put in front still makes the first cut.
      {"/id=1234 /type=1", {"id", "type"}, {{"id", "1234"}, {"type", "1"}}, 2},
      // A flag without "=" is lost.
      {"/a=1 /b=2 /debug", {"a", "b", "debug"}, {{"a", "1"}, {"b", "2"}}, 2},
      // Blanks and further "=" stay in the value up to the next blank-slash.
      {"/path=C:\\my dir\\x=y /n=2", {"path", "n"}, {{"path", "C:\\my dir\\x=y"}, {"n", "2"}}, 2},
      // A slash that no blank precedes is part of the value.
      {"/url=ftp://host/dir/ /n=2", {"url", "n"}, {{"url", "ftp://host/dir/"}, {"n", "2"}}, 2},
      // A run of blanks before the slash is one cut.
      {"/a=x    /b=y", {"a", "b"}, {{"a", "x"}, {"b", "y"}}, 2},
      // Empty values are stored as the marker; the blank before the next
      // entry belongs to the cut, not to the value.
      {"/a= /b=", {"a", "b"}, {{"a", "no-value"}, {"b", "no-value"}}, 2},
      // Empty name: skipped.
      {"/=5 / =6 /b=1", {"b"}, {{"b", "1"}}, 1},
      // Name trimmed, value kept as written.
      {" /  name  =  v  ", {"name"}, {{"name", "  v  "}}, 1},
      {"", {}, {}, 0},
      {"   ", {}, {}, 0},
      {"no entries at all", {}, {}, 0},
      // Text before the first cut counts when it has a name and "=".
      {"x=1 /a=2", {"x", "a"}, {{"x", "1"}, {"a", "2"}}, 2},
      // Only blanks cut; a tab before the slash does not.
      {"/a=x\t/b=y", {"a", "b"}, {{"a", "x\t/b=y"}}, 1},
      // A doubled slash leaves one slash on the name.
      {"/a=x //b=1", {"a", "/b"}, {{"a", "x"}, {"/b", "1"}}, 2},
      // Duplicates are kept in order; names ignore case.
      {"/a=1 /A=2", {"a"}, {{"a", "1"}, {"a", "2"}}, 2},
      // Quotes are stored; the getters remove them.
      {"/name=\"My Profile\"", {"name"}, {{"name", "\"My Profile\""}}, 1},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    TParamParser p;
    EXPECT_EQ(p.Parse(c.input), "");
    EXPECT_EQ(p.GetCount(), c.count);
    EXPECT_EQ(Stored(p, c.names), c.expected);
  }
}

TEST(ParamParserParse, ReplacesEarlierEntries) {
  TParamParser p(" /a=1 /b=2");
  p.Parse(" /c=3");
  EXPECT_EQ(p.GetCount(), 1);
  EXPECT_FALSE(p.Exists("a"));
  EXPECT_TRUE(p.Exists("c"));
}

TEST(ParamParserParse, ReportsDroppedPiecesOnly) {
  std::vector<std::string> dropped;
  TParamParser p;
  p.OnParseError = [&](const std::string& piece) { dropped.push_back(piece); };
  p.Parse("/a=1 /debug /=x /b=2");
  EXPECT_EQ(dropped, (std::vector<std::string>{"debug", "=x"}));
  EXPECT_EQ(p.GetCount(), 2);
}

TEST(ParamParserGet, StringsQuotesAndEmptyMarker) {
  TParamParser p(" /a=no-value /b=NO-VALUE /c=\"x y\" /d=\" /e=\"\" /f=plain /g=");
  EXPECT_EQ(p.GetString("a"), "");
  EXPECT_EQ(p.GetString("b"), "");
  EXPECT_EQ(p.GetString("c"), "x y");
  EXPECT_EQ(p.GetString("d"), "\"");  // one quote is not a pair
  EXPECT_EQ(p.GetString("e"), "");
  EXPECT_EQ(p.GetString(" F "), "plain");
  EXPECT_EQ(p.GetString("g"), "");
  EXPECT_EQ(p.GetString("missing"), "");

  EXPECT_EQ(p.GetString("missing", "\"dflt\""), "dflt");
  EXPECT_EQ(p.GetString("c", "dflt"), "x y");
  EXPECT_EQ(p.GetString("a", "dflt"), "");  // present, so not the default

  std::vector<std::string> raw{"kept"};
  EXPECT_EQ(p.GetStrings("a", raw), 2);
  EXPECT_EQ(raw, (std::vector<std::string>{"kept", "no-value"}));
}

TEST(ParamParserGet, FirstOfDuplicateNamesWins) {
  TParamParser p(" /type=1 /TYPE=2");
  EXPECT_EQ(p.GetInteger("type"), 1);
  EXPECT_TRUE(p.ValueIs("Type", "1"));
  EXPECT_FALSE(p.ValueIs("type", "2"));
}

TEST(ParamParserGet, IntegersAndBooleans) {
  TParamParser p(
      " /n=42 /neg=-7 /big=9000000000 /bad=12a /q=\"15\" /e= /y=Yes /t=TRUE /one=1 /no=no /zero=0");
  EXPECT_EQ(p.GetInteger("n"), 42);
  EXPECT_EQ(p.GetInteger("neg"), -7);
  EXPECT_EQ(p.GetInteger("big"), 9000000000LL);
  EXPECT_EQ(p.GetInteger("bad"), 0);
  EXPECT_EQ(p.GetInteger("q"), 15);
  EXPECT_EQ(p.GetInteger("e"), 0);
  EXPECT_EQ(p.GetInteger("missing"), 0);

  for (const char* name : {"y", "t", "one"}) EXPECT_TRUE(p.GetBoolean(name)) << name;
  for (const char* name : {"no", "zero", "n", "e", "missing"})
    EXPECT_FALSE(p.GetBoolean(name)) << name;

  EXPECT_TRUE(p.ValueIs("y", "YES"));
  EXPECT_FALSE(p.ValueIs("missing", ""));
}

TEST(ParamParserGet, DateTimes) {
  TParamParser p(
      " /full=20240305173005 /day=20240305 /hm=202403051730 /bad=20241305000000"
      " /odd=202403051 /text=2024-03-05x /none=");
  EXPECT_DOUBLE_EQ(p.GetDateTime("full"), EncodeDateTime(2024, 3, 5, 17, 30, 5));
  EXPECT_DOUBLE_EQ(p.GetDateTime("day"), EncodeDateTime(2024, 3, 5));
  EXPECT_DOUBLE_EQ(p.GetDateTime("hm"), EncodeDateTime(2024, 3, 5, 17, 30));
  EXPECT_EQ(p.GetDateTime("bad"), 0);
  EXPECT_EQ(p.GetDateTime("odd"), 0);
  EXPECT_EQ(p.GetDateTime("text"), 0);
  EXPECT_EQ(p.GetDateTime("none"), 0);
  EXPECT_EQ(p.GetDateTime("missing"), 0);
}

TEST(ParamParserSet, AsStringAndRoundTrip) {
  TParamParser p;
  p.SetString(" id ", "0042");
  p.SetInteger("type", 3);
  p.SetString("id", "dup");
  EXPECT_EQ(p.AsString(), " /id=0042 /type=3 /id=dup");
  EXPECT_EQ(p.GetCount(), 3);

  const TDateTime when = EncodeDateTime(2024, 3, 5, 17, 30, 5);
  TParamParser d;
  d.SetDateTime("nextsync", when);
  TParamParser back(d.AsString());
  EXPECT_DOUBLE_EQ(back.GetDateTime("nextsync"), when);

  p.Clear();
  EXPECT_EQ(p.GetCount(), 0);
  EXPECT_EQ(p.AsString(), "");
}

// Values taken from file names or server replies must come back whole and
// must not be able to add entries of their own.
TEST(ParamParserSet, HostileValuesSurviveTheTrip) {
  const char* values[] = {
      "a /type=4 /id=9999",  // would inject two entries
      "trailing  ",          // the next cut would swallow these blanks
      " /leading",          "100% done, %20 and %25 literally", "x=y=z", "C:/dir with blanks/ file",
  };
  for (const char* v : values) {
    SCOPED_TRACE(v);
    TParamParser out;
    out.SetString("event", v);
    out.SetInteger("type", 5);
    TParamParser in(out.AsString());
    EXPECT_EQ(in.GetCount(), 2);
    EXPECT_EQ(in.GetString("event"), v);
    EXPECT_EQ(in.GetInteger("type"), 5);
  }
}

}  // namespace
}  // namespace tw
