// The BBS that the end-to-end tests run kivran on, laid out in one place:
// Night Owl BBS at 2:240/5.0, the users Sysop and CoSysop, boards 3
// netmail, 5 echomail and 7 local, and no message yet.
#ifndef KIVRAN_TESTING_SAMPLE_BBS_H_
#define KIVRAN_TESTING_SAMPLE_BBS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "msgbase/records.h"
#include "testing/base_builder.h"

namespace kivran {

inline constexpr std::uint8_t kSampleNetBoard = 3;
inline constexpr std::uint8_t kSampleEchoBoard = 5;
inline constexpr std::uint8_t kSampleLocalBoard = 7;
// CoSysop's record in users.bbs (and so in lastread.bbs), after Sysop's.
inline constexpr int kSampleCoSysopRec = 1;

// What kivran completes an echomail reply with on this BBS, written out by
// hand so that no expectation comes from the code under test.
inline const std::string kSampleTear = "---   / Kivran/   \r\n";
inline const std::string kSampleOrigin =
    " * Origin: Night Owl BBS (2:240/5.0)\r\n";

// A Quickcfg.Dat record in memory with `origin` as OriginText and the
// system's address; every other byte zero.
QuickCfg MakeQuickCfg(std::string_view origin, std::int16_t zone,
                      std::int16_t net, std::int16_t node, std::int16_t point);

// Lays out the sample BBS in `b`: users.bbs, Quickcfg.Dat (with `watched`
// as the BBS's user name, the default watched name) and MSGCFG.DAT.
void LayOutSampleBbs(BaseBuilder& b, std::string_view watched = "Sysop");

}  // namespace kivran

#endif  // KIVRAN_TESTING_SAMPLE_BBS_H_
