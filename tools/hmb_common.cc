/*
 * Works on one message base directory for the hmb commands: looks its files up, posts into it and
 * deals with a journal left behind. The directory is shared state, DataPath in Base(), so it must
 * be set before the functions here that take a bare file name. Lookups go through OpenReadOnly,
 * which turns a missing file into success without an id. Changes to existing base records are made
 * under the lock on msginfo.bbs. A command that writes calls UseExistingBase, then RecoverLeftPost
 * while the base is still closed, and PostNewMessage only once it is open. Results are DOS codes
 * or the base's own negative ones, put into words by CodeText.
 */
#include "tools/hmb_common.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/native_host.h"
#include "host/record_file.h"
#include "linelist/linelist.h"
#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/index.h"
#include "msgbase/journal.h"
#include "msgbase/open_base.h"
#include "msgbase/post.h"
#include "responder/kludges.h"
#include "responder/reply.h"
#include "sharing/sharing.h"
#include "tools/hmb.h"

namespace kivran {

void HmbStartUp() {
  InitFileSharing();
  InitMsgBase();
  // Ctrl-C only sets a flag, so a post under way is finished (or undone)
  // before hmb stops, and the exit handler closes the base.
  InstallStopSignals();
}

namespace {

// Opens DataPath + `name` read only; *id stays kNoFile when the file is
// missing in every case.
std::int16_t OpenReadOnly(std::string_view name, FileId* id) {
  *id = kNoFile;
  Host& host = TheHost();
  std::string resolved;
  std::int16_t r =
      host.ResolveDosName(Base().DataPath + std::string(name), &resolved);
  if (r != kDosOk) return r;
  r = host.OpenExisting(resolved, /*writable=*/false, id);
  // There are three outcomes: a failing code, kDosOk with an open id, and kDosOk with kNoFile for
  // a missing file. Callers must test the id as well as the code before they read or close.
  if (r == kDosFileNotFound) {
    *id = kNoFile;
    return kDosOk;
  }
  return r;
}

}  // namespace

// The bytes are cleared first, so a missing file reads as empty with kDosOk. After a failed read
// the vector keeps the size it was given, so its contents count only when the result is 0.
std::int16_t ReadDataFile(std::string_view name,
                          std::vector<std::uint8_t>* bytes) {
  bytes->clear();
  FileId id = kNoFile;
  std::int16_t r = OpenReadOnly(name, &id);
  if (r != kDosOk || id == kNoFile) return r;
  Host& host = TheHost();
  std::uint64_t size = 0;
  r = host.FileSize(id, &size);
  if (r == kDosOk) {
    bytes->resize(size);
    std::size_t got = 0;
    r = host.ReadAt(id, 0, *bytes, &got);
    // The file may shrink while it is read (another program packing it):
    // what came is what there is.
    if (r == kDosOk) bytes->resize(got);
  }
  // The file is closed even when sizing or reading failed. The earlier code is the one returned,
  // since it names the real cause; the close's code counts only when all before it went well.
  std::int16_t c = host.Close(id);
  return r != kDosOk ? r : c;
}

std::int16_t DataFileSize(std::string_view name, std::uint64_t* size) {
  *size = 0;
  FileId id = kNoFile;
  std::int16_t r = OpenReadOnly(name, &id);
  if (r != kDosOk || id == kNoFile) return r;
  Host& host = TheHost();
  r = host.FileSize(id, size);
  std::int16_t c = host.Close(id);
  return r != kDosOk ? r : c;
}

// Answers by opening the file and closing it again, so a file that is there but cannot be opened
// gives a failing code rather than a plain yes.
std::int16_t DataFileExists(std::string_view name, bool* exists) {
  FileId id = kNoFile;
  std::int16_t r = OpenReadOnly(name, &id);
  *exists = id != kNoFile;
  if (r != kDosOk || id == kNoFile) return r;
  return TheHost().Close(id);
}

std::vector<std::string> NamesLike(const std::string& dir,
                                   std::string_view name) {
  const Str255 wanted = UpStr(name);
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code forms do not throw. A folder that cannot be opened yields an empty list, and an
  // error part way ends the loop with the names found so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (UpStr(entry) == wanted && entry.size() == name.size()) {
      found.push_back(std::move(entry));
    }
  }
  // Directory order is unspecified; sorting keeps the messages built from these names the same
  // from run to run.
  std::sort(found.begin(), found.end());
  return found;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names a, b and c, the second gets ", " before it (2 is not 3) and the last gets "
    // and ", which gives "a, b and c". A single name comes back alone, and an empty list as an
    // empty text.
    if (i > 0) s += i + 1 == names.size() ? " and " : ", ";
    s += names[i];
  }
  return s;
}

