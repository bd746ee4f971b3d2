// The macros of personal replies.
#include "responder/macros.h"

#include <gtest/gtest.h>

#include <string>

namespace kivran {
namespace {

TEST(MacrosTest, ExpandsInOnePassFromLeftToRight) {
  const MacroValues v{.From = "Joe Bloggs",
                      .Subject = "Hello there",
                      .Date = "12-24-26",
                      .Board = "5"};
  struct Case {
    const char* line;
    const char* want;
  };
  // The rows with runs of "@" depend on pairs being taken from the left. In "@@@FROM@" the first
  // two give "@" and the third opens the macro, while in "@@FROM@" the pair uses up the "@" that
  // FROM would need.
  const Case cases[] = {
      {"Dear @FROM@,", "Dear Joe Bloggs,"},
      {"Re: @SUBJECT@", "Re: Hello there"},
      {"of @DATE@ on board @BOARD@", "of 12-24-26 on board 5"},
      {"@FROM@@SUBJECT@", "Joe BloggsHello there"},
      {"no macro", "no macro"},
      {"@@", "@"},
      {"joe@@example.com", "joe@example.com"},
      {"@@FROM@", "@FROM@"},
      {"@@@FROM@", "@Joe Bloggs"},
      {"@NAME@ stays", "@NAME@ stays"},
      {"@from@ is not a macro", "@from@ is not a macro"},
      {"@X@FROM@: an unknown one's closing @ opens the next",
       "@XJoe Bloggs: an unknown one's closing @ opens the next"},
      {"mail sysop@bbs or @FROM@", "mail sysop@bbs or Joe Bloggs"},
      {"@FROM", "@FROM"},
      {"trailing @", "trailing @"},
      {"@", "@"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ExpandMacros(c.line, v), c.want);
  }
}

TEST(MacrosTest, ValuesComeFromTheAnsweredHeader) {
  MsgHdr hdr;
  hdr.WhoFrom = "  Joe  ";
  // The literal is split because a hex escape takes every hex digit that follows: "\x01C" would be
  // the one character 0x1C. The trailing blanks are trimmed while \x1f still stands before them,
  // and it becomes a blank only on expansion, hence the single blank after "C" in the expected
  // text.
  hdr.Subject =
      "A\rB\x01"
      "C\x1f  ";
  hdr.PostDate = "01-05-01";
  MacroValues v = MacroValuesOf(hdr, "120");
  EXPECT_EQ(ExpandMacros("[@FROM@|@SUBJECT@|@DATE@|@BOARD@]", v),
            "[  Joe|A B C |01-05-01|120]");
  // The template's own control characters are not values: they stay.
  EXPECT_EQ(ExpandMacros("\x01@FROM@\t", v), "\x01  Joe\t");
}

// The sender is itself macro text and the subject holds "@@"; a second pass would change both.
TEST(MacrosTest, AValueIsNotExpandedAgain) {
  const MacroValues v{
      .From = "@SUBJECT@", .Subject = "x@@y", .Date = "", .Board = ""};
  EXPECT_EQ(ExpandMacros("@FROM@ @SUBJECT@", v), "@SUBJECT@ x@@y");
}

}  // namespace
}  // namespace kivran
