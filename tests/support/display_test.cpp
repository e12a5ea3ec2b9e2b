// The private X servers of the tests must stay as they are between clients: the RDP server,
// the client and the check tools each connect after another client has left.
#include <gtest/gtest.h>

#include <filesystem>

#include "kelta/testing/e2e.hpp"

namespace {

TEST(PrivateDisplay, KeepsItsStateWhenItsLastClientLeaves) {
  if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists("/usr/bin/xprop")) {
    GTEST_SKIP() << "Xvfb or xprop is not installed";
  }
  kelta_testing::VirtualDisplay display("800x600x24");
  ASSERT_FALSE(display.name().empty());
  // A server that resets when its only client leaves drops the root window's properties with
  // everything else; while it resets, a new client is refused.
  ASSERT_TRUE(display.run({"xprop", "-root", "-f", "KELTA_KEPT", "8s", "-set", "KELTA_KEPT", "here"}));
  for (int client = 0; client < 3; ++client) {
    auto value = display.run({"xprop", "-root", "KELTA_KEPT"});
    ASSERT_TRUE(value) << "client " << client << " could not connect";
    EXPECT_NE(value->find("\"here\""), std::string::npos) << "client " << client << ": " << *value;
  }
}

}  // namespace