std::string TwinsText(std::string_view name, const std::string& dir,
                      const std::vector<std::string>& twins) {
  return std::string(name) + ": twins in " + dir + ": " + JoinNames(twins) +
         " differ only in case; kivran and hmb refuse both (code 5): remove "
         "the stray copy";
}

std::string FindBaseFile() {
  for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) {
    bool exists = false;
    std::int16_t r = DataFileExists(BaseFileNames[slot], &exists);
    // No directory, no base. Twins (code 5) count as present: something of
    // a base is there.
    if (r == kDosPathNotFound) return "";
    // Any other failing code counts as present too. This keeps hmb generate from writing into a
    // directory whose base files it could not look at.
    if (r != kDosOk || exists) return std::string(BaseFileNames[slot]);
  }
  return "";
}

bool UseExistingBase(const std::string& dir, std::ostream& err) {
  // The path must be set first, because FindBaseFile looks in DataPath. It stays set to `dir` even
  // when the answer is false.
  SetDataPath(dir);
  if (!FindBaseFile().empty()) return true;
  err << "hmb: " << dir << " holds no message base (no msgidx.bbs, "
      << "msginfo.bbs, msghdr.bbs, msgtxt.bbs or msgtoidx.bbs)\n";
  return false;
}

std::string CodeText(std::int16_t code) {
  std::string_view meaning;
  switch (code) {
    case kNotInIndex:
      meaning = "message not in the index";
      break;
    case kUnknownUser:
      meaning = "user not in users.bbs";
      break;
    case kBaseNotAppendable:
      meaning =
          "the base was changed by another program and cannot be "
          "appended to";
      break;
    case kBaseFull:
      meaning = "no room left in the base";
      break;
    default:
      meaning = DosCodeText(code);
      break;
  }
  return "code " + std::to_string(code) + " (" + std::string(meaning) + ")";
}

std::string BaseFailureText(std::int16_t code) {
  // These words are kept outside this function and outlive the call that left them, so a caller
  // that wants only its own failure clears them beforehand, as RecoverLeftPost does.
  std::string_view cause = LastBaseFailure();
  return cause.empty() ? CodeText(code) : std::string(cause);
}

std::string HexByte(std::uint8_t b) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02Xh", b);
  return hex;
}

std::string AttrText(std::uint8_t attr) {
  std::string s = HexByte(attr);
  static constexpr struct {
    std::uint8_t bit;
    const char* name;
  } kNames[] = {{kAttrNetPending, "net-pending"},   {kAttrNetmail, "netmail"},
                {kAttrPrivate, "private"},          {kAttrReceived, "received"},
                {kAttrEchoPending, "echo-pending"}, {kAttrLocal, "local"}};
  // Names come out in table order, not bit order. A set bit that is not in the table shows only in
  // the hex byte.
  for (const auto& n : kNames) {
    if ((attr & n.bit) != 0) s += std::string(" ") + n.name;
  }
  return s;
}

// Net and node are held as signed 16-bit numbers, so they are cast back to unsigned for printing:
// net 40000 is held as -25536 and still prints as 40000.
std::string AddrText(const NetAddr& a) {
  return std::to_string(a.zone) + ":" +
         std::to_string(static_cast<std::uint16_t>(a.net)) + "/" +
         std::to_string(static_cast<std::uint16_t>(a.node));
}

