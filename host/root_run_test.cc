// kivran run by root on a BBS whose folders belong to the BBS's own user:
// what the run creates goes to that user, and no link of that user's leads
// root to a file of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/base_builder.h"
#include "testing/kivran_process.h"
#include "testing/sample_bbs.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace kivran {
namespace {

namespace fs = std::filesystem;

class RootRunTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    LayOutSampleBbs(base_);
    base_.CreateBaseFiles();
    // A missing pointer starts at the board's first message.
    base_.AddMessage({.num = 1,
                      .board = kSampleEchoBoard,
                      .from = "Ann",
                      .to = "All",
                      .subject = "Hello",
                      .text = "Hello all\r\n"});
    base_.AddMessage({.num = 2,
                      .board = kSampleEchoBoard,
                      .from = "Joe Bloggs",
                      .to = "Sysop",
                      .subject = "Question",
                      .attr = 0x20,
                      .text = "Can you help?\r\n"});
  }

  // Hands `dir` and everything in it to the BBS's user.
  static void GiveAway(const std::string& dir) {
    ASSERT_EQ(::chown(dir.c_str(), kNobodyUid, kNobodyGid), 0);
    for (const auto& e : fs::directory_iterator(dir)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kNobodyUid, kNobodyGid), 0);
    }
  }

  static std::vector<std::string> NotOwnedByTheBbsUser(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != kNobodyUid ||
          st.st_gid != kNobodyGid) {
        names.push_back(e.path().filename().string());
      }
    }
    return names;
  }

  KivranResult Run() {
    return RunKivranProcess(cwd_.Path(), {"/D", base_.Dir(), "/B",
                                          std::to_string(kSampleEchoBoard)});
  }

  BaseBuilder base_;
  TempDir cwd_;
};

TEST_F(RootRunTest, WhatTheRunCreatesBelongsToTheFoldersOwner) {
  cwd_.Put("KIVRAN5.Txt", "Thank you.\r\n");
  GiveAway(base_.Dir());
  GiveAway(cwd_.Path());
  ASSERT_FALSE(cwd_.Exists("KIVRAN.LOG"));
  ASSERT_FALSE(fs::exists(base_.Path("lastread.bbs")));
  ASSERT_FALSE(fs::exists(base_.Path("echomail.bbs")));

  KivranResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Responding to Joe Bloggs"), std::string::npos) << r.out;
  // The log, the pointers and the outbound list were made by this run.
  EXPECT_TRUE(cwd_.Exists("KIVRAN.LOG"));
  EXPECT_TRUE(fs::exists(base_.Path("lastread.bbs")));
  EXPECT_TRUE(fs::exists(base_.Path("echomail.bbs")));
  EXPECT_EQ(NotOwnedByTheBbsUser(base_.Dir()), std::vector<std::string>{});
  EXPECT_EQ(NotOwnedByTheBbsUser(cwd_.Path()), std::vector<std::string>{});
}

TEST_F(RootRunTest, LinksOfTheBbsUserToRootsFilesAreNotFollowed) {
  TempDir roots;  // root's own folder
  roots.Put("secret", "root's secret\r\n");
  roots.Put("root.log", "root's log\r\n");
  fs::create_symlink(roots.Path("secret"), cwd_.Path("KIVRAN5.Txt"));
  fs::create_symlink(roots.Path("root.log"), cwd_.Path("KIVRAN.LOG"));
  GiveAway(base_.Dir());
  GiveAway(cwd_.Path());
  const FileSnapshot before = base_.Snapshot();

  KivranResult r = Run();
  // The template is there but cannot be used: the run stops, nothing posted.
  EXPECT_EQ(r.exit_code, 5) << r.out;
  EXPECT_NE(r.out.find("Cannot read the template KIVRAN5.Txt, result 5"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(roots.Get("secret"), "root's secret\r\n");
  EXPECT_EQ(roots.Get("root.log"), "root's log\r\n");
  const FileSnapshot after = base_.Snapshot();
  for (const auto& [name, bytes] : after) {
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("root's"),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(after.at("msgtxt.bbs"), before.at("msgtxt.bbs"));
}

// hmb init run by root in a folder of the BBS's user: the folders it makes
// and every file it lays out in them belong to that user.
TEST_F(RootRunTest, HmbInitLaysOutTheSampleForTheFoldersOwner) {
  GiveAway(cwd_.Path());
  const std::string bbs = cwd_.Path("bbs");
  ProcessResult r = RunProgram(
      cwd_.Path(),
      {.argv = {HMB_BINARY, "init", bbs, "--templates", bbs + "/run/kivran"},
       .env = {},
       .input = ""});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(NotOwnedByTheBbsUser(cwd_.Path()), std::vector<std::string>{});
  EXPECT_EQ(NotOwnedByTheBbsUser(bbs), std::vector<std::string>{});
  EXPECT_EQ(NotOwnedByTheBbsUser(bbs + "/run"), std::vector<std::string>{});
  EXPECT_EQ(NotOwnedByTheBbsUser(bbs + "/run/kivran"),
            std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(bbs + "/run/kivran/KIVRAN1.Txt"));
}

}  // namespace
}  // namespace kivran
