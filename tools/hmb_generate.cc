// hmb generate: a large message base made up from a seed, for measuring
// kivran on bases of a real BBS's size. The records are built with the
// record codecs and written whole; the same options and seed always give
// the same bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/text_file.h"
#include "msgbase/base_state.h"
#include "msgbase/records.h"
#include "responder/reply.h"
#include "strutil/strutil.h"
#include "tools/hmb.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

constexpr const char* kOrigin = "Kivran Benchmark BBS";
constexpr NetAddr kSystem = {.zone = 2, .net = 2410, .node = 99};

// splitmix64: the same numbers from the same seed on every machine (the
// distributions of <random> are not fixed by the standard).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // 0 .. n - 1; n > 0.
  std::size_t Below(std::size_t n) { return Next() % n; }
  template <typename T>
  void Shuffle(std::vector<T>& v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Below(i)]);
  }
  template <typename T, std::size_t N>
  const T& Pick(const std::array<T, N>& a) {
    return a[Below(N)];
  }

 private:
  std::uint64_t state_;
};

// Callers and addressees. None begins with the watched name, so that the
// scan hands over only the messages meant for it.
constexpr std::array<const char*, 16> kFirst = {
    "Joe",   "Jane",  "Fred",  "Anna", "Bert", "Carla", "Dave", "Eve",
    "Frank", "Greta", "Harry", "Ines", "Jack", "Karin", "Lars", "Mona"};
constexpr std::array<const char*, 12> kLast = {
    "Caller", "Reader", "Faraway", "Miller", "Baker",  "Smith",
    "Jansen", "Novak",  "Berg",    "Keller", "Wagner", "Olsen"};
constexpr std::array<const char*, 12> kSubjects = {
    "Hello",           "Question about the file areas",
    "Door games",      "Re: Modem settings",
    "For sale",        "Meeting on Friday",
    "Help needed",     "Re: Re: Upload ratio",
    "Thanks",          "New to the echo",
    "Software wanted", "Weekend"};
constexpr std::array<const char*, 24> kWords = {
    "the",  "board", "message", "modem", "file",   "area", "upload", "night",
    "call", "sysop", "echo",    "reply", "thanks", "baud", "node",   "door",
    "game", "net",   "point",   "mail",  "about",  "when", "will",   "here"};

// The reply template: four lines, as a sysop writes one.
const std::vector<std::string>& TemplateText() {
  static const std::vector<std::string> lines = {
      "Thank you for your message. Sam is away from the keyboard and will",
      "read it as soon as he is back. Urgent matters: call voice on the",
      "number in the bulletins, evenings only.", "  CoSysop, for Sam Sysop"};
  return lines;
}

std::string Name(Rng& rng) {
  return std::string(rng.Pick(kFirst)) + " " + rng.Pick(kLast);
}

// A text of `length` characters (length >= 1): words, lines ended by CR as
// tossers store them.
std::string Text(Rng& rng, std::size_t length) {
  std::string t;
  std::size_t line = 0;
  while (t.size() < length) {
    std::string w = rng.Pick(kWords);
    if (line + w.size() > 64) {
      t += '\r';
      line = 0;
    } else if (line > 0) {
      t += ' ';
      ++line;
    }
    t += w;
    line += w.size();
  }
  t.resize(length);
  return t;
}

// The blocks a reply of the template takes on a board of `kind`: each
// line with CR LF, and on echomail the empty line, tear and origin lines.
std::size_t ReplyBlocks(BoardKind kind) {
  std::size_t bytes = 0;
  for (const std::string& l : TemplateText()) bytes += l.size() + 2;
  if (kind == kEchomailBoard) {
    std::string origin =
        std::string(kOriginPrefix) + kOrigin + " (" +
        FormatAddress(kSystem.zone, kSystem.net, kSystem.node, 0).str() + ")";
    bytes += 2 + kTearLine.size() + 2 + origin.size() + 2;
  }
  return (bytes + 254) / 255;
}

std::uint8_t BoardType(int board, int scanned) {
  if (board == scanned) return kBoardTypeEchomail;
  if (board == (scanned == 2 ? 3 : 2)) return kBoardTypeNetmail;
  return board % 3 == 0 ? kBoardTypeEchomail : 0;
}

template <std::size_t N>
void Append(std::vector<std::uint8_t>& v,
            const std::array<std::uint8_t, N>& a) {
  v.insert(v.end(), a.begin(), a.end());
}

struct Files {
  std::vector<std::uint8_t> idx, hdr, txt, toidx, info, users, cfg, boards;
};

}  // namespace

