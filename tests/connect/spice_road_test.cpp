// The whole road once: the real kelta-connect with the build's libspice-usbredir on
// spice-client-glib, a session record whose SPICE description points at QEMU's SPICE server,
// and a fake RDP client that asks for the device list once the USB service runs. This
// machine has no USB devices, so the list is empty; attaching one is covered by the double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelta/testing/spice_server.hpp"
#include "session_support.hpp"

namespace {

using namespace kelta_connect_testing;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSpicePassword = "Rd5=spice-secret";

// Waits (bounded) until the log says the USB service's event loop runs, lists once, ends.
constexpr const char* kListingClient = R"SH(dir=$(dirname "$0")
sock=
for a in "$@"; do
  case "$a" in
    /version) exit 0 ;;
    /kelta-ipc:*) sock=${a#/kelta-ipc:} ;;
  esac
done
[ -n "$sock" ] || exit 9
n=0
until grep -qF "Entering SPICE event loop" "$HOME"/.dunmarch/logs/* 2>/dev/null; do
  n=$((n + 1))
  [ $n -lt 400 ] || exit 8
  sleep 0.05
done
"$KELTA_TEST_IPC_PEER" "$sock" 'USB_LIST
' > "$dir/list"
exit 0
)SH";

// Whether the kernel shows this machine any USB device that the layer could list.
bool machine_has_usb_devices() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/bus/usb", ec)) {
    if (fs::is_directory(e.path()) && !fs::is_empty(e.path(), ec)) return true;
  }
  return false;
}

class SpiceRoad : public SessionFixture {
 protected:
  void SetUp() override {
#ifndef KELTA_USBREDIR_REAL_LAYER
    GTEST_SKIP() << "this build carries the stand-in libspice-usbredir (spice-client-glib was not found)";
#endif
    if (!kelta_testing::QemuSpiceServer::available())
      GTEST_SKIP() << "qemu-system-x86_64 is not installed (Debian package qemu-system-x86, installed by "
                      "scripts/install-deps.sh); the road through a real SPICE server is skipped";
    // Automatic connection would hand such a device to the test's virtual machine.
    if (machine_has_usb_devices())
      GTEST_SKIP() << "this machine has USB devices; the road expects none and must not redirect them";
    SessionFixture::SetUp();
    extra_env_ = {{"KELTA_TEST_IPC_PEER", KELTA_IPC_PEER}};
  }

  kelta_testing::TempDir server_dir_;
  kelta_testing::QemuSpiceServer server_;
};

TEST_F(SpiceRoad, ASessionConnectsToTheSpiceServerAndListsNoDevices) {
  ASSERT_TRUE(server_.start(server_dir_.path(), std::string(kSpicePassword)))
      << "QEMU's SPICE server did not start";
  kelta_testing::write_script(app_, "xfreerdp", kListingClient);
  auto record = rdp_record();
  record["usb"] = true;
  record["usb_auto_connect"] = true;
  record["spice_vv"] = server_.vv(std::string(kSpicePassword));
  auto r = run({record.dump()});
  EXPECT_EQ(r.status, kelta_process::ExitStatus::exited(0)) << r.err << r.log;

  EXPECT_EQ(kelta_testing::read_file(app_ / "list"), "REPLY:USB_DEVICES []\n");
  for (const std::string text :
       {"[app] Starting SPICE USB service: VvContent\n", "[usb] SPICE handshake completed",
        "[usb] SPICE status: connected=true, channels=1/1, devices=0",
        "[usb] auto-connect: USB channels ready (1/1)",
        "[usb] auto-connect: 0 candidates, 1 available channels",
        "[usb] Entering SPICE event loop", "[usb] Shutdown command received",
        "[usb] SPICE USB worker thread exited"})
    EXPECT_THAT(r.log, HasSubstr(text));
  for (const std::string text : {"[ERROR]", "panicked", "did not stop in time"})
    EXPECT_THAT(r.log, Not(HasSubstr(text)));
  for (const std::string* text : {&r.out, &r.err, &r.log})
    EXPECT_THAT(*text, Not(HasSubstr("spice-secret")));
}

}  // namespace
