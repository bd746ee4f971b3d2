#include "testing/sample_bbs.h"

#include "msgbase/records.h"

namespace kivran {

void LayOutSampleBbs(BaseBuilder& b, std::string_view watched) {
  b.AddUser("Sysop");
  b.AddUser("CoSysop");
  b.SetConfig("Night Owl BBS", 2, 240, 5, 0, watched);
  b.SetBoardType(kSampleNetBoard, kBoardTypeNetmail);
  b.SetBoardType(kSampleEchoBoard, kBoardTypeEchomail);
  b.SetBoardType(kSampleLocalBoard, 2);
}

}  // namespace kivran