int RunGenerate(const GenerateOptions& opt, std::ostream& out,
                std::ostream& err) {
  const std::size_t reply_blocks = ReplyBlocks(kEchomailBoard);
  const long final_blocks =
      opt.final_blocks > 0
          ? opt.final_blocks
          : 2L * opt.messages + static_cast<long>(opt.answered * reply_blocks);
  const long base_blocks =
      final_blocks - static_cast<long>(opt.answered * reply_blocks);
  std::string why;
  if (opt.boards < 1 || opt.boards > kBoardCount) {
    why = "--boards must be 1 to 200";
  } else if (opt.board < 1 || opt.board > opt.boards) {
    why = "--board must be one of the boards";
  } else if (opt.messages < 1 || opt.messages + opt.answered > kMaxIdxEntries) {
    why =
        "--messages and the replies to come must fit the 32767 entries of "
        "the index";
  } else if (opt.on_board < 1 || opt.on_board > opt.messages ||
             (opt.boards == 1 && opt.on_board != opt.messages)) {
    why = "--on-board must be 1 to --messages (all of them on one board)";
  } else if (opt.answered < 0 || opt.answered >= opt.on_board) {
    why =
        "--answered must be below --on-board (the board's first message "
        "counts as read)";
  } else if (base_blocks < opt.messages || final_blocks > 65535) {
    why =
        "--final-blocks leaves less than one block per message, or is "
        "above 65535";
  }
  if (!why.empty()) {
    err << "hmb: " << why << "\n";
    return kHmbUsage;
  }
  SetDataPath(opt.dir);
  if (std::string found = FindBaseFile(); !found.empty()) {
    err << "hmb: " << opt.dir << " already holds " << found
        << "; generate writes only into a directory without a base\n";
    return kHmbFailed;
  }

  Rng rng(opt.seed);
  // Which board each message is on: the scanned board's share spread at
  // random over the numbers, the rest dealt round the other boards.
  std::vector<std::uint8_t> board_of(static_cast<std::size_t>(opt.messages));
  for (std::size_t k = 0, other = 0; k < board_of.size(); ++k) {
    if (k < static_cast<std::size_t>(opt.on_board)) {
      board_of[k] = static_cast<std::uint8_t>(opt.board);
    } else {
      int b = static_cast<int>(other++ % (opt.boards - 1)) + 1;
      board_of[k] = static_cast<std::uint8_t>(b >= opt.board ? b + 1 : b);
    }
  }
  rng.Shuffle(board_of);
  // The messages to the watched name: any of the board's but its first.
  std::vector<std::size_t> on_board;
  for (std::size_t k = 0; k < board_of.size(); ++k) {
    if (board_of[k] == opt.board) on_board.push_back(k);
  }
  std::vector<std::size_t> candidates(on_board.begin() + 1, on_board.end());
  rng.Shuffle(candidates);
  std::vector<bool> to_sysop(board_of.size(), false);
  for (int i = 0; i < opt.answered; ++i) to_sysop[candidates[i]] = true;

  Files f;
  MsgInfo info{.LowMsg = 1,
               .HighMsg = static_cast<std::int16_t>(opt.messages),
               .TotalMsgs = static_cast<std::int16_t>(opt.messages)};
  const std::size_t n = board_of.size();
  const std::size_t per = static_cast<std::size_t>(base_blocks) / n;
  const std::size_t extra = static_cast<std::size_t>(base_blocks) % n;
  std::uint16_t next_block = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t board = board_of[k];
    ++info.ActiveMsgs[board - 1];
    const std::uint8_t type = BoardType(board, opt.board);
    // Spread the blocks left over evenly, so that the total is exact.
    std::size_t blocks = per + ((k + 1) * extra / n - k * extra / n);
    MsgHdr h;
    h.MsgNum = static_cast<std::int16_t>(k + 1);
    h.Board = board;
    h.StartBlock = next_block;
    h.NumBlocks = static_cast<std::int16_t>(blocks);
    // Mail as the BBS and the tosser leave it: local on local boards,
    // tossed (neither local nor waiting for export) on the others.
    if (type == kBoardTypeNetmail) {
      h.MsgAttr = kAttrNetmail;
      h.OrigZone = 2;
      h.OrigNet = static_cast<std::int16_t>(2400 + rng.Below(20));
      h.OrigNode = static_cast<std::int16_t>(1 + rng.Below(200));
      h.DestZone = kSystem.zone;
      h.DestNet = kSystem.net;
      h.DestNode = kSystem.node;
    } else if (type == 0) {
      h.MsgAttr = kAttrLocal;
    }
    const auto day = static_cast<std::int32_t>(k * 336 / n);
    const auto minute = static_cast<std::int32_t>(rng.Below(24 * 60));
    std::string date = DateText(day / 28 + 1, day % 28 + 1, 26);
    std::string time = TwoDigits(minute / 60) + ":" + TwoDigits(minute % 60);
    h.PostDate = date;
    h.PostTime = time;
    bool first_on_board = k == on_board.front();
    h.WhoTo = to_sysop[k]                           ? std::string(kBenchWatched)
              : first_on_board || rng.Below(4) == 0 ? std::string("All")
                                                    : Name(rng);
    h.WhoFrom = Name(rng);
    h.Subject = rng.Pick(kSubjects);
    std::string text = Text(rng, (blocks - 1) * 255 + 1 + rng.Below(255));
    for (std::size_t b = 0; b < blocks; ++b) {
      Append(f.txt, EncodeTextBlock(TextBlock(
                        std::string_view(text).substr(b * 255, 255))));
    }
    next_block = static_cast<std::uint16_t>(next_block + blocks);
    Append(f.idx, EncodeMsgIdx({.MsgNum = h.MsgNum, .Board = board}));
    Append(f.hdr, EncodeMsgHdr(h));
    Append(f.toidx, EncodeMsgToIdx(h.WhoTo));
  }
  Append(f.info, EncodeMsgInfo(info));

  Append(f.cfg, MakeConfigRecord(kOrigin, kSystem, kBenchWatched).Raw);
  for (int b = 1; b <= opt.boards; ++b) {
    BoardRec rec;
    rec.Raw[BoardRec::kBoardTypeAt] = BoardType(b, opt.board);
    Append(f.boards, rec.Raw);
  }
  // The sysop, the sender of the replies, and the callers.
  std::vector<std::string> users = {kBenchWatched, kSampleCoSysop};
  for (const char* first : kFirst) {
    for (const char* last : kLast)
      users.push_back(std::string(first) + " " + last);
  }
  for (const std::string& name : users) {
    UserRec rec;
    LenStr<35>(name).ToBytes(rec.Raw);
    Append(f.users, rec.Raw);
  }

  const struct {
    std::string_view name;
    const std::vector<std::uint8_t>* bytes;
    std::size_t rec_size;
  } writes[] = {{BaseFileNames[kSlotMsgInfo], &f.info, kMsgInfoSize},
                {BaseFileNames[kSlotMsgIdx], &f.idx, kMsgIdxSize},
                {BaseFileNames[kSlotMsgHdr], &f.hdr, kMsgHdrSize},
                {BaseFileNames[kSlotMsgTxt], &f.txt, kTextBlockSize},
                {BaseFileNames[kSlotMsgToIdx], &f.toidx, kMsgToIdxSize},
                {kUsersFileName, &f.users, kUserRecSize},
                {kQuickCfgFileName, &f.cfg, kQuickCfgSize},
                {kMsgCfgFileName, &f.boards, kBoardRecSize}};
  for (const auto& w : writes) {
    std::int16_t r =
        WriteRecords(w.name, *w.bytes, static_cast<std::uint16_t>(w.rec_size));
    if (r != 0) {
      err << "hmb: cannot write " << Base().DataPath << w.name << ": "
          << CodeText(r) << "\n";
      return kHmbFailed;
    }
  }

  std::string template_name;
  if (!opt.templates.empty()) {
    SetDataPath(opt.templates);
    template_name =
        Base().DataPath + "KIVRAN" + std::to_string(opt.board) + ".Txt";
    TextFile t;
    t.Assign(template_name);
    std::int16_t r = t.Create();
    for (const std::string& line : TemplateText()) {
      if (r == 0) r = t.WriteLine(line);
    }
    std::int16_t c = t.IsOpen() ? t.Close() : std::int16_t{0};
    if (r != 0 || c != 0) {
      err << "hmb: cannot write " << template_name << ": "
          << CodeText(r != 0 ? r : c) << "\n";
      return kHmbFailed;
    }
  }
  SetDataPath(opt.dir);
  out << "Generated " << opt.messages << " messages on " << opt.boards
      << " boards in " << Base().DataPath << " (seed " << opt.seed << ")\n"
      << "  board " << opt.board << " (echomail): " << opt.on_board
      << " messages, " << opt.answered << " to " << kBenchWatched << "\n"
      << "  msgtxt.bbs: " << base_blocks << " blocks, " << final_blocks
      << " after " << opt.answered << " replies of " << reply_blocks
      << " blocks\n";
  if (!template_name.empty()) out << "  template " << template_name << "\n";
  return kHmbOk;
}

}  // namespace kivran
