// BaseBuilder lays out a small BBS data directory for a test: users,
// configuration, board table, messages, deleted entries, pointers and
// outbound lists, written straight to the files as bytes (through the record
// codecs of msgbase/records.h, never through posting), and it can damage what
// it wrote. Every call writes its files at once; there is no separate
// "write" step, so the directory always shows what the calls so far made.
//
//   BaseBuilder b;                                 // fresh temporary dir
//   b.AddUser("Sysop");                            // users.bbs record 0
//   int co = b.AddUser("CoSysop", 17);             // record 1, HighMsgRead 17
//   b.SetConfig("My BBS", 2, 500, 1, 0, "Sysop");  // Quickcfg.Dat
//   b.SetBoardType(5, kBoardTypeEchomail);         // MSGCFG.DAT, boards 1..5
//   b.AddMessage({.num = 1, .board = 5, .from = "Joe", .to = "Sysop",
//                 .subject = "Hi", .text = "Hello\r\n"});
//   b.AddDeleted(5);                               // index entry -1
//   b.AddMessage({.num = 3, .board = 5, .to = "All"});
//   b.SetLastRead(co, 5, 1);                       // lastread.bbs
//   auto before = b.Snapshot();
//   ... run the code under test with the data path b.Dir() ...
//   EXPECT_EQ(b.Snapshot(), before);
//
// Names. Every call takes a file by the name the program spells
// ("msgidx.bbs", kUsersFileName, ...). Normally that is also its name on
// disk. After UpperCaseNames() every name is written, read and damaged in
// upper case (MSGIDX.BBS, QUICKCFG.DAT), as in a directory copied from DOS.
//
// Failures (a file that cannot be written, a byte offset past the end of a
// file, a missing file read) throw std::runtime_error, which fails the test.
#ifndef KIVRAN_TESTING_BASE_BUILDER_H_
#define KIVRAN_TESTING_BASE_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/records.h"
#include "testing/temp_dir.h"

namespace kivran {

// File name on disk -> its bytes.
using FileSnapshot = std::map<std::string, std::vector<std::uint8_t>>;

class BaseBuilder {
 public:
  // One message as AddMessage writes it. Strings longer than their header
  // fields are cut as storing into the field cuts them (WhoTo/WhoFrom 35,
  // Subject 72, PostDate 8, PostTime 5).
  struct Message {
    std::int16_t num = 0;
    std::uint8_t board = 1;
    std::string from = "";
    std::string to = "";
    std::string subject = "";
    std::string date = "01-05-01";  // PostDate, mm-dd-yy
    std::string time = "09:07";     // PostTime, hh:mm
    std::uint8_t attr = 0;          // MsgAttr
    std::string text = "";  // cut into 255-character blocks; empty: no block
    std::uint8_t net_attr = 0;
    std::uint8_t orig_zone = 0;
    std::int16_t orig_net = 0;
    std::int16_t orig_node = 0;
    std::uint8_t dest_zone = 0;
    std::int16_t dest_net = 0;
    std::int16_t dest_node = 0;
    // The name put into msgtoidx.bbs; without it, `to`.
    std::optional<std::string> to_idx = std::nullopt;
    // False: the message is written but left out of the msginfo.bbs counters
    // (as if another program had added it without counting it).
    bool counted = true;
  };

  // Builds in a fresh temporary directory (a TempDir: removed at the end
  // unless KIVRAN_KEEP_TMP is set). Nothing is written yet: the directory
  // is empty.
  BaseBuilder();
  // Builds in `dir`, which is created when missing and never removed.
  explicit BaseBuilder(const std::string& dir);
  ~BaseBuilder();
  BaseBuilder(const BaseBuilder&) = delete;
  BaseBuilder& operator=(const BaseBuilder&) = delete;

  // The data directory: absolute, no trailing slash.
  std::string Dir() const { return dir_; }
  // Dir() + "/" + the name on disk of `name` (see Names above).
  std::string Path(std::string_view name) const;
  // The name on disk that `name` is written under.
  std::string DiskName(std::string_view name) const;

  // From now on every file goes to disk under its upper-case name. Call it
  // first: it throws when the directory already holds files.
  void UpperCaseNames();

  // --- users.bbs ---

  // Appends a UserRec: length byte and characters of `name` at 0 (at most
  // 157 characters, longer than 35 allowed), HighMsgRead at 130, every other
  // byte UserFiller(record number, offset). Returns the record number.
  int AddUser(std::string_view name, std::uint16_t high_msg_read = 0);
  // Appends a record as given. Returns its record number.
  int AddUserRecord(const UserRec& rec);
  // The filler of the bytes AddUser leaves alone, so a test can see they
  // never change: different per record and per offset, never zero.
  static std::uint8_t UserFiller(int rec_no, std::size_t offset);

  // --- Quickcfg.Dat ---

  // Writes the 2084-byte record: ConfigFiller everywhere, then OriginText at
  // 1236, CfgUserName at 1443, and the four address words. An origin text of
  // more than 96 characters runs into the address words, which are written
  // over it.
  void SetConfig(std::string_view origin_text, std::int16_t zone,
                 std::int16_t net, std::int16_t node, std::int16_t point,
                 std::string_view cfg_user_name);
  static std::uint8_t ConfigFiller(std::size_t offset);

