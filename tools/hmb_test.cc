/*
 * Tests the hmb commands from outside and from inside. Many start the built program in a temporary
 * folder and read its exit code and output, while others call CheckBase, RunGenerate or RunPost
 * directly and then clear the global program state, so that the next call does not inherit a data
 * path. Fixtures lay out a small damaged base, a sample BBS made by hmb init, or a generated one,
 * and BaseBuilder reads the files back without going through hmb. The last tests cover the manual
 * pages, the package list script, the Debian package and the systemd units, and those that need
 * outside tools skip where these are not installed.
 */
#include "tools/hmb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/base_state.h"
#include "msgbase/records.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/kivran_process.h"
#include "testing/lock_holder.h"
#include "testing/program_state.h"
#include "testing/temp_dir.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

// Windows has no root whom file rights do not bind.
bool RunningAsRoot() {
#ifdef _WIN32
  return false;
#else
  // The effective user counts, since that is the one file rights are checked against.
  return geteuid() == 0;
#endif
}

namespace fs = std::filesystem;

// Reads in binary, so CR LF and zero bytes come back as stored. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the file or replaces its contents; the folder must exist. The stream is a temporary,
// closed at the end of the statement, so the bytes are in the file before the caller starts a
// program that reads it.
void Spit(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The words of `line`, split at blanks.
std::vector<std::string> Words(std::string_view line) {
  // Runs of blanks give no empty words and an empty line gives no words at all. Quotes mean
  // nothing here, so a value with a blank in it, such as a full name, must be added to the
  // arguments separately.
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Runs hmb with `args` in `dir`, `input` on its standard input.
ProcessResult RunHmb(const std::string& dir, std::vector<std::string> args,
                     const std::string& input = "") {
  // args is the function's own copy, so putting the program in front leaves the caller's list as
  // it was. The words are handed over as a list, so names with blanks need no quoting.
  args.insert(args.begin(), HMB_BINARY);
  return RunProgram(dir, {.argv = args, .env = {}, .input = input});
}

// --- hmb check on a damaged fixture ---

// Board 1 local, 2 echomail, 3 netmail; positions 0 (message 1, board 1),
// 1 (message 2, board 2, in echomail.bbs), 2 (deleted), 3 (message 4,
// board 3, in netmail.bbs).
class CheckTest : public ::testing::Test {
 protected:
  // One message of each kind, so that one damaged byte can break each rule in turn. The numbers
  // run one ahead of the positions: message 1 is at position 0 and message 4 at position 3.
  void SetUp() override {
    b_.AddUser("Sam Sysop");
    b_.AddUser("CoSysop");
    b_.SetConfig("Test BBS", 2, 2410, 99, 0, "Sam Sysop");
    b_.SetBoardType(2, kBoardTypeEchomail);
    b_.SetBoardType(3, kBoardTypeNetmail);
    b_.AddMessage({.num = 1,
                   .board = 1,
                   .from = "Joe",
                   .to = "Sam Sysop",
                   .subject = "Hi",
                   .attr = 0x40,
                   .text = "Hello\r\n"});
    // 300 characters do not fit one text block, so the undamaged fixture also covers a text that
    // runs over several blocks.
    b_.AddMessage({.num = 2,
                   .board = 2,
                   .from = "Jane",
                   .to = "All",
                   .subject = "Echo",
                   .attr = 0x60,
                   .text = std::string(300, 'e')});
    b_.AddDeleted({.num = 3, .board = 1, .to = "* Deleted *"});
    b_.AddMessage({.num = 4,
                   .board = 3,
                   .from = "Fred",
                   .to = "Sam Sysop",
                   .subject = "Net",
                   .attr = 0x06,
                   .text = "Netmail\r\n"});
    // The lists hold positions in the index and not message numbers: 1 is message 2 and 3 is
    // message 4.
    b_.SetMailList(kEchomailList, {1});
    b_.SetMailList(kNetmailList, {3});
    // Set last, once the files are there: CheckBase, called in this process, finds its base
    // through this path.
    SetDataPath(b_.Dir());
  }
  void TearDown() override { ResetProgramState(); }

  BaseBuilder b_;
};

TEST_F(CheckTest, UndamagedFixtureIsClean) {
  // Each problem becomes a failure of its own with its text, so a broken fixture shows everything
  // that is wrong at once.
  for (const Problem& p : CheckBase()) ADD_FAILURE() << p.text;
}

TEST_F(CheckTest, FindsEachKindOfDamage) {
  // The undamaged counters. The cases below that spoil a counter capture them by value and change
  // one field of a copy, so no case sees the change of another.
  MsgInfo info = b_.Info();
  // damage spoils the restored base; a problem of the given kind whose text contains says must
  // then be among those found.
  struct Case {
    const char* name;
    std::function<void(BaseBuilder&)> damage;
    CheckKind kind;
    std::string says;
  };
  // Offsets are counted by record: an index entry is three bytes, the number with its low byte
  // first and then the board. Byte 3 * 3 is thus the low byte of position 3, and writing 1 there
  // puts message 1 after message 2, the deleted position 2 between them being passed over. Byte 0
  // * 3 + 2 is the board of position 0. In a header, byte 0 begins MsgNum and byte 26 is Board.
  const Case cases[] = {
      {"msghdr.bbs one record short",
       [](BaseBuilder& b) { b.TruncateFile("msghdr.bbs", 3 * kMsgHdrSize); },
       CheckKind::kRecordCount, "msghdr.bbs 3"},
      {"msgtoidx.bbs ends inside a record",
       [](BaseBuilder& b) {
         // Four records less one byte: the last one is there but not whole, which is told apart
         // from a record that is missing.
         b.TruncateFile("msgtoidx.bbs", 4 * kMsgToIdxSize - 1);
       },
       CheckKind::kRecordCount, "ends inside a record"},
      {"numbers not ascending",
       [](BaseBuilder& b) { b.CorruptByte("msgidx.bbs", 3 * 3, 1); },
       CheckKind::kOrder, "after message 2"},
      {"number above HighMsg",
       [info](BaseBuilder& b) {
         MsgInfo i = info;
         // Message 4 now lies outside the range. The case with HighMsg 2 further down is the same
         // damage seen from the other side, reported against the counter and not the entry.
         i.HighMsg = 3;
         b.SetMsgInfo(i);
       },
       CheckKind::kRange, "outside LowMsg 1 .. HighMsg 3"},
      {"board outside 1..200",
       [](BaseBuilder& b) { b.CorruptByte("msgidx.bbs", 0 * 3 + 2, 0); },
       CheckKind::kRange, "board 0"},
      {"TotalMsgs off",
       [info](BaseBuilder& b) {
         MsgInfo i = info;
         // Four positions but three live messages, since the deleted one at position 2 does not
         // count: the true total is 3.
         i.TotalMsgs = 4;
         b.SetMsgInfo(i);
       },
       CheckKind::kCounter, "TotalMsgs is 4"},
      {"ActiveMsgs of a board off",
       [info](BaseBuilder& b) {
         MsgInfo i = info;
         // The array counts from 0 and boards from 1, so element 1 belongs to board 2, which holds
         // one message.
         i.ActiveMsgs[1] = 0;
         b.SetMsgInfo(i);
       },
       CheckKind::kCounter, "ActiveMsgs of board 2 is 0"},
      {"HighMsg below the highest number",
       [info](BaseBuilder& b) {
         MsgInfo i = info;
         i.HighMsg = 2;
         b.SetMsgInfo(i);
       },
       CheckKind::kCounter, "HighMsg 2 is below the highest message 4"},
      {"LowMsg above the lowest number",
       [info](BaseBuilder& b) {
         MsgInfo i = info;
         i.LowMsg = 2;
         b.SetMsgInfo(i);
       },
       CheckKind::kCounter, "LowMsg 2 is above the lowest message 1"},
      {"msginfo.bbs cut short",
       [](BaseBuilder& b) { b.TruncateFile("msginfo.bbs", 100); },
       CheckKind::kCounter, "holds 100 bytes"},
      {"header number differs",
       [](BaseBuilder& b) { b.CorruptByte("msghdr.bbs", 0, 9); },
       CheckKind::kHeader, "MsgNum is 9, its index entry says 1"},
      {"header board differs",
       [](BaseBuilder& b) { b.CorruptByte("msghdr.bbs", 26, 2); },
       CheckKind::kHeader, "Board is 2, its index entry says 1"},
      {"text beyond msgtxt.bbs",
       [](BaseBuilder& b) { b.CorruptByte("msghdr.bbs", 10, 50); },
       CheckKind::kText, "beyond the end of msgtxt.bbs"},
      {"msgtxt.bbs ends inside a block",
       [](BaseBuilder& b) {
         // Ten bytes beyond a whole number of blocks, so the length of the file alone gives the
         // damage away.
         b.TruncateFile("msgtxt.bbs", 4 * kTextBlockSize + 10);
       },
       CheckKind::kText, "ends inside a block"},
      {"addressee differs from WhoTo",
       [](BaseBuilder& b) { b.CorruptByte("msgtoidx.bbs", 1, 'T'); },
       CheckKind::kAddressee, "\"Tam Sysop\" differs"},
      {"outbound entry past the index",
       [](BaseBuilder& b) {
         // The index has positions 0 to 3. The valid entry 1 stays in front, so the complaint can
         // only be about the 9.
         b.SetMailList(kEchomailList, {1, 9});
       },
       CheckKind::kOutbound, "9 is not a position of the index"},
      {"outbound entry without its attribute",
       [](BaseBuilder& b) {
         // Position 1 exists but is the echomail message with attribute 0x60, which has no place
         // in the netmail list.
         b.SetMailList(kNetmailList, {3, 1});
       },
       CheckKind::kOutbound, "has MsgAttr 60h"},
      {"outbound entry listed twice",
       [](BaseBuilder& b) {
         b.SetMailList(kEchomailList, {1, 1});
       },
       CheckKind::kOutbound, "listed again"},
      {"outbound list ends in half an entry",
       [](BaseBuilder& b) {
         // An entry is two bytes, low byte first: 1, 0 is position 1 and the single 7 is the half
         // entry.
         b.WriteFile("echomail.bbs", {1, 0, 7});
       },
       CheckKind::kOutbound, "half an entry"},
      {"header length byte above its maximum",
       [](BaseBuilder& b) {
         // Byte 42 of the second header is the length byte of WhoTo; 40 is more than the 35
         // characters the field can hold.
         b.CorruptByte("msghdr.bbs", kMsgHdrSize + 42, 40);
       },
       CheckKind::kLength, "WhoTo is 40, above its maximum 35"},
      {"addressee length byte above its maximum",
       [](BaseBuilder& b) { b.CorruptByte("msgtoidx.bbs", kMsgToIdxSize, 36); },
       CheckKind::kLength, "msgtoidx.bbs position 1 (message 2): length byte"},
      {"twin names", [](BaseBuilder& b) { Spit(b.Dir() + "/MSGHDR.BBS", ""); },
       CheckKind::kTwin,
       "msghdr.bbs: twins in " + b_.Dir() +
           "/: MSGHDR.BBS and msghdr.bbs "
           "differ only in case"},
  };
  const FileSnapshot clean = b_.Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The twin is not part of the snapshot, so restoring the files would not take it away. For the
    // cases that made none, fs::remove finds nothing and just returns false.
    fs::remove(b_.Dir() + "/MSGHDR.BBS");
    // Whole files are written back, which undoes truncations as well as changed bytes.
    for (const auto& [name, bytes] : clean) b_.WriteFile(name, bytes);
    c.damage(b_);
    std::vector<Problem> found = CheckBase();
    // One damage may lead to several problems, so the case asks for one that matches in kind and
    // text and does not mind the others.
    bool seen = false;
    std::string all;
    for (const Problem& p : found) {
      all += p.text + "\n";
      if (p.kind == c.kind && p.text.find(c.says) != std::string::npos) {
        seen = true;
      }
    }
    EXPECT_TRUE(seen) << "found:\n" << all;
  }
}

TEST_F(CheckTest, TwinsAreReportedAloneAndTheReceivedMarkerIsNoDamage) {
  // Twins of a base file: that line alone, no cascade of follow-on lines.
  Spit(b_.Dir() + "/msgidx.BBS", "");
  std::vector<Problem> found = CheckBase();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, CheckKind::kTwin);
  EXPECT_NE(found[0].text.find("msgidx.BBS and msgidx.bbs"), std::string::npos)
      << found[0].text;
  fs::remove(b_.Dir() + "/msgidx.BBS");
  // Twins of an outbound list: that list is left alone, the rest checked.
  Spit(b_.Dir() + "/ECHOMAIL.BBS", std::string("\x09\x00", 2));
  // The capital file holds entry 9, two bytes with an explicit length because the second is zero.
  // Had the list been read, 9 would be reported as no position of the index; a single problem
  // shows that it was not.
  found = CheckBase();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, CheckKind::kTwin);
  fs::remove(b_.Dir() + "/ECHOMAIL.BBS");

  // A mail reader marks message 1 received: the marker in msgtoidx.bbs and
  // the received bit in its header.
  const std::string marker = "* Received *";
  // The field is a length byte followed by the characters. The marker has 12 where "Sam Sysop" had
  // 9, so the length must change along with the text.
  b_.CorruptByte("msgtoidx.bbs", 0, static_cast<std::uint8_t>(marker.size()));
  for (std::size_t i = 0; i < marker.size(); ++i) {
    b_.CorruptByte("msgtoidx.bbs", 1 + i, static_cast<std::uint8_t>(marker[i]));
  }
  found = CheckBase();
  ASSERT_EQ(found.size(), 1u) << "without the received bit it is damage";
  EXPECT_EQ(found[0].kind, CheckKind::kAddressee);
  const std::uint8_t attr =
      static_cast<std::uint8_t>(Slurp(b_.Path("msghdr.bbs"))[24]);
  // Byte 24 of the header is MsgAttr. Message 1 has 0x40, so the or gives 0x50: the received bit
  // is added and the local one kept.
  b_.CorruptByte("msghdr.bbs", 24, attr | 0x10);
  for (const Problem& p : CheckBase()) ADD_FAILURE() << p.text;
  ProcessResult clean = RunHmb(b_.Dir(), {"check", "."});
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  ProcessResult list = RunHmb(b_.Dir(), {"list", "."});
  EXPECT_NE(list.out.find("received"), std::string::npos) << list.out;
  // The marker with the bit on another message's record is still damage.
  b_.CorruptByte("msgtoidx.bbs", kMsgToIdxSize * 3, 12);
  // Position 3 is message 4, whose attribute 0x06 lacks the received bit 0x10. Message 1 still
  // carries both marker and bit, so exactly one problem must come back, and it must name position
  // 3.
  for (std::size_t i = 0; i < marker.size(); ++i) {
    b_.CorruptByte("msgtoidx.bbs", kMsgToIdxSize * 3 + 1 + i,
                   static_cast<std::uint8_t>(marker[i]));
  }
  found = CheckBase();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].text.find("position 3 (message 4)"), std::string::npos);
}

