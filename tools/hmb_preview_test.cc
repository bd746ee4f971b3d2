// hmb preview against what kivran then does on the same base.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/records.h"
#include "responder/reply.h"
#include "responder/run.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/kivran_process.h"
#include "testing/program_state.h"
#include "testing/sample_bbs.h"
#include "testing/temp_dir.h"
#include "tools/hmb.h"

namespace kivran {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Every entry of `dir` with its bytes and modification time.
std::map<std::string, std::pair<Bytes, fs::file_time_type>> DirState(
    const std::string& dir) {
  std::map<std::string, std::pair<Bytes, fs::file_time_type>> out;
  out["."] = {{}, fs::last_write_time(dir)};
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)),
                std::istreambuf_iterator<char>());
    out[e.path().filename().string()] = {bytes, e.last_write_time()};
  }
  return out;
}

// Echomail board 5 with CoSysop's pointer at 1230: 1234 from Joe and 1237
// from Kim are answered; 1235 is to "SYSOP" (not the very name) and 1236
// is CoSysop's own. The template of board 5 is in the current directory.
class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() {
    LayOutSampleBbs(base_);
    base_.AddMessage({.num = 1230, .board = 5, .from = "Ann", .to = "All"});
    base_.AddMessage({.num = 1234,
                      .board = 5,
                      .from = "Joe Bloggs",
                      .to = "Sysop",
                      .subject = "Question"});
    base_.AddMessage({.num = 1235,
                      .board = 5,
                      .from = "Bob",
                      .to = "SYSOP",
                      .subject = "Hi"});
    base_.AddMessage({.num = 1236,
                      .board = 5,
                      .from = "CoSysop",
                      .to = "Sysop",
                      .subject = "Note"});
    base_.AddMessage(
        {.num = 1237, .board = 5, .from = "Kim", .to = "Sysop", .subject = ""});
    base_.SetLastRead(1, 5, 1230);
    cwd_.WriteTextFile("KIVRAN5.Txt", "Thanks.\r\nI am away.\r\n");
    fs::current_path(cwd_.Dir());
  }
  ~PreviewTest() override {
    fs::current_path(old_cwd_);
    ResetProgramState();
  }

  std::vector<std::string> Words() const {
    return {"/D", base_.Dir(), "/B", "5"};
  }

  fs::path old_cwd_ = fs::current_path();
  BaseBuilder base_;
  BaseBuilder cwd_;
};

const char* const kListing[] = {
    "Board 5: CoSysop would answer messages addressed to Sysop\n",
    "Last read 1230, highest message 1237; template KIVRAN5.Txt",
    "Message 1234 from Joe Bloggs to Sysop, subject \"Question\": answered\n"
    "  Reply: message 1238 on board 5\n",
    "Message 1235 from Bob to SYSOP, subject \"Hi\": not answered: not "
    "addressed to the watched name exactly\n",
    "Message 1236 from CoSysop to Sysop, subject \"Note\": not answered: sent "
    "by the sender name: kivran's own\n",
    "Message 1237 from Kim to Sysop, subject \"\": answered\n"
    "  Reply: message 1239 on board 5\n",
    "    | Thanks.\n    | I am away.\n    | \n    | ---   / Kivran/   \n"
    "    |  * Origin: Night Owl BBS (2:240/5.0)\n",
    "2 replies; kivran would store the pointer 1237 for board 5\n",
};

