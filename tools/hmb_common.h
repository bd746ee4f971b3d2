// What the hmb commands share: finding and reading files in the data path
// the way the responder finds them, the texts of codes, attributes and
// addresses, and posting one message as the responder posts.
#ifndef KIVRAN_TOOLS_HMB_COMMON_H_
#define KIVRAN_TOOLS_HMB_COMMON_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/records.h"

namespace kivran {

// DataPath + `name`, resolved as DOS would (letters a to z folded). 0 with
// *exists telling whether it is there in some case; 5 for twins; 3 when the
// directory is missing; or another DOS code.
[[nodiscard]] std::int16_t DataFileExists(std::string_view name, bool* exists);

// The whole of DataPath + `name`, read only, resolved as above. A file that
// is missing in every case reads as empty (the base files stand for empty
// ones until created). 0 or a DOS code.
[[nodiscard]] std::int16_t ReadDataFile(std::string_view name,
                                        std::vector<std::uint8_t>* bytes);

// The size in bytes of DataPath + `name`, resolved as above; 0 for a file
// that is missing in every case. 0 or a DOS code.
[[nodiscard]] std::int16_t DataFileSize(std::string_view name,
                                        std::uint64_t* size);

// The entries of folder `dir` (a host path ending in "/") whose names
// equal `name` with the letters a to z folded, sorted. Two or more are
// twins, which kivran and hmb refuse. Empty when there is none, or when the
// folder cannot be listed.
std::vector<std::string> NamesLike(const std::string& dir,
                                   std::string_view name);
// "MSGIDX.BBS and msgidx.bbs".
std::string JoinNames(const std::vector<std::string>& names);
// "msgidx.bbs: twins in DIR: MSGIDX.BBS and msgidx.bbs differ only in
// case; kivran and hmb refuse both (code 5): remove the stray copy".
std::string TwinsText(std::string_view name, const std::string& dir,
                      const std::vector<std::string>& twins);

// The first of the five base files (msgidx.bbs .. msgtoidx.bbs) found in
// DataPath, or empty when there is none.
std::string FindBaseFile();

// SetDataPath(dir), then makes sure a message base is there, so that no
// command creates an empty base beside the one the sysop meant. False, with
// the reason on `err`, when there is none.
bool UseExistingBase(const std::string& dir, std::ostream& err);

// For the commands that change the base (post, pointer), before they open
// it: what kivran's open does with a journal left by a post whose process
// died, under the base lock (the post finished or taken back, a journal cut
// short removed), saying on `err` what was done. DataPath set, the base
// not open. 0 when the base may be written; otherwise -3 (a torn base, or
// a journal that is no journal of kivran's) or the DOS code that failed,
// with the reason on `err`.
[[nodiscard]] std::int16_t RecoverLeftPost(const std::string& dir,
                                           std::ostream& err);
// For the commands that only look (check, list, show, preview, locks):
// says on `err` that a journal is left in DataPath and what will be done
// with it; reads only. True when one is left.
bool ReportLeftPost(const std::string& dir, std::ostream& err);

// Writes `bytes` (whole records of `rec_size`) as the file `name` of the
// data path, created when missing: 0 or the DOS code of the failing step.
[[nodiscard]] std::int16_t WriteRecords(std::string_view name,
                                        const std::vector<std::uint8_t>& bytes,
                                        std::uint16_t rec_size);

// "code 5 (access denied)" and the like, for DOS codes and the message
// base's own negative results.
std::string CodeText(std::int16_t code);

// MsgAttr bit of a message its addressee has read, and what mail readers
// then write into msgtoidx.bbs in place of the name.
inline constexpr std::uint8_t kAttrReceived = 0x10;
inline constexpr std::string_view kReceivedMarker = "* Received *";

// What the last failing open, post or close of the message base was doing
// and on which file (LastBaseFailure), or CodeText(code) when it left no
// words.
std::string BaseFailureText(std::int16_t code);

// "68h": a byte in hex, as the BBS's tools show attributes.
std::string HexByte(std::uint8_t b);
// "68h private echo-pending local": the byte in hex and the bits kivran
// knows by name.
std::string AttrText(std::uint8_t attr);

// A network address as the header holds it.
struct NetAddr {
  std::uint8_t zone = 0;
  std::int16_t net = 0;
  std::int16_t node = 0;
  bool operator==(const NetAddr&) const = default;
};

// A Quickcfg.Dat record with the origin text, the system's address (point
// 0) and the sysop's user name; every other byte zero.
QuickCfg MakeConfigRecord(std::string_view origin, const NetAddr& system,
                          std::string_view sysop);
// "zone:net/node".
std::string AddrText(const NetAddr& a);
// Parses "zone:net/node" (zone 0..255, net and node 0..65535); nullopt for
// anything else.
std::optional<NetAddr> ParseAddr(std::string_view s);
// The system's own address from Quickcfg.Dat, the zone as a header's byte
// holds it (0 for a zone above 255).
NetAddr SystemAddr(const QuickCfg& cfg);

// One message to post: the text as lines without their line ends.
struct NewMessage {
  std::uint8_t board = 1;
  std::string from = "";
  std::string to = "";
  std::string subject = "";
  std::vector<std::string> lines = {};
  bool is_private = false;
  // Tossed in from the network rather than written here: neither local nor
  // waiting for export, and in no outbound list (netmail and echomail
  // boards only).
  bool incoming = false;
  // Netmail boards only. Default origin: the system; destination: 0:0/0,
  // or the system for incoming mail.
  std::optional<NetAddr> orig = std::nullopt;
  std::optional<NetAddr> dest = std::nullopt;
};

// With the configuration read (ReadConfig) and the base open: InitHeader
// with the board's kind, the private bit when asked, on a netmail board the
// addresses and the local bit, then PostMsg with each line followed by CR
// LF. Incoming mail gets none of the board's attributes; incoming netmail
// gets its netmail bit after the post, under the base lock, so that PostMsg
// lists it nowhere. 0 with the posted header in *hdr, PostMsg's result, or
// (*hdr then holds the posted message) the code of setting that bit.
// *posted (when given) tells whether the message is in the base.
[[nodiscard]] std::int16_t PostNewMessage(const QuickCfg& cfg,
                                          const NewMessage& m, MsgHdr* hdr,
                                          bool* posted = nullptr);

}  // namespace kivran

#endif  // KIVRAN_TOOLS_HMB_COMMON_H_
