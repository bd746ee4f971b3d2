/*
 * Builds message bases in a scratch data directory, posts to them and compares the bytes on disk
 * and the base in memory with values worked out by hand. A typical test lays down the files with
 * BaseBuilder, names the directory and the user, opens the base, fills a header with InitHeader
 * and hands it to PostMsg. The order matters, because the open works from the data path set before
 * it and the header is numbered from the opened base. Base() is state of the whole process, so the
 * fixture resets it around its tests, and loops that build several bases close one before opening
 * the next. The fake host counts file operations and makes a chosen one fail, throw or end the
 * process, which is how the undo of a post is exercised at each of its writes.
 */
#include "msgbase/post.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_codes.h"
#include "linelist/linelist.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "msgbase/open_base.h"
#include "msgbase/records.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/forked_child.h"
#include "testing/lock_holder.h"
#include "testing/program_state.h"

namespace kivran {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A message text from its lines.
class Text {
 public:
  // The lines carry their own line ends, because a post joins them as they stand: {"Hello\r\n",
  // "", "World\r\n"} becomes 14 characters, with nothing added for the empty line.
  Text(std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines) AddLine(list_, line);
  }
  // Gives a reference to the list inside, so the Text has to outlive the post that is passed
  // `*text`.
  const LineList& operator*() const { return list_; }

 private:
  LineList list_;
};

