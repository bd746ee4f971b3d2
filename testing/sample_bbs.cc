/*
 * Builds the sample BBS's data: a config record encoded in memory, and users, system and boards
 * laid out through a BaseBuilder.
 */
#include "testing/sample_bbs.h"

#include "msgbase/records.h"

namespace kivran {

QuickCfg MakeQuickCfg(std::string_view origin, std::int16_t zone,
                      std::int16_t net, std::int16_t node, std::int16_t point) {
  QuickCfg cfg;
  // A length byte comes before the text: "Night Owl BBS" is stored as 13 and then its 13
  // characters.
  cfg.Raw[kCfgOriginTextAt] = static_cast<std::uint8_t>(origin.size());
  for (std::size_t i = 0; i < origin.size(); ++i) {
    cfg.Raw[kCfgOriginTextAt + 1 + i] = static_cast<std::uint8_t>(origin[i]);
  }
  PutInt16(cfg.Raw, kCfgAddrZoneAt, zone);
  PutInt16(cfg.Raw, kCfgAddrNetAt, net);
  PutInt16(cfg.Raw, kCfgAddrNodeAt, node);
  PutInt16(cfg.Raw, kCfgAddrPointAt, point);
  return cfg;
}

void LayOutSampleBbs(BaseBuilder& b, std::string_view watched) {
  // The order counts: kSampleCoSysopRec is 1, so CoSysop must be added second.
  b.AddUser("Sysop");
  b.AddUser("CoSysop");
  b.SetConfig("Night Owl BBS", 2, 240, 5, 0, watched);
  b.SetBoardType(kSampleNetBoard, kBoardTypeNetmail);
  b.SetBoardType(kSampleEchoBoard, kBoardTypeEchomail);
  b.SetBoardType(kSampleLocalBoard, 2);
}

}  // namespace kivran
