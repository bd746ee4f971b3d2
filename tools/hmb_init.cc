// hmb init: a small, complete sample BBS to try kivran on. The configuration
// and users.bbs are written with the record codecs, the messages are posted
// with PostMsg, and the templates are written as DOS text files.
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "host/dos_codes.h"
#include "host/file_rights.h"
#include "host/record_file.h"
#include "host/text_file.h"
#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/open_base.h"
#include "tools/hmb.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

constexpr const char* kOrigin = "Kivran Sample BBS, Testville";
// The netmail template text in SampleTemplate spells this address out as 2:2410/99, so a change
// here has to be made there too.
constexpr NetAddr kSystem = {.zone = 2, .net = 2410, .node = 99};
// A node in the same net as the system, used as the destination of the outgoing sample netmail and
// the origin of the incoming one. The body of the incoming one repeats it as 2:2410/20.
constexpr NetAddr kFaraway = {.zone = 2, .net = 2410, .node = 20};

// MSGCFG.DAT, board by board: 1 local, 2 echomail, 3 netmail.
constexpr std::uint8_t kBoardTypes[kSampleBoards] = {0, kBoardTypeEchomail,
                                                     kBoardTypeNetmail};

// Built on the first call and shared after that. WriteConfig writes one users.bbs record per name
// in this order, and RunInit reports the size of the list.
const std::vector<std::string>& SampleUsers() {
  static const std::vector<std::string> users = {kSampleSysop, kSampleCoSysop,
                                                 "Joe Caller", "Jane Reader"};
  return users;
}

// The lowest message of a board counts as read when kivran meets the board
// for the first time (its pointer is raised to it), so each board opens with
// a message that is not for the sysop.
std::vector<NewMessage> SampleMessages() {
  // RunInit posts these in list order, so the order here decides which message comes first on each
  // board. Boards 1, 2 and 3 get four, two and two, eight in all.
  std::vector<NewMessage> m;
  m.push_back(
      {.board = 1,
       .from = kSampleSysop,
       .to = "All",
       .subject = "Welcome to the Kivran Sample BBS",
       .lines = {"Be nice, and write to me whenever you like.", "", "Sam"}});
  m.push_back({.board = 1,
               .from = "Joe Caller",
               .to = kSampleSysop,
               .subject = "Hello from a new caller",
               .lines = {"Hi Sam,", "",
                         // One line of text in two pieces.
                         // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                         "I just found your board. How do I get into the "
                         "file areas?",
                         "", "Joe"}});
  m.push_back({.board = 1,
               .from = "Jane Reader",
               .to = "Joe Caller",
               .subject = "Welcome aboard",
               .lines = {"Welcome, Joe! The file areas open after your "
                         "second call.",
                         "", "Jane"}});
  m.push_back({.board = 1,
               .from = "Jane Reader",
               .to = kSampleSysop,
               .subject = "Door games",
               .lines = {"Sam, could we have a chess door?", "", "Jane"}});
  m.push_back({.board = 2,
               .from = "Joe Caller",
               .to = "All",
               .subject = "Anyone here?",
               .lines = {"Just saying hello to everybody in the echo."}});
  // Mail from the network arrives as the tosser leaves it: not local, not
  // waiting for export, in no outbound list.
  m.push_back({.board = 2,
               .from = "Olga Overseas",
               .to = kSampleSysop,
               .subject = "Echo test",
               .lines = {"Testing the echo from far away. Does this reach "
                         "you?",
                         "", "Olga"},
               .incoming = true});
  // No origin is given, so PostNewMessage fills in the system's own address. Not being incoming,
  // this one counts as written here and is local.
  m.push_back({.board = 3,
               .from = "Jane Reader",
               .to = "Fred Faraway",
               .subject = "Greetings",
               .lines = {"Hello Fred, greetings from Testville."},
               .dest = kFaraway});
  // The origin has to be given here: left out, it would default to the system itself, even for
  // incoming mail.
  m.push_back({.board = 3,
               .from = "Fred Faraway",
               .to = kSampleSysop,
               .subject = "Netmail test",
               .lines = {"Hello Sam, this netmail comes from 2:2410/20.",
                         "Please send a reply.", "", "Fred"},
               .incoming = true,
               .orig = kFaraway,
               .dest = kSystem});
  return m;
}