TEST_F(CheckTest, CommandReportsOneLinePerProblemAndFails) {
  b_.CorruptByte("msghdr.bbs", 0, 9);
  b_.CorruptByte("msgtoidx.bbs", 1, 'T');
  ProcessResult r = RunHmb(b_.Dir(), {"check", "."});
  EXPECT_EQ(r.exit_code, 1);
  // Two bytes damaged in the records of one message give two lines. The total goes to standard
  // error, so standard output holds nothing but the problems.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_NE(r.err.find("2 problem(s)"), std::string::npos) << r.err;
}

// --- a sample base, answered by kivran ---

// hmb init in a fresh directory, templates in DIR/templates.
class SampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path("bbs");
    templates_ = dir_ + "/templates";
    // Started in the parent folder with relative names, so both folders are made by the command
    // itself.
    ProcessResult r =
        RunHmb(tmp_.Path(), {"init", "bbs", "--templates", "bbs/templates"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  TempDir tmp_;
  std::string dir_;
  std::string templates_;
};

TEST_F(SampleTest, BaseThatKivranPostedIntoChecksClean) {
  // A builder laid over the existing folder, used here to read the files without hmb's own code
  // for showing them.
  BaseBuilder view(dir_);
  const std::size_t before = view.ReadIndex().size();
  for (int board = 1; board <= kSampleBoards; ++board) {
    // kivran runs inside the templates folder, so /D with ".." leads it to the base one level up.
    KivranResult k =
        RunKivranProcess(templates_, {"/D", "..", "/B", std::to_string(board)});
    ASSERT_EQ(k.exit_code, 0) << k.out;
    EXPECT_NE(k.out.find("Responding to "), std::string::npos) << k.out;
  }
  // Every board had a message to the sysop, and each got its reply.
  std::vector<MsgIdx> index = view.ReadIndex();
  // At least one reply per board. New entries go to the end of the index, so the replies begin at
  // position before.
  ASSERT_GE(index.size(), before + kSampleBoards);
  for (std::size_t pos = before; pos < index.size(); ++pos) {
    EXPECT_EQ(view.ReadHeader(static_cast<int>(pos)).WhoFrom.view(),
              kSampleCoSysop);
  }
  ProcessResult c = RunHmb(tmp_.Path(), {"check", "bbs"});
  EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
  // The same check once more in this process, after the program has passed it.
  SetDataPath(dir_);
  EXPECT_TRUE(CheckBase().empty());
  ResetProgramState();
}

TEST_F(SampleTest, InitRefusesABaseAndTemplatesThatAreThere) {
  BaseBuilder view(dir_);
  const FileSnapshot before = view.Snapshot();
  ProcessResult again =
      RunHmb(tmp_.Path(), {"init", "bbs", "--templates", "elsewhere"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("already holds"), std::string::npos) << again.err;
  EXPECT_EQ(view.Snapshot(), before);
  // The refusal has to come before anything is written: no template may appear in the folder named
  // on the refused command.
  EXPECT_FALSE(fs::exists(tmp_.Path("elsewhere/KIVRAN1.Txt")));

  // A base copied from DOS, in capitals, is a base all the same.
  TempDir dos;
  // An empty file is enough: the name alone, whatever its case, makes the folder count as holding
  // a base.
  Spit(dos.Path("MSGIDX.BBS"), "");
  ProcessResult upper = RunHmb(dos.Path(), {"init", ".", "--templates", "t"});
  EXPECT_EQ(upper.exit_code, 1);
  EXPECT_NE(upper.err.find("msgidx.bbs"), std::string::npos) << upper.err;
  EXPECT_FALSE(fs::exists(dos.Path("Quickcfg.Dat")));

  // The other way round: the folder for the base is new but the templates exist. The base must not
  // be left half made, so not even its configuration file may be there.
  ProcessResult templates =
      RunHmb(tmp_.Path(), {"init", "fresh", "--templates", templates_});
  EXPECT_EQ(templates.exit_code, 1);
  EXPECT_NE(templates.err.find("KIVRAN1.Txt already exists"), std::string::npos)
      << templates.err;
  EXPECT_FALSE(fs::exists(tmp_.Path("fresh/Quickcfg.Dat")));
}

TEST_F(SampleTest, PostThenShowGivesBackTheText) {
  struct Case {
    const char* name;
    const char* options;
    std::string text;    // what goes in
    std::string stored;  // the message text in msgtxt.bbs
    std::string shown;   // the text hmb show prints
  };
  const std::string long_line(300, 'x');
  // Holds a CR LF, a lone CR and a last line without an end. Each of these line ends is to become
  // CR LF in the base.
  Spit(tmp_.Path("dos.txt"), "first\r\nsecond\rthird");
  // Every line is stored with CR LF and shown with a bare newline, and a leading byte 1 is shown
  // as @. An empty text stores nothing, not even a line end. The netmail case stands last because
  // the checks after the loop look at the last message of the base.
  const Case cases[] = {
      {"standard input", "--board 1", "Hello Sam,\n\nbye\n",
       "Hello Sam,\r\n\r\nbye\r\n", "Hello Sam,\n\nbye\n"},
      {"a line longer than a block", "--board 2 --private", long_line + "\n",
       long_line + "\r\n", long_line + "\n"},
      {"DOS text file", "--board 1 --text-file dos.txt", "",
       "first\r\nsecond\r\nthird\r\n", "first\nsecond\nthird\n"},
      {"empty text", "--board 1", "", "", ""},
      {"kludge lines show with @", "--board 2",
       "\x01MSGID: 1:2/3 0badcafe\nHi\n", "\x01MSGID: 1:2/3 0badcafe\r\nHi\r\n",
       "@MSGID: 1:2/3 0badcafe\nHi\n"},
      {"netmail", "--board 3 --dest 1:2/3", "net\n", "net\r\n", "net\n"},
  };
  BaseBuilder view(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"post", "bbs"};
    // The options are split at blanks, while the names and the subject contain blanks and are
    // added whole after them.
    for (std::string& w : Words(c.options)) args.push_back(w);
    for (const char* w : {"--from", "Joe Caller", "--to", "Sam Sysop",
                          "--subject", "A question"}) {
      args.emplace_back(w);
    }
    ProcessResult p = RunHmb(tmp_.Path(), args, c.text);
    ASSERT_EQ(p.exit_code, 0) << p.err;
    // The command prints "Posted message" and the number; the number is then used both to compare
    // the header and to call show.
    std::istringstream said(p.out);
    std::string posted, message;
    int number = 0;
    said >> posted >> message >> number;
    ASSERT_EQ(posted + " " + message, "Posted message") << p.out;

    const int pos = static_cast<int>(view.ReadIndex().size()) - 1;
    EXPECT_EQ(view.ReadHeader(pos).MsgNum, number);
    EXPECT_EQ(view.ReadText(pos), c.stored);

    ProcessResult s =
        RunHmb(tmp_.Path(), {"show", "bbs", std::to_string(number)});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    EXPECT_NE(s.out.find("From     Joe Caller\n"), std::string::npos);
    EXPECT_NE(s.out.find("Subject  A question\n"), std::string::npos);
    // The first blank line ends the heading. Searching from the front keeps blank lines of the
    // message itself, as in the first case, within the text that is compared.
    std::size_t body = s.out.find("\n\n");
    ASSERT_NE(body, std::string::npos) << s.out;
    EXPECT_EQ(s.out.substr(body + 2), c.shown);
  }
  MsgHdr net = view.ReadHeader(static_cast<int>(view.ReadIndex().size()) - 1);
  // 0x46 is 0x40 + 0x04 + 0x02.
  EXPECT_EQ(net.MsgAttr, 0x46);  // netmail, waiting, written here
  EXPECT_EQ(net.DestZone, 1);
  EXPECT_EQ(net.DestNode, 3);
  EXPECT_EQ(net.OrigNet, 2410);
  // The outbound entry is the position of the new message, the last of the index, in the list's
  // 16-bit type.
  EXPECT_EQ(view.ReadMailList(kNetmailList).back(),
            static_cast<std::int16_t>(view.ReadIndex().size() - 1));
  SetDataPath(dir_);
  for (const Problem& p : CheckBase()) ADD_FAILURE() << p.text;
  ResetProgramState();
}

TEST_F(SampleTest, IncomingMailLooksTossedAndPostedMailIsWrittenHere) {
  BaseBuilder view(dir_);
  // The sample: echomail 6 and netmail 8 came in from the network; 5 and 7
  // were written here and wait for export.
  EXPECT_EQ(view.ReadHeader(5).MsgAttr, 0x00);
  EXPECT_EQ(view.ReadHeader(7).MsgAttr, 0x04);
  // Positions again: message 5 is at position 4 and message 7 at position 6. The two messages that
  // came in are on neither list.
  EXPECT_EQ(view.ReadMailList(kEchomailList), MailList{4});
  EXPECT_EQ(view.ReadMailList(kNetmailList), MailList{6});

  // listed says whether the post must add an entry to an outbound list; orig and dest are compared
  // with the stored header.
  struct Case {
    const char* name;
    const char* options;
    std::uint8_t attr;
    bool listed;
    NetAddr orig, dest;
  };
  // The sample's own address, an outside system, and the all-zero address expected on echomail.
  const NetAddr system{2, 2410, 99}, remote{1, 2, 3}, none{};
  // The attributes add up from bits: 0x04 netmail, 0x08 private, 0x02 waiting, 0x20 echomail
  // pending, 0x40 local. Incoming private netmail is therefore 0x0C, netmail written here 0x46 and
  // echomail written here 0x60. Without --dest, incoming netmail is addressed to the system
  // itself.
  const Case cases[] = {
      {"incoming echomail", "--board 2 --incoming", 0x00, false, none, none},
      {"incoming netmail", "--board 3 --incoming --orig 1:2/3", 0x04, false,
       remote, system},
      {"incoming private netmail",
       "--board 3 --incoming --private --orig 1:2/3 --dest 2:2410/98",
       0x0C,
       false,
       remote,
       {2, 2410, 98}},
      // Written here under another origin: still local, so that the
      // scanner exports what PostMsg lists for export.
      {"netmail written here from a remote address",
       "--board 3 --orig 1:2/3 --dest 2:2410/20",
       0x46,
       true,
       remote,
       {2, 2410, 20}},
      {"echomail written here", "--board 2", 0x60, true, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are counted together, so one difference of 0 or 1 serves for echomail and netmail
    // boards alike.
    const int lists_before =
        static_cast<int>(view.ReadMailList(kNetmailList).size() +
                         view.ReadMailList(kEchomailList).size());
    std::vector<std::string> args =
        Words(std::string("post bbs ") + c.options + " --subject Hi");
    args.insert(args.end(), {"--from", "Fred Faraway", "--to", "Sam Sysop"});
    ProcessResult p = RunHmb(tmp_.Path(), args, "Hello\n");
    ASSERT_EQ(p.exit_code, 0) << p.err;
    const int pos = static_cast<int>(view.ReadIndex().size()) - 1;
    MsgHdr h = view.ReadHeader(pos);
    EXPECT_EQ(h.MsgAttr, c.attr);
    // The extra parentheses keep the commas inside the braces from being taken as separate
    // arguments of the macro.
    EXPECT_EQ((NetAddr{h.OrigZone, h.OrigNet, h.OrigNode}), c.orig);
    EXPECT_EQ((NetAddr{h.DestZone, h.DestNet, h.DestNode}), c.dest);
    const int lists_after =
        static_cast<int>(view.ReadMailList(kNetmailList).size() +
                         view.ReadMailList(kEchomailList).size());
    EXPECT_EQ(lists_after - lists_before, c.listed ? 1 : 0);
  }
  SetDataPath(dir_);
  for (const Problem& p : CheckBase()) ADD_FAILURE() << p.text;
  ResetProgramState();

  const FileSnapshot before = view.Snapshot();
  // Refused are incoming mail on a local board, incoming netmail that names no origin, and
  // incoming netmail that claims the system's own address as its origin. They end as usage errors,
  // exit code 2, and leave the base as it was.
  for (const char* refused : {"--board 1 --incoming", "--board 3 --incoming",
                              "--board 3 --incoming --orig 2:2410/99"}) {
    SCOPED_TRACE(refused);
    std::vector<std::string> args =
        Words(std::string("post bbs ") + refused + " --subject Hi");
    args.insert(args.end(), {"--from", "Fred Faraway", "--to", "Sam Sysop"});
    ProcessResult p = RunHmb(tmp_.Path(), args, "Hello\n");
    EXPECT_EQ(p.exit_code, 2) << p.err;
  }
  EXPECT_EQ(view.Snapshot(), before);
}

TEST_F(SampleTest, ABaseThatCannotBeOpenedIsToldByFileAndCause) {
  fs::remove(dir_ + "/msghdr.bbs");
  // A folder in place of the file cannot be opened as one by any user, root included, which taking
  // away file rights would not ensure.
  fs::create_directory(dir_ + "/msghdr.bbs");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"list", "bbs"},
        std::vector<std::string>{"show", "bbs", "1"},
        std::vector<std::string>{"post", "bbs", "--board", "1", "--from", "a",
                                 "--to", "b", "--subject", "c"}}) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = RunHmb(tmp_.Path(), args, "text\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("hmb: cannot open the message base in bbs: "),
              std::string::npos)
        << r.err;
    // The command was given the relative name bbs, yet the file is named with its full path.
    EXPECT_NE(r.err.find("msghdr.bbs in " + dir_ + "/"), std::string::npos)
        << r.err;
  }
}

