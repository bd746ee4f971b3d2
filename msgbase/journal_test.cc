#include "msgbase/journal.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "linelist/linelist.h"
#include "msgbase/base_state.h"
#include "msgbase/open_base.h"
#include "msgbase/post.h"
#include "msgbase/records.h"
#include "testing/base_builder.h"
#include "testing/careful_bbs.h"
#include "testing/fake_host.h"
#include "testing/forked_child.h"
#include "testing/program_state.h"
#include "tools/hmb.h"

namespace kivran {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(JournalCodecTest, Crc32IsTheZipChecksum) {
  const std::string s = "123456789";
  EXPECT_EQ(Crc32(Bytes(s.begin(), s.end())), 0xCBF43926u);
  EXPECT_EQ(Crc32(Bytes{}), 0u);
  // Taken a piece at a time.
  EXPECT_EQ(Crc32(Bytes(s.begin() + 4, s.end()),
                  Crc32(Bytes(s.begin(), s.begin() + 4))),
            0xCBF43926u);
  // Every length up to a few folds of 64 bytes, from the start and taken
  // on from a checksum before, against the one taken a bit at a time.
  Bytes b;
  for (int n = 0; n < 600; ++n) {
    std::uint32_t c = 0xFFFFFFFFu;
    std::uint32_t from_before = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i == 3) from_before = ~c;
      c ^= b[i];
      for (int k = 0; k < 8; ++k)
        c = (c >> 1) ^ ((c & 1) != 0 ? 0xEDB88320u : 0);
    }
    EXPECT_EQ(Crc32(b), ~c) << n;
    if (b.size() > 3) {
      EXPECT_EQ(Crc32(std::span(b).subspan(3), from_before), ~c) << n;
    }
    b.push_back(static_cast<std::uint8_t>(n * 37 + 11 + (n >> 3) * 101));
  }
}

// KIVRAN.SEQ of 12 bytes written over with a serial and cut to 10, and an
// empty lastread.bbs that the change creates.
Journal SmallJournal() {
  Journal j;
  const std::size_t seq = j.FileNamed("KIVRAN.SEQ", 12, false);
  const Bytes old_seq = {'0', '0', '0', '0', '0', '0', '0', '1', ' ', '\r'};
  const Bytes new_seq = {'0', '0', '0', '0', '0', '0', '0', '2', '\r', '\n'};
  j.AddRegion(seq, RegionKind::kSerial, 0, old_seq, new_seq);
  j.AddCut(seq, 10, Bytes{'\n', 'x'});
  const std::size_t lr = j.FileNamed("lastread.bbs", 0, true);
  j.AddRegion(lr, RegionKind::kPointer, 0x102, {}, Bytes{7, 0});
  return j;
}

// `body` with its trailer: the length and the checksum.
Bytes WithTrailer(Bytes body) {
  const std::size_t length = body.size() + 8;
  for (int k = 0; k < 4; ++k) {
    body.push_back(static_cast<std::uint8_t>(length >> (8 * k)));
  }
  const std::uint32_t sum = Crc32(body);
  for (int k = 0; k < 4; ++k) {
    body.push_back(static_cast<std::uint8_t>(sum >> (8 * k)));
  }
  return body;
}

void Append(Bytes* b, std::string_view s) {
  b->insert(b->end(), s.begin(), s.end());
}

TEST(JournalCodecTest, EncodingFollowsTheLayout) {
  Bytes want = {'K', 'I', 'V', 'R', 'J', 'N', 'L', 0x1A,  // magic
                2,   0,                                   // version
                1,   0,                                   // posts
                2,   0,                                   // files
                3,   0,                                   // regions
                10};                                      // name
  Append(&want, "KIVRAN.SEQ");
  want.insert(want.end(), {0,            // flags
                           12, 0, 0, 0,  // length before
                           10, 0, 0, 0,  // length after
                           12});
  Append(&want, "lastread.bbs");
  want.insert(want.end(), {1, 0, 0, 0, 0, 0x04, 0x01, 0, 0});
  // The serial: file 0, kind 9, post 0, offset 0, 10 old, 10 new.
  want.insert(want.end(), {0, 9, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0});
  Append(&want, "00000001 \r00000002\r\n");
  // The cut: at 10, the 2 bytes cut off.
  want.insert(want.end(),
              {0, 10, 0, 0, 10, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, '\n', 'x'});
  // The pointer: file 1, kind 7, at 102h, no old bytes, 2 new.
  want.insert(want.end(),
              {1, 7, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 7, 0});
  want = WithTrailer(want);
  EXPECT_EQ(EncodeJournal(SmallJournal()), want);
  // Into a buffer that held a longer one before: nothing of it is left.
  Journal j = SmallJournal();
  j.AddRegion(1, RegionKind::kPointer, 0, {}, Bytes(300, 1));
  Bytes out;
  EncodeJournal(j, &out);
  j.Clear();
  j = SmallJournal();
  EncodeJournal(j, &out);
  EXPECT_EQ(out, want);
}