// KIVRAN<board>.Txt: at most 30 lines of at most 70 characters.
std::vector<std::string> SampleTemplate(int board) {
  // Each text suits the kind its board has in kBoardTypes. Any number other than 1 or 2 gets the
  // netmail text, so a further board needs a case of its own.
  switch (board) {
    case 1:
      return {"Thank you for your message. Sam is away from the keyboard",
              "and will read it as soon as he is back.", "",
              "  CoSysop, for Sam Sysop"};
    case 2:
      return {"Thanks for writing in the echo. Sam reads the echoes every",
              "evening and will answer you there.", "",
              "  CoSysop, for Sam Sysop"};
    default:
      return {"Your netmail has arrived at 2:2410/99. Sam will answer it",
              "within a day or two.", "", "  CoSysop, for Sam Sysop"};
  }
}

// Used both for the check before anything is written and for the writing itself, so that the two
// agree on the names: board 2 gives KIVRAN2.Txt.
std::string TemplateName(int board) {
  return "KIVRAN" + std::to_string(board) + ".Txt";
}

// The files init writes; none of them may be there before.
std::vector<std::string_view> BbsFileNames() {
  std::vector<std::string_view> names(BaseFileNames.begin(),
                                      BaseFileNames.end());
  names.insert(names.end(), MailListNames.begin(), MailListNames.end());
  names.insert(names.end(),
               {kUsersFileName, kQuickCfgFileName, kMsgCfgFileName});
  return names;
}

// Writes Quickcfg.Dat, the board file and the users file into the current data path, whose
// directory must exist by then. Stops at the first failure and returns its code, leaving the files
// already written.
std::int16_t WriteConfig() {
  const QuickCfg cfg = MakeConfigRecord(kOrigin, kSystem, kSampleSysop);
  std::int16_t r = WriteRecords(
      kQuickCfgFileName, {cfg.Raw.begin(), cfg.Raw.end()}, kQuickCfgSize);
  if (r != 0) return r;

  std::vector<std::uint8_t> boards;
  // A record's place in the file is its board number less one, so the order of kBoardTypes assigns
  // the kinds: the second entry makes board 2 echomail.
  for (std::uint8_t type : kBoardTypes) {
    BoardRec rec;
    rec.Raw[BoardRec::kBoardTypeAt] = type;
    boards.insert(boards.end(), rec.Raw.begin(), rec.Raw.end());
  }
  r = WriteRecords(kMsgCfgFileName, boards, kBoardRecSize);
  if (r != 0) return r;

  std::vector<std::uint8_t> users;
  for (const std::string& name : SampleUsers()) {
    UserRec rec;
    LenStr<35>(name).ToBytes(rec.Raw);
    // The users are written before the first message is posted, so nobody has read anything yet.
    rec.SetHighMsgRead(0);
    users.insert(users.end(), rec.Raw.begin(), rec.Raw.end());
  }
  return WriteRecords(kUsersFileName, users, kUserRecSize);
}

// Returns 0 or the code of the first step that failed, be it create, write or close.
std::int16_t WriteTemplate(const std::string& path,
                           const std::vector<std::string>& lines) {
  TextFile f;
  f.Assign(path);
  std::int16_t r = f.Create();
  // Testing r first means that a failed Create writes no line and a failed WriteLine is the last
  // one tried.
  for (std::size_t i = 0; r == 0 && i < lines.size(); ++i) {
    r = f.WriteLine(lines[i]);
  }
  // After a failed Create there is nothing to close, and r holds the reason. A file that did open
  // is closed even when a line failed.
  if (!f.IsOpen()) return r;
  std::int16_t c = f.Close();
  // An earlier write error outranks the close error, but a failing close alone still makes the
  // template count as not written.
  return r != 0 ? r : c;
}

// Reports a failure itself, so the caller only has to return.
bool MakeDir(const std::string& dir, std::ostream& err) {
  std::int16_t r = MakeDirectories(dir);
  if (r == kDosOk) return true;
  err << "hmb: cannot make the directory " << dir << ": " << CodeText(r)
      << "\n";
  return false;
}

}  // namespace

