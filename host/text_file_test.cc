#include "host/text_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "testing/fake_host.h"
#include "testing/lock_holder.h"
#include "testing/temp_dir.h"

namespace kivran {
namespace {

// Every line of `f` until its end, as a caller reads a template.
std::vector<std::string> ReadAll(TextFile& f) {
  std::vector<std::string> lines;
  while (!f.AtEof()) {
    std::string line;
    EXPECT_EQ(f.ReadLine(&line), 0);
    lines.push_back(line);
    if (lines.size() > 100) break;  // a reader that never ends
  }
  return lines;
}

class TextFileTest : public testing::Test {
 protected:
  ScopedFakeHost host_;
  TempDir dir_;
};

TEST_F(TextFileTest, ReadsLinesEndedByCrCrLfOrLfUpToCtrlZOrTheEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::string big(5000, 'x');
  const Case cases[] = {
      {"empty file", "", {}},
      {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
      {"CR alone", "one\rtwo\r", {"one", "two"}},
      {"LF alone", "one\ntwo\n", {"one", "two"}},
      {"mixed", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
      {"CR CR is two line ends", "a\r\rb", {"a", "", "b"}},
      {"empty lines", "\r\n\n\r\nend", {"", "", "", "end"}},
      {"last line without end", "one\r\nlast", {"one", "last"}},
      {"single line end", "\r\n", {""}},
      {"^Z in the middle ends the file",
       "a\r\nb\x1A"
       "c\r\nd\r\n",
       {"a", "b"}},
      {"^Z first",
       "\x1A"
       "a\r\n",
       {}},
      {"^Z after the last line end", "a\r\n\x1A", {"a"}},
      {"other control bytes are text",
       std::string("a\tb\0c\r\n", 7),
       {std::string("a\tb\0c", 5)}},
      {"CR LF split across buffer fills",
       std::string(4095, 'y') + "\r\nz",
       {std::string(4095, 'y'), "z"}},
      {"line longer than a buffer", big + "\r\nz", {big, "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Put("t.txt", c.bytes);
    TextFile f;
    f.Assign(dir_.Path("t.txt"));
    ASSERT_EQ(f.OpenRead(), 0);
    EXPECT_EQ(ReadAll(f), c.lines);
    EXPECT_TRUE(f.AtEof());
    std::string line = "stale";
    EXPECT_EQ(f.ReadLine(&line), 0);  // past the end: an empty line
    EXPECT_EQ(line, "");
    EXPECT_EQ(f.Close(), 0);
  }
}

// With a bound, a line keeps its first characters and the rest up to its
// end is skipped; a ^Z in the skipped part still ends the file.
TEST_F(TextFileTest, ABoundedLineSkipsTheRestUpToItsEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::string long_line(10000, 'x');
  const Case cases[] = {
      {"short lines", "ab\r\ncd\n", {"ab", "cd"}},
      {"exactly the bound", "abcd\r\nz", {"abcd", "z"}},
      {"longer, across buffer fills", long_line + "\r\nz\r\n", {"xxxx", "z"}},
      {"longer, CR alone", "abcdefg\rz", {"abcd", "z"}},
      {"^Z in the skipped part", "abcdef\x1Agh\r\nz\r\n", {"abcd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Put("t.txt", c.bytes);
    TextFile f;
    f.Assign(dir_.Path("t.txt"));
    ASSERT_EQ(f.OpenRead(), 0);
    std::vector<std::string> lines;
    while (!f.AtEof()) {
      std::string line;
      ASSERT_EQ(f.ReadLine(&line, 4), 0);
      lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(f.Close(), 0);
  }
}

TEST_F(TextFileTest, AppendCutsAtFirstCtrlZOfTheLast128BytesOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string after;  // after appending the line "new"
  };
  const std::string head(72, 'h');  // with the 128 bytes below: 200 bytes
  const std::string body(127, 'b');
  const Case cases[] = {
      {"empty file", "", "new\r\n"},
      {"no ^Z", "old\r\n", "old\r\nnew\r\n"},
      {"^Z at the end", "old\r\n\x1A", "old\r\nnew\r\n"},
      {"first of several ^Z", "old\x1Axx\x1Ayy", "oldnew\r\n"},
      {"^Z as the only byte", "\x1A", "new\r\n"},
      {"^Z first of the last 128 bytes", head + "\x1A" + body,
       head + "new\r\n"},
      {"^Z just before the last 128 bytes stays",
       head.substr(1) + "\x1A" + body + "b",
       head.substr(1) + "\x1A" + body + "b" + "new\r\n"},
      {"earlier ^Z stays, later one cuts",
       head.substr(1) + "\x1A" + body.substr(1) + "\x1A" + "bb",
       head.substr(1) + "\x1A" + body.substr(1) + "new\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Put("log", c.bytes);
    TextFile f;
    f.Assign(dir_.Path("log"));
    ASSERT_EQ(f.OpenAppend(), 0);
    EXPECT_EQ(f.WriteLine("new"), 0);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(dir_.Get("log"), c.after);
  }
}

TEST_F(TextFileTest, CreateMakesAMissingFileAndNeverCutsAnExistingOne) {
  TextFile f;
  f.Assign(dir_.Path("new.log"));
  EXPECT_EQ(f.OpenAppend(), kDosFileNotFound);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(dir_.Exists("new.log"));

  ASSERT_EQ(f.Create(), 0);
  EXPECT_EQ(f.WriteLine("first"), 0);
  EXPECT_EQ(f.WriteLine(""), 0);
  EXPECT_EQ(f.Close(), 0);
  EXPECT_EQ(dir_.Get("new.log"), "first\r\n\r\n");

  // A ^Z is no concern of Create: it only ever adds at the end.
  dir_.Put("new.log", "kept\x1A");
  ASSERT_EQ(f.Create(), 0);
  EXPECT_EQ(f.WriteLine("more"), 0);
  EXPECT_EQ(f.Close(), 0);
  EXPECT_EQ(dir_.Get("new.log"), "kept\x1Amore\r\n");
}

TEST_F(TextFileTest, FindsTheFileUnderAnotherCaseAndRefusesTwins) {
  dir_.Put("KIVRAN7.TXT", "template\r\n");
  dir_.Put("KIVRAN.LOG", "old\r\n");
  TextFile f;
  f.Assign(dir_.Path("KIVRAN7.Txt"));
  ASSERT_EQ(f.OpenRead(), 0);
  EXPECT_EQ(ReadAll(f), std::vector<std::string>{"template"});
  EXPECT_EQ(f.Close(), 0);

  for (bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "create");
    f.Assign(dir_.Path("kivran.log"));
    ASSERT_EQ(append ? f.OpenAppend() : f.Create(), 0);
    EXPECT_EQ(f.WriteLine(append ? "a" : "c"), 0);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_FALSE(dir_.Exists("kivran.log"));  // no second log beside it
  }
  EXPECT_EQ(dir_.Get("KIVRAN.LOG"), "old\r\na\r\nc\r\n");

  dir_.Put("kivran.log", "twin\r\n");
  int opens = host_->Count(FileOp::kOpen);
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    f.Assign(dir_.Path("Kivran.Log"));
    std::int16_t code = which == 0   ? f.OpenRead()
                        : which == 1 ? f.OpenAppend()
                                     : f.Create();
    EXPECT_EQ(code, kDosAccessDenied);
    EXPECT_TRUE(f.RefusedByName());
    EXPECT_FALSE(f.HeldByOther());
    EXPECT_FALSE(f.IsOpen());
  }
  EXPECT_EQ(host_->Count(FileOp::kOpen), opens);
  EXPECT_EQ(dir_.Get("KIVRAN.LOG"), "old\r\na\r\nc\r\n");
  EXPECT_EQ(dir_.Get("kivran.log"), "twin\r\n");
}

TEST_F(TextFileTest, LocksAgainstOtherProcessesAndClosesOnRefusal) {
  dir_.Put("shared.txt", "line\r\n");
  TextFile f;
  f.Assign(dir_.Path("shared.txt"));
  {
    // Another reader: reading goes on beside it, appending waits.
    FlockHolder reader(dir_.Path("shared.txt"), /*exclusive=*/false);
    ASSERT_TRUE(reader.Held());
    EXPECT_EQ(f.OpenRead(), 0);
    EXPECT_EQ(f.Close(), 0);
    int closes = host_->Count(FileOp::kClose);
    EXPECT_EQ(f.OpenAppend(), kDosAccessDenied);
    EXPECT_FALSE(f.RefusedByName());
    EXPECT_TRUE(f.HeldByOther());
    EXPECT_FALSE(f.IsOpen());
#ifndef _WIN32
    // On Windows the open itself is refused, and there is nothing to close.
    EXPECT_EQ(host_->Count(FileOp::kClose), closes + 1);
#else
    (void)closes;
#endif
  }
  {
    FlockHolder writer(dir_.Path("shared.txt"), /*exclusive=*/true);
    ASSERT_TRUE(writer.Held());
    EXPECT_EQ(f.OpenRead(), kDosAccessDenied);
    EXPECT_TRUE(f.HeldByOther());
    EXPECT_EQ(f.Create(), kDosAccessDenied);
    EXPECT_TRUE(f.HeldByOther());
    EXPECT_FALSE(f.IsOpen());
  }
  // Our own lock shows to another process until Close.
  ASSERT_EQ(f.OpenAppend(), 0);
  {
    FlockHolder other(dir_.Path("shared.txt"), /*exclusive=*/false);
    EXPECT_FALSE(other.Held());
  }
  EXPECT_EQ(f.Close(), 0);
  FlockHolder other(dir_.Path("shared.txt"), /*exclusive=*/true);
  EXPECT_TRUE(other.Held());
  EXPECT_EQ(dir_.Get("shared.txt"), "line\r\n");
}

TEST_F(TextFileTest, AnswersTheCodesOfFailingFileOperations) {
  dir_.Put("t.txt", "abc\r\ndef\r\n");
  TextFile f;
  f.Assign(dir_.Path("t.txt"));
  std::string line;
  EXPECT_EQ(f.ReadLine(&line), kDosFileNotOpen);
  EXPECT_EQ(f.WriteLine("x"), kDosFileNotOpen);
  EXPECT_EQ(f.Close(), kDosFileNotOpen);

  // A failing read is not the end of the file: the next ReadLine tells it.
  ASSERT_EQ(f.OpenRead(), 0);
  host_->FailNth(FileOp::kRead, 1, kDosHardwareFailure);
  EXPECT_FALSE(f.AtEof());
  EXPECT_EQ(f.ReadLine(&line), kDosHardwareFailure);
  EXPECT_EQ(f.WriteLine("x"), kDosFileNotOpen);  // not open for writing
  EXPECT_EQ(f.Close(), 0);

  ASSERT_EQ(f.OpenRead(), 0);
  EXPECT_EQ(f.ReadLine(&line), 0);
  EXPECT_EQ(line, "abc");
  EXPECT_EQ(f.Close(), 0);

  // A failing lookup of the log's tail leaves it open nowhere and uncut.
  dir_.Put("t.txt", "abc\x1A");
  host_->FailNth(FileOp::kRead, 1, kDosHardwareFailure);
  int closes = host_->Count(FileOp::kClose);
  EXPECT_EQ(f.OpenAppend(), kDosHardwareFailure);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(host_->Count(FileOp::kClose), closes + 1);
  EXPECT_EQ(dir_.Get("t.txt"), "abc\x1A");

  ASSERT_EQ(f.OpenAppend(), 0);
  host_->FailNth(FileOp::kWrite, 1, kDosWriteShort);
  EXPECT_EQ(f.WriteLine("lost"), kDosWriteShort);
  EXPECT_EQ(f.WriteLine("kept"), 0);
  host_->FailNth(FileOp::kClose, 1, kDosHardwareFailure);
  EXPECT_EQ(f.Close(), kDosHardwareFailure);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(dir_.Get("t.txt"), "abckept\r\n");

  f.Assign(dir_.Path("no/such/dir/t.txt"));
  EXPECT_EQ(f.OpenRead(), kDosPathNotFound);
  EXPECT_FALSE(f.RefusedByName());
  EXPECT_FALSE(f.HeldByOther());
  // A directory answers 5 as well, but no program holds it.
  f.Assign(dir_.Path());
  EXPECT_EQ(f.OpenRead(), kDosAccessDenied);
  EXPECT_FALSE(f.HeldByOther());
}

// A log kept open between groups: unlocked, another program can take it and
// append (ending with a ^Z as a DOS program would); relocked, the next line
// goes after what it appended, the ^Z cut.
TEST_F(TextFileTest, UnlockLetsOthersInAndRelockAppendsAfterThem) {
  dir_.Put("log", "one\r\n");
  TextFile f;
  f.Assign(dir_.Path("log"));
  ASSERT_EQ(f.OpenAppend(), 0);
  {
    FlockHolder held(dir_.Path("log"), /*exclusive=*/true);
    EXPECT_FALSE(held.Held());  // ours still
  }
  ASSERT_EQ(f.Unlock(), 0);
  {
    FlockHolder other(dir_.Path("log"), /*exclusive=*/true);
    ASSERT_TRUE(other.Held());
    EXPECT_EQ(f.Relock(), kDosAccessDenied);
    dir_.Put("log", "one\r\nother\r\n\x1A");
  }
  ASSERT_EQ(f.Relock(), 0);
  EXPECT_EQ(f.WriteLine("two"), 0);
  ASSERT_EQ(f.Unlock(), 0);
  EXPECT_EQ(f.Close(), 0);
  EXPECT_EQ(dir_.Get("log"), "one\r\nother\r\ntwo\r\n");
  EXPECT_EQ(f.Relock(), kDosFileNotOpen);
}

// A log kept open between groups: the ^Z look at each Relock reads the
// file's last bytes only when another program changed its size; the bytes
// come out as when every look read them, a ^Z in a line of our own
// included.
TEST_F(TextFileTest, RelockReadsTheEndOnlyWhenAnotherProgramChangedIt) {
  dir_.Put("log", std::string(200, 'a') + "\r\n");
  TextFile f;
  f.Assign(dir_.Path("log"));
  ASSERT_EQ(f.OpenAppend(), 0);
  EXPECT_EQ(f.WriteLine("two"), 0);
  ASSERT_EQ(f.Unlock(), 0);
  int reads = host_->Count(FileOp::kRead);
  ASSERT_EQ(f.Relock(), 0);
  EXPECT_EQ(host_->Count(FileOp::kRead), reads);
  // A line of our own with a ^Z: the next look cuts there, as a read would.
  EXPECT_EQ(f.WriteLine("three\x1A!"), 0);
  ASSERT_EQ(f.Unlock(), 0);
  ASSERT_EQ(f.Relock(), 0);
  EXPECT_EQ(host_->Count(FileOp::kRead), reads);
  EXPECT_EQ(f.WriteLine("four"), 0);
  ASSERT_EQ(f.Unlock(), 0);
  EXPECT_EQ(dir_.Get("log"),
            std::string(200, 'a') + "\r\ntwo\r\nthree" + "four\r\n");
  // Another program appends, ending with a ^Z: looked at again, and cut.
  dir_.Put("log", dir_.Get("log") + "other\r\n\x1A");
  ASSERT_EQ(f.Relock(), 0);
  EXPECT_EQ(host_->Count(FileOp::kRead), reads + 1);
  EXPECT_EQ(f.WriteLine("five"), 0);
  EXPECT_EQ(f.Close(), 0);
  EXPECT_EQ(dir_.Get("log"), std::string(200, 'a') +
                                 "\r\ntwo\r\nthreefour\r\nother\r\nfive\r\n");
}

}  // namespace
}  // namespace kivran
