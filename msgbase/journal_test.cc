#include "msgbase/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "linelist/linelist.h"
#include "msgbase/base_state.h"
#include "msgbase/open_base.h"
#include "msgbase/post.h"
#include "msgbase/records.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/forked_child.h"
#include "testing/program_state.h"

namespace kivran {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(JournalCodecTest, Crc32IsTheZipChecksum) {
  const std::string s = "123456789";
  EXPECT_EQ(Crc32(Bytes(s.begin(), s.end())), 0xCBF43926u);
  EXPECT_EQ(Crc32(Bytes{}), 0u);
  // Every length, against the checksum taken one bit at a time.
  Bytes b;
  for (int n = 0; n < 40; ++n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t v : b) {
      c ^= v;
      for (int k = 0; k < 8; ++k)
        c = (c >> 1) ^ ((c & 1) != 0 ? 0xEDB88320u : 0);
    }
    EXPECT_EQ(Crc32(b), ~c) << n;
    b.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

Journal SmallJournal() {
  Journal j;
  JournalFile& f = j.FileNamed("ab", 1, true);
  JournalRegion g;
  g.Offset = 1;
  g.OldBytes = {9};
  g.NewLength = 2;
  g.NewSum = 0x04030201;
  f.Regions.push_back(g);
  f.LengthAfter = 3;
  j.FileNamed("c", 0x0100, false);
  return j;
}

TEST(JournalCodecTest, EncodingFollowsTheLayout) {
  Bytes want = {'K', 'I', 'V', 'R', 'J', 'N', 'L', 0x1A,  // magic
                1,   0,                                   // version
                2,   0,                                   // files
                2,   'a', 'b',                            // name
                1,                                        // created
                1,   0,   0,   0,                         // length before
                3,   0,   0,   0,                         // length after
                1,   0,                                   // regions
                1,   0,   0,   0,                         // offset
                1,   0,   0,   0,   9,                    // old bytes
                2,   0,   0,   0,                         // new length
                1,   2,   3,   4,                         // new sum
                1,   'c', 0,                              // second file
                0,   1,   0,   0,   0,   1,   0,   0,    0, 0};
  const std::size_t length = want.size() + 8;
  want.insert(want.end(), {static_cast<std::uint8_t>(length), 0, 0, 0});
  const std::uint32_t sum = Crc32(want);
  for (int k = 0; k < 4; ++k) {
    want.push_back(static_cast<std::uint8_t>(sum >> (8 * k)));
  }
  EXPECT_EQ(EncodeJournal(SmallJournal()), want);
  // Into a buffer and a journal that held a longer one before: nothing of
  // that one is left.
  Journal j = SmallJournal();
  j.FileNamed("longer name", 7, false).Regions.resize(3);
  Bytes out;
  EncodeJournal(j, &out);
  j.Clear();
  j.FileNamed("ab", 1, true)
      .Regions.push_back(SmallJournal().Files[0].Regions[0]);
  j.Files[0].LengthAfter = 3;
  j.FileNamed("c", 0x0100, false);
  EncodeJournal(j, &out);
  EXPECT_EQ(out, want);
}

TEST(JournalCodecTest, OnlyAWholeJournalDecodes) {
  const Bytes whole = EncodeJournal(SmallJournal());
  Journal j;
  ASSERT_TRUE(DecodeJournal(whole, &j));
  ASSERT_EQ(j.Files.size(), 2u);
  EXPECT_EQ(j.Files[0].Name, "ab");
  EXPECT_TRUE(j.Files[0].Created);
  EXPECT_EQ(j.Files[0].LengthBefore, 1u);
  EXPECT_EQ(j.Files[0].LengthAfter, 3u);
  ASSERT_EQ(j.Files[0].Regions.size(), 1u);
  EXPECT_EQ(j.Files[0].Regions[0].Offset, 1u);
  EXPECT_EQ(j.Files[0].Regions[0].OldBytes, Bytes{9});
  EXPECT_EQ(j.Files[0].Regions[0].NewLength, 2u);
  EXPECT_EQ(j.Files[0].Regions[0].NewSum, 0x04030201u);
  EXPECT_EQ(j.Files[1].Name, "c");
  EXPECT_FALSE(j.Files[1].Created);
  EXPECT_EQ(j.Files[1].LengthBefore, 0x100u);

  // Cut at every length, as a process that died while writing it leaves
  // it: never whole, never a read past the end.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    EXPECT_FALSE(DecodeJournal(cut, &j));
    EXPECT_TRUE(j.Files.empty());
  }
  // Any byte changed, or one more at the end.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes bad = whole;
    bad[n] ^= 0x10;
    EXPECT_FALSE(DecodeJournal(bad, &j));
  }
  Bytes longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(DecodeJournal(longer, &j));
}

// A journal naming a file outside the data path is no journal of ours.
TEST(JournalCodecTest, NamesOutsideTheDataPathAreNotWhole) {
  const std::vector<std::string> names = {"../users.bbs", "a/b", "..",
                                          std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Journal j;
    j.FileNamed(name, 0, false);
    Bytes b = EncodeJournal(j);
    EXPECT_FALSE(DecodeJournal(b, &j));
  }
}

TEST(JournalCodecTest, AnotherVersionIsNotWhole) {
  Bytes b = EncodeJournal(SmallJournal());
  b[8] = 2;
  // Sum made right again, so that only the version is wrong.
  b.resize(b.size() - 4);
  const std::uint32_t sum = Crc32(b);
  for (int k = 0; k < 4; ++k)
    b.push_back(static_cast<std::uint8_t>(sum >> (8 * k)));
  Journal j;
  EXPECT_FALSE(DecodeJournal(b, &j));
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
  // emptied.
  std::vector<Case> cases;
  for (int n = 1; n <= 8; ++n) cases.push_back({FileOp::kWrite, n, 0});
  cases.push_back({FileOp::kWrite, 1, 20});   // a journal cut short
  cases.push_back({FileOp::kWrite, 5, 256});  // half of the text
  cases.push_back({FileOp::kTruncate, 1, 0});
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

    if (c.nth == 5 && c.stored > 0) {
      // Half a region is neither the old bytes nor the new: the post is
      // overtaken as far as the journal can tell, and the base torn.
      SetDataPath(b_.Dir());
      SetUser("CoSysop", true, false);
      EXPECT_EQ(OpenMsgBase(), kBaseNotAppendable);
      EXPECT_EQ(LastBaseFailure(), kBaseNotConsistent);
      ResetProgramState();
      // Put the base back for the next case.
      for (const auto& [name, bytes] : before) b_.WriteFile(name, bytes);
      std::filesystem::remove(b_.Path("KIVRAN.JNL"));
      continue;
    }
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

TEST_F(JournalBaseTest, DeathAfterThePostKeepsItAndThePointer) {
  const int code = InChild([](FakeHost&) {
    ASSERT_EQ(Post(11), 0);
    _exit(FakeHost::kDiedExitCode);  // no close, no exit handler
  });
  ASSERT_EQ(code, FakeHost::kDiedExitCode);
  EXPECT_EQ(b_.ReadFile("KIVRAN.JNL"), Bytes{});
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
