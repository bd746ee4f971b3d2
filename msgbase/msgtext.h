// Reading a message's text from msgtxt.bbs: the significant characters of
// its NumBlocks blocks from StartBlock on, joined without separators, as the
// header of the open base names them.
#ifndef KIVRAN_MSGBASE_MSGTEXT_H_
#define KIVRAN_MSGBASE_MSGTEXT_H_

#include <cstdint>
#include <string>

#include "msgbase/records.h"

namespace kivran {

// Reads the text of `hdr` into *text. A NumBlocks of 0 or below is an empty
// text. A header that names blocks past the end of msgtxt.bbs (a damaged or
// packed base) gives the blocks that are there and 100; any other failure of
// the seek or read is its DOS code, with *text holding what came before it.
// A block's length byte above 255 cannot occur (it is one byte); the
// characters are taken as they stand. Requires the base to be open.
[[nodiscard]] std::int16_t ReadMsgText(const MsgHdr& hdr, std::string* text);

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_MSGTEXT_H_