std::optional<NetAddr> ParseAddr(std::string_view s) {
  unsigned long parts[3];
  const char seps[3] = {':', '/', '\0'};
  const char* p = s.data();
  const char* end = s.data() + s.size();
  // Each round reads a number and then the separator after it; '\0' marks the last number, which
  // has none. For "2:2410/99" the rounds give 2, 2410 and 99.
  for (int i = 0; i < 3; ++i) {
    // For an unsigned type from_chars accepts no leading space or sign, and a number too big for
    // the type sets ec, so all of these end in nullopt.
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
    if (seps[i] != '\0') {
      if (p == end || *p != seps[i]) return std::nullopt;
      ++p;
    }
  }
  // Text left over is refused, so "2:2410/99.1" with a point does not parse. The ranges are
  // checked before the casts below, which would otherwise wrap a large number into a wrong
  // address.
  if (p != end || parts[0] > 255 || parts[1] > 65535 || parts[2] > 65535) {
    return std::nullopt;
  }
  return NetAddr{.zone = static_cast<std::uint8_t>(parts[0]),
                 .net = static_cast<std::int16_t>(parts[1]),
                 .node = static_cast<std::int16_t>(parts[2])};
}

NetAddr SystemAddr(const QuickCfg& cfg) {
  // The cast makes a negative stored zone count as a large one, so it too is above 255 and becomes
  // 0.
  return {.zone = ZoneByte(static_cast<std::uint16_t>(cfg.AddrZone())),
          .net = cfg.AddrNet(),
          .node = cfg.AddrNode()};
}

namespace {

// The netmail bit of the posted message `posted`, set under the base lock
// (taken as a post takes it, mbunlock.now and the attempts included).
std::int16_t SetNetmailBit(MsgHdr* posted) {
  RecordFile& info = Base().BaseFiles[kSlotMsgInfo];
  std::int16_t r = TakeBaseLock(info);
  if (r != kDosOk) return r;
  MsgHdr h;
  // The header is read again under the lock rather than written from *posted, so a change another
  // program made since the post is kept and only the one bit is added.
  r = ReadHeader(posted->MsgNum, &h);
  if (r == kDosOk) {
    h.MsgAttr |= kAttrNetmail;
    r = WriteHeader(h);
    // Copied only after the write succeeded; on failure the caller still holds the header as it
    // was posted.
    if (r == kDosOk) *posted = h;
  }
  ReleaseBaseLock(info);
  return r;
}

}  // namespace

std::int16_t PostNewMessage(const QuickCfg& cfg, const NewMessage& m,
                            MsgHdr* hdr, bool* posted) {
  BoardKind kind = BoardKindOf(m.board);
  InitHeader(hdr, m.from, m.to, m.subject, m.board, kind);
  // Must stand between InitHeader, which sets the board's attributes, and the private bit below:
  // later it would wipe that bit, earlier InitHeader would set the attributes again.
  if (m.incoming) hdr->MsgAttr = 0;
  if (m.is_private) hdr->MsgAttr |= kAttrPrivate;
  if (kind == kNetmailBoard) {
    NetAddr system = SystemAddr(cfg);
    NetAddr orig = m.orig.value_or(system);
    NetAddr dest = m.dest.value_or(m.incoming ? system : NetAddr{});
    // Written here, whatever origin it names: scanners export only local
    // mail, and PostMsg lists it for export.
    if (!m.incoming) hdr->MsgAttr |= kAttrLocal;
    hdr->OrigZone = orig.zone;
    hdr->OrigNet = orig.net;
    hdr->OrigNode = orig.node;
    hdr->DestZone = dest.zone;
    hdr->DestNet = dest.net;
    hdr->DestNode = dest.node;
  }
  LineList body;
  for (const std::string& line : m.lines) {
    // A line of more than 253 characters goes in pieces: PostMsg joins the
    // pieces again before it cuts the text into blocks.
    std::string rest = line + "\r\n";
    // A line of 300 characters makes 302 bytes with its CR LF and goes in as pieces of 255 and 47.
    // An empty line still gives one piece, the bare CR LF.
    for (std::size_t at = 0; at < rest.size(); at += 255) {
      AddLine(body, std::string_view(rest).substr(at, 255));
    }
  }
  std::int16_t r = PostMsg(hdr, body);
  // Set before the netmail bit is tried: if that step fails, the result is a failing code but
  // *posted is true, so the caller knows that posting again would make a second copy.
  if (posted != nullptr) *posted = r == kDosOk;
  if (r == kDosOk && m.incoming && kind == kNetmailBoard) {
    r = SetNetmailBit(hdr);
  }
  return r;
}