TEST_F(SampleTest, ListShowsEveryEntryAndMarksTheDeleted) {
  BaseBuilder view(dir_);
  const int entries = static_cast<int>(view.ReadIndex().size());
  // Delete the first message: -1 in msgidx.bbs.
  view.CorruptByte("msgidx.bbs", 0, 0xFF);
  // Two bytes of FF are -1 in a 16-bit number. The board byte after them is left, and so is the
  // header, which is why the subject can still be listed.
  view.CorruptByte("msgidx.bbs", 1, 0xFF);
  ProcessResult all = RunHmb(tmp_.Path(), {"list", "bbs"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  std::istringstream lines(all.out);
  std::string heading, first;
  std::getline(lines, heading);
  std::getline(lines, first);
  // One line per index entry and one for the heading: a deleted message is marked and not left
  // out.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), entries + 1);
  EXPECT_NE(first.find("Welcome to the Kivran"), std::string::npos) << first;
  EXPECT_NE(first.find("(deleted)"), std::string::npos) << first;
  // The sample's listing has no other parenthesis, so a single one means that a single entry was
  // marked.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '('), 1) << all.out;

  ProcessResult echo = RunHmb(tmp_.Path(), {"list", "bbs", "--board", "2"});
  ASSERT_EQ(echo.exit_code, 0) << echo.err;
  EXPECT_NE(echo.out.find("[60h echo-pending local]"), std::string::npos);
  // The netmail message is on another board, so it must not get through the filter.
  EXPECT_EQ(echo.out.find("Netmail test"), std::string::npos);
}

// --- hmb check --run-dir ---

// The sample BBS in bbs/, its templates in bbs/run/, the folder open to
// every user (a check run as another user must reach it).
class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rights are replaced as a whole: the owner may do everything, others may read and enter
    // but not write.
    fs::permissions(tmp_.Path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec |
                                     fs::perms::others_read |
                                     fs::perms::others_exec);
    ProcessResult init =
        RunHmb(tmp_.Path(), {"init", "bbs", "--templates", "bbs/run"});
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }
  // hmb check of the sample, run through the words of `as` (none: directly).
  ProcessResult Check(const std::vector<std::string>& as = {}) {
    // The words of as come first, so a program such as setpriv is started and itself starts hmb
    // with the rest.
    std::vector<std::string> argv = as;
    for (const char* w : {HMB_BINARY, "check", "bbs", "--run-dir", "bbs/run"}) {
      argv.emplace_back(w);
    }
    return RunProgram(tmp_.Path(), {.argv = argv, .env = {}, .input = ""});
  }
  TempDir tmp_;
};

