// hmb post: one message into an existing base, as the responder posts.
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/text_file.h"
#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/open_base.h"
#include "msgbase/post.h"
#include "responder/reply.h"
#include "tools/hmb.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

// NumBlocks of a header is an int16.
constexpr std::size_t kMaxTextBytes = std::size_t{kInt16Max} * 255;

// The lines of a text file, read as the responder reads its templates (line
// ends CR, CR LF or LF; ^Z ends the file).
std::int16_t ReadTextFile(const std::string& name,
                          std::vector<std::string>* lines) {
  TextFile f;
  f.Assign(name);
  // Nothing was opened when this fails, so there is nothing to close.
  std::int16_t r = f.OpenRead();
  if (r != 0) return r;
  while (r == 0 && !f.AtEof()) {
    std::string line;
    r = f.ReadLine(&line);
    // A line whose read failed is dropped, but the lines before it stay in the list. The caller
    // must go by the code, not by the list.
    if (r == 0) lines->push_back(std::move(line));
  }
  std::int16_t c = f.Close();
  // The file is closed after a failed read too. The read's code goes first, because it is the
  // earlier cause.
  return r != 0 ? r : c;
}

// Lines from standard input, ending at LF with a CR before it dropped.
void ReadStream(std::istream& in, std::vector<std::string>* lines) {
  std::string line;
  // A last line without LF still counts: "a", LF, "b" gives two lines, and so does the same text
  // with an LF at its end.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(std::move(line));
  }
}

// Only tells the user; the string itself is left as it is. With a limit of 35, a name of 35 bytes
// passes in silence and one of 36 gets the note.
void NoteCut(std::ostream& err, const char* what, const std::string& s,
             std::size_t max) {
  if (s.size() > max) {
    err << "hmb: note: " << what << " cut to its first " << max
        << " characters\n";
  }
}

}  // namespace

int RunPost(const PostOptions& opt, std::istream& in, std::ostream& out,
            std::ostream& err) {
  if (!IsBoard(opt.board)) {
    err << "hmb: board " << opt.board << " is not a board (1 to " << kBoardCount
        << ")\n";
    return kHmbUsage;
  }
  NewMessage m{.board = static_cast<std::uint8_t>(opt.board),
               .from = opt.from,
               .to = opt.to,
               .subject = opt.subject,
               .is_private = opt.is_private,
               .incoming = opt.incoming};
  for (auto [text, addr] :
       {std::pair{&opt.orig, &m.orig}, std::pair{&opt.dest, &m.dest}}) {
    if (text->empty()) continue;
    *addr = ParseAddr(*text);
    if (!*addr) {
      err << "hmb: " << *text << " is not an address zone:net/node\n";
      return kHmbUsage;
    }
  }
  if (!UseExistingBase(opt.dir, err)) return kHmbFailed;

  QuickCfg cfg;
  std::int16_t r = ReadConfig(cfg);
  if (r != 0) {
    err << "hmb: cannot read the configuration (" << kQuickCfgFileName << ", "
        << kMsgCfgFileName << ") in " << opt.dir << ": " << CodeText(r) << "\n";
    return kHmbFailed;
  }
  bool netmail = BoardKindOf(m.board) == kNetmailBoard;
  if (!netmail && (m.orig || m.dest)) {
    err << "hmb: board " << opt.board
        << " is no netmail board; its messages carry no addresses\n";
    return kHmbUsage;
  }
  if (opt.incoming && BoardKindOf(m.board) == kLocalBoard) {
    err << "hmb: board " << opt.board
        << " is a local board: its messages are written here, none come in "
           "from the network (--incoming)\n";
    return kHmbUsage;
  }
  if (netmail && opt.incoming && (!m.orig || *m.orig == SystemAddr(cfg))) {
    err << "hmb: incoming netmail comes from another system: give its "
           "address with --orig\n";
    return kHmbUsage;
  }
  if (netmail && !opt.incoming && !m.dest) {
    err << "hmb: board " << opt.board
        << " is a netmail board: give the destination with --dest\n";
    return kHmbUsage;
  }

  if (!opt.text_file.empty()) {
    r = ReadTextFile(opt.text_file, &m.lines);
    if (r != 0) {
      err << "hmb: cannot read " << opt.text_file << ": " << CodeText(r)
          << "\n";
      return kHmbFailed;
    }
  } else {
    if (opt.prompt) {
      err << "hmb: type the text of the message, then Ctrl-D at the start "
             "of a line to post it (Ctrl-C gives up)\n";
    }
    ReadStream(in, &m.lines);
  }
  // Ctrl-C while the text was being typed.
  TheHost().CheckBreak();
  std::size_t bytes = 0;
  for (const std::string& line : m.lines) bytes += line.size() + 2;
  if (bytes > kMaxTextBytes) {
    err << "hmb: the text has " << bytes << " characters; a message holds "
        << kMaxTextBytes << " at most\n";
    return kHmbFailed;
  }
  NoteCut(err, "--from", m.from, 35);
  NoteCut(err, "--to", m.to, 35);
  NoteCut(err, "--subject", m.subject, 72);

  // No user: the post neither reads nor moves anybody's pointers.
  SetUser("", false, false);
  // A post that did not end is finished or taken back first, as kivran's
  // open does, and said so.
  if (RecoverLeftPost(opt.dir, err) != 0) return kHmbFailed;
  r = OpenMsgBase();
  if (r != 0) {
    err << "hmb: cannot open the message base in " << opt.dir << ": "
        << BaseFailureText(r) << "\n";
    (void)CloseMsgBase();
    return kHmbFailed;
  }
  // A journal that another program's run left meanwhile.
  if (!BaseNotice().empty()) err << "hmb: " << BaseNotice() << "\n";
  MsgHdr hdr;
  bool posted = false;
  r = PostNewMessage(cfg, m, &hdr, &posted);
  // The lock step answers 5 only when the lock stayed held through every
  // attempt; the words of the failure name the step.
  const std::string cause(LastBaseFailure());
  const bool locked_out =
      r == kDosAccessDenied && cause.starts_with("taking the base lock");
  std::int16_t c = CloseMsgBase();
  if (locked_out) {
    err << "hmb: the message could not be posted: another program (the BBS "
           "or a mail tool) has held the message base's lock on "
        << Base().DataPath << BaseFileNames[kSlotMsgInfo] << " for "
        << kBaseLockAttempts
        << " seconds, and mbunlock.now did not make it let go; nothing was "
           "written: try again when it is done\n";
    return kHmbFailed;
  }
  if (r != 0 && posted) {
    err << "hmb: posted as message " << hdr.MsgNum << " on board " << opt.board
        << ", but its netmail bit (04h) could not be set: " << CodeText(r)
        << "\n";
    return kHmbFailed;
  }
  if (r != 0) {
    err << "hmb: the message could not be posted: " << BaseFailureText(r)
        << "\n";
    return kHmbFailed;
  }
  if (c != 0) {
    err << "hmb: closing the message base failed: " << CodeText(c) << "\n";
    return kHmbFailed;
  }
  out << "Posted message " << hdr.MsgNum << " on board " << opt.board << " ("
      << AttrText(hdr.MsgAttr) << ")\n";
  return kHmbOk;
}

}  // namespace kivran
