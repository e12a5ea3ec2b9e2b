// The main of every test program: GoogleTest's, ended as the programs end. A case may leave
// work ahead running (a screen's DPI question or option probe, a font bake, a picture
// decode); settled here, each is stopped and joined while the statics it reads still exist,
// instead of running on into the process's exit.
#include <gtest/gtest.h>

#include "kelta/sdk/util/work_ahead.hpp"

int main(int argc, char** argv) {
  kelta_util::SettleWorkAheadAtEnd settle_work_ahead;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