TEST_F(PreflightTest, TheSampleIsReadyAndTheCheckWritesNothing) {
  // An empty log is laid ready, so that a check which wrote a line to it would show in the
  // comparison.
  Spit(tmp_.Path("bbs/run/KIVRAN.LOG"), "");
  std::vector<std::string> before;
  // Every path is noted, regular files with their contents and folders by name alone. A file made,
  // removed or changed by the check therefore makes the two lists differ.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.Path("bbs"))) {
    before.push_back(e.path().string() + " " +
                     (e.is_regular_file() ? Slurp(e.path().string()) : ""));
  }
  ProcessResult r = Check();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("would find what it needs"), std::string::npos) << r.out;
  std::vector<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(tmp_.Path("bbs"))) {
    after.push_back(e.path().string() + " " +
                    (e.is_regular_file() ? Slurp(e.path().string()) : ""));
  }
  EXPECT_EQ(before, after);
}

// Board 4 (no template): a first message to All, which a first run counts
// as read, then one from each of `senders` to the sysop.
void PostOnBoard4(const TempDir& t, const std::vector<std::string>& senders) {
  // to and from are filled in step, element i of both being one message. The message to All has to
  // come first, or the first sender's message would be the one counted as read. A failed ASSERT
  // leaves this helper and not the test that called it.
  std::vector<std::string> to = {"All"};
  std::vector<std::string> from = {"Joe Caller"};
  for (const std::string& s : senders) {
    to.push_back("Sam Sysop");
    from.push_back(s);
  }
  for (std::size_t i = 0; i < to.size(); ++i) {
    ProcessResult p =
        RunHmb(t.Path(), {"post", "bbs", "--board", "4", "--from", from[i],
                          "--to", to[i], "--subject", "Hi"});
    ASSERT_EQ(p.exit_code, 0) << p.err;
  }
}