TEST(JournalCodecTest, OnlyAWholeJournalDecodes) {
  const Bytes whole = EncodeJournal(SmallJournal());
  Journal j;
  ASSERT_EQ(DecodeJournal(whole, &j), JournalRead::kWhole);
  EXPECT_EQ(EncodeJournal(j), whole);
  ASSERT_EQ(j.Files.size(), 2u);
  EXPECT_EQ(j.Files[1].Name, "lastread.bbs");
  EXPECT_TRUE(j.Files[1].Created);
  ASSERT_EQ(j.Regions.size(), 3u);
  EXPECT_EQ(j.Regions[1].Kind, RegionKind::kCut);
  EXPECT_EQ(Bytes(j.OldOf(j.Regions[1]).begin(), j.OldOf(j.Regions[1]).end()),
            (Bytes{'\n', 'x'}));
  EXPECT_EQ(Bytes(j.NewOf(j.Regions[2]).begin(), j.NewOf(j.Regions[2]).end()),
            (Bytes{7, 0}));

  // Cut at every length, as a process that died while writing it leaves
  // it: never whole, never a read past the end.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    EXPECT_EQ(DecodeJournal(cut, &j),
              n == 0 ? JournalRead::kNone : JournalRead::kCut);
    EXPECT_TRUE(j.Files.empty());
    // The same store cut short over a journal emptied by zeros, longer
    // than this one: the zeros after it are not read as its entries (a
    // mark not yet whole is no mark).
    cut.resize(whole.size() + 300, 0);
    EXPECT_EQ(DecodeJournal(cut, &j),
              n < 8 ? JournalRead::kNone : JournalRead::kCut);
  }
  // Whole, with the zeros of a longer journal after it.
  Bytes over_zeros = whole;
  over_zeros.resize(whole.size() * 3, 0);
  EXPECT_EQ(DecodeJournal(over_zeros, &j), JournalRead::kWhole);
  // Any byte changed: never whole.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes bad = whole;
    bad[n] ^= 0x10;
    EXPECT_NE(DecodeJournal(bad, &j), JournalRead::kWhole);
  }
  // What follows the trailer is not part of it (an emptied journal
  // written over with zeros leaves them); zeros alone are no journal.
  Bytes longer = whole;
  longer.insert(longer.end(), 100, 0);
  EXPECT_EQ(DecodeJournal(longer, &j), JournalRead::kWhole);
  EXPECT_EQ(DecodeJournal(Bytes(whole.size(), 0), &j), JournalRead::kNone);
  // Also when what follows takes the file past the most a journal holds;
  // a journal that would end only there is none of kivran's.
  longer.resize(kMaxJournalBytes + 100, 0);
  EXPECT_EQ(DecodeJournal(longer, &j), JournalRead::kWhole);
  Journal big;
  const std::size_t txt = big.FileNamed("msgtxt.bbs", 0, false);
  big.AddRegion(txt, RegionKind::kText, 0, {},
                Bytes(kMaxJournalBytes + kTextBlockSize, 1));
  EXPECT_EQ(DecodeJournal(EncodeJournal(big), &j), JournalRead::kForeign);
  EXPECT_EQ(DecodeJournal(Bytes{'h', 'e', 'l', 'l', 'o'}, &j),
            JournalRead::kNone);
}