// Works in a fixed order: checks, directories, configuration, messages, templates. Nothing is
// rolled back: after a failure past the checks, the files written so far stay, and the next run
// refuses the directory because of them.
int RunInit(const InitOptions& opt, std::ostream& out, std::ostream& err) {
  std::string templates = opt.templates.empty() ? "." : opt.templates;

  // Look at everything first, so that a refusal writes nothing. A directory
  // that is not there yet (code 3) holds nothing.
  SetDataPath(templates);
  // Copied now because SetDataPath(opt.dir) below replaces the data path. DataFileExists looks
  // only there, which is why the templates' directory is set first for a moment.
  const std::string template_dir = Base().DataPath;
  for (int b = 1; b <= kSampleBoards; ++b) {
    bool exists = false;
    std::int16_t r = DataFileExists(TemplateName(b), &exists);
    // The missing directory gives the same answer for the other boards, so there is no need to ask
    // again.
    if (r == kDosPathNotFound) break;
    // A code other than 0 also refuses, for instance 5 for twins, since it is then not known that
    // the name is free.
    if (r != 0 || exists) {
      err << "hmb: " << template_dir << TemplateName(b)
          << (exists ? " already exists" : " cannot be looked at: ")
          << (exists ? "" : CodeText(r))
          << "; init leaves existing templates alone\n";
      return kHmbFailed;
    }
  }
  // The data path stays at opt.dir from here on; the configuration, the message base and the
  // closing summary all rely on that.
  SetDataPath(opt.dir);
  for (std::string_view name : BbsFileNames()) {
    bool exists = false;
    std::int16_t r = DataFileExists(name, &exists);
    if (r == kDosPathNotFound) break;
    if (r != 0 || exists) {
      err << "hmb: " << opt.dir << " already holds " << name
          << (exists ? "" : " (" + CodeText(r) + ")")
          << "; init writes only into a directory without a BBS\n";
      return kHmbFailed;
    }
  }

  if (!MakeDir(opt.dir, err) || !MakeDir(templates, err)) return kHmbFailed;
  std::int16_t r = WriteConfig();
  if (r != 0) {
    err << "hmb: cannot write the configuration: " << CodeText(r) << "\n";
    return kHmbFailed;
  }
  QuickCfg cfg;
  // Reads back what WriteConfig has just written, because PostNewMessage needs the configuration
  // to know each board's kind.
  r = ReadConfig(cfg);
  if (r == 0) {
    SetUser("", false, false);
    r = OpenMsgBase();
  }
  if (r != 0) {
    // The text is fetched before CloseMsgBase, since it describes the last failure and a failing
    // close could replace it.
    err << "hmb: cannot open the new message base: " << BaseFailureText(r)
        << "\n";
    (void)CloseMsgBase();
    return kHmbFailed;
  }
  int posted = 0;
  for (const NewMessage& m : SampleMessages()) {
    MsgHdr hdr;
    r = PostNewMessage(cfg, m, &hdr);
    if (r != 0) break;
    ++posted;
  }
  // Runs after a failed post as well, so that the base does not stay open. The post's code is
  // reported ahead of the close's.
  std::int16_t c = CloseMsgBase();
  if (r != 0 || c != 0) {
    err << "hmb: posting the sample messages failed: "
        << CodeText(r != 0 ? r : c) << "\n";
    return kHmbFailed;
  }

  for (int b = 1; b <= kSampleBoards; ++b) {
    // Goes by full path, as the data path now points at the message base and not at the templates.
    r = WriteTemplate(template_dir + TemplateName(b), SampleTemplate(b));
    if (r != 0) {
      err << "hmb: cannot write " << template_dir << TemplateName(b) << ": "
          << CodeText(r) << "\n";
      return kHmbFailed;
    }
  }

  out << "Sample BBS laid out in " << Base().DataPath << ":\n"
      << "  boards 1 (local), 2 (echomail), 3 (netmail); system "
      << AddrText(kSystem) << "; sysop " << kSampleSysop << "\n"
      << "  users.bbs: " << SampleUsers().size() << " users, " << kSampleCoSysop
      << " among them; " << posted << " messages\n"
      << "  templates KIVRAN1.Txt to KIVRAN" << kSampleBoards << ".Txt in "
      << template_dir << "\n"
      << "Try: cd " << template_dir << " && kivran /D " << Base().DataPath
      << " /B 1\n";
  return kHmbOk;
}

}  // namespace kivran