// The replies the preview composes are, byte for byte, the ones kivran then
// posts at the same time; the preview itself changes no file.
TEST_F(PreviewTest, RepliesAreWhatKivranThenPostsAndNothingIsWritten) {
  ScopedFakeHost host;
  const auto base_before = DirState(base_.Dir());
  const auto cwd_before = DirState(cwd_.Dir());
  std::ostringstream out, err;
  std::vector<ComposedReply> replies;
  ASSERT_EQ(RunPreview(Words(), out, err, &replies), kHmbOk) << err.str();
  EXPECT_EQ(err.str(), "");
  std::size_t at = 0;
  for (const char* piece : kListing) {
    SCOPED_TRACE(piece);
    std::size_t found = out.str().find(piece, at);
    ASSERT_NE(found, std::string::npos) << out.str();
    at = found;
  }
  EXPECT_EQ(DirState(base_.Dir()), base_before);
  EXPECT_EQ(DirState(cwd_.Dir()), cwd_before);
  ASSERT_EQ(replies.size(), 2u);
  ResetProgramState();

  const std::string dir = base_.Dir();
  const char* argv[] = {"kivran", "/D", dir.c_str(), "/B", "5"};
  ASSERT_EQ(StopCode([&] { KivranMain(5, argv); }), 0) << host->Console();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    const int pos = 5 + static_cast<int>(i);
    MsgHdr posted = base_.ReadHeader(pos);
    MsgHdr composed = replies[i].Header;
    // Where the text lands is the post's business.
    composed.StartBlock = posted.StartBlock;
    composed.NumBlocks = posted.NumBlocks;
    EXPECT_EQ(EncodeMsgHdr(composed), EncodeMsgHdr(posted));
    std::string text;
    for (const std::string& line : replies[i].Lines) text += line;
    EXPECT_EQ(text, base_.ReadText(pos));
  }
}