// The version 1 layout, as older copies of kivran wrote it.
Bytes Version1Journal(std::string_view name, std::uint32_t offset,
                      std::uint32_t new_length, std::uint32_t new_sum) {
  Bytes b = {'K',
             'I',
             'V',
             'R',
             'J',
             'N',
             'L',
             0x1A,
             1,
             0,
             1,
             0,
             static_cast<std::uint8_t>(name.size())};
  Append(&b, name);
  b.insert(b.end(), {0, 3, 0, 0, 0, 6, 0, 0, 0, 1, 0});
  for (std::uint32_t v : {offset, 0u, new_length, new_sum}) {
    for (int k = 0; k < 4; ++k)
      b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  return WithTrailer(b);
}

TEST(JournalCodecTest, Version1IsStillRead) {
  Journal j;
  ASSERT_EQ(DecodeJournal(Version1Journal("msgidx.bbs", 3, 3, 0x11223344), &j),
            JournalRead::kWhole);
  EXPECT_EQ(j.Version, 1);
  ASSERT_EQ(j.Regions.size(), 1u);
  EXPECT_EQ(j.Regions[0].Offset, 3u);
  EXPECT_EQ(j.NewSums, std::vector<std::uint32_t>{0x11223344});
}

// Journals that no post of kivran writes: read, they are foreign, whole
// checksums or not, and say why.
TEST(JournalCodecTest, WhatNoPostWritesIsForeign) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto one_file = [](std::string_view name, std::uint32_t before,
                     std::uint32_t offset, std::size_t length) {
    Journal j;
    const std::size_t f = j.FileNamed(name, before, false);
    j.AddRegion(f, RegionKind::kIndexEntry, offset, {}, Bytes(length, 1));
    return EncodeJournal(j);
  };
  Bytes other_version = EncodeJournal(SmallJournal());
  other_version[8] = 3;
  const std::vector<Case> cases = {
      {"a name with a slash", one_file("../msgidx.bbs", 0, 0, 3)},
      {"a file no post writes", one_file("users.bbs", 0, 0, 3)},
      {"a name in another case", one_file("MSGIDX.BBS", 0, 0, 3)},
      {"a region past the format's limit",
       one_file("msgidx.bbs", 0, 32767 * 3, 3)},
      {"a region of the wrong size", one_file("msgidx.bbs", 0, 0, 4)},
      {"version 1 claiming a 4 GiB region",
       Version1Journal("msgtxt.bbs", 0, 0xFFFFFFF0u, 0)},
      {"version 1 naming Quickcfg.Dat",
       Version1Journal("Quickcfg.Dat", 0, 3, 0)},
      {"another version", other_version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    std::string why;
    EXPECT_EQ(DecodeJournal(c.bytes, &j, &why), JournalRead::kForeign);
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(j.Files.empty());
    // Cut short, what was read already gives it away.
    if (c.bytes.size() > 40) {
      Bytes cut(c.bytes.begin(), c.bytes.begin() + 40);
      EXPECT_NE(DecodeJournal(cut, &j), JournalRead::kWhole);
    }
  }
}

// A post of CoSysop's reply on netmail board 3 of a base with two messages
// to Sysop there, run in a forked child that can die at any file operation.
class JournalBaseTest : public testing::Test {
 protected:
  JournalBaseTest() {
    b_.AddUser("Sysop");
    co_ = b_.AddUser("CoSysop");
    b_.AddMessage(
        {.num = 10, .board = 3, .from = "Joe", .to = "Sysop", .text = "one"});
    b_.AddMessage(
        {.num = 11, .board = 3, .from = "Ann", .to = "Sysop", .text = "two"});
    // msgtxt.bbs ends inside a record, which the reply's text covers.
    Bytes txt = b_.ReadFile("msgtxt.bbs");
    txt.insert(txt.end(), {3, 'a', 'b', 'c'});
    b_.WriteFile("msgtxt.bbs", txt);
    b_.SetMailList(kNetmailList, {0});
    b_.SetLastRead(co_, 3, 10);
    b_.SetLastRead(co_, 7, 5);
  }
  ~JournalBaseTest() override { ResetProgramState(); }

  void Open() {
    SetDataPath(b_.Dir());
    SetUser("CoSysop", true, false);
    ASSERT_EQ(OpenMsgBase(), 0) << LastBaseFailure();
  }

  static std::int16_t Post(std::int16_t answered) {
    MsgHdr hdr;
    InitHeader(&hdr, "CoSysop", "Joe", "Re: one", 3, kNetmailBoard);
    LineList text;
    AddLine(text, std::string(200, 'r'));  // two blocks
    AddLine(text, std::string(100, 's'));
    return PostMsg(&hdr, text, {.answered = answered});
  }

  // Runs `body` in a forked child with the base open; its exit code.
  int InChild(const std::function<void(FakeHost&)>& body) {
    return RunInForkedChild([&] {
      Open();
      body(*host_);
    });
  }

  // The directory without the journal.
  FileSnapshot Base_() const {
    FileSnapshot s = b_.Snapshot();
    s.erase("KIVRAN.JNL");
    return s;
  }

  ScopedFakeHost host_;
  BaseBuilder b_;
  int co_ = 0;
};

TEST_F(JournalBaseTest, DeathAtAnyStepOfAPostIsTakenBackByTheNextOpen) {
  const FileSnapshot before = Base_();
  struct Case {
    FileOp op;
    int nth;
    std::size_t stored;  // bytes of the write stored before the death
  };
  // The journal, addressee, counters, index entry, text, header, outbound
  // list and pointer are the post's eight writes; then the journal is
  // emptied by writing it over with zeros.
  std::vector<Case> cases;
  for (int n = 1; n <= 9; ++n) cases.push_back({FileOp::kWrite, n, 0});
  cases.push_back({FileOp::kWrite, 1, 20});   // a journal cut short
  cases.push_back({FileOp::kWrite, 5, 256});  // half of the text
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "op " << static_cast<int>(c.op) << " nth " << c.nth
                 << " stored " << c.stored);
    const int code = InChild([&](FakeHost& host) {
      host.DieAtNth(c.op, c.nth, c.stored);
      (void)Post(11);
    });
    ASSERT_EQ(code, FakeHost::kDiedExitCode);
    EXPECT_TRUE(b_.Exists("KIVRAN.JNL"));

    Open();
    EXPECT_TRUE(Base_() == before);
    EXPECT_TRUE(!b_.Exists("KIVRAN.JNL") || b_.ReadFile("KIVRAN.JNL").empty());
    EXPECT_EQ(BaseNotice(),
              c.op == FileOp::kWrite && c.nth == 1
                  ? ""
                  : "A post that did not end was taken back from KIVRAN.JNL");
    EXPECT_EQ(GetLastRead(3), 10);
    // The next post goes in whole and its close removes the journal.
    ASSERT_EQ(Post(11), 0);
    ASSERT_EQ(CloseMsgBase(), 0);
    EXPECT_FALSE(b_.Exists("KIVRAN.JNL"));
    EXPECT_EQ(b_.ReadLastRead(co_)[3 - 1], 11);
    EXPECT_EQ(b_.ReadIndex().size(), 3u);
    ResetProgramState();
    for (const auto& [name, bytes] : before) b_.WriteFile(name, bytes);
  }
}

// A journal file longer than the post's journal (what an older, longer
// journal left, its start written over with zeros): the post writes its
// journal over the start and then zeros over all the file held, so that
// none of the older bytes can show after a later, shorter journal.
TEST_F(JournalBaseTest, APostAfterALongerJournalZerosAllOfIt) {
  const int code = InChild([&](FakeHost&) {
    Bytes old(20000, 0x5a);
    std::fill(old.begin(), old.begin() + 16, 0);
    b_.WriteFile("KIVRAN.JNL", old);
    ASSERT_EQ(Post(11), 0);
    _exit(FakeHost::kDiedExitCode);
  });
  ASSERT_EQ(code, FakeHost::kDiedExitCode);
  EXPECT_EQ(b_.ReadFile("KIVRAN.JNL"), Bytes(20000, 0));
  EXPECT_EQ(b_.ReadIndex().size(), 3u);
  Open();
  EXPECT_EQ(BaseNotice(), "");
  EXPECT_EQ(b_.ReadIndex().size(), 3u);
  ASSERT_EQ(CloseMsgBase(), 0);
  EXPECT_FALSE(b_.Exists("KIVRAN.JNL"));
}

TEST_F(JournalBaseTest, DeathAfterThePostKeepsItAndThePointer) {
  const int code = InChild([](FakeHost&) {
    ASSERT_EQ(Post(11), 0);
    _exit(FakeHost::kDiedExitCode);  // no close, no exit handler
  });
  ASSERT_EQ(code, FakeHost::kDiedExitCode);
  // Emptied by zeros over all it held.
  const Bytes jnl = b_.ReadFile("KIVRAN.JNL");
  EXPECT_FALSE(jnl.empty());
  EXPECT_EQ(jnl, Bytes(jnl.size(), 0));
  EXPECT_EQ(b_.ReadIndex().size(), 3u);
  LastReadRec ptrs = b_.ReadLastRead(co_);
  EXPECT_EQ(ptrs[3 - 1], 11);
  EXPECT_EQ(ptrs[7 - 1], 5);  // the rest of the record as it was
  Open();
  EXPECT_EQ(BaseNotice(), "");
  EXPECT_EQ(GetLastRead(3), 11);
  EXPECT_EQ(Base().IdxCount, 3);
}