  // --- MSGCFG.DAT ---

  // Sets the BoardType byte (offset 41) of `board` (1 or more; above 200 is
  // allowed, to write records the program must not read) and writes the
  // file with one record per board up to the highest board set so far.
  // Boards never set have type 0 (local); every other byte of a record is
  // BoardFiller(board, offset).
  void SetBoardType(int board, std::uint8_t type);
  static std::uint8_t BoardFiller(int board, std::size_t offset);

  // --- the message base ---

  // Creates those of msgidx.bbs, msginfo.bbs, msghdr.bbs, msgtxt.bbs and
  // msgtoidx.bbs that are missing, empty. lastread.bbs and current.bbs are
  // not created.
  void CreateBaseFiles();

  // Appends one message at the end of the base: its MsgIdx to msgidx.bbs,
  // its text blocks to msgtxt.bbs (StartBlock = the number of whole records
  // the file held before, NumBlocks = the blocks written), its MsgHdr to
  // msghdr.bbs and its MsgToIdx to msgtoidx.bbs, each from a zero-filled
  // record; then rewrites msginfo.bbs from the counted live messages (see
  // Info) unless SetMsgInfo was called. Messages go into the index in call
  // order: give ascending numbers for a well-formed base. Returns the index
  // position (the number of whole records msgidx.bbs held before).
  int AddMessage(const Message& m);
  // Appends a deleted message: index entry MsgNum -1 on m.board, with the
  // header (MsgNum m.num), text and msgtoidx records AddMessage would write,
  // so the three parallel files stay in step. It is not counted. Returns the
  // index position.
  int AddDeleted(const Message& m);
  int AddDeleted(std::uint8_t board) { return AddDeleted({.board = board}); }

  // The counters AddMessage keeps: LowMsg the lowest and HighMsg the
  // highest number of the counted live messages (0 when there are none),
  // TotalMsgs their count, ActiveMsgs their count per board.
  MsgInfo Info() const;
  // Writes `info` as msginfo.bbs. AddMessage then no longer writes
  // msginfo.bbs, so the override stays.
  void SetMsgInfo(const MsgInfo& info);

  // --- lastread.bbs, current.bbs ---

  // Sets the pointer of `board` (1..200) in record `user_rec_no`, growing
  // the file with zero bytes as far as that record reaches.
  void SetLastRead(int user_rec_no, int board, std::int16_t value);
  void SetCurrent(int user_rec_no, int board, std::int16_t value);

  // --- netmail.bbs, echomail.bbs ---

  // Writes list kNetmailList or kEchomailList with exactly these entries.
  void SetMailList(int list, const MailList& positions);

  // --- raw access ---

  // Writes the file anew with these bytes (an empty vector makes an empty
  // file).
  void WriteFile(std::string_view name, const std::vector<std::uint8_t>& bytes);
  void WriteTextFile(std::string_view name, std::string_view text);
  // The file's bytes; throws when it does not exist.
  std::vector<std::uint8_t> ReadFile(std::string_view name) const;
  bool Exists(std::string_view name) const;
  // Every regular file in the directory, by its name on disk.
  FileSnapshot Snapshot() const;
  // Sets the byte at `offset`, which must lie inside the file.
  void CorruptByte(std::string_view name, std::size_t offset,
                   std::uint8_t value);
  // Cuts the file to `size` bytes (or lengthens it with zero bytes).
  void TruncateFile(std::string_view name, std::size_t size);

  // --- reading back, for checks ---
  // A record that is missing (file too short) throws.

  std::vector<MsgIdx> ReadIndex() const;
  MsgHdr ReadHeader(int pos) const;
  MsgToIdx ReadToIdx(int pos) const;
  // The concatenated text of the header at `pos`.
  std::string ReadText(int pos) const;
  // msginfo.bbs as stored (a short or missing file reads as zeros beyond).
  MsgInfo ReadMsgInfo() const;
  // Record `user_rec_no` of lastread.bbs / current.bbs; zeros past the end.
  LastReadRec ReadLastRead(int user_rec_no) const;
  LastReadRec ReadCurrent(int user_rec_no) const;
  UserRec ReadUser(int rec_no) const;
  // The list's entries; a missing file is the empty list.
  MailList ReadMailList(int list) const;

 private:
  void AppendFile(std::string_view name,
                  const std::vector<std::uint8_t>& bytes);
  std::size_t FileSize(std::string_view name) const;
  int AppendMessage(const Message& m, bool deleted);
  void WritePointer(std::string_view name, int user_rec_no, int board,
                    std::int16_t value);
  LastReadRec ReadPointers(std::string_view name, int user_rec_no) const;
  void WriteMsgInfo();

  std::unique_ptr<TempDir> temp_;  // null when building in a given dir
  std::string dir_;
  bool upper_ = false;
  bool auto_info_ = true;
  struct Live {
    std::int16_t num;
    std::uint8_t board;
  };
  std::vector<Live> live_;
  std::vector<std::uint8_t> board_types_;  // [board - 1]
};

}  // namespace kivran

#endif  // KIVRAN_TESTING_BASE_BUILDER_H_
