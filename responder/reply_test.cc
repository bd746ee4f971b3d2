/*
 * Checks the text of a reply as built from a template, along with the address and template file
 * name that go with it. The body tests put lines straight into a template, build the body for a
 * board and compare the resulting lines, line ends included. What is added depends on the board's
 * type, which is read from the global board table. The fixture therefore resets the program state
 * before setting its three board types and again when it goes, so that no type reaches another
 * test.
 */
#include "responder/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/config.h"
#include "responder/run.h"
#include "testing/program_state.h"
#include "testing/sample_bbs.h"

namespace kivran {
namespace {

using Lines = std::vector<std::string>;

// Board numbers count from 1 and the board table from 0, hence the "- 1" at its uses.
constexpr std::uint8_t kNetBoardNum = 1;
constexpr std::uint8_t kEchoBoardNum = 5;
constexpr std::uint8_t kLocalBoardNum = 9;

const std::string& kTear = kSampleTear;
const std::string& kOrigin = kSampleOrigin;

QuickCfg MakeConfig(std::string_view origin, std::int16_t zone,
                    std::int16_t net, std::int16_t node, std::int16_t point) {
  return MakeQuickCfg(origin, zone, net, node, point);
}

class ReplyTest : public ::testing::Test {
 protected:
  ReplyTest() {
    // The reset has to come before the board types are set, or it would wipe them.
    ResetProgramState();
    Boards()[kNetBoardNum - 1].Raw[BoardRec::kBoardTypeAt] = kBoardTypeNetmail;
    Boards()[kEchoBoardNum - 1].Raw[BoardRec::kBoardTypeAt] =
        kBoardTypeEchomail;
    Boards()[kLocalBoardNum - 1].Raw[BoardRec::kBoardTypeAt] = 2;
  }
  ~ReplyTest() override { ResetProgramState(); }

  void SetTemplate(const Lines& lines) {
    // Starting from an empty template keeps lines of the case before out of this one, even when
    // this one has fewer lines.
    tpl_ = ReplyTemplate();
    for (const std::string& l : lines) {
      tpl_.TemplateLines[tpl_.TemplateCount++] = l;
    }
  }

  Lines Body(const QuickCfg& cfg, std::uint8_t board) const {
    return BuildReplyBody(cfg, tpl_, board);
  }

  ReplyTemplate tpl_;
};

// Only echomail gets lines of its own. With neither tear nor origin in the template, a blank line,
// the tear and the origin are added; with one of them present, only the other is added, at the end
// and without the blank line. The template is searched from top to bottom, so a tear in its first
// line counts too.
TEST_F(ReplyTest, BodyFollowsTheTemplateAndTheBoardKind) {
  struct Case {
    const char* name;
    Lines tpl;
    std::uint8_t board;
    Lines body;
  };
  const Case cases[] = {
      {"netmail: the template alone",
       {"Hi", ""},
       kNetBoardNum,
       {"Hi\r\n", "\r\n"}},
      {"local: the template alone", {"Hi"}, kLocalBoardNum, {"Hi\r\n"}},
      {"netmail keeps no tear or origin of its own",
       {"Hi", " * Origin: x"},
       kNetBoardNum,
       {"Hi\r\n", " * Origin: x\r\n"}},
      {"echomail, neither",
       {"Hi", "Bye"},
       kEchoBoardNum,
       {"Hi\r\n", "Bye\r\n", "\r\n", kTear, kOrigin}},
      {"echomail, tear first, no origin",
       {"--- mine", "Hi"},
       kEchoBoardNum,
       {"--- mine\r\n", "Hi\r\n", kOrigin}},
      {"echomail, origin but no tear: tear comes last",
       {"Hi", " * Origin: Elsewhere (1:1/1)", "PS"},
       kEchoBoardNum,
       {"Hi\r\n", " * Origin: Elsewhere (1:1/1)\r\n", "PS\r\n", kTear}},
      {"echomail, both anywhere",
       {"--- a", "Hi", " * Origin: b", "PS"},
       kEchoBoardNum,
       {"--- a\r\n", "Hi\r\n", " * Origin: b\r\n", "PS\r\n"}},
      {"echomail, origin without the blank after the colon is none",
       {" * Origin:x"},
       kEchoBoardNum,
       {" * Origin:x\r\n", "\r\n", kTear, kOrigin}},
      {"echomail, origin in another case is none",
       {" * origin: x"},
       kEchoBoardNum,
       {" * origin: x\r\n", "\r\n", kTear, kOrigin}},
      {"echomail, three hyphens without the blank is no tear",
       {"---", "----x"},
       kEchoBoardNum,
       {"---\r\n", "----x\r\n", "\r\n", kTear, kOrigin}},
      {"echomail, empty template", {}, kEchoBoardNum, {"\r\n", kTear, kOrigin}},
      {"netmail, empty template", {}, kNetBoardNum, {}},
      {"local, empty template", {}, kLocalBoardNum, {}},
  };
  // These values have to give the sample origin line that the cases compare against.
  QuickCfg cfg = MakeConfig("Night Owl BBS", 2, 240, 5, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetTemplate(c.tpl);
    EXPECT_EQ(Body(cfg, c.board), c.body);
  }
}

TEST_F(ReplyTest, OriginLineCarriesTheFullAddressAndIsCutAt255) {
  // The template brings its own tear line, so the origin line is the one addition and stands at
  // index 1.
  SetTemplate({"--- "});
  EXPECT_EQ(Body(MakeConfig("", -1, 32767, -32768, 7), kEchoBoardNum),
            (Lines{"--- \r\n", " * Origin:  (-1:32767/-32768.7)\r\n"}));

  // A length byte of 250 runs over the address words of the record (they
  // are part of the text then): the line with its line end is one string of
  // at most 255 characters.
  QuickCfg cfg = MakeConfig(std::string(250, 'o'), 1, 2, 3, 0);
  ASSERT_EQ(cfg.OriginText().size(), 250u);
  Lines body = Body(cfg, kEchoBoardNum);
  ASSERT_EQ(body.size(), 2u);
  // The words before the text take 11 characters, so 11 + 250 is already over 255. The cut falls
  // inside the origin text after 244 of its characters, and the address and the line end are both
  // lost.
  EXPECT_EQ(body[1], (" * Origin: " + cfg.OriginText().str() + " (1:2/3.0)\r\n")
                         .substr(0, 255));
}

// The point is written even when it is 0, and negative numbers keep their sign.
TEST(FormatAddressTest, Table) {
  const struct {
    std::int16_t zone, net, node, point;
    const char* text;
  } cases[] = {
      {1, 2, 3, 0, "1:2/3.0"},
      {2, 240, 5, 12, "2:240/5.12"},
      {0, 0, 0, 0, "0:0/0.0"},
      {-1, -32768, 32767, -5, "-1:-32768/32767.-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatAddress(c.zone, c.net, c.node, c.point).str(), c.text);
  }
}

TEST(TemplateFileNameTest, BoardTextBetweenKivranAndTxt) {
  EXPECT_EQ(TemplateFileName("120").str(), "KIVRAN120.Txt");
}

}  // namespace
}  // namespace kivran
