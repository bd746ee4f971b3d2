// What every host must do with files, names and locks. The same tests run on
// the POSIX host and on FakeHost, so a test written against FakeHost sees
// the behaviour that the program meets on the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/native_host.h"
#include "host/record_file.h"
#include "host/text_file.h"
#include "testing/fake_host.h"
#include "testing/lock_holder.h"
#include "testing/temp_dir.h"

namespace kivran {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A named way to get the host under test. `make` either puts a new host into `owned`, which then
// deletes it after the test, or leaves `owned` empty and answers a host that the test does not
// own.
struct HostCase {
  const char* name;
  Host& (*make)(std::unique_ptr<Host>* owned);
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

#ifdef _WIN32
constexpr const char* kNativeName = "Win32";
#else
constexpr const char* kNativeName = "Posix";
#endif

Host& MakeNative(std::unique_ptr<Host>*) { return NativeHost(); }

Host& MakeFake(std::unique_ptr<Host>* owned) {
  *owned = std::make_unique<FakeHost>();
  return **owned;
}

// Bypasses the host under test: the bytes reach the disk as another program would put them there,
// so a host that keeps its own picture of the directory has to notice them.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Reads the disk directly, so that an expectation is about the stored bytes and not about what the
// host says it wrote. A file that cannot be opened gives an empty vector, the same as an empty
// file.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Gives the names as spelled on disk, subdirectories included. The set makes comparisons
// independent of the order of directory_iterator, which is unspecified.
std::set<std::string> List(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Runs each test body once per host. SetUp installs the chosen host as TheHost(), so that code
// which is handed no host, such as the lock holder's function in the flock test, works on the same
// one that the body calls through host_.
class HostContractTest : public testing::TestWithParam<HostCase> {
 protected:
  void SetUp() override {
    host_ = &GetParam().make(&owned_);
    guard_ = std::make_unique<ScopedHost>(*host_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Members are destroyed in reverse order of declaration, so guard_ puts the previous host back
  // before owned_ deletes this one. With owned_ declared after guard_, TheHost() would name a
  // deleted host for a moment.
  std::unique_ptr<Host> owned_;
  Host* host_ = nullptr;
  std::unique_ptr<ScopedHost> guard_;
  TempDir tmp_;
  // Initialized from tmp_, so it has to stay declared after it.
  const std::string dir_ = tmp_.Path();
};

TEST_P(HostContractTest, RecordsAreReadAndWrittenAtTheirPositions) {
  RecordFile f;
  ASSERT_EQ(f.Create(Path("recs.bbs"), 3), 0);
  EXPECT_EQ(f.Name(), Path("recs.bbs"));
  // Six bytes at a record size of 3 are two records, which moves the position from 0 to 2.
  EXPECT_EQ(f.Write(Bytes{1, 2, 3, 4, 5, 6}), 0);
  EXPECT_EQ(f.Position(), 2u);
  // Record 4 starts at byte 12, while the data so far ends at byte 6. Writing there leaves records
  // 2 and 3 as a gap and makes the file 15 bytes long, or 5 records.
  ASSERT_EQ(f.Seek(4), 0);
  EXPECT_EQ(f.Write(Bytes{7, 8, 9}), 0);
  EXPECT_EQ(f.Position(), 5u);
  std::uint32_t records = 0;
  std::uint64_t bytes = 0;
  EXPECT_EQ(f.SizeInRecords(&records), 0);
  EXPECT_EQ(f.SizeInBytes(&bytes), 0);
  EXPECT_EQ(records, 5u);
  EXPECT_EQ(bytes, 15u);

  // The fill of 0xEE makes sure that the zeros expected for record 2 were delivered by the read.
  // The two records span the last written one and the first of the gap.
  Bytes two(6, 0xEE);
  ASSERT_EQ(f.Seek(1), 0);
  EXPECT_EQ(f.Read(two), 0);
  EXPECT_EQ(two, (Bytes{4, 5, 6, 0, 0, 0}));  // the gap reads as zeros
  EXPECT_EQ(f.Position(), 3u);
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(ReadFile(Path("recs.bbs")),
            (Bytes{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 7, 8, 9}));

  // Opened again: at record 0, nothing cut; cut at the current position.
  ASSERT_EQ(f.OpenExisting(Path("recs.bbs"), 3), 0);
  EXPECT_EQ(f.Position(), 0u);
  Bytes first(3);
  EXPECT_EQ(f.Read(first), 0);
  EXPECT_EQ(first, (Bytes{1, 2, 3}));
  // Cutting at record 2 keeps 2 * 3 = 6 bytes, so the gap and the record behind it both go.
  ASSERT_EQ(f.Seek(2), 0);
  EXPECT_EQ(f.TruncateHere(), 0);
  EXPECT_EQ(f.SizeInRecords(&records), 0);
  EXPECT_EQ(records, 2u);
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(ReadFile(Path("recs.bbs")), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST_P(HostContractTest, ShortReadDeliversWhatCameAndAnswers100) {
  WriteFile(Path("short.bbs"), {1, 2, 3, 4, 5, 6, 7});
  RecordFile f;
  ASSERT_EQ(f.OpenExisting(Path("short.bbs"), 3), 0);
  std::uint32_t records = 0;
  EXPECT_EQ(f.SizeInRecords(&records), 0);
  EXPECT_EQ(records, 2u);  // the lone seventh byte is no record

  // From record 1, at byte 3, four of the nine bytes asked for are left. All four are delivered
  // and the rest of the buffer keeps its fill, but the position counts whole records: 4 / 3 = 1,
  // from 1 to 2.
  Bytes buf(9, 0xEE);
  ASSERT_EQ(f.Seek(1), 0);
  EXPECT_EQ(f.Read(buf), kDosReadShort);
  EXPECT_EQ(buf, (Bytes{4, 5, 6, 7, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(f.Position(), 2u);  // past the one whole record only

  // A seek past the end is accepted. Record 5 would start at byte 15 of a 7-byte file, so nothing
  // is read, the buffer is untouched and the position stays.
  Bytes past(3, 0xEE);
  ASSERT_EQ(f.Seek(5), 0);
  EXPECT_EQ(f.Read(past), kDosReadShort);
  EXPECT_EQ(past, Bytes(3, 0xEE));
  EXPECT_EQ(f.Position(), 5u);
}

TEST_P(HostContractTest, EveryOperationOnAClosedFileAnswers103) {
  RecordFile never;
  RecordFile closed;
  ASSERT_EQ(closed.Create(Path("a.bbs"), 4), 0);
  ASSERT_EQ(closed.Close(), 0);
  // Both objects must answer alike. The second one had a name, a record size and a descriptor
  // before, so state left over from that opening would show here.
  for (RecordFile* f : {&never, &closed}) {
    SCOPED_TRACE(f == &never ? "never opened" : "closed");
    Bytes buf(4);
    std::uint32_t records = 7;
    std::uint64_t bytes = 7;
    EXPECT_EQ(f->Close(), kDosFileNotOpen);
    EXPECT_EQ(f->Seek(1), kDosFileNotOpen);
    EXPECT_EQ(f->Read(buf), kDosFileNotOpen);
    EXPECT_EQ(f->Write(buf), kDosFileNotOpen);
    EXPECT_EQ(f->SizeInRecords(&records), kDosFileNotOpen);
    EXPECT_EQ(f->SizeInBytes(&bytes), kDosFileNotOpen);
    EXPECT_EQ(f->TruncateHere(), kDosFileNotOpen);
    EXPECT_FALSE(f->IsOpen());
  }
  // The refused write did not reach the file that had been open before: it is as empty as Create
  // made it.
  EXPECT_EQ(ReadFile(Path("a.bbs")), Bytes{});
}

TEST_P(HostContractTest, MovedFileKeepsItsDescriptorAndPosition) {
  RecordFile a;
  ASSERT_EQ(a.Create(Path("m.bbs"), 2), 0);
  ASSERT_EQ(a.Seek(3), 0);
  RecordFile b(std::move(a));
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(b.Position(), 3u);
  RecordFile c;
  ASSERT_EQ(c.Create(Path("other.bbs"), 2), 0);
  c = std::move(b);  // closes other.bbs
  // Position 3 came along through both moves, so the two bytes land at 3 * 2 = 6 in m.bbs, behind
  // six zeros, and not in other.bbs.
  EXPECT_EQ(c.Write(Bytes{9, 9}), 0);
  EXPECT_EQ(c.Close(), 0);
  EXPECT_EQ(ReadFile(Path("m.bbs")), (Bytes{0, 0, 0, 0, 0, 0, 9, 9}));
}

// Name() gives the entry as spelled on disk, not the name asked for, and that is how the test sees
// which file was opened.
TEST_P(HostContractTest, NameFoundUnderAnotherCaseIsTheOneUsed) {
  WriteFile(Path("MSGIDX.BBS"), {1, 2, 3});
  RecordFile f;
  ASSERT_EQ(f.OpenExisting(Path("msgidx.bbs"), 3), 0);
  EXPECT_EQ(f.Name(), Path("MSGIDX.BBS"));
  Bytes rec(3);
  EXPECT_EQ(f.Read(rec), 0);
  EXPECT_EQ(rec, (Bytes{1, 2, 3}));
  ASSERT_EQ(f.Close(), 0);

  // Create opens it too, without cutting it and without a file beside it.
  ASSERT_EQ(f.Create(Path("MsgIdx.Bbs"), 3), 0);
  EXPECT_EQ(f.Name(), Path("MSGIDX.BBS"));
  // Record 1 is written behind the three bytes that were there. Had Create cut the file, the first
  // three bytes would read as zeros at the end.
  ASSERT_EQ(f.Seek(1), 0);
  EXPECT_EQ(f.Write(Bytes{4, 5, 6}), 0);
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(List(dir_), std::set<std::string>{"MSGIDX.BBS"});
  EXPECT_EQ(ReadFile(Path("MSGIDX.BBS")), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST_P(HostContractTest, AFileOpenedReadOnlyIsReadAndNeverWritten) {
  WriteFile(Path("MSGCFG.DAT"), {1, 2, 3, 4});
  // Without write permission an ordinary user cannot open the file for writing, so the open below
  // succeeds for such a user only if the host asks for reading alone. Root is not held back by the
  // mode.
  ASSERT_EQ(::chmod(Path("MSGCFG.DAT").c_str(), 0444), 0);
  RecordFile f;
  ASSERT_EQ(f.OpenReadOnly(Path("msgcfg.dat"), 2), 0);
  EXPECT_EQ(f.Name(), Path("MSGCFG.DAT"));
  Bytes rec(2);
  ASSERT_EQ(f.Seek(1), 0);
  EXPECT_EQ(f.Read(rec), 0);
  EXPECT_EQ(rec, (Bytes{3, 4}));
  EXPECT_EQ(f.Write(Bytes{9, 9}), kDosFileNotOpen);  // not open for writing
  EXPECT_EQ(f.Close(), 0);
  EXPECT_EQ(f.OpenReadOnly(Path("missing.dat"), 2), kDosFileNotFound);
  EXPECT_EQ(ReadFile(Path("MSGCFG.DAT")), (Bytes{1, 2, 3, 4}));
}

TEST_P(HostContractTest, TwinsAreRefusedAndNothingIsCreated) {
  WriteFile(Path("MSGIDX.BBS"), {1});
  WriteFile(Path("msgidx.bbs"), {2});
  // Spelling one of the twins exactly does not settle the choice. Both entries fold to the same
  // name, so the lookup and both ways of opening answer 5 for all three spellings.
  for (const char* asked : {"msgidx.bbs", "MSGIDX.BBS", "MsgIdx.bbs"}) {
    SCOPED_TRACE(asked);
    RecordFile f;
    std::string resolved;
    EXPECT_EQ(host_->ResolveDosName(Path(asked), &resolved), kDosAccessDenied);
    EXPECT_EQ(f.OpenExisting(Path(asked), 1), kDosAccessDenied);
    EXPECT_EQ(f.Create(Path(asked), 1), kDosAccessDenied);
    EXPECT_FALSE(f.IsOpen());
  }
  EXPECT_EQ(List(dir_), (std::set<std::string>{"MSGIDX.BBS", "msgidx.bbs"}));
  EXPECT_EQ(ReadFile(Path("MSGIDX.BBS")), Bytes{1});
  EXPECT_EQ(ReadFile(Path("msgidx.bbs")), Bytes{2});
}

TEST_P(HostContractTest, NameFoundInNoCaseIsCreatedAsSpelled) {
  RecordFile f;
  ASSERT_EQ(f.Create(Path("Lastread.Bbs"), 2), 0);
  EXPECT_EQ(f.Name(), Path("Lastread.Bbs"));
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(List(dir_), std::set<std::string>{"Lastread.Bbs"});
  // Only a to z are folded: a DOS code page letter is another name.
  WriteFile(Path("\x8E.TXT"), {});
  std::string resolved;
  // A name without a match is not a failure: the answer is 0 and the path comes back as asked. The
  // two bytes above 0x7F differ and are compared as they are, so the existing file is no match.
  EXPECT_EQ(host_->ResolveDosName(Path("\x84.txt"), &resolved), 0);
  EXPECT_EQ(resolved, Path("\x84.txt"));
}

TEST_P(HostContractTest, OpenFailuresAnswerTheirDosCodes) {
  WriteFile(Path("plain.txt"), {1});
  fs::create_directory(Path("sub"));
  // Compared again after each attempt, so that a file left behind by a refused open is caught.
  const std::set<std::string> before = List(dir_);
  struct Case {
    const char* what;
    std::string name;
    std::int16_t open_code;    // OpenExisting
    std::int16_t create_code;  // Create
  };
  // The missing file is the one row where the two calls part: OpenExisting answers 2, while Create
  // makes the file. The name of 300 letters is longer than the 255 bytes that common Linux file
  // systems allow for one component; ENAMETOOLONG then becomes 3.
  const Case cases[] = {
      {"missing file", "nothing.bbs", kDosFileNotFound, 0},
      {"missing directory", "nodir/users.bbs", kDosPathNotFound,
       kDosPathNotFound},
      {"file as directory", "plain.txt/users.bbs", kDosPathNotFound,
       kDosPathNotFound},
      {"name too long", std::string(300, 'a'), kDosPathNotFound,
       kDosPathNotFound},
      {"directory as file", "sub", kDosAccessDenied, kDosAccessDenied},
      {"directory as file, other case", "SUB", kDosAccessDenied,
       kDosAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordFile f;
    EXPECT_EQ(f.OpenExisting(Path(c.name), 4), c.open_code);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(List(dir_), before);
    EXPECT_EQ(f.Create(Path(c.name), 4), c.create_code);
    EXPECT_EQ(f.IsOpen(), c.create_code == 0);
    if (c.create_code == 0) {
      EXPECT_EQ(f.Close(), 0);
      // Removed again so that the listing matches `before` for this row and for those after it.
      fs::remove(Path(c.name));
    }
    EXPECT_EQ(List(dir_), before);
  }
  EXPECT_TRUE(fs::is_empty(Path("sub")));
  // Read only, a directory is refused as well.
  FileId id = kNoFile;
  // open(2) itself lets a directory be opened for reading, so the host has to look at the type to
  // answer 5, and must not leave a descriptor in `id`.
  EXPECT_EQ(host_->OpenExisting(Path("sub"), false, &id), kDosAccessDenied);
  EXPECT_EQ(id, kNoFile);
}

// The names DOS would take for one name, as the directory holds them now.
TEST_P(HostContractTest, DosNamesOfListsEveryCaseOfAName) {
  std::vector<std::string> names;
  ASSERT_EQ(host_->DosNamesOf(Path("msgidx.bbs"), &names), 0);
  EXPECT_TRUE(names.empty());
  WriteFile(Path("msgidx.bbs"), {1});
  WriteFile(Path("MsgIdx.Bbs"), {2});
  WriteFile(Path("msgidx.bbs2"), {3});
  ASSERT_EQ(host_->DosNamesOf(Path("MSGIDX.BBS"), &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"MsgIdx.Bbs", "msgidx.bbs"}));
  EXPECT_EQ(host_->DosNamesOf(Path("nodir/msgidx.bbs"), &names),
            kDosPathNotFound);
}

#ifndef _WIN32
// What is not a regular file once links are followed (a FIFO without a
// writer, a device, a socket) is refused with 5 at once, read only or not,
// existing or to be created; a link to a regular file opens it, and the
// descriptor blocks again as any.
TEST_P(HostContractTest, FilesThatAreNotFilesAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Path("zero"));
  fs::create_symlink(Path("fifo"), Path("to_fifo"));
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sock = Path("sock");
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(
        ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  for (const char* name : {"fifo", "zero", "to_fifo", "sock"}) {
    SCOPED_TRACE(name);
    for (const bool writable : {false, true}) {
      FileId id = kNoFile;
      EXPECT_EQ(host_->OpenExisting(Path(name), writable, &id),
                kDosAccessDenied);
      EXPECT_EQ(id, kNoFile);
    }
    FileId id = kNoFile;
    EXPECT_EQ(host_->OpenOrCreate(Path(name), &id), kDosAccessDenied);
    EXPECT_EQ(id, kNoFile);
  }
  WriteFile(Path("plain.txt"), {1, 2});
  fs::create_symlink(Path("plain.txt"), Path("link"));
  FileId id = kNoFile;
  ASSERT_EQ(host_->OpenExisting(Path("link"), false, &id), 0);
  EXPECT_EQ(::fcntl(id, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(host_->Close(id), 0);
}

#endif  // FIFOs, sockets and /dev: POSIX only (win32_host_test.cc: NUL)

TEST_P(HostContractTest, TouchCreatesOrRenewsWithoutCutting) {
  EXPECT_EQ(host_->Touch(Path("mbunlock.now")), 0);
  EXPECT_EQ(ReadFile(Path("mbunlock.now")), Bytes{});
  WriteFile(Path("mbunlock.now"), {1, 2});
  // An hour back makes the renewal visible even where the file system stores coarse times. The two
  // bytes written just before show that touching an existing file does not cut it.
  const auto old_time =
      fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(Path("mbunlock.now"), old_time);
  EXPECT_EQ(host_->Touch(Path("mbunlock.now")), 0);
  EXPECT_GT(fs::last_write_time(Path("mbunlock.now")), old_time);
  EXPECT_EQ(ReadFile(Path("mbunlock.now")), (Bytes{1, 2}));
  EXPECT_EQ(host_->Touch(Path("nodir/mbunlock.now")), kDosPathNotFound);
}

TEST_P(HostContractTest, ModificationTimeOfAFileOrItsAbsence) {
  // Both outputs start with values that the call has to overwrite; a host that left them alone
  // would fail the checks below.
  bool exists = true;
  std::int64_t ns = 1;
  EXPECT_EQ(host_->ModificationTime(Path("mbunlock.now"), &exists, &ns), 0);
  EXPECT_FALSE(exists);
  EXPECT_EQ(ns, 0);
  // A missing directory counts as an absent file here and answers 0, unlike Touch and RemoveFile,
  // which answer 3 for it.
  EXPECT_EQ(host_->ModificationTime(Path("nodir/mbunlock.now"), &exists, &ns),
            0);
  EXPECT_FALSE(exists);
  WriteFile(Path("mbunlock.now"), {});
  const auto old_time =
      fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(Path("mbunlock.now"), old_time);
  std::int64_t old_ns = 0;
  EXPECT_EQ(host_->ModificationTime(Path("mbunlock.now"), &exists, &old_ns), 0);
  EXPECT_TRUE(exists);
  ASSERT_EQ(host_->Touch(Path("mbunlock.now")), 0);
  EXPECT_EQ(host_->ModificationTime(Path("mbunlock.now"), &exists, &ns), 0);
  EXPECT_TRUE(exists);
  // The file went from an hour ago to now, which is at least 3600 seconds or 3.6e12 ns. One second
  // less is accepted, because stored times may be rounded down.
  EXPECT_GE(ns - old_ns, std::int64_t{3'600'000'000'000} - 1'000'000'000);
}

TEST_P(HostContractTest, RemoveFileDeletesOnlyThatFile) {
  WriteFile(Path("netmail.bbs"), {1, 2});
  WriteFile(Path("echomail.bbs"), {3, 4});
  EXPECT_EQ(host_->RemoveFile(Path("netmail.bbs")), 0);
  EXPECT_EQ(List(dir_), (std::set<std::string>{"echomail.bbs"}));
  // Absence has two codes: 2 when the folder is there, 3 in the next check when the folder is
  // missing. Both are ENOENT to the system, so the host has to look at the parent to tell them
  // apart.
  EXPECT_EQ(host_->RemoveFile(Path("netmail.bbs")), kDosFileNotFound);
  EXPECT_EQ(host_->RemoveFile(Path("nodir/netmail.bbs")), kDosPathNotFound);
}

// What a packer does on either host: the open file moved aside (Windows
// lets a file opened sharing deletion be renamed), a new one under its name.
TEST_P(HostContractTest, SameFileSeesAFileRenamedAwayAndAnotherInItsPlace) {
  const std::string info = Path("msginfo.bbs");
  WriteFile(info, {1});
  FileId id = kNoFile;
  ASSERT_EQ(host_->OpenExisting(info, true, &id), 0);
  bool same = false;
  ASSERT_EQ(host_->SameFile(id, info, &same), 0);
  EXPECT_TRUE(same);
  fs::rename(info, Path("msginfo.old"));
  EXPECT_EQ(host_->SameFile(id, Path("msginfo.old"), &same), 0);
  EXPECT_TRUE(same);
  same = true;
  EXPECT_EQ(host_->SameFile(id, info, &same), 0);  // missing for now
  EXPECT_FALSE(same);
  WriteFile(info, {1});
  same = true;
  EXPECT_EQ(host_->SameFile(id, info, &same), 0);
  EXPECT_FALSE(same);
  EXPECT_EQ(host_->SameFile(id, Path(std::string(300, 'a')), &same),
            kDosPathNotFound);
  // The open file is still the one moved aside, and still writes there.
  EXPECT_EQ(host_->WriteAt(id, 1, Bytes{2}), 0);
  EXPECT_EQ(host_->Close(id), 0);
  EXPECT_EQ(ReadFile(Path("msginfo.old")), (Bytes{1, 2}));
  EXPECT_EQ(ReadFile(info), Bytes{1});
}

TEST_P(HostContractTest, SameFileTellsWhetherTheNameStillLeadsToTheOpenFile) {
  const std::string info = Path("msginfo.bbs");
  WriteFile(info, {1});
  FileId id = kNoFile;
  // The descriptor stays open while the names around it change. SameFile compares device and
  // inode, so the contents and the spelling of the name play no part.
  ASSERT_EQ(host_->OpenExisting(info, false, &id), 0);
  bool same = false;
  EXPECT_EQ(host_->SameFile(id, info, &same), 0);
  EXPECT_TRUE(same);
  // Another name for the same file (a hard link) is the same file.
  fs::create_hard_link(info, Path("alias.bbs"));
  EXPECT_EQ(host_->SameFile(id, Path("alias.bbs"), &same), 0);
  EXPECT_TRUE(same);
  // Another file with equal contents is not.
  WriteFile(Path("copy.bbs"), {1});
  EXPECT_EQ(host_->SameFile(id, Path("copy.bbs"), &same), 0);
  EXPECT_FALSE(same);

  // Replaced under the name, as a packer renames its new file into place.
  fs::rename(Path("copy.bbs"), info);
  // Set to true first, so that the false expected below must have been written by the call. The
  // later steps do the same.
  same = true;
  EXPECT_EQ(host_->SameFile(id, info, &same), 0);
  EXPECT_FALSE(same);
  // Removed: no error, not the same.
  fs::remove(info);
  same = true;
  EXPECT_EQ(host_->SameFile(id, info, &same), 0);
  EXPECT_FALSE(same);
  // A missing directory, and below it a plain file in the place of a directory, are not failures
  // either: the name leads to no file, so it is not the open one.
  same = true;
  EXPECT_EQ(host_->SameFile(id, Path("nodir/msginfo.bbs"), &same), 0);
  EXPECT_FALSE(same);
  WriteFile(Path("plain.txt"), {});
  EXPECT_EQ(host_->SameFile(id, Path("plain.txt/msginfo.bbs"), &same), 0);
  EXPECT_FALSE(same);
  // A name the system cannot look up at all is its DOS code.
  EXPECT_EQ(host_->SameFile(id, Path(std::string(300, 'a')), &same),
            kDosPathNotFound);
  EXPECT_EQ(host_->Close(id), 0);
  // A file that is not open.
  EXPECT_EQ(host_->SameFile(kNoFile, Path("alias.bbs"), &same),
            kDosFileNotOpen);
  EXPECT_FALSE(same);

  // A descriptor number used again after a close is the new file's.
  FileId first = kNoFile, second = kNoFile;
  // alias.bbs still leads to the original inode, which the hard link kept alive when msginfo.bbs
  // was replaced and removed.
  ASSERT_EQ(host_->OpenExisting(Path("alias.bbs"), false, &first), 0);
  EXPECT_EQ(host_->SameFile(first, Path("alias.bbs"), &same), 0);
  EXPECT_TRUE(same);
  ASSERT_EQ(host_->Close(first), 0);
  ASSERT_EQ(host_->OpenExisting(Path("plain.txt"), false, &second), 0);
  EXPECT_EQ(second, first);  // the lowest free number
  EXPECT_EQ(host_->SameFile(second, Path("plain.txt"), &same), 0);
  EXPECT_TRUE(same);
  // A host that remembers files by descriptor number and kept the entry of the closed one would
  // answer true here.
  EXPECT_EQ(host_->SameFile(second, Path("alias.bbs"), &same), 0);
  EXPECT_FALSE(same);
  EXPECT_EQ(host_->Close(second), 0);
}

// Sets the modification time of `dir` to `seconds` from now.
void SetDirTime(const std::string& dir, int seconds) {
  fs::last_write_time(
      dir, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

// Runs `change` on the directory and then puts its modification time back,
// as a change within one tick of the file system's clock leaves it.
void ChangeUnseen(const std::string& dir, const std::function<void()>& change) {
  // Read before the change and set after it, because creating, renaming or removing an entry moves
  // the directory's modification time.
  const fs::file_time_type before = fs::last_write_time(dir);
  change();
  fs::last_write_time(dir, before);
}

TEST_P(HostContractTest, NameLookupSeesEveryChangeOfTheDirectory) {
  WriteFile(Path("MSGIDX.BBS"), {1});
  SetDirTime(dir_, -3600);  // long settled: its listing is kept
  std::string resolved;
  ASSERT_EQ(host_->ResolveDosName(Path("msgidx.bbs"), &resolved), 0);
  EXPECT_EQ(resolved, Path("MSGIDX.BBS"));
  // A name that is missing is looked up before the changes too, so that its absence also has to be
  // forgotten once USERS.BBS appears.
  ASSERT_EQ(host_->ResolveDosName(Path("users.bbs"), &resolved), 0);
  EXPECT_EQ(resolved, Path("users.bbs"));

  struct Step {
    const char* what;
    std::function<void()> change;
    const char* asked;
    std::int16_t code;
    const char* found;
  };
  // The steps build on one another and must stay in this order. The twin appears beside MsgIdx.Bbs
  // from the rename before it; the next step removes that older file, which leaves msgidx.BBS as
  // the single match.
  const Step steps[] = {
      {"a file created", [&] { WriteFile(Path("USERS.BBS"), {}); }, "users.bbs",
       0, "USERS.BBS"},
      {"a file renamed to another case",
       [&] { fs::rename(Path("MSGIDX.BBS"), Path("MsgIdx.Bbs")); },
       "msgidx.bbs", 0, "MsgIdx.Bbs"},
      {"a twin appearing", [&] { WriteFile(Path("msgidx.BBS"), {2}); },
       "MSGIDX.bbs", kDosAccessDenied, nullptr},
      {"the twin gone", [&] { fs::remove(Path("MsgIdx.Bbs")); }, "msgidx.bbs",
       0, "msgidx.BBS"},
      {"a file removed", [&] { fs::remove(Path("USERS.BBS")); }, "users.bbs", 0,
       "users.bbs"},
  };
  int age = 7200;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // The directory gets 7260, 7320, 7380 seconds ago and so on. Each time differs from the one
    // before, which makes the kept listing out of date, and lies far enough back for the new
    // listing to be kept in its turn.
    SetDirTime(dir_, -(age += 60));  // another time, again long settled
    EXPECT_EQ(host_->ResolveDosName(Path(step.asked), &resolved), step.code);
    // A null name marks the step that is refused, where there is no resolved name to compare.
    if (step.found != nullptr) {
      EXPECT_EQ(resolved, Path(step.found));
    }
  }
}

TEST_P(HostContractTest, AFailingOpenReadsTheDirectoryAgain) {
  WriteFile(Path("MSGHDR.BBS"), {1, 2});
  SetDirTime(dir_, -3600);
  RecordFile f;
  // This open leaves behind a listing that holds MSGHDR.BBS; the directory time of an hour ago is
  // what lets the host keep it.
  ASSERT_EQ(f.OpenExisting(Path("msghdr.bbs"), 2), 0);
  ASSERT_EQ(f.Close(), 0);
  ChangeUnseen(dir_,
               [&] { fs::rename(Path("MSGHDR.BBS"), Path("msghdr.bbs")); });
  // The listing kept still names MSGHDR.BBS: that open fails, and makes the
  // next lookup read the directory again.
  EXPECT_EQ(f.OpenExisting(Path("MsgHdr.Bbs"), 2), kDosFileNotFound);
  ASSERT_EQ(f.OpenExisting(Path("MsgHdr.Bbs"), 2), 0);
  EXPECT_EQ(f.Name(), Path("msghdr.bbs"));
  ASSERT_EQ(f.Close(), 0);
}

TEST_P(HostContractTest, NoTwinIsCreatedOnAnOutOfDateListing) {
  // Set once for both passes: ChangeUnseen puts this time back, so the directory still looks long
  // settled when the second pass begins.
  SetDirTime(dir_, -3600);
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text file" : "record file");
    const std::string upper = text ? "KIVRAN.LOG" : "LASTREAD.BBS";
    const std::string lower = text ? "kivran.log" : "lastread.bbs";
    std::string resolved;
    ASSERT_EQ(host_->ResolveDosName(Path(lower), &resolved), 0);
    EXPECT_EQ(resolved, Path(lower));  // missing, and so kept
    // Another program creates the file meanwhile, unseen by the listing.
    ChangeUnseen(dir_, [&] { WriteFile(Path(upper), {7}); });
    if (text) {
      TextFile log;
      log.Assign(Path(lower));
      // The kept listing says that the name is free. OpenOrCreate finds it under another case and
      // answers 2, after which the name has to be resolved again, so that the open ends at
      // KIVRAN.LOG.
      ASSERT_EQ(log.Create(), 0);
      EXPECT_EQ(log.WriteLine("x"), 0);
      EXPECT_EQ(log.Close(), 0);
      // The 7 of the other program is still in front and the line stands behind it, so the file
      // was neither cut nor overwritten.
      EXPECT_EQ(ReadFile(Path(upper)), (Bytes{7, 'x', '\r', '\n'}));
    } else {
      RecordFile f;
      // Here the retry shows in Name(): the call asked for the lower-case name and ended up with
      // the file that had appeared in upper case.
      ASSERT_EQ(f.Create(Path(lower), 1), 0);
      EXPECT_EQ(f.Name(), Path(upper));
      EXPECT_EQ(f.Close(), 0);
      EXPECT_EQ(ReadFile(Path(upper)), Bytes{7});
    }
    EXPECT_FALSE(fs::exists(Path(lower)));
  }
  EXPECT_EQ(List(dir_), (std::set<std::string>{"KIVRAN.LOG", "LASTREAD.BBS"}));
}

TEST_P(HostContractTest, AListingReadRightAfterAChangeIsNotKept) {
  WriteFile(Path("MSGTXT.BBS"), {});
  // A change stamped in the future (another machine's clock, or within the
  // clock tick of the lookup): the listing cannot be trusted to show the
  // next change in its modification time.
  SetDirTime(dir_, 3600);
  std::string resolved;
  ASSERT_EQ(host_->ResolveDosName(Path("msgtxt.bbs"), &resolved), 0);
  EXPECT_EQ(resolved, Path("MSGTXT.BBS"));
  ChangeUnseen(dir_,
               [&] { fs::rename(Path("MSGTXT.BBS"), Path("MsgTxt.Bbs")); });
  ASSERT_EQ(host_->ResolveDosName(Path("msgtxt.bbs"), &resolved), 0);
  EXPECT_EQ(resolved, Path("MsgTxt.Bbs"));
}

// Owners and links as root are a POSIX matter: Windows files have neither.
#ifndef _WIN32
// The user and group that own the BBS's folders in the root tests.
constexpr uid_t kBbsUid = 65534;
constexpr gid_t kBbsGid = 65534;

// User and group as one value, so that a single EXPECT_EQ checks both and a failure prints them as
// uid:gid.
struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

void PrintTo(const Owner& o, std::ostream* os) { *os << o.uid << ":" << o.gid; }

// lstat looks at the entry itself and does not follow a link. A failing call is reported as a test
// failure; the zeroed struct then gives 0:0.
Owner OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}

TEST_P(HostContractTest, RootGivesTheFilesItCreatesToTheFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  const std::string bbs = Path("bbs");
  fs::create_directory(bbs);
  ASSERT_EQ(::chown(bbs.c_str(), kBbsUid, kBbsGid), 0);
  // Made through the standard library, so it belongs to root although the folder does not. It
  // stands for a file that the host opens without having created it, and must keep its owner.
  WriteFile(bbs + "/USERS.BBS", {1});  // root's own, already there
  RecordFile f;
  ASSERT_EQ(f.Create(bbs + "/lastread.bbs", 2), 0);
  ASSERT_EQ(f.Close(), 0);
  ASSERT_EQ(f.Create(bbs + "/users.bbs", 1), 0);  // existing: opened only
  ASSERT_EQ(f.Close(), 0);
  TextFile log;
  log.Assign(bbs + "/KIVRAN.LOG");
  ASSERT_EQ(log.Create(), 0);
  ASSERT_EQ(log.Close(), 0);
  ASSERT_EQ(host_->Touch(bbs + "/mbunlock.now"), 0);
  // RecordFile, TextFile and Touch each create one file in the folder, and all three files must
  // have changed hands.
  const Owner bbs_user{kBbsUid, kBbsGid};
  EXPECT_EQ(OwnerOf(bbs + "/lastread.bbs"), bbs_user);
  EXPECT_EQ(OwnerOf(bbs + "/KIVRAN.LOG"), bbs_user);
  EXPECT_EQ(OwnerOf(bbs + "/mbunlock.now"), bbs_user);
  EXPECT_EQ(OwnerOf(bbs + "/USERS.BBS"), (Owner{0, 0}));
  // In root's own folder nothing changes hands.
  ASSERT_EQ(f.Create(Path("lastread.bbs"), 2), 0);
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(OwnerOf(Path("lastread.bbs")), (Owner{0, ::getegid()}));
}

TEST_P(HostContractTest, RootFollowsNoLinkOfAnotherUser) {
  const bool root = ::geteuid() == 0;
  const std::string bbs = Path("bbs");
  fs::create_directory(bbs);
  WriteFile(Path("secret"), {'s'});
  const auto secret_time =
      fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(Path("secret"), secret_time);
  // The BBS's user points its files at one of root's.
  for (const char* name : {"KIVRAN.LOG", "KIVRAN1.TXT", "mbunlock.now",
                           "lastread.bbs", "dangling.bbs"}) {
    const std::string link = bbs + "/" + name;
    fs::create_symlink(
        std::string(name) == "dangling.bbs" ? Path("nothing") : Path("secret"),
        link);
    if (root) {
      ASSERT_EQ(::lchown(link.c_str(), kBbsUid, kBbsGid), 0);
    }
  }
  if (root) {
    ASSERT_EQ(::chown(bbs.c_str(), kBbsUid, kBbsGid), 0);
  }
  // Root's own link is followed as any link is.
  fs::create_symlink(Path("secret"), bbs + "/MSGCFG.DAT");

  const std::int16_t want = root ? kDosAccessDenied : 0;
  FileId id = kNoFile;
  std::int16_t code = host_->OpenExisting(bbs + "/KIVRAN1.TXT", false, &id);
  EXPECT_EQ(code, want);
  if (code == 0) {
    EXPECT_EQ(host_->Close(id), 0);
  }
  TextFile log;
  log.Assign(bbs + "/kivran.log");
  EXPECT_EQ(log.OpenAppend(), want);
  EXPECT_FALSE(log.HeldByOther());
  if (log.IsOpen()) {
    EXPECT_EQ(log.Close(), 0);
  }
  RecordFile f;
  EXPECT_EQ(f.Create(bbs + "/LASTREAD.BBS", 1), want);
  if (f.IsOpen()) {
    EXPECT_EQ(f.Close(), 0);
  }
  EXPECT_EQ(host_->Touch(bbs + "/mbunlock.now"), want);
  // A link to nothing creates nothing: as root it is another user's link,
  // otherwise the name is taken and does not open.
  EXPECT_EQ(f.Create(bbs + "/dangling.bbs", 1),
            root ? kDosAccessDenied : kDosFileNotFound);
  EXPECT_FALSE(fs::exists(Path("nothing")));
  if (root) {
    EXPECT_EQ(ReadFile(Path("secret")), Bytes{'s'});
    EXPECT_EQ(fs::last_write_time(Path("secret")), secret_time);
  }
  ASSERT_EQ(host_->OpenExisting(bbs + "/MSGCFG.DAT", false, &id), 0);
  EXPECT_EQ(host_->Close(id), 0);
}

#endif  // _WIN32

TEST_P(HostContractTest, FlockOfAnotherProcessConflicts) {
  const std::string log = Path("KIVRAN.LOG");
  WriteFile(log, {});
  struct Case {
    bool child_exclusive;
    bool parent_exclusive;
    std::int16_t code;
  };
  const Case cases[] = {
      {true, false, kDosAccessDenied},
      {true, true, kDosAccessDenied},
      {false, true, kDosAccessDenied},
      {false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "child exclusive " << c.child_exclusive
                 << ", parent exclusive " << c.parent_exclusive);
    FlockHolder holder(log, c.child_exclusive);
    ASSERT_EQ(holder.Code(), 0);
    // Opened as kivran opens a text file: for writing to append to it.
    FileId id = kNoFile;
    std::int16_t code = host_->OpenExisting(log, c.parent_exclusive, &id);
    if (code == 0) {
      code = host_->TryFlock(id, c.parent_exclusive);
      EXPECT_EQ(host_->Close(id), 0);
    } else {
      // Windows refuses an open that the holder's sharing excludes: the
      // same 5 one step sooner, and known as a file held.
      EXPECT_TRUE(host_->OpenRefusedByHolder());
    }
    EXPECT_EQ(code, c.code);
    holder.Release();
    ASSERT_EQ(host_->OpenExisting(log, true, &id), 0);
    EXPECT_EQ(host_->TryFlock(id, true), 0);  // free once the child let go
    EXPECT_EQ(host_->Close(id), 0);
  }
}

TEST_P(HostContractTest, BaseLockConflictsWithOtherHoldersOfByte407) {
  const std::string info = Path("msginfo.bbs");
  WriteFile(info, Bytes(406, 0));
  FileId mine = kNoFile, other = kNoFile;
  ASSERT_EQ(host_->OpenExisting(info, true, &mine), 0);
  ASSERT_EQ(host_->OpenExisting(info, true, &other), 0);

  // Another descriptor of this process, as another DOS program in dosemu2.
  ASSERT_EQ(host_->TryLockRange(other, 407, 1), 0);
  EXPECT_EQ(host_->TryLockRange(mine, 406, 2), kDosAccessDenied);
  EXPECT_EQ(host_->TryLockRange(mine, 405, 1), 0);  // beside it: free
  ASSERT_EQ(host_->UnlockRange(other, 407, 1), 0);
  EXPECT_EQ(host_->TryLockRange(mine, 406, 2), 0);
  ASSERT_EQ(host_->UnlockRange(mine, 405, 3), 0);
  EXPECT_EQ(host_->Close(other), 0);

  {
    // A classic POSIX lock of another process, as DOSBox-X takes it.
    RangeLockHolder holder(info, 407, 1, RangeLockHolder::Kind::kClassic);
    ASSERT_EQ(holder.Code(), 0);
    EXPECT_EQ(host_->TryLockRange(mine, 406, 2), kDosAccessDenied);
    holder.Release();
    EXPECT_EQ(host_->TryLockRange(mine, 406, 2), 0);
  }
  EXPECT_EQ(host_->Close(mine), 0);

  // A failure that is no other program's lock is never 5, so that nobody
  // waits for it: a write lock on a file opened read only.
  FileId read_only = kNoFile;
  ASSERT_EQ(host_->OpenExisting(info, false, &read_only), 0);
  EXPECT_EQ(host_->TryLockRange(read_only, 406, 2), kDosFileNotOpen);
  EXPECT_EQ(host_->Close(read_only), 0);
}

// What `hmb locks` shows: the locks of other processes, by kind, each with
// the process where the kernel names one; a lock beside the bytes asked
// about is not listed, a flock touches them all.
TEST_P(HostContractTest, FindLocksNamesEachKindOfHolder) {
  const std::string info = Path("msginfo.bbs");
  WriteFile(info, Bytes(406, 0));
  FileId mine = kNoFile;
  ASSERT_EQ(host_->OpenExisting(info, false, &mine), 0);
  std::vector<SeenLock> locks = {SeenLock{}};
  ASSERT_EQ(host_->FindLocks(mine, 406, 2, &locks), 0);
  EXPECT_TRUE(locks.empty());

  auto range = [&](std::uint64_t start, RangeLockHolder::Kind kind) {
    return std::make_unique<RangeLockHolder>(info, start, 1, kind);
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<LockHolder>()> hold;
    std::vector<SeenLock> seen;  // pid 1 stands for the holder's pid
  };
  const Case cases[] = {
      {"OFD on 407",
       [&] { return range(407, RangeLockHolder::Kind::kOfd); },
       {{SeenLock::Kind::kOfd, true, 0, 407, 1}}},
      {"POSIX on 406",
       [&] { return range(406, RangeLockHolder::Kind::kClassic); },
       {{SeenLock::Kind::kPosix, true, 1, 406, 1}}},
      {"POSIX beside, on 405",
       [&] { return range(405, RangeLockHolder::Kind::kClassic); },
       {}},
      {"shared flock",
       [&] { return std::make_unique<FlockHolder>(info, false); },
       {{SeenLock::Kind::kFlock, false, 1, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LockHolder> holder = c.hold();
    ASSERT_TRUE(holder->Held());
    ASSERT_EQ(host_->FindLocks(mine, 406, 2, &locks), 0);
    std::ostringstream listed;
    for (const SeenLock& l : locks) {
      listed << static_cast<int>(l.kind) << " " << l.exclusive << " " << l.pid
             << " " << l.start << " " << l.len << "\n";
    }
    ASSERT_EQ(locks.size(), c.seen.size()) << listed.str();
    for (std::size_t i = 0; i < locks.size(); ++i) {
      SeenLock want = c.seen[i];
      if (want.pid == 1) {
        EXPECT_GT(locks[i].pid, 0);
        want.pid = locks[i].pid;
        EXPECT_NE(want.pid, ::getpid());
      }
      EXPECT_EQ(locks[i], want);
    }
    holder->Release();
    ASSERT_EQ(host_->FindLocks(mine, 406, 2, &locks), 0);
    EXPECT_TRUE(locks.empty());
  }
  EXPECT_EQ(host_->Close(mine), 0);
  EXPECT_EQ(host_->FindLocks(mine, 406, 2, &locks), kDosFileNotOpen);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostContractTest,
                         testing::Values(HostCase{kNativeName, MakeNative},
                                         HostCase{"Fake", MakeFake}),
                         [](const testing::TestParamInfo<HostCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kivran
