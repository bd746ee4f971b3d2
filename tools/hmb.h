// hmb, the sysop's companion to kivran: lays out a sample BBS, posts, lists
// and shows messages, and checks a message base for damage. Every command
// works through the same message base code as kivran itself (data path,
// opener, index, PostMsg, record codecs), so what hmb writes is what the
// responder writes and what it reads is read the way the responder reads it.
//
// Each command returns the process exit code (HmbExit); what it has to say
// goes to `out`, every error to `err`.
#ifndef KIVRAN_TOOLS_HMB_H_
#define KIVRAN_TOOLS_HMB_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kivran {

enum HmbExit : int {
  kHmbOk = 0,
  kHmbFailed = 1,  // the command failed, or check found damage
  kHmbUsage = 2,   // the command line was not understood
};

// Start-up of the library's subsystems, as kivran's main does it: file
// sharing, the message base with its exit handler, the stop signals.
void HmbStartUp();

// --- hmb init ---

struct InitOptions {
  std::string dir;        // the BBS directory, created when missing
  std::string templates;  // where KIVRAN<n>.Txt go; empty: current directory
};
// Lays out a sample BBS: Quickcfg.Dat, MSGCFG.DAT (board 1 local, 2
// echomail, 3 netmail), users.bbs, a few messages on each board, and a
// reply template per board. Refuses a directory that already holds any of
// these files, and a template that already exists, before writing anything.
int RunInit(const InitOptions& opt, std::ostream& out, std::ostream& err);

// The sample's names.
inline constexpr const char* kSampleSysop = "Sam Sysop";
inline constexpr const char* kSampleCoSysop = "CoSysop";
inline constexpr int kSampleBoards = 3;

// --- hmb post ---

struct PostOptions {
  std::string dir;
  int board = 0;
  std::string from;
  std::string to;
  std::string subject;
  std::string text_file = "";  // empty: the text comes from `in`
  bool is_private = false;
  bool incoming = false;  // tossed in from the network, not written here
  std::string orig = "";  // "zone:net/node"; empty: the system's own address
  std::string dest = "";  // "zone:net/node"; empty: 0:0/0
  bool prompt = false;    // the text is typed: say how to end it
};
// Posts one message as the responder posts its replies: InitHeader with the
// board's kind, then PostMsg, which also enters it in the outbound list.
// Each text line is stored with CR LF. On a netmail board the header carries
// the origin and destination addresses. A message is written here (local,
// waiting for export, listed) unless it is incoming: then it looks as a
// tosser leaves mail from the network (echomail 00h, netmail 04h, in no
// outbound list), which needs a netmail or echomail board and, for netmail,
// the sender's address.
int RunPost(const PostOptions& opt, std::istream& in, std::ostream& out,
            std::ostream& err);

// --- hmb generate ---

struct GenerateOptions {
  std::string dir;             // the BBS directory; must hold no base yet
  std::string templates = "";  // where the template goes; empty: none
  int messages = 15000;
  int boards = 50;
  int board = 1;  // the board kivran is to scan, an echomail board
  int on_board = 3000;
  int answered = 100;     // of them, messages to the watched name
  long final_blocks = 0;  // msgtxt.bbs after the replies; 0: 2 per message
  std::uint64_t seed = 1;
};
// The watched name of a generated base (CfgUserName); replies go from
// kSampleCoSysop.
inline constexpr const char* kBenchWatched = "Sam Sysop";
// Writes a base made up from `seed`: the five base files, users.bbs,
// Quickcfg.Dat, MSGCFG.DAT and the board's template, through the record
// codecs. The board's first message is to "All"; `answered` others are to
// kBenchWatched, and no addressee besides begins with it. The same options
// give the same bytes.
int RunGenerate(const GenerateOptions& opt, std::ostream& out,
                std::ostream& err);

// --- hmb list, hmb show ---

// One line per index entry (of `board` only, when it is not 0): number,
// board, date, time, from, to, subject, attributes; deleted entries marked.
int RunList(const std::string& dir, int board, std::ostream& out,
            std::ostream& err);
// The header fields of message `number` and its text, CR shown as a line
// break.
int RunShow(const std::string& dir, int number, std::ostream& out,
            std::ostream& err);

// --- hmb check ---

// What a problem found by CheckBase is about.
enum class CheckKind {
  kFile,         // a file that cannot be read
  kRecordCount,  // msgidx/msghdr/msgtoidx.bbs differ in records, or end
                 // inside a record
  kOrder,        // live message numbers not ascending
  kRange,        // a live number outside LowMsg..HighMsg, a board outside
                 // 1..200
  kCounter,      // msginfo.bbs disagrees with the index
  kHeader,       // a header's MsgNum or Board differs from its index entry
  kText,         // text blocks beyond the end of msgtxt.bbs
  kAddressee,    // msgtoidx.bbs differs from the header's WhoTo
  kOutbound,     // a netmail.bbs/echomail.bbs entry that is wrong
  kLength,       // a length byte above its field's maximum
  kTwin,         // two names of one file, differing only in case
  kRunDir,       // the preflight: what would stop or spoil a run
  kNote,         // the preflight: worth knowing, no problem
  kJournal,      // KIVRAN.JNL holds a post that did not end
};

