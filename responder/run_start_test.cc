/*
 * Writes name lists into temporary directories, reads them back with ReadNameList and compares the
 * names or the DOS code, then checks what ParseCommandLine records about values that look like
 * options. Each list is read by its full path, so the current directory plays no part. The name
 * passed in as the first one is expected at the front of every successful result, and it counts
 * for repeats and for the limit.
 */
#include "responder/run_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "testing/fake_host.h"
#include "testing/program_state.h"
#include "testing/temp_dir.h"

namespace kivran {
namespace {

std::vector<std::string> Strings(const std::vector<Str255>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const Str255& n : names) out.push_back(n.str());
  return out;
}

// The list of watched names as a sysop's editor leaves it: blanks, comments,
// repeats, names too long, a ^Z end mark, more names than are used.
TEST(NameListTest, ReadsTheNamesAsTheListGivesThem) {
  // Five characters over the limit of 35. In the table, 34 y's, a blank and a z are cut to the y's
  // and the blank, and the second trim then leaves the 34 y's.
  const std::string long_name(40, 'x');
  std::string twenty_five;
  for (int i = 1; i <= 25; ++i) twenty_five += "N" + std::to_string(i) + "\n";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> names;  // after the first, "Sysop"
  } cases[] = {
      {"empty", "", {}},
      {"trimmed, comments and empty lines skipped",
       "  Ann Lee \r\n;Bob\r\n   \r\n ; Cy\r\n\tDi\r\n",
       {"Ann Lee", "\tDi"}},
      {"a repeat counts once, case distinguished",
       "Ann\r\nSysop\r\nann\r\nAnn\r\n",
       {"Ann", "ann"}},
      {"cut to 35 and trimmed again",
       std::string(34, 'y') + " z\r\n" + long_name + "\r\n",
       {std::string(34, 'y'), std::string(35, 'x')}},
      {"a line past 255 characters is read to its first 255",
       std::string(300, ' ') + "Far\r\nNear\r\n",
       {"Near"}},
      {"^Z ends the list",
       "Ann\r\n\x1A"
       "Bob\r\n",
       {"Ann"}},
      {"no line end at the end, LF alone, CR alone",
       "Ann\nBob\rCy",
       {"Ann", "Bob", "Cy"}},
  };
  // The line of 300 blanks before "Far" gives no name: its first 255 characters trim to nothing,
  // and the rest is dropped instead of being read as a line of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Put("KIVRAN.NAM", c.text);
    std::vector<Str255> names;
    EXPECT_EQ(ReadNameList(dir.Path("KIVRAN.NAM"), Str255("Sysop"), &names),
              kDosOk);
    std::vector<std::string> want = {"Sysop"};
    want.insert(want.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(Strings(names), want);
  }
  {
    SCOPED_TRACE("at most 20 names in all");
    TempDir dir;
    dir.Put("KIVRAN.NAM", twenty_five);
    std::vector<Str255> names;
    EXPECT_EQ(ReadNameList(dir.Path("KIVRAN.NAM"), Str255("Sysop"), &names),
              kDosOk);
    // An assertion that ends the test here, as back() on an empty vector is undefined. With
    // "Sysop" taking one of the 20 places, 19 are left for the list, so N19 is the last.
    ASSERT_EQ(names.size(), kMaxWatchedNames);
    EXPECT_EQ(names.back().str(), "N19");
  }
}

TEST(NameListTest, AListThatCannotBeOpenedAnswersItsCode) {
  ScopedFakeHost host;
  TempDir dir;
  std::vector<Str255> names;
  EXPECT_EQ(ReadNameList(dir.Path("KIVRAN.NAM"), Str255("Sysop"), &names),
            kDosFileNotFound);
  dir.Put("KIVRAN.NAM", "A\r\n");
  // Two files whose names differ in case alone leave the open no single match, which is answered
  // as access denied.
  dir.Put("kivran.nam", "B\r\n");
  EXPECT_EQ(ReadNameList(dir.Path("KIVRAN.NAM"), Str255("Sysop"), &names),
            kDosAccessDenied);
  // No attempt waits on twins.
  EXPECT_TRUE(host->Pauses().empty());
}

// Values that act as options too: the words an option took as its values
// that begin like an option, with the option that took them.
TEST(CommandLineTest, ValuesActingAsOptionsAreNamed) {
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> acting;  // "value of option"
    // The first word that begins with /W, even one taken as a value: "/Wu" wins over the later
    // "/W". Null when there is none.
    const char* watch_word;
  } cases[] = {
      {{"/D", "/Work/bbs", "/B", "5"}, {"/Work/bbs of /D"}, "/Work/bbs"},
      {{"/A", "/Mary", "/Wu", "/W"}, {"/Mary of /A", "/Wu of /A"}, "/Wu"},
      {{"/D", "/B", "/Wx"}, {"/B of /D", "/Wx of /B"}, "/Wx"},
      {{"/W", "/B", "3", "/M"}, {}, "/W"},
      {{"/A", "x", "y"}, {}, nullptr},
  };
  // Values are examined as options in turn, so takings can chain: /D takes "/B", which still acts
  // and takes "/Wx".
  for (const auto& c : cases) {
    const CommandLine cl = ParseCommandLine(c.words);
    std::vector<std::string> acting;
    for (const auto& a : cl.ActingValues)
      acting.push_back(a.word + " of " + a.option);
    EXPECT_EQ(acting, c.acting);
    if (c.watch_word == nullptr) {
      EXPECT_FALSE(cl.WatchWord);
    } else {
      // value_or makes a missing word fail the comparison, where dereferencing an empty optional
      // would be undefined.
      EXPECT_EQ(cl.WatchWord.value_or(""), c.watch_word);
    }
  }
}

}  // namespace
}  // namespace kivran
