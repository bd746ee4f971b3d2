#include "msgbase/msgtext.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "host/dos_codes.h"
#include "host/record_file.h"
#include "msgbase/base_state.h"

namespace kivran {
namespace {

// Blocks read at a time: a long text needs no buffer of its own size.
constexpr std::uint32_t kBlocksPerRead = 64;

}  // namespace

std::int16_t ReadMsgText(const MsgHdr& hdr, std::string* text) {
  text->clear();
  if (hdr.NumBlocks <= 0) return kDosOk;
  RecordFile& f = Base().BaseFiles[kSlotMsgTxt];
  std::uint32_t records = 0;
  if (std::int16_t r = f.SizeInRecords(&records); r != kDosOk) return r;
  std::uint32_t first = hdr.StartBlock;
  std::uint32_t wanted = static_cast<std::uint32_t>(hdr.NumBlocks);
  // Only the whole blocks the file holds are read; a header that names more
  // is bad input, answered as a short read.
  std::uint32_t there = first < records ? std::min(wanted, records - first) : 0;
  if (there > 0) {
    if (std::int16_t r = f.Seek(first); r != kDosOk) return r;
  }
  std::vector<std::uint8_t> raw;
  for (std::uint32_t done = 0; done < there;) {
    std::uint32_t n = std::min(kBlocksPerRead, there - done);
    raw.assign(std::size_t{n} * kTextBlockSize, 0);
    if (std::int16_t r = f.Read(raw); r != kDosOk) return r;
    for (std::size_t at = 0; at < raw.size(); at += kTextBlockSize) {
      text->append(
          DecodeTextBlock(std::span<const std::uint8_t, kTextBlockSize>(
                              raw.data() + at, kTextBlockSize))
              .view());
    }
    done += n;
  }
  return there < wanted ? kDosReadShort : kDosOk;
}

}  // namespace kivran
