// Another program of the BBS adding a message as a careful one does: under
// the base lock (an OFD lock on bytes 406 and 407 of msginfo.bbs), numbered
// from msginfo.bbs, appended after the last whole record of each file, and
// never on a base whose msgidx.bbs, msghdr.bbs and msgtoidx.bbs hold
// different numbers of records. For the tests of a kivran run killed
// before another program posts.
#ifndef KIVRAN_TESTING_CAREFUL_BBS_H_
#define KIVRAN_TESTING_CAREFUL_BBS_H_

#include <cstdint>
#include <string>

#include "msgbase/records.h"

namespace kivran {

struct BbsMessage {
  std::uint8_t board = 1;
  std::string from = "";
  std::string to = "";
  std::string subject = "";
  std::string text = "";  // one block at most
};

// Posts `m` in the base of directory `dir` (names as the BBS spells them,
// lower case). True with *hdr the header it wrote; false when the base is
// not fit to be appended to (the lock held by another, the three files
// differing), with nothing written.
bool PostAsCarefulBbs(const std::string& dir, const BbsMessage& m, MsgHdr* hdr);

}  // namespace kivran

#endif  // KIVRAN_TESTING_CAREFUL_BBS_H_