struct Problem {
  CheckKind kind;
  std::string text;
};

// Reads the whole base in DataPath (read only; a missing file is an empty
// one) and reports every inconsistency, in the order of the files. Twins of
// a base file are reported alone: nothing else can be told while two files
// stand for one.
std::vector<Problem> CheckBase();

struct CheckOptions {
  std::string dir;
  // The folder kivran runs from (templates, KIVRAN.LOG); empty: no
  // preflight.
  std::string run_dir = "";
  std::string sender = "CoSysop";  // kivran's /C
  std::string watched = "";        // kivran's /A; empty: CfgUserName
  // kivran's own command line (the words after "--"); when given, its /C,
  // /A and /W stand for sender and watched, and its values that act as
  // options are told.
  std::vector<std::string> kivran_words = {};
};
// The preflight of a run from opt.run_dir on the base in opt.dir, read
// only: boards with messages waiting for an answer but no readable
// template, templates that cannot be read, twins of the other files kivran
// uses, a sender who is no user, files and folders kivran writes that the
// running user cannot write, with kivran's words: values that act as
// options, a name list of /W that cannot be read, watched names no message
// can match (kRunDir, kTwin), and files owned otherwise than their folder,
// watched names no message in the base is addressed to (kNote, no
// problem).
std::vector<Problem> CheckRunDir(const CheckOptions& opt);

// The check of opt.dir, and the preflight when opt.run_dir is given: one
// line per problem and note on `out`; kHmbFailed when there is a problem.
int RunCheck(const CheckOptions& opt, std::ostream& out, std::ostream& err);

// --- hmb repair ---

// Under the base lock, deals with the journal KIVRAN.JNL that a post whose
// process died left: rolls the post back when the files still hold its
// bytes or the old ones; drops a journal that other programs' writes have
// overtaken on a base whose msgidx/msghdr/msgtoidx.bbs agree; refuses one
// on a base they left torn unless `discard` (the sysop's word) drops it.
// Says on `out` what it did, on `err` why it will not; kHmbFailed then.
int RunRepair(const std::string& dir, bool discard, std::ostream& out,
              std::ostream& err);
// --- hmb locks ---

struct LocksOptions {
  std::string dir;
  int watch_seconds = 0;  // look this long, every few ms; 0: look once
  int hold_seconds = 0;   // take the base lock this long; 0: take none
};
// Who holds the base lock (bytes 406 and 407 of msginfo.bbs) now, with the
// kind of each lock and its process where the kernel names one, and the
// other locks on the base's files. With watch_seconds, then looks every few
// milliseconds for that long whether msginfo.bbs or msgidx.bbs changed
// while no lock was seen (kHmbFailed when they did). With hold_seconds, takes
// the base lock itself for that long instead and says whether the base
// changed meanwhile (kHmbFailed when it did: its writer does not lock).
// Takes no lock otherwise, and writes nothing.
int RunLocks(const LocksOptions& opt, std::ostream& out, std::ostream& err);

// --- hmb pointer ---

struct PointerOptions {
  std::string dir;
  int board = 0;
  std::string sender = "CoSysop";         // kivran's /C, whose pointer it is
  std::optional<int> set = std::nullopt;  // the message number to store
  bool to_top = false;  // store the newest message of the base
};
// Shows kivran's pointer of a board (the sender's lastread.bbs entry) or
// sets it, under the base lock, after dealing with a journal left in the
// base as a post would (said on `err`). With to_top, the next run answers
// only messages that arrive from now on.
int RunPointer(const PointerOptions& opt, std::ostream& out, std::ostream& err);

// --- hmb preview ---

struct ComposedReply;
// A dry run of kivran with its own command line `kivran_args` (the words
// after "--"), in the current directory as kivran would run there: the base
// opened only to look (no file created, no lock, no journal rolled back; a
// journal left or a torn base is reported instead), the same scan and answer
// test, each message found with whether it would be answered or why not,
// and each reply in full as it would be posted. Writes nothing. The start
// is kivran's own (responder/run_start.h); a stop of the start or at the
// template is printed as kivran would print it, and the preview ends with
// kivran's exit code for it (0 for a run that would end well). A base it
// cannot look at (a file missing, a journal left, a torn base) is
// kHmbFailed, said on `err`. A board kivran has no pointer on yet is
// counted as its first run would answer it. With `replies`, the composed
// replies are also handed back (tests).
int RunPreview(const std::vector<std::string>& kivran_args, std::ostream& out,
               std::ostream& err,
               std::vector<ComposedReply>* replies = nullptr);

}  // namespace kivran

#endif  // KIVRAN_TOOLS_HMB_H_
