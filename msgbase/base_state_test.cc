// The data path, the opener every BBS file goes through, and UpStr.
#include "msgbase/base_state.h"

#include <gtest/gtest.h>

#include <string>

#include "host/dos_codes.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/program_state.h"

namespace kivran {
namespace {

// The state behind Base() lives as long as the program, so without the resets one test's data path
// or open files would reach the next. Both resets run while host_ is alive: it is built before
// SetUp and destroyed after TearDown.
class BaseStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProgramState(); }
  void TearDown() override { ResetProgramState(); }

  ScopedFakeHost host_;
};

// A path that does not start with "/" is put after the current directory and then normalised as
// text, so none of these directories has to exist. "../Msg/" becomes "/home/Bbs/../Msg/" and then
// "/home/Msg/"; steps above the root are dropped, as in "../../../x".
TEST_F(BaseStateTest, SetDataPathMakesAnAbsoluteDirectoryEndingInASlash) {
  struct Case {
    const char* cwd;
    std::string path;
    const char* want;
  };
  const Case cases[] = {
      {"/home/Bbs", "", "/home/Bbs/"},
      {"/", "", "/"},
      {"/home/Bbs", "Data", "/home/Bbs/Data/"},
      {"/home/Bbs", "Msg/Base", "/home/Bbs/Msg/Base/"},
      {"/home/Bbs", "..", "/home/"},
      {"/home/Bbs", "../Msg/", "/home/Msg/"},
      {"/home/Bbs", "./", "/home/Bbs/"},
      {"/home/Bbs", ".", "/home/Bbs/"},
      {"/home/Bbs", "/Srv/BBS/", "/Srv/BBS/"},
      {"/home/Bbs", "/Srv//BBS/./Old/..", "/Srv/BBS/"},
      {"/home/Bbs", "/../..", "/"},
      {"/home/Bbs", "//", "/"},
      {"/home/Bbs", "///", "/"},
      {"/home/Bbs", "//Srv//BBS//", "/Srv/BBS/"},
      {"/", "..", "/"},
      {"/home/Bbs", "Data/..", "/home/Bbs/"},
      {"/home/Bbs", "...", "/home/Bbs/.../"},
      {"/home/Bbs", "../../../x", "/x/"},
      {"/home/Bbs", "MiXeD.Dir", "/home/Bbs/MiXeD.Dir/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + " + '" + c.path + "'");
    // Has to come before SetDataPath, which reads the current directory during the call and keeps
    // only the finished path.
    host_->SetCurrentDir(c.cwd);
    SetDataPath(c.path);
    EXPECT_EQ(Base().DataPath, c.want);
  }
}

TEST_F(BaseStateTest, SetDataPathNeverCutsALongPath) {
  host_->SetCurrentDir("/");
  // 303 characters, more than the 255 a Str255 could hold.
  const std::string deep = "/" + std::string(120, 'a') + "/" +
                           std::string(120, 'B') + "/" + std::string(60, 'c');
  SetDataPath(deep);
  EXPECT_EQ(Base().DataPath, deep + "/");
}

TEST_F(BaseStateTest, OpenBaseFileCreatesOnlyAMissingFileWhenAsked) {
  BaseBuilder b;
  SetDataPath(b.Dir());
  RecordFile f;
  EXPECT_EQ(OpenBaseFile(f, "netmail.bbs", 1, false), kDosFileNotFound);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_TRUE(b.Snapshot().empty());

  ASSERT_EQ(OpenBaseFile(f, "netmail.bbs", 1, true), 0);
  EXPECT_TRUE(f.IsOpen());
  EXPECT_EQ(f.Name(), b.Dir() + "/netmail.bbs");
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(b.Snapshot(), (FileSnapshot{{"netmail.bbs", {}}}));

  // An existing file is opened as it is, never cut.
  b.WriteFile("netmail.bbs", {1, 0, 2, 0});
  // With create set, this also shows that opening is tried before creating. Four bytes in records
  // of 2 make 2 records; a file cut by the call would count 0.
  ASSERT_EQ(OpenBaseFile(f, "netmail.bbs", 2, true), 0);
  std::uint32_t records = 0;
  ASSERT_EQ(f.SizeInRecords(&records), 0);
  EXPECT_EQ(records, 2u);
  EXPECT_EQ(f.RecSize(), 2);
}

TEST_F(BaseStateTest, OpenBaseFileInAMissingDirectoryCreatesNothing) {
  BaseBuilder b;
  // SetDataPath accepts a directory that is not there; the open is what reports it, with a code
  // other than the one that leads to a creation.
  SetDataPath(b.Dir() + "/Gone");
  for (bool create : {false, true}) {
    SCOPED_TRACE(create);
    RecordFile f;
    EXPECT_EQ(OpenBaseFile(f, "msgidx.bbs", 3, create), kDosPathNotFound);
    EXPECT_FALSE(f.IsOpen());
  }
  EXPECT_TRUE(b.Snapshot().empty());
  EXPECT_FALSE(b.Exists("Gone"));
}

// The directory exists and can be written, so a creation tried after one of these codes would
// leave an msgidx.bbs in the snapshot.
TEST_F(BaseStateTest, OpenBaseFileCreatesOnlyOnFileNotFound) {
  BaseBuilder b;
  SetDataPath(b.Dir());
  for (std::int16_t code : {kDosTooManyOpenFiles, kDosAccessDenied,
                            kDosWriteProtected, kDosHardwareFailure}) {
    SCOPED_TRACE(code);
    host_->FailNth(FileOp::kOpen, 1, code);
    // Compared as a difference, since earlier rounds of the loop have already added to the count.
    const int opens = host_->Count(FileOp::kOpen);
    RecordFile f;
    EXPECT_EQ(OpenBaseFile(f, "msgidx.bbs", 3, true), code);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(host_->Count(FileOp::kOpen) - opens, 1);  // no creation tried
  }
  EXPECT_TRUE(b.Snapshot().empty());
}

TEST_F(BaseStateTest, OpenBaseFileUsesTheUpperCaseFileOfADosDirectory) {
  BaseBuilder b;
  b.UpperCaseNames();
  b.AddUser("Sysop");
  const FileSnapshot before = b.Snapshot();
  SetDataPath(b.Dir());
  RecordFile f;
  // Asked to create on purpose: if the lookup minded case, the open would answer file not found
  // and a second, empty file would appear.
  ASSERT_EQ(OpenBaseFile(f, kUsersFileName, kUserRecSize, true), 0);
  EXPECT_EQ(f.Name(), b.Dir() + "/USERS.BBS");
  std::uint32_t records = 0;
  ASSERT_EQ(f.SizeInRecords(&records), 0);
  EXPECT_EQ(records, 1u);
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(b.Snapshot(), before);  // no users.bbs beside it
}

TEST_F(BaseStateTest, UpStrCapitalisesOnlyTheLettersAToZ) {
  EXPECT_EQ(UpStr("sysop jones"), "SYSOP JONES");
  // The signs next to the letter ranges, "`" and "{" around a to z and "@" and "[" around A to Z,
  // catch a range that is one too wide.
  EXPECT_EQ(UpStr("Az`{@[09_-"), "AZ`{@[09_-");
  // Accented letters of the DOS code page (CP437 u-umlaut, a-acute) stay.
  EXPECT_EQ(UpStr("j\x81rgen \xa0"), "J\x81RGEN \xa0");
  EXPECT_EQ(UpStr(""), "");
  // The cut comes from the Str255 that takes the input, before a letter is changed.
  EXPECT_EQ(UpStr(std::string(300, 'q')), std::string(255, 'Q'));
}

TEST_F(BaseStateTest, ResetBaseStateClosesFilesAndClearsEverything) {
  BaseBuilder b;
  b.CreateBaseFiles();
  SetDataPath(b.Dir());
  // Opened in the slot table and not in a local RecordFile, because the files in Base().BaseFiles
  // are the ones ResetBaseState closes.
  ASSERT_EQ(OpenBaseFile(Base().BaseFiles[kSlotMsgIdx], "msgidx.bbs", 3, false),
            0);
  Base().UserName = "Sysop";
  Base().BaseOpen = true;
  // Set before the reset, which ends by taking the data path from the current directory; the old
  // path in b.Dir() must not survive.
  host_->SetCurrentDir("/home/Bbs");
  ResetBaseState();
  EXPECT_FALSE(Base().BaseFiles[kSlotMsgIdx].IsOpen());
  EXPECT_EQ(Base().DataPath, "/home/Bbs/");
  EXPECT_TRUE(Base().UserName.empty());
  EXPECT_FALSE(Base().BaseOpen);
  EXPECT_EQ(Base().IdxCapacity, 0);
  EXPECT_TRUE(Base().IdxTable.empty());
}

}  // namespace
}  // namespace kivran