// A journal left whole by a death at write `nth`; then `peer` changes the
// base as another program would.
class OvertakenTest : public JournalBaseTest {
 protected:
  void DieAt(int nth) {
    ASSERT_EQ(InChild([&](FakeHost& host) {
                host.DieAtNth(FileOp::kWrite, nth);
                (void)Post(11);
              }),
              FakeHost::kDiedExitCode);
  }
};

TEST_F(OvertakenTest, AWholeMessageIsFinishedWithWhatItStillLacked) {
  DieAt(7);  // the header written; the list entry and the pointer not
  MsgHdr peer;
  ASSERT_TRUE(PostAsCarefulBbs(
      b_.Dir(), {.board = 3, .from = "Peer", .to = "All", .text = "peer's"},
      &peer));
  EXPECT_EQ(peer.MsgNum, 13);
  // A scanner exported the netmail list and emptied it; the BBS moved
  // CoSysop's pointer past the reply.
  b_.WriteFile("netmail.bbs", Bytes{});
  b_.SetLastRead(co_, 3, 20);
  const MsgInfo info = b_.ReadMsgInfo();
  Open();
  EXPECT_EQ(BaseNotice(), "A post cut short was finished from KIVRAN.JNL");
  EXPECT_EQ(b_.ReadMailList(kNetmailList), MailList{2});
  EXPECT_EQ(b_.ReadLastRead(co_)[3 - 1], 20);         // never lowered
  EXPECT_EQ(b_.ReadMsgInfo().HighMsg, info.HighMsg);  // counted already
  EXPECT_EQ(b_.ReadHeader(3).WhoFrom.view(), "Peer");
  ASSERT_EQ(CloseMsgBase(), 0);
  EXPECT_FALSE(b_.Exists("KIVRAN.JNL"));
}

TEST_F(OvertakenTest, AFinishedPostCountsItsMessageInWhereHighMsgIsBelowIt) {
  DieAt(8);  // all but the pointer
  // Another program wrote the counters back as it had them, its LowMsg
  // changed.
  MsgInfo old = b_.ReadMsgInfo();
  old.LowMsg = 9;
  old.HighMsg = 11;
  old.TotalMsgs = 2;
  old.ActiveMsgs[3 - 1] = 2;
  b_.SetMsgInfo(old);
  Open();
  EXPECT_EQ(BaseNotice(), "A post cut short was finished from KIVRAN.JNL");
  const MsgInfo now = b_.ReadMsgInfo();
  EXPECT_EQ(now.HighMsg, 12);
  EXPECT_EQ(now.TotalMsgs, 3);
  EXPECT_EQ(now.ActiveMsgs[3 - 1], 3);
  EXPECT_EQ(b_.ReadLastRead(co_)[3 - 1], 11);
  EXPECT_EQ(b_.ReadMailList(kNetmailList), (MailList{0, 2}));
}

TEST_F(OvertakenTest, ARecoveryThatDiesIsDoneAgainByTheNextOpen) {
  const FileSnapshot before = Base_();
  struct Case {
    bool peer;  // another program posts: the post is finished
    FileOp op;
    int nth;
  };
  const Case cases[] = {
      {false, FileOp::kTruncate, 1}, {false, FileOp::kTruncate, 3},
      {false, FileOp::kWrite, 1},    {true, FileOp::kWrite, 1},
      {true, FileOp::kWrite, 2},     {true, FileOp::kTruncate, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.peer << " " << static_cast<int>(c.op) << " " << c.nth);
    for (const auto& [name, bytes] : before) b_.WriteFile(name, bytes);
    std::filesystem::remove(b_.Path("KIVRAN.JNL"));
    DieAt(c.peer ? 7 : 6);  // list and pointer missing, or the header
    MsgHdr peer;
    if (c.peer) {
      ASSERT_TRUE(
          PostAsCarefulBbs(b_.Dir(), {.board = 3, .from = "Peer"}, &peer));
    }
    const int code = RunInForkedChild([&] {
      host_->DieAtNth(c.op, c.nth);
      Open();
    });
    ASSERT_EQ(code, FakeHost::kDiedExitCode);
    ResetProgramState();
    Open();
    EXPECT_EQ(BaseNotice(),
              c.peer ? "A post cut short was finished from KIVRAN.JNL"
                     : "A post that did not end was taken back "
                       "from KIVRAN.JNL");
    if (c.peer) {
      EXPECT_EQ(b_.ReadMailList(kNetmailList), (MailList{0, 2}));
      EXPECT_EQ(b_.ReadLastRead(co_)[3 - 1], 11);
      EXPECT_EQ(b_.ReadIndex().size(), 4u);
    } else {
      EXPECT_TRUE(Base_() == before);
    }
    ASSERT_EQ(CloseMsgBase(), 0);
    ResetProgramState();
  }
}

TEST_F(OvertakenTest, PeerPostAfterADeathBeforeAnyBaseWriteIsKept) {
  DieAt(2);  // the journal is whole; nothing of the base written
  b_.AddMessage(
      {.num = 12, .board = 3, .from = "Peer", .to = "All", .text = "peer's"});
  const FileSnapshot with_peer = Base_();
  Open();
  EXPECT_EQ(BaseNotice(),
            "KIVRAN.JNL is dropped: other programs have written to the base "
            "since the post it describes");
  EXPECT_FALSE(b_.Exists("KIVRAN.JNL"));
  EXPECT_TRUE(Base_() == with_peer);
  EXPECT_EQ(Base().IdxCount, 3);
}