// On a netmail board the reply reads the answered message's text (for its
// routing) and is addressed back: the preview composes it from the same
// text, and kivran posts the same bytes.
TEST_F(PreviewTest, NetmailReplyIsWhatKivranThenPosts) {
  base_.SetBoardType(3, kBoardTypeNetmail);
  base_.AddMessage({.num = 1239, .board = 3, .from = "Ann", .to = "All"});
  base_.AddMessage({.num = 1240,
                    .board = 3,
                    .from = "Ned Far",
                    .to = "Sysop",
                    .subject = "Route",
                    .text = "\x01INTL 2:240/5 1:99/7\r\n\x01"
                            "FMPT 3\r\nHi\r\n",
                    .orig_zone = 1,
                    .orig_net = 99,
                    .orig_node = 7});
  cwd_.WriteTextFile("KIVRAN3.Txt", "Got it.\r\n");
  ScopedFakeHost host;
  std::ostringstream out, err;
  std::vector<ComposedReply> replies;
  ASSERT_EQ(RunPreview({"/D", base_.Dir(), "/B", "3"}, out, err, &replies),
            kHmbOk)
      << err.str();
  ASSERT_EQ(replies.size(), 1u) << out.str();
  EXPECT_NE(out.str().find("    Dest     1:99/7\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("    | ^AINTL 1:99/7 2:240/5\n    | ^ATOPT 3\n"),
            std::string::npos)
      << out.str();
  ResetProgramState();
  const std::string dir = base_.Dir();
  const char* argv[] = {"kivran", "/D", dir.c_str(), "/B", "3"};
  ASSERT_EQ(StopCode([&] { KivranMain(5, argv); }), 0) << host->Console();
  const int pos = 7;
  MsgHdr posted = base_.ReadHeader(pos);
  MsgHdr composed = replies[0].Header;
  composed.StartBlock = posted.StartBlock;
  composed.NumBlocks = posted.NumBlocks;
  EXPECT_EQ(EncodeMsgHdr(composed), EncodeMsgHdr(posted));
  std::string text;
  for (const std::string& line : replies[0].Lines) text += line;
  EXPECT_EQ(text, base_.ReadText(pos));
}

ProcessResult HmbPreview(const std::string& cwd,
                         const std::vector<std::string>& words) {
  std::vector<std::string> argv = {HMB_BINARY, "preview", "--"};
  argv.insert(argv.end(), words.begin(), words.end());
  return RunProgram(cwd, {.argv = argv, .env = {}, .input = ""});
}

// With /L and /R: the memory says whom not to answer, the MSGID line is
// there with its serial left to the post, and still nothing is written.
TEST_F(PreviewTest, LinkedAndOncePerSenderRepliesAsKivranPostsThem) {
  ScopedFakeHost host;
  host->SetNow({.year = 1994, .month = 12, .day = 24, .unix_time = 0x1234});
  cwd_.WriteTextFile("KIVRAN.RPL", "5\t1994-12-22\tKim\r\n");
  const auto base_before = DirState(base_.Dir());
  const auto cwd_before = DirState(cwd_.Dir());
  std::vector<std::string> words = Words();
  words.insert(words.end(), {"/L", "/R", "7"});
  std::ostringstream out, err;
  std::vector<ComposedReply> replies;
  ASSERT_EQ(RunPreview(words, out, err, &replies), kHmbOk) << err.str();
  EXPECT_NE(out.str().find("Message 1237 from Kim to Sysop, subject \"\": not "
                           "answered: Already answered 2 days ago\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("    | ^AMSGID: 2:240/5 00000000\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(DirState(base_.Dir()), base_before);
  EXPECT_EQ(DirState(cwd_.Dir()), cwd_before);
  ASSERT_EQ(replies.size(), 1u);
  ResetProgramState();

  std::vector<std::string> args = {"kivran"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& a : args) argv.push_back(a.c_str());
  ASSERT_EQ(
      StopCode([&] { KivranMain(static_cast<int>(argv.size()), argv.data()); }),
      0)
      << host->Console();
  MsgHdr posted = base_.ReadHeader(5);
  MsgHdr composed = replies[0].Header;
  composed.StartBlock = posted.StartBlock;
  composed.NumBlocks = posted.NumBlocks;
  EXPECT_EQ(EncodeMsgHdr(composed), EncodeMsgHdr(posted));
  std::string text;
  for (const std::string& line : replies[0].Lines) text += line;
  ASSERT_TRUE(replies[0].SerialAt);
  text.replace(*replies[0].SerialAt, 8, "00001234");
  EXPECT_EQ(text, base_.ReadText(5));
}

// The real hmb: the listing of each message with its reason; a journal left
// or a torn base is reported and nothing is opened for posting; no file of
// the BBS or the current directory changes in any case.
TEST_F(PreviewTest, HmbPreviewListsReportsAndChangesNothing) {
  const struct {
    const char* name;
    std::function<void(BaseBuilder&)> damage;
    int code;
    const char* says;
  } cases[] = {
      {"sound", [](BaseBuilder&) {}, 0, "not answered: sent by the sender"},
      {"a journal left",
       [](BaseBuilder& b) { b.WriteFile("KIVRAN.JNL", Bytes(40, 1)); }, 1,
       "KIVRAN.JNL in "},
      // An empty journal holds nothing: it is neither reported nor removed.
      {"an empty journal",
       [](BaseBuilder& b) { b.WriteFile("KIVRAN.JNL", Bytes()); }, 0,
       "2 replies; kivran would store the pointer 1237"},
      {"a torn base",
       [](BaseBuilder& b) { b.TruncateFile("msghdr.bbs", 4 * kMsgHdrSize); }, 1,
       "is not consistent"},
      {"help words", [](BaseBuilder&) {}, 0, "would print its usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder copy;  // a fresh base for each case
    fs::copy(
        base_.Dir(), copy.Dir(),
        fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    c.damage(copy);
    const auto base_before = DirState(copy.Dir());
    const auto cwd_before = DirState(cwd_.Dir());
    std::vector<std::string> words = {"/D", copy.Dir(), "/B", "5"};
    if (std::string(c.name) == "help words") words.push_back("-h");
    ProcessResult r = HmbPreview(cwd_.Dir(), words);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(DirState(copy.Dir()), base_before);
    EXPECT_EQ(DirState(cwd_.Dir()), cwd_before);
  }
}

// The header says what the run would find of the template; a board kivran
// has no pointer on yet is counted as the first run would answer it; the
// preview ends with the code the run would end with.
TEST_F(PreviewTest, HeaderTemplateFirstRunAndExitCode) {
  ScopedFakeHost host;
  const struct {
    const char* name;
    std::function<void(BaseBuilder& base, BaseBuilder& cwd)> make;
    int code;
    std::vector<std::string> says;
    const char* never;
  } cases[] = {
      {"a template and a pointer",
       [](BaseBuilder&, BaseBuilder&) {},
       0,
       {"; template KIVRAN5.Txt in the current directory\n",
        "2 replies; kivran would store the pointer 1237 for board 5\n"},
       "first run"},
      {"no template",
       [](BaseBuilder&, BaseBuilder& cwd) {
         fs::remove(cwd.Path("KIVRAN5.Txt"));
       },
       0,
       {"; no template KIVRAN5.Txt in the current directory: no message gets "
        "a reply\n",
        "Message 1234 from Joe Bloggs to Sysop, subject \"Question\": not "
        "answered: no template\n",
        "0 replies; kivran would store the pointer 1237"},
       "; template KIVRAN5.Txt in"},
      {"a template that is a directory",
       [](BaseBuilder&, BaseBuilder& cwd) {
         fs::remove(cwd.Path("KIVRAN5.Txt"));
         fs::create_directory(cwd.Path("KIVRAN5.Txt"));
       },
       5,
       {"; the template KIVRAN5.Txt in the current directory cannot be read "
        "(code 5 (access denied)): kivran stops with exit code 5 at the first "
        "message it would answer\n",
        "kivran would stop here with exit code 5: Error: Cannot read the "
        "template KIVRAN5.Txt, result 5\n"},
       "replies;"},
      {"no pointer on the board yet",
       [](BaseBuilder& base, BaseBuilder&) { base.SetLastRead(1, 5, 0); },
       0,
       {"Last read 1230, highest message 1237",
        "kivran has no pointer on board 5 yet: this first run would answer 2 "
        "message(s) of the board's backlog; hmb pointer "},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    fs::copy(
        base_.Dir(), base.Dir(),
        fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    BaseBuilder cwd;
    cwd.WriteTextFile("KIVRAN5.Txt", "Thanks.\r\n");
    c.make(base, cwd);
    fs::current_path(cwd.Dir());
    std::ostringstream out, err;
    EXPECT_EQ(RunPreview({"/D", base.Dir(), "/B", "5"}, out, err), c.code)
        << out.str() << err.str();
    for (const std::string& piece : c.says) {
      EXPECT_NE(out.str().find(piece), std::string::npos) << piece << "\n"
                                                          << out.str();
    }
    if (c.never != nullptr) {
      EXPECT_EQ(out.str().find(c.never), std::string::npos) << out.str();
    }
    fs::current_path(cwd_.Dir());
    ResetProgramState();
  }
}

// /W in the preview: every watched name in the header, and a message to a
// name of the list answered as the run answers it.
TEST_F(PreviewTest, SeveralWatchedNames) {
  ScopedFakeHost host;
  base_.AddMessage({.num = 1238,
                    .board = 5,
                    .from = "Lou",
                    .to = "Help Desk",
                    .subject = ""});
  cwd_.WriteTextFile("KIVRAN.NAM", "Help Desk\r\n");
  std::vector<std::string> words = Words();
  words.push_back("/W");
  std::ostringstream out, err;
  EXPECT_EQ(RunPreview(words, out, err), 0) << out.str() << err.str();
  for (const char* piece :
       {"Board 5: CoSysop would answer messages addressed to Sysop or Help "
        "Desk\n",
        "Message 1238 from Lou to Help Desk, subject \"\": answered\n",
        "3 replies; kivran would store the pointer 1238"}) {
    EXPECT_NE(out.str().find(piece), std::string::npos) << piece << "\n"
                                                        << out.str();
  }
}

// kivran and the preview meet every stop of the start the same way: the
// real kivran's exit code and cause line, and the preview, on the same
// folders, predicting that very line and ending with that very code.
TEST_F(PreviewTest, KivranAndThePreviewAgreeOnEveryStopOfTheStart) {
  const struct {
    const char* name;
    std::function<void(BaseBuilder& base, BaseBuilder& cwd)> make;
    std::vector<std::string> more;  // after /D DIR /B 5
    int code;
    const char* cause;  // DIR stands for the data path
  } cases[] = {
      {"a board outside 1 to 200",
       [](BaseBuilder&, BaseBuilder&) {},
       {"/B", "201"},
       2,
       "Board 201 is outside 1 to 200"},
      {"no configuration",
       [](BaseBuilder& base, BaseBuilder&) {
         fs::remove(base.Path("MSGCFG.DAT"));
       },
       {},
       3,
       "Cannot read the BBS configuration, result 2 (file not found: "
       "MSGCFG.DAT in DIR)"},
      {"an unknown sender",
       [](BaseBuilder&, BaseBuilder&) {},
       {"/C", "Nobody", "Here"},
       4,
       "Cannot open the message base, result -2 (Nobody Here is not a user "
       "of the BBS)"},
      {"a damaged counter",
       [](BaseBuilder& base, BaseBuilder&) {
         MsgInfo info = base.Info();
         info.ActiveMsgs[4] = -1;
         base.SetMsgInfo(info);
       },
       {},
       4,
       "The message base is damaged: msginfo.bbs counts -1 active messages "
       "on board 5 while msgidx.bbs lists live ones"},
      {"a template that is a directory",
       [](BaseBuilder&, BaseBuilder& cwd) {
         fs::remove(cwd.Path("KIVRAN5.Txt"));
         fs::create_directory(cwd.Path("KIVRAN5.Txt"));
       },
       {},
       5,
       "Cannot read the template KIVRAN5.Txt, result 5"},
      {"a reply memory that is a directory",
       [](BaseBuilder&, BaseBuilder& cwd) {
         fs::create_directory(cwd.Path("KIVRAN.RPL"));
       },
       {"/R", "3"},
       5,
       "Cannot use the reply memory KIVRAN.RPL, result 5"},
      {"/W without its file",
       [](BaseBuilder&, BaseBuilder&) {},
       {"/Watch"},
       5,
       "Cannot read the name list KIVRAN.NAM, result 2 (/W given as /Watch)"},
      {"/W on a list that is a directory",
       [](BaseBuilder&, BaseBuilder& cwd) {
         fs::create_directory(cwd.Path("kivran.nam"));
       },
       {"/D", "/Work"},
       5,
       "Cannot read the name list KIVRAN.NAM, result 5 (/W given as /Work)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    fs::copy(
        base_.Dir(), base.Dir(),
        fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    BaseBuilder cwd;
    cwd.WriteTextFile("KIVRAN5.Txt", "Thanks.\r\n");
    c.make(base, cwd);
    std::vector<std::string> words = {"/D", base.Dir(), "/B", "5"};
    words.insert(words.end(), c.more.begin(), c.more.end());
    // "/D /Work" as the last words: the data path is /Work, which is not
    // there; it is the /W it turns on that stops the run first.
    std::string cause = c.cause;
    if (std::size_t at = cause.find("DIR"); at != std::string::npos) {
      cause.replace(at, 3, base.Dir() + "/");
    }

    const ProcessResult preview = HmbPreview(cwd.Dir(), words);
    const KivranResult run = RunKivranProcess(cwd.Dir(), words);

    EXPECT_EQ(run.exit_code, c.code) << run.out;
    EXPECT_TRUE(run.out.ends_with("Error: " + cause + "\r\n")) << run.out;
    EXPECT_EQ(preview.exit_code, run.exit_code) << preview.out << preview.err;
    EXPECT_NE(preview.out.find("with exit code " + std::to_string(c.code) +
                               ": Error: " + cause + "\n"),
              std::string::npos)
        << preview.out << preview.err;
  }
}

}  // namespace
}  // namespace kivran
