#include "responder/run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivran {
namespace {

using Words = std::vector<std::string>;

TEST(CommandWordsTest, SplitsTheTailAsDosDoes) {
  struct Case {
    const char* name;
    std::string tail;
    Words words;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"blanks only", "   ", {}},
      {"runs of blanks", "  /B   3 ", {"/B", "3"}},
      {"controls separate", "/B\t3\r\n/A\x01x", {"/B", "3", "/A", "x"}},
      {"code 32 separates, 33 does not", "a b!c", {"a", "b!c"}},
      {"DEL is ordinary",
       "a\x7f"
       "b",
       {"a\x7f"
        "b"}},
      {"bytes of 128 and above are ordinary",
       "/A J\xe9r\xf4me \x80\xff",
       {"/A", "J\xe9r\xf4me", "\x80\xff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitCommandTail(c.tail), c.words);
  }
}

TEST(CommandWordsTest, ArgumentsAreJoinedIntoOneTailFirst) {
  // A quoted name arrives as one argument and still gives two words, as the
  // DOS command tail would; empty arguments vanish.
  const char* argv[] = {"kivran", "/A", "John Smith", "", "/B", " 7"};
  EXPECT_EQ(CommandWords(6, argv), (Words{"/A", "John", "Smith", "/B", "7"}));
  const char* none[] = {"kivran"};
  EXPECT_TRUE(CommandWords(1, none).empty());
}

TEST(ParseCommandLineTest, Table) {
  struct Case {
    const char* name;
    Words words;
    std::optional<std::string> data_path;
    std::int32_t board;
    std::optional<std::string> watched;
    std::string sender;
  };
  const Case cases[] = {
      {"no parameters", {}, std::nullopt, 1, std::nullopt, "CoSysop"},
      {"lower-case /b ignored",
       {"/b", "3"},
       std::nullopt,
       1,
       std::nullopt,
       "CoSysop"},
      {"/B with more characters",
       {"/Bxyz", "3"},
       std::nullopt,
       3,
       std::nullopt,
       "CoSysop"},
      {"a value that is an option acts as one",
       {"/A", "/B", "7"},
       std::nullopt,
       7,
       "/B 7",
       "CoSysop"},
      {"one-word /C at the end",
       {"/B", "2", "/C", "Sysop"},
       std::nullopt,
       2,
       std::nullopt,
       "Sysop "},
      {"two /B, the later wins",
       {"/B", "3", "/B", "9"},
       std::nullopt,
       9,
       std::nullopt,
       "CoSysop"},
      {"/B without value", {"/B"}, std::nullopt, 0, std::nullopt, "CoSysop"},
      {"/B not a number",
       {"/B", "xyz"},
       std::nullopt,
       0,
       std::nullopt,
       "CoSysop"},
      {"/B kept whole, not narrowed",
       {"/B", "300"},
       std::nullopt,
       300,
       std::nullopt,
       "CoSysop"},
      {"/B hexadecimal",
       {"/B", "$1F"},
       std::nullopt,
       31,
       std::nullopt,
       "CoSysop"},
      {"/A without values", {"/A"}, std::nullopt, 1, " ", "CoSysop"},
      {"/A and /C",
       {"/C", "Co", "Sysop", "/A", "John", "Smith"},
       std::nullopt,
       1,
       "John Smith",
       "Co Sysop"},
      {"/D", {"/D", "/bbs/data"}, "/bbs/data", 1, std::nullopt, "CoSysop"},
      {"/D without value", {"/D"}, "", 1, std::nullopt, "CoSysop"},
      {"two /D, the later wins",
       {"/D", "a", "/D", "b"},
       "b",
       1,
       std::nullopt,
       "CoSysop"},
      {"prefix not at the start",
       {"x/B", "3", "B/", "4"},
       std::nullopt,
       1,
       std::nullopt,
       "CoSysop"},
      {"a single slash", {"/"}, std::nullopt, 1, std::nullopt, "CoSysop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = ParseCommandLine(c.words);
    EXPECT_EQ(cl.DataPath, c.data_path);
    EXPECT_EQ(cl.Board, c.board);
    ASSERT_EQ(cl.WatchedName.has_value(), c.watched.has_value());
    if (c.watched) {
      EXPECT_EQ(cl.WatchedName->str(), *c.watched);
    }
    EXPECT_EQ(cl.SenderName.str(), c.sender);
  }
}

TEST(ParseCommandLineTest, TwoWordNamesAreCutAt255) {
  std::string long_word(200, 'x');
  CommandLine cl = ParseCommandLine({"/A", long_word, long_word});
  ASSERT_TRUE(cl.WatchedName);
  EXPECT_EQ(cl.WatchedName->str(), long_word + " " + std::string(54, 'x'));
}

}  // namespace
}  // namespace kivran