TEST_F(OvertakenTest, TornBaseWithAnOvertakenJournalIsRefused) {
  DieAt(4);  // addressee and counters written, the index entry not
  // Another program rewrites the counters meanwhile.
  MsgInfo info = b_.Info();
  info.LowMsg = 2;
  b_.SetMsgInfo(info);
  const FileSnapshot before = b_.Snapshot();
  SetDataPath(b_.Dir());
  SetUser("CoSysop", true, false);
  EXPECT_EQ(OpenMsgBase(), kBaseNotAppendable);
  EXPECT_EQ(LastBaseFailure(), kBaseNotConsistent);
  EXPECT_FALSE(Base().BaseOpen);
  EXPECT_TRUE(b_.Snapshot() == before);
}

TEST_F(OvertakenTest, AJournalOfAnotherRunFoundByAPostIsRolledBackFirst) {
  Open();    // this run opened before the other died
  DieAt(6);  // the other run dies before its header
  MsgHdr hdr;
  InitHeader(&hdr, "CoSysop", "Ann", "Re: two", 3, kNetmailBoard);
  LineList text;
  AddLine(text, "x");
  // The base is put back under the lock; the post then goes in as usual.
  ASSERT_EQ(PostMsg(&hdr, text, {.answered = 11}), 0) << LastBaseFailure();
  EXPECT_EQ(BaseNotice(),
            "A post that did not end was taken back from KIVRAN.JNL");
  EXPECT_EQ(hdr.MsgNum, 12);
  EXPECT_EQ(b_.ReadIndex().size(), 3u);
  EXPECT_EQ(b_.ReadHeader(2).WhoTo.view(), "Ann");
}

}  // namespace
}  // namespace kivran