std::int16_t RecoverLeftPost(const std::string& dir, std::ostream& err) {
  bool exists = false;
  if (std::int16_t r = DataFileExists(kJournalName, &exists); r != kDosOk) {
    err << "hmb: " << kJournalName << " in " << dir
        << " cannot be looked at: " << CodeText(r) << "\n";
    return r;
  }
  if (!exists) return kDosOk;
  RecordFile info;
  // The base is not open yet, so msginfo.bbs is opened here just to carry the lock. The last
  // argument keeps it from being created when it is missing.
  std::int16_t r = OpenBaseFile(info, BaseFileNames[kSlotMsgInfo], 1, false);
  if (r == kDosOk) r = TakeBaseLock(info);
  if (r != kDosOk) {
    err << "hmb: cannot take the base lock on msginfo.bbs in " << dir
        << " to recover " << kJournalName << ": " << CodeText(r) << "\n";
    return r;
  }
  // Old words are cleared so that whatever is printed below comes from this recovery.
  SetBaseFailure("");
  SetBaseNotice("");
  r = RecoverJournal();
  // The lock is given up and the file closed before the result is looked at, so a failed recovery
  // does not leave the base locked.
  ReleaseBaseLock(info);
  (void)info.Close();
  if (r != kDosOk) {
    err << "hmb: the journal " << kJournalName << " in " << dir
        << " was not recovered: " << BaseFailureText(r) << "\n";
    return r;
  }
  if (!BaseNotice().empty()) err << "hmb: " << BaseNotice() << "\n";
  SetBaseNotice("");
  return kDosOk;
}

bool ReportLeftPost(const std::string& dir, std::ostream& err) {
  std::vector<std::uint8_t> bytes;
  if (std::int16_t r = ReadDataFile(kJournalName, &bytes); r != kDosOk) {
    err << "hmb: " << kJournalName << " in " << dir
        << " cannot be read: " << CodeText(r) << "\n";
    // A journal that cannot be read counts as left, since nothing shows that the base is whole.
    return true;
  }
  Journal journal;
  std::string why;
  const JournalRead read = DecodeJournal(std::move(bytes), &journal, &why);
  if (read == JournalRead::kNone) return false;
  // From here an empty `why` means a journal that can be recovered. A whole one must also pass
  // JournalBreaks; for one that did not decode, the words come from DecodeJournal.
  if (read == JournalRead::kWhole) why = JournalBreaks(journal);
  err << "hmb: " << kJournalName << " in " << dir;
  if (read == JournalRead::kCut) {
    err << " holds a journal cut short (its post wrote nothing of the base): "
           "kivran's next run or hmb repair removes it\n";
  } else if (!why.empty()) {
    err << " is no journal of kivran's (" << why
        << "): kivran will not open the base while it is there; hmb repair "
           "--discard drops it\n";
  } else {
    err << " holds a post that did not end: kivran's next run or hmb repair "
           "finishes or takes it back; nothing was changed here\n";
  }
  return true;
}

std::int16_t WriteRecords(std::string_view name,
                          const std::vector<std::uint8_t>& bytes,
                          std::uint16_t rec_size) {
  RecordFile f;
  std::int16_t r = OpenBaseFile(f, name, rec_size, /*create=*/true);
  if (r != 0) return r;
  r = f.Write(bytes);
  // Closed after a failed write too, and the write's code is returned ahead of the close's.
  std::int16_t c = f.Close();
  return r != 0 ? r : c;
}

QuickCfg MakeConfigRecord(std::string_view origin, const NetAddr& system,
                          std::string_view sysop) {
  QuickCfg cfg;
  // A view into cfg.Raw, so the writes below go straight into the record that is returned.
  std::span<std::uint8_t> raw(cfg.Raw);
  LenStr<60>(origin).ToBytes(raw.subspan(kCfgOriginTextAt));
  // The record gives the zone a 16-bit field while NetAddr holds a byte; SystemAddr narrows it
  // again when the record is read.
  PutInt16(raw, kCfgAddrZoneAt, system.zone);
  PutInt16(raw, kCfgAddrNetAt, system.net);
  PutInt16(raw, kCfgAddrNodeAt, system.node);
  PutInt16(raw, kCfgAddrPointAt, 0);
  LenStr<35>(sysop).ToBytes(raw.subspan(kCfgUserNameAt));
  return cfg;
}

}  // namespace kivran