// Little-endian and string[N] fields written by hand, so the expected bytes
// do not come from the codecs under use.
void Put16(Bytes& b, std::size_t at, int v) {
  // The masks also make negative numbers come out right: -1 is written as FF FF, the message
  // number that IdxBytes(-1, 1) gives a deleted entry.
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
void PutStr(Bytes& b, std::size_t at, std::string_view s) {
  // The length goes in one byte, so `s` may have at most 255 characters, which TextBlocks uses in
  // full. Bytes behind the string are left alone and stay zero in the buffers made below.
  b[at] = static_cast<std::uint8_t>(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    b[at + 1 + i] = static_cast<std::uint8_t>(s[i]);
  }
}
// Takes `a` by value, so the bytes of a snapshot passed in stay as they were and can be compared
// again.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The header fields that a plain post fills. What has no field here is expected to be zero, so
// comparing a whole record also shows that the reply links at offsets 2 and 4 stayed empty.
struct HdrFields {
  int num;
  int start_block;
  int num_blocks;
  std::uint8_t attr;
  std::uint8_t board;
  std::string_view time, date, to, from, subject;
};
Bytes HdrBytes(const HdrFields& f) {
  // Each string takes its length byte plus its full width, whatever it holds: time at 27 takes 1 +
  // 5 and ends at 33, date takes 1 + 8 and ends at 42, the two names take 1 + 35 each and end at
  // 78 and 114.
  Bytes b(kMsgHdrSize, 0);
  Put16(b, 0, f.num);
  Put16(b, 8, f.start_block);
  Put16(b, 10, f.num_blocks);
  b[24] = f.attr;
  b[26] = f.board;
  PutStr(b, 27, f.time);
  PutStr(b, 33, f.date);
  PutStr(b, 42, f.to);
  PutStr(b, 78, f.from);
  PutStr(b, 114, f.subject);
  return b;
}
Bytes IdxBytes(int num, std::uint8_t board) {
  Bytes b(kMsgIdxSize, 0);
  Put16(b, 0, num);
  b[2] = board;
  return b;
}
Bytes ToIdxBytes(std::string_view name) {
  Bytes b(kMsgToIdxSize, 0);
  PutStr(b, 0, name);
  return b;
}
// One record of msgtxt.bbs: a length byte, up to 255 characters and zeros to the end. The zeros
// make a comparison fail if characters of an earlier text were left behind a short one.
Bytes BlockBytes(std::string_view text) {
  Bytes b(kTextBlockSize, 0);
  PutStr(b, 0, text);
  return b;
}

// The in-memory base that a failed post must leave as it was.
struct Memory {
  Bytes info;
  // The capacity is compared as well as the count, so a refused or undone post that had left the
  // table grown would be noticed.
  std::int16_t count, capacity;
  std::vector<std::pair<std::int16_t, std::uint8_t>> table;
  bool operator==(const Memory&) const = default;
};
Memory MemoryNow() {
  const MsgBaseState& base = Base();
  // Encoding the counters to their disk form lets one comparison cover the whole record without
  // naming its fields.
  std::array<std::uint8_t, kMsgInfoSize> info = EncodeMsgInfo(base.BaseInfo);
  Memory m{
      Bytes(info.begin(), info.end()), base.IdxCount, base.IdxCapacity, {}};
  for (const MsgIdx& e : base.IdxTable) m.table.emplace_back(e.MsgNum, e.Board);
  return m;
}

class PostTest : public testing::Test {
 protected:
  void SetUp() override { ResetProgramState(); }
  void TearDown() override {
    // Some tests close the base themselves, so it is closed here only if still open. This has to
    // come before the reset, since BaseOpen is part of the state being reset.
    if (Base().BaseOpen) (void)CloseMsgBase();
    ResetProgramState();
  }

  // The base of the worked example: positions 0..49, nine of them deleted,
  // the 41 live messages numbered 1..41 on boards 1 to 3, one block each.
  void BuildExample() {
    int num = 0;
    for (int pos = 0; pos < 50; ++pos) {
      // Positions 4, 9, ... 44 are deleted, nine in number. Position 49 would fit the pattern too,
      // but the limit of 45 keeps it live, so the index ends with message 41, the highest number.
      if (pos % 5 == 4 && pos < 45) {
        b_.AddDeleted(static_cast<std::uint8_t>(1 + pos % 3));
        continue;
      }
      ++num;
      // Numbers and positions drift apart by one at each deleted entry, so a test that mixed them
      // up would fail. The boards go round by number: message 1 is on board 2, message 2 on board
      // 3 and message 3 on board 1.
      b_.AddMessage({.num = static_cast<std::int16_t>(num),
                     .board = static_cast<std::uint8_t>(1 + num % 3),
                     .from = "Joe",
                     .to = "Sysop",
                     .subject = "Hi",
                     .text = "Message " + std::to_string(num) + "\r\n"});
    }
  }

  void Open() {
    SetDataPath(b_.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
  }

  // Every file of the data directory but the peers' unlock request.
  FileSnapshot Files() const {
    FileSnapshot s = b_.Snapshot();
    // A post that has to wait for the lock may create this file even when it then fails, and that
    // is not part of what it undoes, so it must not count as a difference.
    s.erase(std::string(kUnlockRequestName));
    return s;
  }

  // Unless a test sets another time, its clock stands at 09:07 on 12-24-94, which the expected
  // headers rely on.
  ScopedFakeHost host_;
  BaseBuilder b_;
};

TEST_F(PostTest, ExampleAppendsToEveryFile) {
  BuildExample();
  Open();
  // Fixes the starting point that the numbers below are derived from: 41 is the highest live
  // number, while 50 counts the deleted entries as well.
  ASSERT_EQ(Base().BaseInfo.HighMsg, 41);
  ASSERT_EQ(Base().IdxCount, 50);
  FileSnapshot before = Files();
  MsgInfo info = Base().BaseInfo;

  MsgHdr hdr;
  InitHeader(&hdr, "CoSysop", "Joe Bloggs", "Re: Hi", 2, kEchomailBoard);
  // InitHeader gives an echomail board 0x60, and the private bit makes it the 0x68 expected in the
  // header. The post must store the attributes as the caller left them.
  hdr.MsgAttr |= kAttrPrivate;
  Text text = {"Hello\r\n", "", "World\r\n"};
  ASSERT_EQ(PostMsg(&hdr, *text), 0);

  EXPECT_EQ(hdr.MsgNum, 42);
  // The 41 live messages have one block each, in blocks 0 to 40, so the new text starts at block
  // 41.
  EXPECT_EQ(hdr.StartBlock, 41);
  EXPECT_EQ(hdr.NumBlocks, 1);
  FileSnapshot after = Files();
  EXPECT_EQ(after["msghdr.bbs"],
            Concat(before["msghdr.bbs"], HdrBytes({.num = 42,
                                                   .start_block = 41,
                                                   .num_blocks = 1,
                                                   .attr = 0x68,
                                                   .board = 2,
                                                   .time = "09:07",
                                                   .date = "12-24-94",
                                                   .to = "Joe Bloggs",
                                                   .from = "CoSysop",
                                                   .subject = "Re: Hi"})));
  EXPECT_EQ(after["msgidx.bbs"], Concat(before["msgidx.bbs"], IdxBytes(42, 2)));
  EXPECT_EQ(after["msgtoidx.bbs"],
            Concat(before["msgtoidx.bbs"], ToIdxBytes("Joe Bloggs")));
  EXPECT_EQ(after["msgtxt.bbs"],
            Concat(before["msgtxt.bbs"], BlockBytes("Hello\r\nWorld\r\n")));
  // Starts from the old record and changes three numbers: HighMsg at 2, TotalMsgs at 4 and the
  // count of board 2 at 6 + 2 * (2 - 1) = 8. A change to anything else in the record makes the
  // comparison fail.
  Bytes want_info = before["msginfo.bbs"];
  Put16(want_info, 2, 42);
  Put16(want_info, 4, info.TotalMsgs + 1);
  Put16(want_info, 6 + 2 * 1, info.ActiveMsgs[1] + 1);
  EXPECT_EQ(after["msginfo.bbs"], want_info);
  // The list holds positions in the index, not message numbers: message 42 sits at position 50.
  EXPECT_EQ(after["echomail.bbs"], (Bytes{50, 0}));
  // The journal was emptied after the last write, written over with zeros
  // over all it held; the close removes it.
  EXPECT_FALSE(after["KIVRAN.JNL"].empty());
  // The length is taken from the file itself, so the test does not depend on how long the
  // journal's description is.
  EXPECT_EQ(after["KIVRAN.JNL"], Bytes(after["KIVRAN.JNL"].size(), 0));
  // Nothing else was written or created.
  for (const char* name :
       {"msghdr.bbs", "msgidx.bbs", "msgtoidx.bbs", "msgtxt.bbs", "msginfo.bbs",
        "echomail.bbs", "KIVRAN.JNL"}) {
    // Both snapshots lose the names checked above, so what remains must be equal. Erasing a name
    // that a snapshot does not hold, such as echomail.bbs before the post, does nothing.
    after.erase(name);
    before.erase(name);
  }
  EXPECT_EQ(after, before);

  EXPECT_EQ(Base().BaseInfo.HighMsg, 42);
  EXPECT_EQ(Base().BaseInfo.LowMsg, 1);
  EXPECT_EQ(Base().BaseInfo.TotalMsgs, info.TotalMsgs + 1);
  EXPECT_EQ(Base().BaseInfo.ActiveMsgs[1], info.ActiveMsgs[1] + 1);
  EXPECT_EQ(Base().IdxCount, 51);
  EXPECT_EQ(MsgPos(42), 50);
  // No pause, no request to the peers, and the base lock is free again.
  EXPECT_TRUE(host_->Pauses().empty());
  EXPECT_FALSE(b_.Exists(kUnlockRequestName));
  {
    // A lock on an open file description of its own conflicts with a lock held through another one
    // even inside one process, so this can be held only if the post let go. The braces end the
    // holder before the base is closed.
    RangeLockHolder other(b_.Path("msginfo.bbs"), kBaseLockStart,
                          kBaseLockLength, RangeLockHolder::Kind::kOfd);
    EXPECT_TRUE(other.Held());
  }
  ASSERT_EQ(CloseMsgBase(), 0);
  EXPECT_FALSE(b_.Exists("KIVRAN.JNL"));
}

TEST_F(PostTest, TextBlocks) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> blocks;
  };
  // The cases stand on both sides of the block size. 100 and 155 characters from two lines fill
  // one block exactly, while one more character needs a second block that holds just that one.
  const std::string s255(255, 'a');
  const Case cases[] = {
      {"empty", {}, {}},
      {"empty lines", {"", ""}, {}},
      {"255", {s255.substr(0, 100), s255.substr(100)}, {s255}},
      {"256", {s255, "b"}, {s255, "b"}},
      // After the longer texts of the cases before in the same process:
      // nothing of theirs is left in the block.
      {"short after long", {"bc"}, {"bc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder b;
    // One message with one block is there first, so the post must get number 8, position 1 and
    // block 1 in each of the cases.
    b.AddMessage({.num = 7, .board = 4, .to = "Al", .text = "x"});
    SetDataPath(b.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    Bytes text_before = b.ReadFile("msgtxt.bbs");

    MsgHdr hdr;
    InitHeader(&hdr, "Me", "Al", "Hi", 4, kLocalBoard);
    LineList lines;
    for (const std::string& l : c.lines) AddLine(lines, l);
    ASSERT_EQ(PostMsg(&hdr, lines), 0);

    // Holds for the empty text too: its header names the next block, 1, with a count of 0, and
    // msgtxt.bbs does not grow.
    EXPECT_EQ(hdr.StartBlock, 1);
    EXPECT_EQ(hdr.NumBlocks, static_cast<std::int16_t>(c.blocks.size()));
    Bytes want = text_before;
    for (const std::string& block : c.blocks) {
      want = Concat(want, BlockBytes(block));
    }
    EXPECT_EQ(b.ReadFile("msgtxt.bbs"), want);
    EXPECT_EQ(b.ReadHeader(1).StartBlock, 1);
    EXPECT_EQ(b.ReadHeader(1).NumBlocks,
              static_cast<std::int16_t>(c.blocks.size()));
    EXPECT_EQ(b.ReadHeader(1).MsgNum, 8);
    ASSERT_EQ(CloseMsgBase(), 0);
  }
}

TEST_F(PostTest, IndexGrowsPastItsSpareRoomKeepingEarlierEntries) {
  BuildExample();
  Open();
  const std::vector<MsgIdx> on_disk = b_.ReadIndex();
  // Loaded with room for an eighth more and 16: 50 + 6 + 16.
  ASSERT_EQ(Base().IdxCapacity, 72);
  // Taken before the posts, because the table may move to new memory when it grows. The copy shows
  // whether the 50 loaded entries came through unchanged.
  Memory start = MemoryNow();
  // 22 posts fill the spare room, positions 50 to 71. The 23rd needs entry number 73, so it is the
  // one that makes the table grow, from 72 to 108.
  for (int k = 1; k <= 23; ++k) {
    MsgHdr hdr;
    InitHeader(&hdr, "Me", "You", "Hi", 3, kLocalBoard);
    Text text = {"x"};
    ASSERT_EQ(PostMsg(&hdr, *text), 0);
    // Grown by half: room for 36 more instead of 16.
    EXPECT_EQ(Base().IdxCapacity, k < 23 ? 72 : 72 + 36);
  }
  EXPECT_EQ(Base().IdxCount, 73);
  Memory end = MemoryNow();
  for (std::size_t p = 0; p < 50; ++p) {
    EXPECT_EQ(end.table[p], start.table[p]) << p;
  }
  std::vector<MsgIdx> now = b_.ReadIndex();
  ASSERT_EQ(now.size(), 73u);
  for (std::size_t p = 0; p < 73; ++p) {
    SCOPED_TRACE(p);
    // With nine deleted entries among the first 50, a new message at position p has number p - 8:
    // position 50 holds 42 and position 72 holds 64, which is 41 + 23.
    int want_num = p < 50 ? on_disk[p].MsgNum : static_cast<int>(p) - 8;
    EXPECT_EQ(now[p].MsgNum, want_num);
    EXPECT_EQ(end.table[p].first, want_num);
    if (p >= 50) {
      EXPECT_EQ(MsgPos(static_cast<std::int16_t>(want_num)),
                static_cast<std::int16_t>(p));
      EXPECT_EQ(b_.ReadHeader(static_cast<int>(p)).MsgNum, want_num);
    }
  }
}

TEST_F(PostTest, OutboundListFollowsTheAttributes) {
  struct Case {
    // In these rows bit 0x04 goes with netmail.bbs, even beside 0x20 as in 0x24. 0x20 without 0x04
    // goes with echomail.bbs, and 0x40 or 0x48 with neither list.
    std::uint8_t attr;
    const char* list;  // nullptr: none
  };
  const Case cases[] = {
      {0x06, "netmail.bbs"},  {0x0E, "netmail.bbs"}, {0x60, "echomail.bbs"},
      {0x68, "echomail.bbs"}, {0x40, nullptr},       {0x48, nullptr},
      {0x24, "netmail.bbs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attr " << int{c.attr});
    BaseBuilder b;
    // Two messages take positions 0 and 1, so the post's entry must be position 2, stored as the
    // bytes 2, 0.
    b.AddMessage({.num = 1, .board = 1, .to = "Al"});
    b.AddMessage({.num = 2, .board = 1, .to = "Al"});
    SetDataPath(b.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    MsgHdr hdr;
    InitHeader(&hdr, "Me", "Al", "Hi", 1, kLocalBoard);
    // Set after InitHeader, which had given the attributes of a local board. The list is thus
    // shown to follow the header's attributes and not the kind of board.
    hdr.MsgAttr = c.attr;
    Text text = {"x"};
    ASSERT_EQ(PostMsg(&hdr, *text), 0);
    // A missing list is created and holds exactly the new position.
    for (const char* name : {"netmail.bbs", "echomail.bbs"}) {
      if (c.list != nullptr && std::string_view(name) == c.list) {
        EXPECT_EQ(b.ReadFile(name), (Bytes{2, 0})) << name;
      } else {
        EXPECT_FALSE(b.Exists(name)) << name;
      }
    }
    ASSERT_EQ(CloseMsgBase(), 0);
  }
}

TEST_F(PostTest, OutboundListKeepsEachPositionOnce) {
  BuildExample();
  // Position 50, the one the new message will take, is in the netmail list already, as an earlier
  // entry could have left it. The post must find it in the middle and leave the order alone.
  b_.SetMailList(kNetmailList, {3, 50, 7});
  b_.SetMailList(kEchomailList, {9});
  Open();
  MsgHdr hdr;
  InitHeader(&hdr, "Me", "Al", "Hi", 1, kNetmailBoard);
  Text text = {"x"};
  ASSERT_EQ(PostMsg(&hdr, *text), 0);
  EXPECT_EQ(b_.ReadMailList(kNetmailList), (MailList{3, 50, 7}));
  EXPECT_EQ(b_.ReadMailList(kEchomailList), (MailList{9}));

  // Direct: a new position goes at the end, an odd stray byte is no entry.
  b_.WriteFile("echomail.bbs", {9, 0, 0xAB});
  EXPECT_EQ(AddToMailList(51, kEchomailList), 0);
  EXPECT_EQ(b_.ReadFile("echomail.bbs"), (Bytes{9, 0, 51, 0}));
  // Adding a position that is there must leave the bytes as they are, so repeating the call does
  // no harm.
  EXPECT_EQ(AddToMailList(9, kEchomailList), 0);
  EXPECT_EQ(b_.ReadFile("echomail.bbs"), (Bytes{9, 0, 51, 0}));
}

TEST_F(PostTest, AddToMailListReportsEveryFailure) {
  struct Case {
    FileOp op;
    std::int16_t code;
  };
  const Case cases[] = {{FileOp::kOpen, 4},    {FileOp::kSize, 162},
                        {FileOp::kRead, 162},  {FileOp::kWrite, 101},
                        {FileOp::kClose, 162}, {FileOp::kResolve, 5}};
  b_.AddMessage({.num = 1, .board = 1});
  // The one entry gives the call something to read. Position 5 is not in the list, so the call
  // goes on to its write and close instead of ending early.
  b_.SetMailList(kNetmailList, {0});
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Makes the next operation of this kind fail, counted from here. Its code must come back from
    // AddToMailList unchanged.
    host_->FailNth(c.op, 1, c.code);
    EXPECT_EQ(AddToMailList(5, kNetmailList), c.code);
  }
}

TEST_F(PostTest, InitHeaderCutsAndZeroesTheRest) {
  b_.AddMessage({.num = 9, .board = 1});
  Open();
  // Each string is longer than its field: names are cut from 40 to 35 characters and the subject
  // from 80 to 72.
  const std::string from(40, 'f'), to(40, 't'), subject(80, 's');
  const struct {
    BoardKind kind;
    std::uint8_t attr;
  } kinds[] = {
      {kNetmailBoard, 0x06}, {kEchomailBoard, 0x60}, {kLocalBoard, 0x40}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(int{k.kind});
    MsgHdr hdr;
    hdr.StartBlock = 77;  // stale fields are cleared
    hdr.DestNet = 5;
    InitHeader(&hdr, from, to, subject, 200, k.kind);
    // Comparing the encoded record covers the fields that InitHeader has to zero, not just those
    // it fills.
    std::array<std::uint8_t, kMsgHdrSize> got = EncodeMsgHdr(hdr);
    EXPECT_EQ(Bytes(got.begin(), got.end()),
              HdrBytes({.num = 10,
                        .start_block = 0,
                        .num_blocks = 0,
                        .attr = k.attr,
                        .board = 200,
                        .time = "09:07",
                        .date = "12-24-94",
                        .to = std::string_view(to).substr(0, 35),
                        .from = std::string_view(from).substr(0, 35),
                        .subject = std::string_view(subject).substr(0, 72)}));
  }
  // Nothing is written and nothing counted.
  EXPECT_EQ(Base().BaseInfo.HighMsg, 9);
  EXPECT_EQ(b_.ReadMsgInfo().HighMsg, 9);
}

// Month, day and year come in that order with leading zeros, and the year keeps its last two
// digits: 2001 gives 01 and 2000 gives 00.
TEST(StampNowTest, TwoDigitsEach) {
  struct Case {
    DateTime now;
    const char* time;
    const char* date;
  };
  const Case cases[] = {
      {{.year = 2001, .month = 1, .day = 5, .hour = 9, .minute = 7},
       "09:07",
       "01-05-01"},
      {{.year = 1999, .month = 12, .day = 31, .hour = 23, .minute = 59},
       "23:59",
       "12-31-99"},
      {{.year = 2000, .month = 2, .day = 29, .hour = 0, .minute = 0},
       "00:00",
       "02-29-00"},
      {{.year = 1980, .month = 10, .day = 10, .hour = 10, .minute = 10},
       "10:10",
       "10-10-80"},
  };
  ScopedFakeHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    host->SetNow(c.now);
    LenStr<5> time;
    LenStr<8> date;
    StampNow(&time, &date);
    EXPECT_EQ(time.view(), c.time);
    EXPECT_EQ(date.view(), c.date);
  }
}

TEST_F(PostTest, MessageOfAnotherProgramIsKeptAndOursGoesAfterIt) {
  BuildExample();
  Open();
  MsgHdr hdr;
  InitHeader(&hdr, "Me", "Al", "Re: Hi", 2, kEchomailBoard);
  // The header is numbered from the base as it was at the open. The other program then takes the
  // same number, so the post has to number it anew under the lock.
  ASSERT_EQ(hdr.MsgNum, 42);
  // Another program adds message 42 at position 50 after our open.
  b_.AddMessage({.num = 42,
                 .board = 1,
                 .from = "Them",
                 .to = "Sysop",
                 .subject = "Theirs",
                 .text = "their text"});
  FileSnapshot theirs = Files();
  // Read after the other program's message, so the counters expected below are its values plus one
  // and not those of our open.
  MsgInfo their_info = b_.ReadMsgInfo();

  Text text = {"ours"};
  ASSERT_EQ(PostMsg(&hdr, *text), 0);
  EXPECT_EQ(hdr.MsgNum, 43);
  // Their text took block 41, so ours moves on to 42, just as its number and its position move up
  // by one.
  EXPECT_EQ(hdr.StartBlock, 42);
  FileSnapshot after = Files();
  EXPECT_EQ(after["msghdr.bbs"],
            Concat(theirs["msghdr.bbs"], HdrBytes({.num = 43,
                                                   .start_block = 42,
                                                   .num_blocks = 1,
                                                   .attr = 0x60,
                                                   .board = 2,
                                                   .time = "09:07",
                                                   .date = "12-24-94",
                                                   .to = "Al",
                                                   .from = "Me",
                                                   .subject = "Re: Hi"})));
  EXPECT_EQ(after["msgidx.bbs"], Concat(theirs["msgidx.bbs"], IdxBytes(43, 2)));
  EXPECT_EQ(after["msgtoidx.bbs"],
            Concat(theirs["msgtoidx.bbs"], ToIdxBytes("Al")));
  EXPECT_EQ(after["msgtxt.bbs"],
            Concat(theirs["msgtxt.bbs"], BlockBytes("ours")));
  EXPECT_EQ(after["echomail.bbs"], (Bytes{51, 0}));
  MsgInfo info = b_.ReadMsgInfo();
  EXPECT_EQ(info.HighMsg, 43);
  EXPECT_EQ(info.TotalMsgs, their_info.TotalMsgs + 1);
  // Board 1 counts their message already and must not change. Ours is counted on board 2 alone.
  EXPECT_EQ(info.ActiveMsgs[0], their_info.ActiveMsgs[0]);
  EXPECT_EQ(info.ActiveMsgs[1], their_info.ActiveMsgs[1] + 1);
  // The post also takes their entry into memory, 50 + 1 + 1, so that both messages can be found by
  // number without opening the base again.
  EXPECT_EQ(Base().IdxCount, 52);
  EXPECT_EQ(MsgPos(42), 50);
  EXPECT_EQ(MsgPos(43), 51);
}

TEST_F(PostTest, HigherHighMsgOnDiskNumbersOursAfterIt) {
  BuildExample();
  Open();
  MsgHdr hdr;
  InitHeader(&hdr, "Me", "Al", "Hi", 2, kLocalBoard);
  ASSERT_EQ(hdr.MsgNum, 42);
  // Another program has used up numbers 42 to 45 without leaving records.
  MsgInfo theirs = b_.ReadMsgInfo();
  theirs.HighMsg = 45;
  // Raising the total as well shows that the post adds to the counters on disk. Writing back those
  // held in memory would lose the other program's 2.
  theirs.TotalMsgs = static_cast<std::int16_t>(theirs.TotalMsgs + 2);
  b_.SetMsgInfo(theirs);

  Text text = {"x"};
  ASSERT_EQ(PostMsg(&hdr, *text), 0);
  EXPECT_EQ(hdr.MsgNum, 46);
  // The number follows HighMsg, 45 + 1, while the position follows the length of the index, which
  // did not grow and still gives 50.
  EXPECT_EQ(b_.ReadHeader(50).MsgNum, 46);
  EXPECT_EQ(b_.ReadIndex().back().MsgNum, 46);
  MsgInfo info = b_.ReadMsgInfo();
  EXPECT_EQ(info.HighMsg, 46);
  EXPECT_EQ(info.TotalMsgs, theirs.TotalMsgs + 1);
  EXPECT_EQ(info.ActiveMsgs[1], theirs.ActiveMsgs[1] + 1);
  EXPECT_EQ(MsgPos(46), 50);
}

TEST_F(PostTest, BaseUnfitOrFullIsLeftAsItWas) {
  struct Case {
    const char* name;
    // Run between the open and the post, so the base in memory still describes the files as they
    // were before the change.
    void (*change)(BaseBuilder& b);  // after the open
    std::uint8_t attr;
    std::int16_t result;
  };
  const Case cases[] = {
      {"msghdr.bbs one record longer",
       [](BaseBuilder& b) {
         // 51 headers against 50 index entries: an appended header would land at position 51 while
         // its index entry landed at 50.
         b.WriteFile("msghdr.bbs",
                     Concat(b.ReadFile("msghdr.bbs"), Bytes(kMsgHdrSize, 1)));
       },
       0x40, kBaseNotAppendable},
      {"msgtoidx.bbs one record shorter",
       [](BaseBuilder& b) {
         b.TruncateFile("msgtoidx.bbs", 49 * kMsgToIdxSize);
       },
       0x40, kBaseNotAppendable},
      {"packed: all three shorter",
       [](BaseBuilder& b) {
         // The three files still agree with each other. What gives the change away is that they
         // hold 49 records where memory has 50.
         b.TruncateFile("msgidx.bbs", 49 * kMsgIdxSize);
         b.TruncateFile("msghdr.bbs", 49 * kMsgHdrSize);
         b.TruncateFile("msgtoidx.bbs", 49 * kMsgToIdxSize);
       },
       0x40, kBaseNotAppendable},
      {"HighMsg lowered",
       [](BaseBuilder& b) {
         MsgInfo info = b.ReadMsgInfo();
         // Message 50 is still in the index, so numbering on from 40 would give out 41, a number
         // already in use.
         info.HighMsg = 40;
         b.SetMsgInfo(info);
       },
       0x40, kBaseNotAppendable},
      // Only the lower HighMsg tells: the last live number is below it.
      {"HighMsg lowered, its message deleted",
       [](BaseBuilder& b) {
         MsgInfo info = b.ReadMsgInfo();
         info.HighMsg = 49;
         b.SetMsgInfo(info);
         Bytes idx = b.ReadFile("msgidx.bbs");
         // FF FF is message number -1, a deleted entry, here at position 49. The highest number
         // left in the index is then 49, equal to the new HighMsg, so the files agree among
         // themselves and only memory, with 50, differs.
         idx[49 * kMsgIdxSize] = 0xFF;
         idx[49 * kMsgIdxSize + 1] = 0xFF;
         b.WriteFile("msgidx.bbs", idx);
       },
       0x40, kBaseNotAppendable},
      {"HighMsg 32767",
       [](BaseBuilder& b) {
         MsgInfo info = b.ReadMsgInfo();
         // 32767 is the largest signed 16-bit number, so there is no number left for another
         // message.
         info.HighMsg = 32767;
         b.SetMsgInfo(info);
       },
       0x40, kBaseFull},
      {"netmail list of 32761 entries",
       [](BaseBuilder& b) { b.SetMailList(kNetmailList, MailList(32761, 3)); },
       0x06, kBaseFull},
      {"msgtxt.bbs of 65536 records",
       [](BaseBuilder& b) {
         // The next text would start at block 65536, one more than an unsigned 16-bit field can
         // hold.
         b.TruncateFile("msgtxt.bbs", 65536 * kTextBlockSize);
       },
       0x40, kBaseFull},
      {"index of 32767 entries",
       [](BaseBuilder& b) {
         // The three files keep equal lengths, so it is the size that refuses the post: one more
         // entry would make the count 32768, too large for the signed 16-bit IdxCount.
         b.TruncateFile("msgidx.bbs", 32767 * kMsgIdxSize);
         b.TruncateFile("msghdr.bbs", 32767 * kMsgHdrSize);
         b.TruncateFile("msgtoidx.bbs", 32767 * kMsgToIdxSize);
       },
       0x40, kBaseFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder b;
    for (int k = 1; k <= 50; ++k) {
      b.AddMessage(
          {.num = static_cast<std::int16_t>(k), .board = 1, .text = "t"});
    }
    SetDataPath(b.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    c.change(b);
    // Taken after the change, so the files must stay as the other program left them and not go
    // back to the state at our open.
    FileSnapshot before = b.Snapshot();
    Memory memory = MemoryNow();
    MsgHdr hdr;
    InitHeader(&hdr, "Me", "Al", "Hi", 1, kLocalBoard);
    hdr.MsgAttr = c.attr;
    Text text = {"x"};
    // Counting the writes tells a refusal before the first write from a post that was started and
    // taken back, which would leave the same files.
    const int writes = host_->Count(FileOp::kWrite);
    EXPECT_EQ(PostMsg(&hdr, *text), c.result);
    EXPECT_EQ(host_->Count(FileOp::kWrite), writes);  // refused, not undone
    EXPECT_TRUE(b.Snapshot() == before);
    EXPECT_TRUE(MemoryNow() == memory);
    ASSERT_EQ(CloseMsgBase(), 0);
  }
}

TEST_F(PostTest, IndexAboveHighMsgIsNotAppendedTo) {
  // msginfo.bbs lags behind msgidx.bbs: HighMsg + 1 is a number the index
  // already holds, so the new header could land on another message's.
  for (int k = 1; k <= 50; ++k) {
    b_.AddMessage({.num = static_cast<std::int16_t>(k), .board = 1});
  }
  MsgInfo info = b_.Info();
  // Set before the open, so memory and msginfo.bbs agree on 49 and comparing them shows nothing.
  // The highest number in the index, 50, has to be compared with HighMsg as well.
  info.HighMsg = 49;
  b_.SetMsgInfo(info);
  Open();
  FileSnapshot before = Files();
  Memory memory = MemoryNow();
  MsgHdr hdr;
  InitHeader(&hdr, "Me", "Al", "Hi", 1, kLocalBoard);
  Text text = {"x"};
  const int writes = host_->Count(FileOp::kWrite);
  EXPECT_EQ(PostMsg(&hdr, *text), kBaseNotAppendable);
  EXPECT_EQ(host_->Count(FileOp::kWrite), writes);
  EXPECT_TRUE(Files() == before);
  EXPECT_TRUE(MemoryNow() == memory);
}

TEST_F(PostTest, LastRoomOfTheBaseStillTakesAPost) {
  struct Case {
    const char* name;
    void (*change)(BaseBuilder& b);  // after the open
    std::uint8_t attr;
    // Runs while the base is still open, so it can look at the files and at Base() alike. Each
    // change stops one step short of a limit that refuses a post in the test above.
    void (*check)(const MsgHdr& hdr, const BaseBuilder& b);
  };
  const Case cases[] = {
      {"HighMsg 32766",
       [](BaseBuilder& b) {
         MsgInfo info = b.ReadMsgInfo();
         info.HighMsg = 32766;
         b.SetMsgInfo(info);
       },
       0x40,
       [](const MsgHdr& hdr, const BaseBuilder&) {
         EXPECT_EQ(hdr.MsgNum, 32767);
       }},
      {"index of 32766 entries",
       [](BaseBuilder& b) {
         // The index is filled up with deleted entries, which bring in no new message numbers, so
         // the next number is still 51 although its position is 32766.
         Bytes idx = b.ReadFile("msgidx.bbs");
         const Bytes deleted = IdxBytes(-1, 1);
         for (int k = 50; k < 32766; ++k) {
           idx.insert(idx.end(), deleted.begin(), deleted.end());
         }
         b.WriteFile("msgidx.bbs", idx);
         b.TruncateFile("msghdr.bbs", 32766 * kMsgHdrSize);
         b.TruncateFile("msgtoidx.bbs", 32766 * kMsgToIdxSize);
       },
       0x40,
       [](const MsgHdr& hdr, const BaseBuilder& b) {
         EXPECT_EQ(hdr.MsgNum, 51);
         EXPECT_EQ(b.ReadIndex().size(), 32767u);
         EXPECT_EQ(b.ReadHeader(32766).MsgNum, 51);
         // The largest count that fits IdxCount.
         EXPECT_EQ(Base().IdxCount, 32767);
       }},
      {"msgtxt.bbs of 65535 records",
       [](BaseBuilder& b) {
         b.TruncateFile("msgtxt.bbs", 65535 * kTextBlockSize);
       },
       0x40,
       [](const MsgHdr& hdr, const BaseBuilder& b) {
         // The block number has to be kept unsigned: as a signed 16-bit value 65535 would read as
         // -1.
         EXPECT_EQ(hdr.StartBlock, 65535);
         EXPECT_EQ(b.ReadHeader(50).StartBlock, 65535);
       }},
      {"netmail list of 32760 entries",
       [](BaseBuilder& b) { b.SetMailList(kNetmailList, MailList(32760, 3)); },
       0x06,
       [](const MsgHdr&, const BaseBuilder& b) {
         MailList list = b.ReadMailList(kNetmailList);
         ASSERT_EQ(list.size(), 32761u);
         EXPECT_EQ(list.back(), 50);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder b;
    for (int k = 1; k <= 50; ++k) {
      b.AddMessage(
          {.num = static_cast<std::int16_t>(k), .board = 1, .text = "t"});
    }
    SetDataPath(b.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    c.change(b);
    MsgHdr hdr;
    InitHeader(&hdr, "Me", "Al", "Hi", 1, kLocalBoard);
    hdr.MsgAttr = c.attr;
    Text text = {"x"};
    EXPECT_EQ(PostMsg(&hdr, *text), 0);
    c.check(hdr, b);
    ASSERT_EQ(CloseMsgBase(), 0);
  }
}

TEST_F(PostTest, FullListThatHoldsThePositionAlreadyIsNoObstacle) {
  b_.AddMessage({.num = 1, .board = 1});
  // The list is as long as the one that refuses a post above, but it holds position 1 as its last
  // entry. The look for the position must go through to the end and come before the check for
  // room, as nothing has to be added.
  MailList list(32761, 0);
  list.back() = 1;  // the position the next message takes
  b_.SetMailList(kNetmailList, list);
  Open();
  MsgHdr hdr;
  InitHeader(&hdr, "Me", "Al", "Hi", 1, kNetmailBoard);
  Text text = {"x"};
  EXPECT_EQ(PostMsg(&hdr, *text), 0);
  EXPECT_EQ(b_.ReadMailList(kNetmailList), list);
  EXPECT_EQ(b_.ReadIndex().size(), 2u);
}

TEST_F(PostTest, WaitsForTheBaseLockOfAnotherProgram) {
  struct Case {
    const char* name;
    RangeLockHolder::Kind kind;
    // A peer may lock just one of the two bytes. A holder of 406 or 407 alone has to keep the post
    // waiting, so the post's own lock must cover both.
    std::uint64_t byte;
  };
  const Case cases[] = {
      {"OFD lock on 407", RangeLockHolder::Kind::kOfd, 407},
      {"classic lock on 407", RangeLockHolder::Kind::kClassic, 407},
      {"OFD lock on 406", RangeLockHolder::Kind::kOfd, 406},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case starts its pauses and counts from zero, so the 3 pauses and 1
    // touch expected below belong to this case.
    ScopedFakeHost host;
    BaseBuilder b;
    b.AddMessage({.num = 1, .board = 1});
    // The request goes to the file the peers know, whatever its case.
    b.WriteFile("MBUNLOCK.NOW", {'x'});
    SetDataPath(b.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    RangeLockHolder other(b.Path("msginfo.bbs"), c.byte, 1, c.kind);
    ASSERT_TRUE(other.Held());
    // Called at each pause, counted from 1. Letting go at the third means two tries after a pause
    // still fail and the next one succeeds, which gives three pauses of 1000.
    host->OnPause([&](int n) {
      // Nothing is written while the lock is held by the other program.
      EXPECT_EQ(b.ReadIndex().size(), 1u);
      if (n == 3) other.Release();
    });
    MsgHdr hdr;
    InitHeader(&hdr, "Me", "Al", "Hi", 1, kLocalBoard);
    Text text = {"x"};
    EXPECT_EQ(PostMsg(&hdr, *text), 0);
    EXPECT_EQ(host->Pauses(), std::vector<std::uint16_t>(3, 1000));
    // The peers are asked once to let go, not again at each pause.
    EXPECT_EQ(host->Count(FileOp::kTouch), 1);
    EXPECT_EQ(b.ReadFile("MBUNLOCK.NOW"), Bytes{'x'});
    EXPECT_EQ(b.Snapshot().count("mbunlock.now"), 0u);
    EXPECT_EQ(b.ReadIndex().size(), 2u);
    EXPECT_EQ(b.ReadMsgInfo().HighMsg, 2);
    ASSERT_EQ(CloseMsgBase(), 0);
  }
}

TEST_F(PostTest, BaseLockNeverGotIs5AndNothingWritten) {
  BuildExample();
  Open();
  FileSnapshot before = Files();
  Memory memory = MemoryNow();
  // Held to the end of the test, so the post uses up its whole wait: 20 pauses of 1000, the 20
  // seconds of the message. The host records the pauses, which is how they can be counted here.
  RangeLockHolder other(b_.Path("msginfo.bbs"), 407, 1,
                        RangeLockHolder::Kind::kOfd);
  ASSERT_TRUE(other.Held());
  MsgHdr hdr;
  // An echomail post would also create a list, so a write made without the lock would show in the
  // snapshot in more than one place.
  InitHeader(&hdr, "Me", "Al", "Hi", 1, kEchomailBoard);
  Text text = {"x"};
  EXPECT_EQ(PostMsg(&hdr, *text), kDosAccessDenied);
  EXPECT_EQ(LastBaseFailure(),
            "taking the base lock on msginfo.bbs: another program (the BBS or "
            "a mail tool) held it for 20 seconds, and mbunlock.now did not "
            "make it let go (5)");
  EXPECT_EQ(host_->Pauses(), std::vector<std::uint16_t>(20, 1000));
  EXPECT_EQ(host_->Count(FileOp::kTouch), 1);
  // A missing request file is created empty.
  EXPECT_EQ(b_.ReadFile(kUnlockRequestName), Bytes{});
  EXPECT_TRUE(Files() == before);
  EXPECT_TRUE(MemoryNow() == memory);
}

// The base for the failing posts: a netmail list already there, and a
// msgtxt.bbs that ends in part of a record, which the new text covers.
void BuildForFailures(BaseBuilder& b, bool with_list) {
  // The messages are 2, 4, ... 10 at positions 0 to 4, so a post gets number 11, position 5 and
  // block 5.
  for (int k = 1; k <= 5; ++k) {
    b.AddMessage({.num = static_cast<std::int16_t>(k * 2),
                  .board = 3,
                  .to = "Al",
                  .text = "t"});
  }
  // The part of a record starts where block 5 does, so the new text overwrites these 4 bytes.
  // Cutting the file back is not enough to undo that: the old bytes have to be kept and restored.
  b.WriteFile("msgtxt.bbs",
              Concat(b.ReadFile("msgtxt.bbs"), Bytes{3, 'a', 'b', 'c'}));
  if (with_list) b.SetMailList(kNetmailList, {1, 4});
}

TEST_F(PostTest, FailingWriteAtEachStepLeavesEverythingAsItWas) {
  for (bool with_list : {true, false}) {
    SCOPED_TRACE(with_list ? "list there" : "list missing");
    BaseBuilder b;
    BuildForFailures(b, with_list);
    SetDataPath(b.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    FileSnapshot before = b.Snapshot();
    Memory memory = MemoryNow();
    const std::string long_text(300, 'z');  // two blocks
    Text text = {std::string_view(long_text).substr(0, 200),
                 std::string_view(long_text).substr(200)};
    int n = 1;
    // Fails the first write, then the second and so on until a post goes through because it makes
    // fewer than n writes. Since a failed round leaves everything as it was, `before` and `memory`
    // serve for the next one too.
    for (;; ++n) {
      SCOPED_TRACE(n);
      // Ends the loop if the post keeps failing for another reason.
      ASSERT_LE(n, 10);
      MsgHdr hdr;
      InitHeader(&hdr, "Me", "Al", "Hi", 3, kNetmailBoard);
      host_->FailNth(FileOp::kWrite, n, 101);
      std::int16_t r = PostMsg(&hdr, *text);
      if (r == 0) break;
      EXPECT_EQ(r, 101);
      EXPECT_TRUE(b.Snapshot() == before);
      EXPECT_TRUE(MemoryNow() == memory);
    }
    // The journal, addressee, counters, index entry, text, header, list,
    // and the journal written over with zeros: the eighth write was the
    // last one of the post.
    EXPECT_EQ(n, 9);
    EXPECT_EQ(b.ReadIndex().size(), 6u);
    EXPECT_EQ(b.ReadHeader(5).MsgNum, 11);
    EXPECT_EQ(b.ReadHeader(5).StartBlock, 5);
    // The 300 characters come back whole from two blocks, 255 and 45.
    EXPECT_EQ(b.ReadText(5), long_text);
    EXPECT_EQ(b.ReadMailList(kNetmailList),
              with_list ? (MailList{1, 4, 5}) : (MailList{5}));
    ASSERT_EQ(CloseMsgBase(), 0);
  }
}

TEST_F(PostTest, FailingCloseOfTheOutboundListTakesTheEntryBack) {
  struct Case {
    const char* name;
    // Given as raw bytes, so that a list with an odd length can be set up as well. The undo must
    // bring back the stray byte, and a list that the post created must be gone again.
    std::optional<Bytes> list;  // netmail.bbs before the post; none: missing
    int close;                  // the list's close among the post's closes
  };
  const Case cases[] = {
      {"list there", Bytes{1, 0, 4, 0}, 1},
      {"list with a stray odd byte", Bytes{1, 0, 4, 0, 0xAB}, 1},
      {"list missing", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder b;
    BuildForFailures(b, false);
    if (c.list) b.WriteFile("netmail.bbs", *c.list);
    SetDataPath(b.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    FileSnapshot before = b.Snapshot();
    Memory memory = MemoryNow();
    MsgHdr hdr;
    InitHeader(&hdr, "Me", "Al", "Hi", 3, kNetmailBoard);
    Text text = {"x"};
    // The entry has been written by the time the close fails, and so have the message's records.
    // Success may not be reported until the close went well, and everything written has to go
    // back.
    host_->FailNth(FileOp::kClose, c.close, kDosHardwareFailure);
    EXPECT_EQ(PostMsg(&hdr, *text), kDosHardwareFailure);
    EXPECT_TRUE(b.Snapshot() == before);
    EXPECT_TRUE(MemoryNow() == memory);
    ASSERT_EQ(CloseMsgBase(), 0);
  }
}

TEST_F(PostTest, HeapRunningOutAfterAnyWriteLeavesEverythingAsItWas) {
  BuildForFailures(b_, true);
  Open();
  FileSnapshot before = b_.Snapshot();
  Memory memory = MemoryNow();
  const std::string long_text(300, 'z');  // two blocks
  Text text = {std::string_view(long_text).substr(0, 200),
               std::string_view(long_text).substr(200)};
  // The heap gives out after the addressee, the counters, the index entry,
  // one block, both blocks or the header has been written.
  for (int n = 2; n <= 7; ++n) {
    SCOPED_TRACE(n);
    MsgHdr hdr;
    InitHeader(&hdr, "Me", "Al", "Hi", 3, kNetmailBoard);
    // The write throws instead of returning a code, so the undo and the release of the lock must
    // also happen when an exception leaves PostMsg.
    host_->ThrowNth(FileOp::kWrite, n);
    EXPECT_THROW((void)PostMsg(&hdr, *text), std::bad_alloc);
    EXPECT_TRUE(b_.Snapshot() == before);
    EXPECT_TRUE(MemoryNow() == memory);
    // Taking the lock here shows that the exception did not leave it held. The holder ends with
    // the round, before the next post needs the lock.
    RangeLockHolder other(b_.Path("msginfo.bbs"), kBaseLockStart,
                          kBaseLockLength, RangeLockHolder::Kind::kOfd);
    EXPECT_TRUE(other.Held());
  }
}

TEST_F(PostTest, FailingUndoLeavesTheJournalForTheNextOpen) {
  BuildForFailures(b_, true);
  Open();
  FileSnapshot before = Files();
  Bytes text_before = b_.ReadFile("msgtxt.bbs");
  MsgHdr hdr;
  // A local board has no outbound list, so the header is the sixth and last record written before
  // the journal is emptied.
  InitHeader(&hdr, "Me", "Al", "Hi", 3, kLocalBoard);
  Text text = {"x"};
  // The journal, addressee, counters, index entry and text are written;
  // the header fails, and the undo cannot cut msgtxt.bbs back (files are
  // put back the last written first: msghdr.bbs, then msgtxt.bbs).
  host_->FailNth(FileOp::kWrite, 6, 162);
  host_->FailNth(FileOp::kTruncate, 2, 101);
  // The caller gets the code of the write that failed, 162, and not the 101 of the undo.
  EXPECT_EQ(PostMsg(&hdr, *text), 162);
  EXPECT_EQ(LastBaseFailure(),
            "writing the header to msghdr.bbs: hardware failure (162)");
  // Five records and the new one: the text that could not be cut off is still there, in place of
  // the 4 bytes of the part record.
  EXPECT_EQ(b_.ReadFile("msgtxt.bbs").size(), 6u * kTextBlockSize);
  EXPECT_NE(b_.ReadFile("msgtxt.bbs"), text_before);
  // Everything else went back; the journal stays.
  EXPECT_EQ(b_.ReadIndex().size(), 5u);
  EXPECT_EQ(b_.ReadMsgInfo().HighMsg, 10);
  // Memory goes back to the old count although one file did not.
  EXPECT_EQ(Base().IdxCount, 5);
  ASSERT_NE(b_.ReadFile("KIVRAN.JNL"), Bytes{});
  ASSERT_EQ(CloseMsgBase(), 0);
  EXPECT_TRUE(b_.Exists("KIVRAN.JNL"));

  // The next open takes the rest back and empties the journal, which its
  // close leaves alone (no post of that run used it).
  Open();
  EXPECT_EQ(BaseNotice(),
            "A post that did not end was taken back from "
            "KIVRAN.JNL");
  FileSnapshot now = Files();
  EXPECT_EQ(now["KIVRAN.JNL"], Bytes{});
  now.erase("KIVRAN.JNL");
  EXPECT_TRUE(now == before);
  ASSERT_EQ(CloseMsgBase(), 0);
}

// CoSysop (record 1, lastread.bbs in use) answers message 7 on board 4.
// Under a kept lock, the posts after the first are held as a group; the
// post that follows writes the group first. When the group's write fails it
// is taken back whole and its posts posted again one at a time: a write
// that fails once costs nothing, one that keeps failing stops at the first
// of them, and nothing after it is posted.
TEST_F(PostTest, AGroupWhoseWriteFailsIsPostedAgainPostByPost) {
  struct Case {
    const char* name;
    // 1 hits the group's journal alone. 60 is more than the writes that follow, so the first
    // post's own attempt fails as well.
    int failing_writes;  // from the group's journal on
    // One result for Bob and one for Cid. Ann was posted before the group began and Dee comes
    // after it, so neither is in it.
    std::vector<std::int16_t> outcome;
    std::int16_t next;  // what the post after the group gives
    // Messages added to the base, Ann's included.
    std::size_t posted;
  };
  const Case cases[] = {
      {"one write fails", 1, {0, 0}, 0, 4},
      {"every write fails", 60, {kDosWriteShort, kNotPosted}, kNotPosted, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    int num = 0;
    for (; num < 5; ++num) {
      base.AddMessage({.num = static_cast<std::int16_t>(num + 1),
                       .board = 1,
                       .to = "Sysop",
                       .text = "x"});
    }
    SetDataPath(base.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    const std::size_t before = base.ReadIndex().size();
    // Posts are held back only under a kept lock. Ann's post is then the first of the holding and
    // is made at once.
    KeepBaseLock(true);
    auto post = [](const char* to, bool group, bool* held) {
      MsgHdr hdr;
      // The header is made anew for each post, so it is numbered after the posts held so far,
      // which the base in memory already counts.
      InitHeader(&hdr, "Me", to, "Hi", 1, kLocalBoard);
      return group ? PostInGroup(&hdr, "Text.\r", {}, held)
                   : PostMsg(&hdr, std::string_view("Text.\r"));
    };
    bool held = false;
    ASSERT_EQ(post("Ann", false, &held), 0);
    for (const char* to : {"Bob", "Cid"}) {
      // 0 with `held` set means the post was accepted, not that it is on disk. Its final result
      // comes from TakeGroupOutcome.
      ASSERT_EQ(post(to, true, &held), 0);
      EXPECT_TRUE(held);
    }
    for (int k = 1; k <= c.failing_writes; ++k) {
      // Set after Bob and Cid were held but before anything of theirs was written, so the failures
      // meet the group's write, which Dee's post sets off.
      host_->FailNth(FileOp::kWrite, k, kDosWriteShort);
    }
    // PostMsg writes the group before its own post. With one failure Bob and Cid are made singly
    // and Dee follows; if Bob's second attempt fails too, Dee is not tried, so that no message
    // goes in ahead of an earlier one.
    EXPECT_EQ(post("Dee", false, &held), c.next);
    GroupOutcome outcome;
    ASSERT_TRUE(TakeGroupOutcome(&outcome));
    EXPECT_EQ(outcome.results, c.outcome);
    KeepBaseLock(false);
    const std::vector<MsgIdx> index = base.ReadIndex();
    EXPECT_EQ(index.size() - before, c.posted);
    // In their order, each once.
    std::vector<std::string> to;
    for (std::size_t p = before; p < index.size(); ++p) {
      to.emplace_back(base.ReadHeader(static_cast<int>(p)).WhoTo.view());
    }
    EXPECT_EQ(to, (c.posted == 4
                       ? std::vector<std::string>{"Ann", "Bob", "Cid", "Dee"}
                       : std::vector<std::string>{"Ann"}));
    // A journal still to be undone would begin with a byte other than zero. Missing, empty and
    // zeroed files all mean that nothing is pending.
    EXPECT_FALSE(base.Exists("KIVRAN.JNL") &&
                 !base.ReadFile("KIVRAN.JNL").empty() &&
                 base.ReadFile("KIVRAN.JNL")[0] != 0);
    host_->ClearConsole();
    (void)CloseMsgBase();
    ResetProgramState();
  }
}

class PointerPostTest : public PostTest {
 protected:
  void SetUp() override {
    // The order gives the record numbers: Sysop is record 0 and CoSysop record 1, which the
    // pointers below refer to.
    b_.AddUser("Sysop");
    b_.AddUser("CoSysop");
    b_.AddMessage({.num = 6, .board = 4, .to = "CoSysop", .text = "x"});
    b_.AddMessage({.num = 7, .board = 4, .to = "CoSysop", .text = "y"});
    // The pointer stands below message 7, so answering 7 moves it. The one of board 9 is there to
    // show that other boards are left alone.
    b_.SetLastRead(1, 4, 6);
    b_.SetLastRead(1, 9, 3);
    SetDataPath(b_.Dir());
    SetUser("CoSysop", true, false);
    ASSERT_EQ(OpenMsgBase(), 0);
  }
  // Answers message 7 on board 4 and returns the result unchecked, so the tests of failing posts
  // can use it too.
  std::int16_t Answer() {
    MsgHdr hdr;
    InitHeader(&hdr, "CoSysop", "Joe", "Re: y", 4, kLocalBoard);
    Text text = {"z"};
    return PostMsg(&hdr, *text, {.answered = 7});
  }
};

TEST_F(PointerPostTest, PostWritesTheBoardsPointerOnly) {
  Bytes last_read = b_.ReadFile("lastread.bbs");
  ASSERT_EQ(Answer(), 0);
  EXPECT_EQ(GetLastRead(4), 7);
  EXPECT_TRUE(Base().LastReadDirty);
  // Two bytes of record 1: board 4's entry.
  Put16(last_read, kLastReadRecSize + 3 * 2, 7);
  EXPECT_EQ(b_.ReadFile("lastread.bbs"), last_read);
  ASSERT_EQ(CloseMsgBase(), 0);
  EXPECT_EQ(b_.ReadLastRead(1)[4 - 1], 7);
}

TEST_F(PointerPostTest, PointerOfAPostThatFailsGoesBackToo) {
  const FileSnapshot before = Files();
  // The journal, then the post's five writes; the pointer's write fails.
  host_->FailNth(FileOp::kWrite, 7, kDosWriteShort);
  EXPECT_EQ(Answer(), kDosWriteShort);
  EXPECT_EQ(LastBaseFailure(), "storing the pointer in lastread.bbs: " +
                                   std::string(DosCodeText(kDosWriteShort)) +
                                   " (101)");
  EXPECT_TRUE(Files() == before);
  EXPECT_EQ(GetLastRead(4), 6);
  // If the mark stayed set, the close would store a pointer for an answer that does not exist.
  EXPECT_FALSE(Base().LastReadDirty);
  ASSERT_EQ(CloseMsgBase(), 0);
  EXPECT_TRUE(Files() == before);  // nothing to store at the close
}

TEST_F(PointerPostTest, BaseFileReplacedSinceTheOpenIsNotWritten) {
  for (std::string_view name : {"msghdr.bbs", "lastread.bbs"}) {
    SCOPED_TRACE(name);
    // The old file stays reachable under a second name; a copy is renamed
    // over the first, as rsync does.
    const std::string path = b_.Path(name);
    std::filesystem::create_hard_link(path, path + ".old");
    // The copy has the same bytes, so neither length nor content gives the change away. It has to
    // be seen that the name leads to another file than the one opened.
    std::filesystem::copy_file(path, path + ".new");
    std::filesystem::rename(path + ".new", path);
    const FileSnapshot before = Files();
    EXPECT_EQ(Answer(), kBaseNotAppendable);
    EXPECT_EQ(LastBaseFailure(),
              std::string(name) + " in " + b_.Dir() +
                  "/ has been replaced since the base was opened");
    EXPECT_TRUE(Files() == before);
    EXPECT_EQ(GetLastRead(4), 6);
    std::filesystem::remove(path + ".old");
    // The open base still refers to the old file. It is dropped and opened again, so the next
    // round starts from the file now in place.
    ResetProgramState();
    SetDataPath(b_.Dir());
    SetUser("CoSysop", true, false);
    ASSERT_EQ(OpenMsgBase(), 0);
  }
}

TEST_F(PointerPostTest, BaseFileRenamedToAnotherCaseIsStillTheBase) {
  // The BBS's tools renamed msgidx.bbs in capitals since the open.
  std::filesystem::rename(b_.Path("msgidx.bbs"), b_.Path("MSGIDX.BBS"));
  ASSERT_EQ(Answer(), 0) << LastBaseFailure();
  // Two entries and the new one, in the file under its new name: the open file and the name still
  // lead to the same place.
  EXPECT_EQ(b_.ReadFile("MSGIDX.BBS").size(), 3 * kMsgIdxSize);
  // A twin of msghdr.bbs appears: which one the BBS uses cannot be known.
  std::filesystem::copy_file(b_.Path("msghdr.bbs"), b_.Path("MSGHDR.BBS"));
  const FileSnapshot before = Files();
  EXPECT_EQ(Answer(), kDosAccessDenied);
  // The cause names both.
  EXPECT_EQ(LastBaseFailure(),
            "checking MSGHDR.BBS and msghdr.bbs in " + b_.Dir() +
                "/: two files of one name to DOS: " +
                std::string(DosCodeText(kDosAccessDenied)) + " (5)");
  EXPECT_TRUE(Files() == before);
}

// Besides the message and the pointer, a linked reply writes the answered
// header's first-reply link (offset 4 of its record) and KIVRAN.SEQ, which
// the post makes; the serial goes into the text at byte 7.
PostExtras LinkAndCounter() {
  // "MSGID: " is 7 characters long, so the serial replaces the eight zeros at bytes 7 to 14.
  return {.answered = 7, .link = true, .serial_at = 7};
}

TEST_F(PointerPostTest, MoreWritesGoInTheSameStep) {
  Bytes hdrs = b_.ReadFile("msghdr.bbs");
  MsgHdr hdr;
  InitHeader(&hdr, "CoSysop", "Joe", "Re: y", 4, kLocalBoard);
  Text text = {"MSGID: 00000000"};
  DateTime clock;
  // With no KIVRAN.SEQ there yet, the serial comes from the clock: this time in hexadecimal is
  // "65000000", and the file holds it with CR and LF, 10 bytes.
  clock.unix_time = 0x65000000;
  host_->SetNow(clock);
  ASSERT_EQ(PostMsg(&hdr, *text, LinkAndCounter()), 0) << LastBaseFailure();
  Bytes now = b_.ReadFile("msghdr.bbs");
  ASSERT_EQ(now.size(), 3 * kMsgHdrSize);
  // Message 7 is record 1, and offset 4 of its header must now name the reply, number 8. No other
  // byte of the two old headers may change.
  Put16(hdrs, kMsgHdrSize + 4, 8);
  EXPECT_TRUE(std::equal(hdrs.begin(), hdrs.end(), now.begin()));
  const std::string seq = "65000000\r\n";
  EXPECT_EQ(b_.ReadFile("KIVRAN.SEQ"), Bytes(seq.begin(), seq.end()));
  EXPECT_EQ(GetLastRead(4), 7);
}

TEST_F(PointerPostTest, MoreWritesAreTakenBackWithThePost) {
  const FileSnapshot before = Files();
  // The journal, the five writes of a message on a local board, the
  // pointer, the link and the counter: each fails in turn, or the process
  // dies there.
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    MsgHdr hdr;
    InitHeader(&hdr, "CoSysop", "Joe", "Re: y", 4, kLocalBoard);
    Text text = {"MSGID: 00000000"};
    host_->FailNth(FileOp::kWrite, n, kDosHardwareFailure);
    EXPECT_EQ(PostMsg(&hdr, *text, LinkAndCounter()), kDosHardwareFailure);
    if (n == 9) {
      EXPECT_EQ(LastBaseFailure(),
                "writing KIVRAN.SEQ: " +
                    std::string(DosCodeText(kDosHardwareFailure)) + " (162)");
    }
    // KIVRAN.SEQ was not there before, so equal snapshots also mean that the file was not left
    // behind.
    EXPECT_TRUE(Files() == before);
    EXPECT_EQ(GetLastRead(4), 6);

    // The child process ends in the middle of the post, so no undo runs in it and the files stay
    // as that write found them. The state of this process is not touched by the child.
    const int code = RunInForkedChild([&] {
      host_->DieAtNth(FileOp::kWrite, n);
      (void)PostMsg(&hdr, *text, LinkAndCounter());
    });
    ASSERT_EQ(code, FakeHost::kDiedExitCode);
    // Dropping the state and opening again stands for the next run of the program. That open has
    // to take the unfinished post back with what the journal says.
    ResetProgramState();
    SetDataPath(b_.Dir());
    SetUser("CoSysop", true, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    FileSnapshot now = Files();
    now.erase("KIVRAN.JNL");
    EXPECT_TRUE(now == before);
  }
}

}  // namespace
}  // namespace kivran