namespace kivran {
namespace {

// The files of `before` with every region of `j` written over them in
// order, as the post's walk writes them.
FileSnapshot Applied(FileSnapshot files, const Journal& j) {
  for (const JournalRegion& g : j.Regions) {
    Bytes& f = files[j.Files[g.File].Name];
    if (g.Kind == RegionKind::kCut) {
      f.resize(g.Offset);
      continue;
    }
    const std::span<const std::uint8_t> bytes = j.NewOf(g);
    if (f.size() < g.Offset + bytes.size()) f.resize(g.Offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.begin() + g.Offset);
  }
  return files;
}

// Posts of every kind, each killed as it empties the journal: the files it
// wrote are the files before with the journal's new bytes over them, and
// the journal's old bytes and lengths are what the files held before.
TEST(JournalAgreesTest, WhatAPostWritesIsWhatItsJournalSays) {
  struct Case {
    const char* name;
    std::uint8_t board;
    BoardKind kind;
    void (*lay_out)(BaseBuilder& b);
    bool linked;
  };
  const Case cases[] = {
      {"local", 7, kLocalBoard, [](BaseBuilder&) {}, false},
      {"echomail", 5, kEchomailBoard, [](BaseBuilder&) {}, false},
      {"netmail with a stray odd byte in its list", 3, kNetmailBoard,
       [](BaseBuilder& b) {
         b.WriteFile("netmail.bbs", Bytes{0, 0, 7});
       },
       false},
      {"echomail with /L and a link", 5, kEchomailBoard, [](BaseBuilder&) {},
       true},
      {"/L with a KIVRAN.SEQ holding more", 5, kEchomailBoard,
       [](BaseBuilder& b) {
         b.WriteTextFile("KIVRAN.SEQ", "not a serial\r\n");
       },
       true},
      {"a full outbound list holding the position", 5, kEchomailBoard,
       [](BaseBuilder& b) {
         MailList list(32760, 0);
         list.push_back(1);
         b.SetMailList(kEchomailList, list);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFakeHost host;
    BaseBuilder b;
    b.AddUser("Sysop");
    b.AddUser("CoSysop");
    b.AddMessage({.num = 10,
                  .board = c.board,
                  .from = "Joe",
                  .to = "CoSysop",
                  .text = "one"});
    b.SetLastRead(1, c.board, 5);
    c.lay_out(b);
    const FileSnapshot before = b.Snapshot();
    // The post's last write empties the journal: a first run counts the
    // writes, a second dies at that one.
    auto post = [&](int die_at_write) {
      return RunInForkedChild([&] {
        SetDataPath(b.Dir());
        SetUser("CoSysop", true, false);
        if (OpenMsgBase() != 0) _exit(1);
        MsgHdr hdr;
        InitHeader(&hdr, "CoSysop", "Joe", "Re: one", c.board, c.kind);
        LineList text;
        AddLine(text, "MSGID: 00000000\r");
        AddLine(text, std::string(300, 't'));
        const int writes_before = host->Count(FileOp::kWrite);
        if (die_at_write > 0) host->DieAtNth(FileOp::kWrite, die_at_write);
        PostExtras extras = {.answered = 10};
        if (c.linked) extras = {.answered = 10, .link = true, .serial_at = 7};
        if (PostMsg(&hdr, text, extras) != 0) _exit(0);
        _exit(host->Count(FileOp::kWrite) - writes_before);
      });
    };
    const int writes = post(0);
    ASSERT_GT(writes, 2);
    for (const auto& e : std::filesystem::directory_iterator(b.Dir())) {
      if (!before.contains(e.path().filename().string())) {
        std::filesystem::remove(e.path());
      }
    }
    for (const auto& [name, bytes] : before) b.WriteFile(name, bytes);
    const int code = post(writes);
    ASSERT_EQ(code, FakeHost::kDiedExitCode);
    FileSnapshot after = b.Snapshot();
    Journal j;
    ASSERT_EQ(DecodeJournal(after["KIVRAN.JNL"], &j), JournalRead::kWhole);
    after.erase("KIVRAN.JNL");
    EXPECT_TRUE(Applied(before, j) == after);
    for (const JournalFile& f : j.Files) {
      SCOPED_TRACE(f.Name);
      const auto was = before.find(f.Name);
      EXPECT_EQ(f.Created, was == before.end());
      const Bytes old = was == before.end() ? Bytes{} : was->second;
      EXPECT_EQ(f.LengthBefore, old.size());
      EXPECT_EQ(f.LengthAfter, after[f.Name].size());
      for (const JournalRegion& g : j.Regions) {
        if (&j.Files[g.File] != &f) continue;
        const std::span<const std::uint8_t> o = j.OldOf(g);
        ASSERT_LE(g.Offset + o.size(), old.size());
        EXPECT_TRUE(std::equal(o.begin(), o.end(), old.begin() + g.Offset));
      }
    }
    if (std::string(c.name).starts_with("netmail")) {
      // The stray byte is written over: one entry after the other.
      EXPECT_EQ(after["netmail.bbs"], (Bytes{0, 0, 1, 0}));
    }
    if (c.linked) {
      EXPECT_EQ(after["KIVRAN.SEQ"].size(), 10u);
      EXPECT_EQ(GetInt16(after["msghdr.bbs"], 4), 11);  // the link
    }
  }
}

// A base with a crafted KIVRAN.JNL in it.
class CraftedJournalTest : public testing::Test {
 protected:
  CraftedJournalTest() {
    b_.AddUser("Sysop");
    b_.AddMessage(
        {.num = 10, .board = 3, .from = "Joe", .to = "Sysop", .text = "one"});
    b_.WriteFile("Quickcfg.Dat", Bytes(kQuickCfgSize, 0));
    b_.SetLastRead(0, 3, 0);
  }
  ~CraftedJournalTest() override { ResetProgramState(); }

  ScopedFakeHost host_;
  BaseBuilder b_;
};

Bytes V2(const Journal& j) { return EncodeJournal(j); }

TEST_F(CraftedJournalTest, AJournalNoPostWritesIsRefusedAndKept) {
  auto one_file = [](std::string_view name, std::uint32_t before,
                     RegionKind kind, std::uint32_t offset, Bytes bytes) {
    Journal j;
    const std::size_t f = j.FileNamed(name, before, false);
    j.AddRegion(f, kind, offset, {}, bytes);
    return V2(j);
  };
  // The 80 bytes that had a run remove users.bbs and write into
  // Quickcfg.Dat, with correct checksums.
  Bytes remove_users = {'K', 'I', 'V', 'R', 'J', 'N', 'L', 0x1A, 1, 0, 2, 0, 9};
  Append(&remove_users, "users.bbs");
  remove_users.insert(remove_users.end(),
                      {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12});
  Append(&remove_users, "Quickcfg.Dat");
  remove_users.insert(remove_users.end(),
                      {0, 0x24, 8, 0, 0, 0x24, 8, 0, 0, 1, 0, 0, 0, 0,
                       0, 0,    0, 0, 0, 4,    0, 0, 0, 1, 2, 3, 4});
  remove_users = WithTrailer(remove_users);
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"removing users.bbs, writing Quickcfg.Dat", remove_users},
      {"a 4 GiB region", Version1Journal("msgtxt.bbs", 0, 0xFFFFFFF0u, 0)},
      {"a name with a slash",
       one_file("../msgidx.bbs", 3, RegionKind::kIndexEntry, 3, Bytes(3, 1))},
      {"a file no post writes",
       one_file("Quickcfg.Dat", 0, RegionKind::kCounters, 0, Bytes(406, 1))},
      {"a region past a format's limit",
       one_file("msgidx.bbs", 3, RegionKind::kIndexEntry, 32767 * 3,
                Bytes(3, 1))},
      {"a length far beyond the file",
       [] {
         Journal j;
         const std::size_t f = j.FileNamed("msgidx.bbs", 0x7FFFFFF0u, false);
         j.AddRegion(f, RegionKind::kIndexEntry, 3, Bytes(3, 0), Bytes(3, 1));
         return V2(j);
       }()},
      {"a pointer past the users' records",
       one_file("lastread.bbs", 0, RegionKind::kPointer, 400 * 5, Bytes(2, 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b_.WriteFile("KIVRAN.JNL", c.bytes);
    const FileSnapshot before = b_.Snapshot();
    SetDataPath(b_.Dir());
    SetUser("Sysop", true, false);
    // Reading it takes no more memory than twice its size, whatever it
    // claims: the child could not grow by 64 MiB.
    const int code = RunInForkedChild([&] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
      rlimit limit{};
      long pages = 0;
      if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
      }
      limit.rlim_cur = limit.rlim_max =
          static_cast<rlim_t>(pages) *
              static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
          (64u << 20);
      if (pages > 0) setrlimit(RLIMIT_AS, &limit);
#endif
      const std::int16_t r = OpenMsgBase();
      _exit(r == kBaseNotAppendable && LastBaseFailure().starts_with(
                                           "KIVRAN.JNL in " + b_.Dir() +
                                           "/ is no journal of kivran's (")
                ? 0
                : 1);
    });
    EXPECT_EQ(code, 0);
    ResetProgramState();
    SetDataPath(b_.Dir());
    SetUser("Sysop", true, false);
    EXPECT_EQ(OpenMsgBase(), kBaseNotAppendable);
    EXPECT_NE(LastBaseFailure().find(
                  "nothing was written from it; hmb repair --discard drops it"),
              std::string::npos);
    EXPECT_TRUE(b_.Snapshot() == before);
    ResetProgramState();
    // hmb repair says why and changes nothing; with --discard it drops it.
    std::ostringstream out, err;
    EXPECT_EQ(RunRepair(b_.Dir(), false, out, err), kHmbFailed);
    EXPECT_NE(err.str().find("is no journal of kivran's"), std::string::npos);
    EXPECT_TRUE(b_.Snapshot() == before);
    ResetProgramState();
    EXPECT_EQ(RunRepair(b_.Dir(), true, out, err), kHmbOk);
    EXPECT_FALSE(b_.Exists("KIVRAN.JNL"));
    ResetProgramState();
  }
}

TEST_F(CraftedJournalTest, AVersion1JournalIsStillTakenBack) {
  // An older kivran died after appending an index entry.
  const FileSnapshot before = b_.Snapshot();
  Bytes idx = b_.ReadFile("msgidx.bbs");
  ASSERT_EQ(idx.size(), 3u);
  const Bytes entry = {11, 0, 3};
  idx.insert(idx.end(), entry.begin(), entry.end());
  b_.WriteFile("msgidx.bbs", idx);
  b_.WriteFile("KIVRAN.JNL", Version1Journal("msgidx.bbs", 3, 3, Crc32(entry)));
  SetDataPath(b_.Dir());
  SetUser("Sysop", true, false);
  ASSERT_EQ(OpenMsgBase(), 0) << LastBaseFailure();
  EXPECT_EQ(BaseNotice(),
            "A post that did not end was taken back from KIVRAN.JNL");
  ASSERT_EQ(CloseMsgBase(), 0);
  EXPECT_TRUE(b_.Snapshot() == before);
}

// A group of three replies (to 11, 12 and 13) as one change: its journal is
// made of the three posts' own journals, each caught whole as its post died
// at its first base write and then played out, so that each post's part of
// every region is what that post saw. The group's writes are one a file in
// the order of the regions: its addressees, the counters as the last reply
// leaves them, its index entries, its text, its headers, its list entries
// and the pointer as the last reply leaves it.
class GroupJournalTest : public JournalBaseTest {
 protected:
  GroupJournalTest() {
    for (std::int16_t num = 12; num <= 13; ++num) {
      b_.AddMessage(
          {.num = num, .board = 3, .from = "Joe", .to = "Sysop", .text = "x"});
    }
    before_ = Base_();
    std::vector<Journal> posts;
    for (std::int16_t answered = 11; answered <= 13; ++answered) {
      EXPECT_EQ(InChild([&](FakeHost& host) {
                  host.DieAtNth(FileOp::kWrite, 2);
                  (void)Post(answered);
                }),
                FakeHost::kDiedExitCode);
      Journal j;
      EXPECT_EQ(DecodeJournal(b_.ReadFile("KIVRAN.JNL"), &j),
                JournalRead::kWhole);
      for (const JournalRegion& g : j.Regions) Play(j, g, g.NewLength);
      b_.WriteFile("KIVRAN.JNL", {});
      posts.push_back(std::move(j));
    }
    after_ = Base_();
    for (const auto& [name, bytes] : before_) b_.WriteFile(name, bytes);
    // The group: each kind's regions of the three posts together.
    group_.Posts = 3;
    for (std::size_t k = 0; k < posts[0].Regions.size(); ++k) {
      for (std::uint16_t p = 0; p < 3; ++p) {
        const Journal& j = posts[p];
        const JournalRegion& g = j.Regions[k];
        const JournalFile& f = j.Files[g.File];
        const std::size_t file =
            group_.FileNamed(f.Name, f.LengthBefore, f.Created);
        group_.AddRegion(file, g.Kind, g.Offset, j.OldOf(g), j.NewOf(g));
        group_.Regions.back().Post = p;
      }
    }
    SetDataPath(b_.Dir());  // users.bbs bounds lastread.bbs
    EXPECT_EQ(JournalBreaks(group_), "");
  }

  // Writes the first `n` new bytes of region `g` of `j` into its file.
  void Play(const Journal& j, const JournalRegion& g, std::size_t n) {
    const std::string& name = j.Files[g.File].Name;
    Bytes file = b_.Exists(name) ? b_.ReadFile(name) : Bytes{};
    const auto bytes = j.NewOf(g).first(n);
    if (file.size() < g.Offset + n) file.resize(g.Offset + n);
    std::copy(bytes.begin(), bytes.end(), file.begin() + g.Offset);
    b_.WriteFile(name, file);
  }

  // The group's journal stored and its writes made up to the `writes`th,
  // of which `stored` bytes (all when 0): where a run of regions of one file
  // joins, it is one write; a place written again, only its last bytes.
  void WriteGroup(int writes, std::size_t stored = 0) {
    b_.WriteFile("KIVRAN.JNL", EncodeJournal(group_));
    const auto& r = group_.Regions;
    int write = 0;
    for (std::size_t k = 0; k < r.size();) {
      std::size_t end = k + 1;
      while (end < r.size() && r[end].File == r[k].File &&
             r[end].Kind == r[k].Kind) {
        ++end;
      }
      if (++write > writes) return;
      const bool same_place = r[end - 1].Offset == r[k].Offset;
      std::size_t left = write == writes && stored != 0 ? stored : SIZE_MAX;
      for (std::size_t m = same_place ? end - 1 : k; m < end && left > 0; ++m) {
        const std::size_t n = std::min<std::size_t>(r[m].NewLength, left);
        Play(group_, r[m], n);
        left -= n;
      }
      k = end;
    }
  }

  FileSnapshot before_, after_;
  Journal group_;
};

TEST_F(GroupJournalTest, DeathAtAnyWriteOfAGroupTakesItBackWhole) {
  // Seven writes: addressees, counters, index entries, text, headers, list
  // entries, pointer; a write cut short in the text and in the headers.
  struct Case {
    int writes;
    std::size_t stored;
  };
  std::vector<Case> cases;
  for (int n = 0; n <= 7; ++n) cases.push_back({n, 0});
  cases.push_back({4, 300});
  cases.push_back({5, kMsgHdrSize + 10});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.writes << " " << c.stored);
    WriteGroup(c.writes, c.stored);
    if (c.writes == 7) {
      EXPECT_TRUE(Base_() == after_);
    }
    Open();
    EXPECT_TRUE(Base_() == before_);
    EXPECT_EQ(BaseNotice(),
              "A post that did not end was taken back from KIVRAN.JNL");
    ASSERT_EQ(CloseMsgBase(), 0);
    EXPECT_FALSE(b_.Exists("KIVRAN.JNL"));
    ResetProgramState();
  }
}

TEST_F(GroupJournalTest, AnOvertakenGroupIsFinishedWhileItsMessagesAreWhole) {
  struct Case {
    const char* name;
    bool tear_third;  // another program wrote over the third reply's text
    std::int16_t pointer;
  };
  for (const Case& c :
       {Case{"all whole", false, 13}, Case{"the third torn", true, 12}}) {
    SCOPED_TRACE(c.name);
    WriteGroup(6);  // all but the pointer
    // Another program wrote the counters back as they were, its LowMsg
    // changed.
    MsgInfo info = b_.ReadMsgInfo();
    const MsgInfo counted = info;
    info.LowMsg = 9;
    info.HighMsg = 13;
    info.TotalMsgs = 4;
    info.ActiveMsgs[3 - 1] = 4;
    b_.SetMsgInfo(info);
    if (c.tear_third) {
      const JournalRegion* text = nullptr;
      for (const JournalRegion& g : group_.Regions) {
        if (g.Kind == RegionKind::kText && g.Post == 2) text = &g;
      }
      ASSERT_NE(text, nullptr);
      Bytes txt = b_.ReadFile("msgtxt.bbs");
      txt[text->Offset + 1] ^= 0xFF;
      b_.WriteFile("msgtxt.bbs", txt);
    }
    Open();
    EXPECT_EQ(BaseNotice(), "A post cut short was finished from KIVRAN.JNL");
    EXPECT_EQ(b_.ReadLastRead(co_)[3 - 1], c.pointer);
    const MsgInfo now = b_.ReadMsgInfo();
    EXPECT_EQ(now.HighMsg,
              c.tear_third ? counted.HighMsg - 1 : counted.HighMsg);
    EXPECT_EQ(now.TotalMsgs, c.tear_third ? 6 : 7);
    EXPECT_EQ(b_.ReadIndex().size(), 7u);
    ASSERT_EQ(CloseMsgBase(), 0);
    EXPECT_FALSE(b_.Exists("KIVRAN.JNL"));
    ResetProgramState();
    for (const auto& [name, bytes] : before_) b_.WriteFile(name, bytes);
  }
}

TEST_F(GroupJournalTest, AGroupTornWherePeersWroteIsRefusedAndKept) {
  WriteGroup(5, 2 * kMsgHdrSize);  // two of the three headers
  MsgInfo info = b_.ReadMsgInfo();
  info.LowMsg = 9;
  b_.SetMsgInfo(info);
  const FileSnapshot torn = b_.Snapshot();
  SetDataPath(b_.Dir());
  SetUser("CoSysop", true, false);
  EXPECT_EQ(OpenMsgBase(), -3);
  EXPECT_EQ(LastBaseFailure(), kBaseNotConsistent);
  EXPECT_TRUE(b_.Snapshot() == torn);
}

TEST(GroupCodecTest, AGroupThatIsNotWholeOrConsistentIsForeign) {
  // Two posts, each with the three records of a message and the counters.
  auto group = [] {
    Journal j;
    j.Posts = 2;
    const std::size_t to = j.FileNamed("msgtoidx.bbs", 0, false);
    const std::size_t info = j.FileNamed("msginfo.bbs", kMsgInfoSize, false);
    const std::size_t idx = j.FileNamed("msgidx.bbs", 0, false);
    const std::size_t hdr = j.FileNamed("msghdr.bbs", 0, false);
    const Bytes counters0(kMsgInfoSize, 0), counters1(kMsgInfoSize, 1),
        counters2(kMsgInfoSize, 2);
    for (std::uint16_t p = 0; p < 2; ++p) {
      j.AddRegion(to, RegionKind::kAddressee, p * kMsgToIdxSize, {},
                  Bytes(kMsgToIdxSize, 'a'));
      j.Regions.back().Post = p;
    }
    j.AddRegion(info, RegionKind::kCounters, 0, counters0, counters1);
    j.AddRegion(info, RegionKind::kCounters, 0, counters1, counters2);
    j.Regions.back().Post = 1;
    for (std::uint16_t p = 0; p < 2; ++p) {
      j.AddRegion(idx, RegionKind::kIndexEntry, p * kMsgIdxSize, {},
                  Bytes{static_cast<std::uint8_t>(p + 1), 0, 3});
      j.Regions.back().Post = p;
    }
    for (std::uint16_t p = 0; p < 2; ++p) {
      j.AddRegion(hdr, RegionKind::kHeader, p * kMsgHdrSize, {},
                  Bytes(kMsgHdrSize, 'h'));
      j.Regions.back().Post = p;
    }
    return j;
  };
  EXPECT_EQ(JournalBreaks(group()), "");
  struct Case {
    const char* name;
    std::function<void(Journal*)> spoil;
  };
  const Case cases[] = {
      {"a post without its header", [](Journal* j) { j->Regions.pop_back(); }},
      {"a post named twice", [](Journal* j) { j->Regions[1].Post = 0; }},
      {"records that do not follow each other",
       [](Journal* j) { j->Regions[1].Offset += kMsgToIdxSize; }},
      {"the counters not over what the post before left",
       [](Journal* j) { j->Bytes[j->Regions[3].At] = 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j = group();
    c.spoil(&j);
    // Kept inside the files' lengths, so that only the group's rule is met.
    for (JournalFile& f : j.Files) {
      if (f.Name != "msginfo.bbs") f.LengthAfter = 4096;
    }
    EXPECT_NE(JournalBreaks(j), "");
    Journal read;
    std::string why;
    const JournalRead got = DecodeJournal(EncodeJournal(j), &read, &why);
    EXPECT_TRUE(got == JournalRead::kForeign ||
                (got == JournalRead::kWhole && !JournalBreaks(read).empty()));
  }
}

}  // namespace
}  // namespace kivran