TEST_F(PreflightTest, FindsEachProblemOnAFixtureThatHasIt) {
  // spoil changes a fresh sample, extra is added to the command line, and says must appear in the
  // output. A null says marks a case in which the check must pass.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> spoil;
    std::vector<std::string> extra;
    const char* says;
  };
  // Words after "--" are options of the kivran run being checked. Some cases lay out KIVRAN.NAM
  // although its contents do not matter: /W then finds its list, and the complaint can only be
  // about the option word.
  const Case cases[] = {
      {"no template for a board with waiting messages",
       [](const TempDir& t) { fs::remove(t.Path("bbs/run/KIVRAN1.Txt")); },
       {},
       "board 1: 2 message(s) to Sam Sysop wait for CoSysop"},
      {"a template that cannot be read",
       [](const TempDir& t) {
         fs::remove(t.Path("bbs/run/KIVRAN2.Txt"));
         // The folder has the template's name, so the template is found but cannot be read.
         fs::create_directory(t.Path("bbs/run/KIVRAN2.Txt"));
       },
       {},
       "KIVRAN2.Txt in "},
      {"twin templates",
       [](const TempDir& t) { Spit(t.Path("bbs/run/kivran3.txt"), "Hi\r\n"); },
       {},
       "KIVRAN3.Txt and kivran3.txt differ only in case"},
      {"twins of a file kivran reads",
       [](const TempDir& t) {
         // A true copy, so that nothing but the second name is wrong.
         fs::copy_file(t.Path("bbs/users.bbs"), t.Path("bbs/USERS.BBS"));
       },
       {},
       "USERS.BBS and users.bbs differ only in case"},
      {"twin logs",
       [](const TempDir& t) {
         Spit(t.Path("bbs/run/KIVRAN.LOG"), "");
         Spit(t.Path("bbs/run/kivran.log"), "");
       },
       {},
       "KIVRAN.LOG and kivran.log differ only in case"},
      {"the sender is no user",
       [](const TempDir&) {},
       {"--sender", "Robot"},
       "the sender \"Robot\" is not a user of the BBS"},
      {"another watched name, and nothing waits for it",
       [](const TempDir& t) { fs::remove(t.Path("bbs/run/KIVRAN1.Txt")); },
       {"--watched", "Jane Reader"},
       nullptr},
      {"on a board without a template only the sender's own message waits",
       [](const TempDir& t) { PostOnBoard4(t, {"CoSysop"}); },
       {},
       nullptr},
      {"a board without a template and a caller's message waiting",
       [](const TempDir& t) {
         // Two messages to the sysop wait, but CoSysop, who would answer, does not answer himself:
         // the expected count is 1.
         PostOnBoard4(t, {"CoSysop", "Joe Caller"});
       },
       {},
       "board 4: 1 message(s) to Sam Sysop wait"},
      {"a template that is a directory, with messages waiting",
       [](const TempDir& t) {
         fs::remove(t.Path("bbs/run/KIVRAN1.Txt"));
         // The same trick as with KIVRAN2.Txt, but on board 1, where messages wait. The report
         // must then also say at which point the run would stop.
         fs::create_directory(t.Path("bbs/run/KIVRAN1.Txt"));
       },
       {},
       "cannot be read: a run on board 1 stops with exit 5 at the first of "
       "them"},
      {"a value of /D that turns /W on",
       [](const TempDir& t) { Spit(t.Path("bbs/run/KIVRAN.NAM"), ""); },
       {"--", "/D", "/Work/bbs"},
       "kivran's word \"/Work/bbs\" is the value of /D and, beginning with "
       "/W, turns on /W"},
      {"a value of /A that turns /M on",
       [](const TempDir&) {},
       {"--", "/A", "/Mary", "Smith"},
       "kivran's word \"/Mary\" is the value of /A and, beginning with /M, "
       "turns on /M"},
      {"/W without KIVRAN.NAM",
       [](const TempDir&) {},
       {"--", "/W"},
       "/bbs/run/: the name list cannot be read: code 2 (file not found); /W "
       "is given (as /W), so kivran stops with exit 5"},
      {"a watched name no message can match",
       [](const TempDir&) {},
       {"--", "/A", std::string(30, 'a'), "Smith"},
       "is longer than 35 characters: no message can be addressed to it"},
      {"a name of the list with a message waiting on a board without a "
       "template",
       [](const TempDir& t) {
         Spit(t.Path("bbs/run/KIVRAN.NAM"), "; also\r\nHelp Desk\r\n");
         // Without senders this posts only the message to All, so the one to Help Desk is not the
         // first of the board and counts as waiting. The line of the list that begins with a
         // semicolon is not taken as a name: the expected text has only Sam Sysop and Help Desk.
         PostOnBoard4(t, {});
         ASSERT_EQ(RunHmb(t.Path(), {"post", "bbs", "--board", "4", "--from",
                                     "Joe Caller", "--to", "Help Desk",
                                     "--subject", "Hi"})
                       .exit_code,
                   0);
       },
       {"--", "/W"},
       "board 4: 1 message(s) to Sam Sysop or Help Desk wait for CoSysop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder and an init of its own, because what spoil does is not undone.
    TempDir t;
    ASSERT_EQ(
        RunHmb(t.Path(), {"init", "bbs", "--templates", "bbs/run"}).exit_code,
        0);
    c.spoil(t);
    std::vector<std::string> args = {"check", "bbs", "--run-dir", "bbs/run"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessResult r = RunHmb(t.Path(), args);
    // These two cases prove the absence of a complaint: a missing template does no harm while
    // nobody's message waits for an answer there.
    if (c.says == nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("or for a run from bbs/run"), std::string::npos)
        << r.err;
  }
}

TEST_F(PreflightTest, FilesAndFoldersTheRunningUserCannotWrite) {
  Spit(tmp_.Path("bbs/run/KIVRAN.LOG"), "");
  std::vector<std::string> as;
  if (RunningAsRoot()) {
    // root may write anything: the check runs as nobody, who owns nothing.
    as = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  } else {
    for (const char* p :
         {"bbs/msghdr.bbs", "bbs/run/KIVRAN.LOG", "bbs/run", "bbs"}) {
      // Only the owner's right to write goes; reading and entering stay, so the check can still
      // get as far as the files it must report.
      fs::permissions(tmp_.Path(p), fs::perms::owner_write,
                      fs::perm_options::remove);
    }
  }
  ProcessResult r = Check(as);
  for (const char* p :
       {"bbs/msghdr.bbs", "bbs/run/KIVRAN.LOG", "bbs/run", "bbs"}) {
    // Given back before the results are looked at, so the temporary folder can be cleared whatever
    // the checks below find.
    fs::permissions(tmp_.Path(p), fs::perms::owner_write,
                    fs::perm_options::add);
  }
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The findings come in pairs: what cannot be written, and what that would mean for a run. Each
  // piece is looked for by itself, so the user's name between them does not matter.
  for (const char* says :
       {"msghdr.bbs in ", "cannot write it, so no reply can be posted",
        "KIVRAN.LOG in ", "cannot write it, so the run log loses every line",
        "run/: user ", "cannot create files in this folder",
        // The data path: the journal that every post makes first.
        "bbs/: user ",
        "every post makes first, cannot be made: every post fails"}) {
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  }
}

TEST_F(PreflightTest, AFileOwnedOtherwiseThanItsFolderIsANoteOnly) {
  if (!RunningAsRoot()) GTEST_SKIP() << "only root can give a file away";
#ifndef _WIN32
  fs::path hdr = tmp_.Path("bbs/msghdr.bbs");
  // The header file now belongs to another user than its folder. Root can still write it, so the
  // check must succeed and mention the owners in a note.
  ASSERT_EQ(chown(hdr.c_str(), 65534, 65534), 0);
#endif
  ProcessResult r = Check();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("note: msghdr.bbs in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("its folder to root"), std::string::npos) << r.out;
}

// --- hmb generate ---

TEST(GenerateTest, SameSeedSameBytesAndWhatKivranAnswersIsWhatWasAsked) {
  TempDir tmp;
  // Makes one base under its own name and returns the options, whose paths the test uses later.
  // The program state is cleared after each run, so the second base does not depend on the first,
  // which the comparison of equal seeds needs.
  auto generate = [&](const std::string& name, std::uint64_t seed) {
    // 1400 blocks are the size after the run: 25 answers of 2 blocks each are held back, so 1350
    // are generated and kivran's replies fill up the rest.
    GenerateOptions opt{.dir = tmp.Path(name + "/data"),
                        .templates = tmp.Path(name + "/run"),
                        .messages = 600,
                        .boards = 7,
                        .board = 3,
                        .on_board = 200,
                        .answered = 25,
                        .final_blocks = 1400,
                        .seed = seed};
    fs::create_directories(opt.dir);
    fs::create_directories(opt.templates);
    std::ostringstream out, err;
    EXPECT_EQ(RunGenerate(opt, out, err), kHmbOk) << err.str();
    ResetProgramState();
    return opt;
  };
  GenerateOptions a = generate("a", 7);
  generate("b", 7);
  generate("c", 8);
  // The folders a and b share seed 7 and must agree file by file; c has seed 8 and must differ at
  // least in its headers, or the seed would have no effect.
  for (const auto& file : fs::directory_iterator(a.dir)) {
    std::string name = file.path().filename().string();
    SCOPED_TRACE(name);
    EXPECT_EQ(Slurp(file.path().string()), Slurp(tmp.Path("b/data/" + name)));
  }
  EXPECT_NE(Slurp(tmp.Path("a/data/msghdr.bbs")),
            Slurp(tmp.Path("c/data/msghdr.bbs")));

  SetDataPath(a.dir);
  for (const Problem& p : CheckBase()) ADD_FAILURE() << p.text;
  ResetProgramState();
  // The text grows to --final-blocks with the replies (2 blocks each).
  EXPECT_EQ(fs::file_size(tmp.Path("a/data/msgtxt.bbs")),
            (1400 - 25 * 2) * kTextBlockSize);
  std::string toidx = Slurp(tmp.Path("a/data/msgtoidx.bbs"));
  std::string idx = Slurp(tmp.Path("a/data/msgidx.bbs"));
  int to_sysop = 0, on_board = 0;
  // Walks both files in step, record k of each describing message k. The addressee is a length
  // byte and then its characters; the board is the third byte of the index entry.
  for (std::size_t k = 0; k < 600; ++k) {
    std::string to(toidx.data() + k * kMsgToIdxSize + 1,
                   static_cast<std::uint8_t>(toidx[k * kMsgToIdxSize]));
    bool here = idx[k * kMsgIdxSize + 2] == 3;
    // The test by the first letters also catches an addressee that is almost the watched name,
    // which the next line then reports.
    if (to.starts_with("Sam S")) {
      EXPECT_EQ(to, kBenchWatched);
      EXPECT_TRUE(here) << k;
      ++to_sysop;
    }
    // The board's first message counts as read: never one to answer.
    if (here && on_board++ == 0) {
      EXPECT_EQ(to, "All");
    }
  }
  EXPECT_EQ(to_sysop, 25);
  EXPECT_EQ(on_board, 200);

  // kivran answers exactly those, and the base stays consistent.
  ProcessResult run = RunProgram(
      a.templates, {.argv = {KIVRAN_BINARY, "/D", "../data", "/B", "3"},
                    .env = {},
                    .input = ""});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  std::size_t responding = 0;
  // Moving on by one character after each hit is enough to find the next one and not the same
  // again.
  for (std::size_t at = 0;
       (at = run.out.find("Responding to ", at)) != std::string::npos; ++at) {
    ++responding;
  }
  EXPECT_EQ(responding, 25u);
  EXPECT_EQ(fs::file_size(tmp.Path("a/data/msgtxt.bbs")),
            1400 * kTextBlockSize);
  // Two bytes per entry: each of the 25 replies was put on the list for export, and the generated
  // messages were not.
  EXPECT_EQ(fs::file_size(tmp.Path("a/data/echomail.bbs")), 25u * 2);
  ProcessResult check = RunHmb(tmp.Path(), {"check", "a/data"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

TEST(GenerateTest, RefusesABaseAlreadyThereAndImpossibleShapes) {
  TempDir tmp;
  struct Case {
    const char* args;
    int code;
    const char* err;
  };
  // Ten on the board cannot give ten to answer, since its first message counts as read. With a
  // single board, 50 messages cannot leave only 10 on it, and 40 blocks are too few for 50
  // messages. Impossible shapes are usage errors with exit code 2; a base already there is a
  // failure with exit code 1.
  const Case cases[] = {
      {"generate full --messages 50 --on-board 10 --answered 2", 1,
       "already holds"},
      {"generate x --messages 32767 --answered 1", 2, "32767"},
      {"generate x --messages 50 --on-board 10 --answered 10", 2, "--answered"},
      {"generate x --messages 50 --boards 1 --on-board 10 --answered 1", 2,
       "--on-board"},
      {"generate x --messages 50 --on-board 10 --answered 2 --final-blocks 40",
       2, "--final-blocks"},
      {"generate x --boards 5 --board 6", 2, "--board"},
  };
  fs::create_directories(tmp.Path("full"));
  // In capitals and empty: the name is enough for a refusal, and the file must still be empty
  // afterwards.
  Spit(tmp.Path("full/MSGHDR.BBS"), "");
  // Made beforehand, so that its being empty at the end shows that no refused command began to
  // write.
  fs::create_directories(tmp.Path("x"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ProcessResult r = RunHmb(tmp.Path(), Words(c.args));
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(tmp.Path("x")));
  EXPECT_EQ(Slurp(tmp.Path("full/MSGHDR.BBS")), "");
}

// --- the command line ---

TEST(HmbCommandLineTest, HelpUsageErrorsAndMissingBases) {
  TempDir tmp;
  struct Case {
    const char* args;
    int code;
    const char* out;  // found in standard output, or nullptr
    const char* err;  // found in standard error, or nullptr
  };
  // Exit code 2 stands for a wrong command line and 1 for a command that was understood but found
  // no base. The empty case becomes no words at all, which is hmb called without a command.
  const Case cases[] = {
      {"--help", 0, "init", nullptr},
      {"post --help", 0, "--subject", nullptr},
      {"--version", 0, "hmb 1.0.0\n", nullptr},
      {"", 2, nullptr, "hmb: no command given (hmb --help)"},
      {"--board 3 list .", 2, nullptr,
       "hmb: unknown option '--board' before the command (hmb --help)"},
      {"frobnicate .", 2, nullptr,
       "hmb: unknown command 'frobnicate' (hmb --help lists the commands)"},
      {"post . --board 300 --from a --to b --subject c", 2, nullptr,
       "hmb: --board: Value 300 not in range 1 to 200 (hmb post --help)"},
      {"show . notanumber", 2, nullptr, "NUMBER"},
      {"list .", 1, nullptr, "holds no message base"},
      {"check nowhere", 1, nullptr, "holds no message base"},
      {"check nowhere -- /B 5 /W", 2, nullptr,
       "hmb: kivran's options after -- are for a run: give --run-dir"},
      {"post . --board 1 --from a --to b --subject c", 1, nullptr,
       "holds no message base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ProcessResult r = RunHmb(tmp.Path(), Words(c.args));
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    if (c.out) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Every line on standard error says whose it is.
    std::istringstream lines(r.err);
    // An empty standard error passes without a turn of the loop, so this holds for the successful
    // cases too.
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("hmb: ")) << line;
    }
  }
  // None of them made a base.
  EXPECT_TRUE(fs::is_empty(tmp.Path()));
}

TEST(HmbCommandLineTest, AReaderThatLeavesEarlyEndsTheListQuietly) {
  TempDir tmp;
  GenerateOptions opt{.dir = tmp.Path("big"),
                      .messages = 3000,
                      .boards = 2,
                      .on_board = 100,
                      .answered = 1};
  fs::create_directories(opt.dir);
  std::ostringstream out, err;
  ASSERT_EQ(RunGenerate(opt, out, err), kHmbOk) << err.str();
  ResetProgramState();
  // 3000 lines are far more than a pipe holds: the writes meet the closed
  // pipe while the list is under way.
  ProcessResult r = RunProgram(
      tmp.Path(), {.argv = {"sh", "-c",
                            std::string("{ '") + HMB_BINARY +
                                "' list big; echo $? >rc; } | head -c 10"},
                   .env = {},
                   .input = ""});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.size(), 10u);
  // Ending because the reader left counts as success: exit code 0 and not a word on standard
  // error.
  EXPECT_EQ(Slurp(tmp.Path("rc")), "0\n");
  // A full disk is no reader that left: that is said.
  ProcessResult full = RunProgram(
      tmp.Path(),
      {.argv = {"sh", "-c",
                std::string("'") + HMB_BINARY + "' list big >/dev/full"},
       .env = {},
       .input = ""});
  // On Linux, /dev/full takes no data and answers each write as a full disk would.
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err, "hmb: writing to standard output failed\n");
}

// --- hmb post, in the process ---

class PostInProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessResult init =
        RunHmb(tmp_.Path(), {"init", "bbs", "--templates", "bbs/run"});
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }
  void TearDown() override { ResetProgramState(); }
  // Runs one post with a fresh input of one line. The outputs are emptied before it and the
  // program state cleared after it, so a test may post several times.
  int Post(bool prompt) {
    PostOptions opt{.dir = tmp_.Path("bbs"),
                    .board = 1,
                    .from = "Joe Caller",
                    .to = "Sam Sysop",
                    .subject = "Hi",
                    .prompt = prompt};
    std::istringstream in("Hello\n");
    out_.str("");
    err_.str("");
    int code = RunPost(opt, in, out_, err_);
    ResetProgramState();
    return code;
  }
  TempDir tmp_;
  std::ostringstream out_, err_;
};

TEST_F(PostInProcessTest, TypedTextIsPromptedForAndPipedTextIsNot) {
  ASSERT_EQ(Post(/*prompt=*/true), kHmbOk) << err_.str();
  // The hint goes to standard error, so standard output stays free for the line with the message
  // number.
  EXPECT_EQ(err_.str(),
            "hmb: type the text of the message, then Ctrl-D at the start of "
            "a line to post it (Ctrl-C gives up)\n");
  ASSERT_EQ(Post(/*prompt=*/false), kHmbOk) << err_.str();
  EXPECT_EQ(err_.str(), "");
}

TEST_F(PostInProcessTest, TheBaseLockHeldThroughEveryAttemptIsSaidInWords) {
  FakeHost host;
  // Puts the fake host in place for this test. Declared after it, the guard is undone first, while
  // the host still exists.
  ScopedHost guard(host);
  const std::string info = tmp_.Path("bbs/msginfo.bbs");
  const std::string before = Slurp(tmp_.Path("bbs/msgidx.bbs"));
  {
    // Holds the two bytes at offset 406 of msginfo.bbs. An open-file-description lock belongs to
    // the open file and not to the process, so it stands in the way of a post made by this same
    // process too.
    RangeLockHolder holder(info, 406, 2, RangeLockHolder::Kind::kOfd);
    // Without this, a lock that was never taken would look like a fault of the post.
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(Post(false), kHmbFailed);
  }
  EXPECT_NE(err_.str().find("another program (the BBS or a mail tool) has "
                            "held the message base's lock on " +
                            info + " for 20 seconds"),
            std::string::npos)
      << err_.str();
  // The post waited between its attempts and did not give up at the first; the fake host keeps the
  // record of these pauses.
  EXPECT_FALSE(host.Pauses().empty());
  EXPECT_EQ(Slurp(tmp_.Path("bbs/msgidx.bbs")), before);
  // Let go, the same post goes through.
  EXPECT_EQ(Post(false), kHmbOk) << err_.str();
}

// --- installation ---

TEST(InstallTest, ManualPagesCarryTheProjectVersion) {
  for (const char* page : {"kivran.1", "hmb.1"}) {
    SCOPED_TRACE(page);
    std::istringstream text(
        Slurp(std::string(KIVRAN_SOURCE_DIR) + "/man/" + page));
    std::string th;
    // Only the first line is read: it is the title line of the page, which carries the version in
    // quotes.
    std::getline(text, th);
    EXPECT_NE(th.find(std::string("\"kivran ") + KIVRAN_VERSION + "\""),
              std::string::npos)
        << th << "\n(the version of project() in CMakeLists.txt goes here)";
  }
  ProcessResult r = RunHmb(".", {"--version"});
  EXPECT_EQ(r.out, std::string("hmb ") + KIVRAN_VERSION + "\n");
}

// The set-up check of make, on a list of its own: what is missing is named
// with the line to run, and nothing is installed without --install.
TEST(InstallTest, MissingPackagesAreNamedWithTheLineToRun) {
  TempDir tmp;
  // The script is later run as user 65534, who must be able to enter the folder and read the list
  // in it. The rights are added, so the owner's stay.
  fs::permissions(tmp.Path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  fs::copy_file(std::string(KIVRAN_SOURCE_DIR) + "/tools/need-packages.sh",
                tmp.Path("need-packages.sh"));
  // Three groups of its own: one whose package is installed, one that also names a package which
  // does not exist, and one with only such a package. The results thus do not depend on what else
  // the machine has.
  Spit(tmp.Path("debian-packages"),
       "# test\nhave: coreutils\nlack: coreutils kivran-no-such-package\n"
       "later: kivran-no-such-later\n");
  auto sh = [&](const std::string& line) {
    return RunProgram(tmp.Path(),
                      {.argv = {"sh", "-c", line}, .env = {}, .input = ""});
  };
  if (sh("command -v dpkg-query").exit_code != 0) {
    GTEST_SKIP() << "not a Debian machine";
  }
  ProcessResult have = sh("sh need-packages.sh have");
  EXPECT_EQ(have.exit_code, 0) << have.err;
  // A check that finds everything says nothing at all.
  EXPECT_EQ(have.out + have.err, "");
  ProcessResult lack = sh("sh need-packages.sh have lack");
  EXPECT_EQ(lack.exit_code, 1);
  EXPECT_NE(lack.err.find("missing: kivran-no-such-package\n"),
            std::string::npos)
      << lack.err;
  EXPECT_NE(lack.err.find("apt-get install kivran-no-such-package\n"),
            std::string::npos)
      << lack.err;
  // Not root: --install installs nothing and gives the line for root
  // (a minimal Debian has no sudo), with what --also's groups lack too, so
  // that one round installs everything.
  const std::string as =
      RunningAsRoot() ? "setpriv --reuid=65534 --regid=65534 --clear-groups "
                      : "";
  // The group lack is asked for and also named under --also, but its package must appear once
  // only. The line for root begins with the packages of the group asked for, followed by those of
  // the others; coreutils is there and so is not named.
  ProcessResult user = sh(as +
                          "sh need-packages.sh --also 'have later lack' "
                          "--install lack");
  EXPECT_EQ(user.exit_code, 1);
  EXPECT_EQ(user.err,
            "These Debian packages are missing: kivran-no-such-package\n"
            "The other make commands will need these too: "
            "kivran-no-such-later\n"
            "Install them as root:  su -c 'apt-get update && apt-get install "
            "kivran-no-such-package kivran-no-such-later'\n");
  // What --also lacks never fails a check whose own groups are there.
  EXPECT_EQ(sh("sh need-packages.sh --also later have").exit_code, 0);
  // A group that the list does not have is a wrong call, with an exit code of its own and not that
  // of missing packages.
  EXPECT_EQ(sh("sh need-packages.sh nosuch").exit_code, 2);
}

TEST(InstallTest, TheDebianPackageHoldsStrippedProgramsPagesUnitsAndDocs) {
  TempDir tmp;
  auto sh = [&](const std::string& line) {
    return RunProgram(tmp.Path(),
                      {.argv = {"sh", "-c", line}, .env = {}, .input = ""});
  };
  if (sh("command -v cpack && command -v dpkg-deb && command -v "
         "dpkg-shlibdeps && command -v readelf")
          .exit_code != 0) {
    GTEST_SKIP() << "cpack, dpkg-dev or binutils missing";
  }
  // The build folder is taken from the path of the kivran program, since cpack's configuration
  // lies beside it.
  const std::string build = fs::path(KIVRAN_BINARY).parent_path().string();
  ProcessResult pack = sh("cpack -G DEB --config '" + build +
                          "/CPackConfig.cmake' -B '" + tmp.Path() + "'");
  ASSERT_EQ(pack.exit_code, 0) << pack.out << pack.err;
  std::string arch = sh("dpkg --print-architecture").out;
  // The program's output ends in a newline, which would otherwise end up in the middle of the file
  // name. For version 1.0.0 on amd64 the name is kivran_1.0.0_amd64.deb.
  if (!arch.empty() && arch.back() == '\n') arch.pop_back();
  const std::string deb_name =
      tmp.Path(std::string("kivran_") + KIVRAN_VERSION + "_" + arch + ".deb");
  ProcessResult list = sh("dpkg-deb -c '" + deb_name + "'");
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The blank in front and the newline behind tie each entry to a whole path, so a longer path or
  // a link does not pass for the file.
  for (const char* file : {" ./usr/bin/kivran\n", " ./usr/bin/hmb\n",
                           " ./usr/share/man/man1/kivran.1.gz\n",
                           " ./usr/share/man/man1/hmb.1.gz\n",
                           " ./usr/share/doc/kivran/README.md\n",
                           " ./usr/share/doc/kivran/copyright\n",
                           " ./usr/share/doc/kivran/kivran.conf\n",
                           " ./usr/lib/systemd/system/kivran@.service\n",
                           " ./usr/lib/systemd/system/kivran@.timer\n",
                           " ./usr/lib/systemd/system/kivran@.path\n"}) {
    EXPECT_NE(list.out.find(file), std::string::npos) << file << list.out;
  }
  ProcessResult fields =
      sh("dpkg-deb -f '" + deb_name + "' Package Version Depends");
  EXPECT_NE(fields.out.find("Package: kivran\n"), std::string::npos);
  EXPECT_NE(fields.out.find(std::string("Version: ") + KIVRAN_VERSION),
            std::string::npos);
  // The libraries must be among the dependencies, or the package could be installed on a system
  // where the programs do not start.
  EXPECT_NE(fields.out.find("libc6"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("libstdc++6"), std::string::npos) << fields.out;
  ASSERT_EQ(sh("dpkg-deb -x '" + deb_name + "' root").exit_code, 0);
  for (const char* program : {"kivran", "hmb"}) {
    SCOPED_TRACE(program);
    ProcessResult sections =
        sh(std::string("readelf -S root/usr/bin/") + program);
    ASSERT_EQ(sections.exit_code, 0) << sections.err;
    // Stripping removes this table of symbols, so its absence shows that the packaged programs are
    // the stripped ones.
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos);
  }
}

TEST(InstallTest, InstallsBothProgramsAndManualPagesThatRender) {
  TempDir stage;
  const std::string build = fs::path(KIVRAN_BINARY).parent_path().string();
  // DESTDIR is put in front of the prefix, so what is meant for /usr lands in usr below the
  // temporary folder and the system is not touched.
  ProcessResult r = RunProgram(
      stage.Path(), {.argv = {"cmake", "--install", build, "--prefix", "/usr"},
                     .env = {"DESTDIR=" + stage.Path()},
                     .input = ""});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* program : {"kivran", "hmb"}) {
    SCOPED_TRACE(program);
    fs::path bin = stage.Path("usr/bin/") + program;
    EXPECT_TRUE(fs::exists(bin));
    EXPECT_NE(fs::status(bin).permissions() & fs::perms::owner_exec,
              fs::perms::none);
    std::string page =
        stage.Path("usr/share/man/man1/") + std::string(program) + ".1.gz";
    ASSERT_TRUE(fs::exists(page));
    // With --warnings=all the formatter's complaints about the page go to standard error, which
    // must stay empty. MANWIDTH fixes the width, so the result does not depend on the terminal of
    // whoever runs the test.
    ProcessResult man =
        RunProgram(stage.Path(), {.argv = {"man", "--warnings=all", "-l", page},
                                  .env = {"MANWIDTH=80"},
                                  .input = ""});
    EXPECT_EQ(man.exit_code, 0) << man.err;
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("NAME"), std::string::npos) << man.out;
    EXPECT_NE(man.out.find("EXIT STATUS"), std::string::npos) << man.out;
  }
}

// The units as a sysop enables them for board 5: systemd's own check finds
// nothing (the manual pages are not looked for: they are installed only
// with the package).
TEST(InstallTest, SystemdAcceptsTheUnitsOfABoard) {
  TempDir tmp;
  auto sh = [&](const std::string& line) {
    return RunProgram(tmp.Path(),
                      {.argv = {"sh", "-c", line}, .env = {}, .input = ""});
  };
  if (sh("command -v systemd-analyze").exit_code != 0) {
    GTEST_SKIP() << "systemd is not installed";
  }
  const std::string units = std::string(KIVRAN_SOURCE_DIR) + "/systemd/";
  for (const char* kind : {"service", "timer", "path"}) {
    // The template unit is copied under the name of its instance: with 5 after the @, systemd
    // fills in the board wherever the unit refers to its instance.
    fs::copy_file(units + "kivran@." + kind,
                  tmp.Path(std::string("kivran@5.") + kind));
  }
  ProcessResult verify =
      sh("systemd-analyze verify --man=no ./kivran@5.service ./kivran@5.timer "
         "./kivran@5.path");
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  // The output must be empty too, because a mere warning need not change the exit code.
  EXPECT_EQ(verify.out + verify.err, "");
}

}  // namespace
}  // namespace kivran
