// The real kelta-connect with Debian's FreeRDP 2 client under Xvfb: the client refuses the
// socket option, so the probe drops it; the client then fails to reach a closed loopback
// port and its exit code becomes the program's status.
#include <netinet/in.h>
#include <sys/socket.h>

#include "session_support.hpp"
#include "kelta/testing/virtual_display.hpp"

namespace {

using namespace kelta_connect_testing;
using ::testing::HasSubstr;

// A loopback port nobody listens on: bound once to learn a free number, then released.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class StockClient : public SessionFixture {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xfreerdp"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    SessionFixture::SetUp();
    xvfb_.emplace("1280x1024x24");
    ASSERT_FALSE(xvfb_->name().empty());
    extra_env_ = {{"DISPLAY", xvfb_->name()}};
  }
  std::optional<kelta_testing::VirtualDisplay> xvfb_;
};

TEST_F(StockClient, TheRejectedOptionIsDroppedAndTheFailureIsTheStatus) {
  auto record = rdp_record();
  record["rdp_args"] = {"/v:127.0.0.1:" + std::to_string(closed_port()), "/cert-ignore",
                        "/u:carol", std::string("/p:") + kPassword, "-clipboard"};
  auto r = run({record.dump()});

  EXPECT_THAT(r.log, HasSubstr("USB control from the client is unavailable"));
  EXPECT_THAT(r.log, HasSubstr("Spawning xfreerdp: /usr/bin/xfreerdp [args redacted, ipc=None]"));
  // The client parsed its command line (23 would be a refused option) and then failed.
  const auto at = r.log.find("[rdp] xfreerdp exited, code=");
  ASSERT_NE(at, std::string::npos) << r.log;
  const int code = std::stoi(r.log.substr(at + 28));
  EXPECT_NE(code, 23);
  EXPECT_NE(code, 0);
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(code));
  EXPECT_THAT(r.log, HasSubstr("RDP exited (code=" + std::to_string(code) + ")"));
}

}  // namespace
