// The USB worker driven through whole sessions by a fake library and virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "fake_backend.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/usbredir/service.hpp"
#include "sysfs_fixture.hpp"
#include "kelta/testing/case_names.hpp"

using namespace kelta_usb;
using namespace kelta_usb_test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

UsbDevice dev(std::string id, std::string desc, std::uint16_t vid = 0x1000, std::uint16_t pid = 0x0001,
              bool connected = false) {
  return UsbDevice{std::move(id), std::move(desc), vid, pid, connected};
}

UsbredirError device_error(std::string text) {
  return {UsbredirError::Kind::DeviceOperationFailed, std::move(text)};
}

class Session {
 public:
  Session() : clock_(std::make_shared<FakeClock>()), world_(std::make_shared<FakeWorld>(clock_)) {
    kelta_log::set_log_level(kelta_log::LogLevel::Debug);
  }

  SysfsFixture& sysfs() { return sysfs_; }
  FakeClock& clock() { return *clock_; }
  FakeWorld& world() { return *world_; }
  UsbService& service() { return *service_; }

  // Queue a request at a moment of virtual time (on the worker's thread, as it sleeps).
  void at(std::chrono::milliseconds when, std::function<void(UsbService&)> action) {
    clock_->at(when, [this, action] { action(*service_); });
  }

  // Runs the session to its end and returns what it logged. Unless the script ends the
  // worker earlier, a shutdown request arrives at 30 s of virtual time.
  std::string run(SpiceConfig config, bool auto_connect, std::optional<std::string> blackusb,
                  bool worker_ends_early = false) {
    at(30s, [](UsbService& s) { s.request_shutdown(); });
    return kelta_testing::capture_stdout([&] {
      tables_ = std::make_unique<SysfsUsbTables>(sysfs_.root());
      UsbWorkerEnvironment env;
      auto world = world_;
      env.create_backend = [world]() -> UsbResult<std::unique_ptr<UsbBackend>> {
        auto error = world->with([](FakeScript& s) { return s.create_error; });
        if (error) return std::unexpected(*error);
        return std::unique_ptr<UsbBackend>(new FakeBackend(world));
      };
      env.clock = clock_;
      env.sysfs = tables_.get();
      service_ = UsbService::start(std::move(config), auto_connect, std::move(blackusb), env);
      clock_->open_gate();
      if (!worker_ends_early) {
        EXPECT_TRUE(world_->wait_freed(60s)) << "the worker never freed its context";
      }
      service_->shutdown();
    });
  }

  std::vector<std::string> calls() {
    return world_->with([](FakeScript& s) { return s.calls; });
  }

  // The calls that name a device, in order.
  std::vector<std::string> device_calls() {
    std::vector<std::string> out;
    for (auto& c : calls())
      if (c.starts_with("connect_device:") || c.starts_with("disconnect_device:")) out.push_back(c);
    return out;
  }

 private:
  SysfsFixture sysfs_;
  std::unique_ptr<SysfsUsbTables> tables_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<FakeWorld> world_;
  std::shared_ptr<UsbService> service_;
};

// The messages of the log, without level, time and tag, for the "usb" tag.
std::vector<std::string> usb_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("] [usb] ");
    if (at != std::string::npos) out.push_back(line.substr(0, line.find(']') + 1) + " " + line.substr(at + 8));
  }
  return out;
}

bool has_line(const std::string& log, const std::string& level_and_message) {
  auto lines = usb_lines(log);
  return std::find(lines.begin(), lines.end(), level_and_message) != lines.end();
}

std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

}  // namespace

namespace {

const SpiceConfig kUri{SpiceConfig::Kind::Uri, "spice://10.0.0.5:5900"};

TEST(WorkerStart, ContextCreationFailureEndsTheWorkerQuietly) {
  Session s;
  s.world().with([](FakeScript& f) { f.create_error = UsbredirError{UsbredirError::Kind::ConnectionFailed, "Failed to create instance"}; });
  auto log = s.run(kUri, true, std::nullopt, /*worker_ends_early=*/true);
  EXPECT_THAT(usb_lines(log), ElementsAre("[INFO] SPICE USB worker thread started",
                                          "[ERROR] failed to create SpiceUsbredir: Connection failed: Failed to create instance"));
  EXPECT_TRUE(s.calls().empty());
  EXPECT_EQ(s.service().status(), UsbStatus{});
}

TEST(WorkerStart, ConnectFailureReleasesAndFreesTheContext) {
  Session s;
  s.world().with([](FakeScript& f) { f.connect_error = UsbredirError{UsbredirError::Kind::ConnectionFailed, "refused"}; });
  auto log = s.run(kUri, true, std::nullopt);
  EXPECT_TRUE(has_line(log, "[ERROR] SPICE connect failed: Connection failed: refused"));
  EXPECT_THAT(s.calls(), ElementsAre("connect_uri:spice://10.0.0.5:5900", "release_context", "free"));
  EXPECT_THAT(log, Not(HasSubstr("Entering SPICE event loop")));
}

struct KindCase {
  SpiceConfig config;
  std::string call;
  std::string line;
};

class WorkerConnectKinds : public testing::TestWithParam<KindCase> {};

TEST_P(WorkerConnectKinds, UsesTheMatchingOperationAndLogsNoSecret) {
  Session s;
  auto log = s.run(GetParam().config, false, std::nullopt);
  ASSERT_FALSE(s.calls().empty());
  EXPECT_EQ(s.calls().front(), GetParam().call);
  EXPECT_TRUE(has_line(log, GetParam().line)) << log;
  EXPECT_THAT(log, Not(HasSubstr("s3cret")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerConnectKinds,
    testing::Values(
        KindCase{{SpiceConfig::Kind::Uri, "spice://vm.example:5900?password=s3cret"},
                 "connect_uri:spice://vm.example:5900?password=s3cret",
                 "[INFO] connecting SPICE URI: spice://vm.example:5900?password=***"},
        KindCase{{SpiceConfig::Kind::VvContent, "[virt-viewer]\npassword=s3cret\n"},
                 "connect_vv_content:[virt-viewer]\npassword=s3cret\n",
                 "[INFO] connecting via VV content (30 bytes)"},
        KindCase{{SpiceConfig::Kind::VvFile, "/tmp/spice"}, "connect_file:/tmp/spice",
                 "[INFO] connecting via VV file: /tmp/spice"}),
    kelta_testing::CaseNamedBy<&KindCase::call>());

TEST(WorkerHandshake, LeavesTheWaitOnceConnected) {
  Session s;
  s.world().with([](FakeScript& f) { f.handshake_after = 50ms; });
  auto log = s.run(kUri, false, std::nullopt);
  auto lines = usb_lines(log);
  EXPECT_LT(index_of(lines, "[INFO] SPICE connect initiated, waiting for handshake"),
            index_of(lines, "[INFO] SPICE handshake completed"));
  auto first_status = s.world().with([](FakeScript& f) { return f.status_times.front(); });
  EXPECT_EQ(first_status, 50ms);
}

TEST(WorkerHandshake, GivesUpSilentlyAfterOneAndAHalfSeconds) {
  Session s;
  auto log = s.run(kUri, false, std::nullopt);
  EXPECT_THAT(log, Not(HasSubstr("handshake completed")));
  EXPECT_THAT(log, HasSubstr("Entering SPICE event loop"));
  auto first_status = s.world().with([](FakeScript& f) { return f.status_times.front(); });
  EXPECT_GE(first_status, 1500ms);
  EXPECT_LT(first_status, 1520ms);
}

// The rules the session starts with and a device list that exercises them.
void typical_devices(FakeScript& f) {
  f.handshake_after = 20ms;
  f.channels_after = 300ms;
  f.channels_total = 5;
  f.channels_free = 5;
  f.devices = {dev("1-1", "gamma stick", 0x1000, 0x0001), dev("1-2", "USB Keyboard", 0x1000, 0x0002),
               dev("1-3", "Beta disk", 0x1000, 0x0003), dev("1-4", "Already there", 0x1000, 0x0004, true),
               dev("1-5", "Forbidden", 0x0BAD, 0x0001), dev("1-6", "alpha key", 0x1000, 0x0006),
               dev("0-zeta", "", 0x1000, 0x0007)};
}

TEST(WorkerAutoConnect, ConnectsCandidatesInOrderOnceChannelsAreReady) {
  Session s;
  s.world().with(typical_devices);
  auto log = s.run(kUri, true, "0bad:0001");
  // 0-zeta has no description and no sysfs entry; it is named after its ids and sorts so.
  EXPECT_THAT(s.device_calls(), ElementsAre("connect_device:1-6", "connect_device:1-3",
                                            "connect_device:1-1", "connect_device:0-zeta"));
  auto lines = usb_lines(log);
  EXPECT_LT(index_of(lines, "[INFO] auto-connect: USB channels ready (5/5)"),
            index_of(lines, "[INFO] auto-connect: 4 candidates, 5 available channels"));
  EXPECT_TRUE(has_line(log, "[INFO] auto-connecting alpha key (1000:0006)"));
  EXPECT_TRUE(has_line(log, "[INFO] auto-connecting USB Device (1000:0007) (1000:0007)"));
  EXPECT_THAT(log, Not(HasSubstr("out of channels")));
  EXPECT_TRUE(has_line(log, "[INFO] USB blacklist: added custom rules from server: 0bad:0001"));
  auto status = s.service().status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.usb_channels_free, 1);
}

TEST(WorkerAutoConnect, OutOfChannelsBeforeAnyConnection) {
  Session s;
  s.world().with([](FakeScript& f) {
    typical_devices(f);
    f.channels_free = 0;
  });
  auto log = s.run(kUri, true, std::nullopt);
  EXPECT_TRUE(s.device_calls().empty());
  auto lines = usb_lines(log);
  auto count = index_of(lines, "[INFO] auto-connect: 5 candidates, 0 available channels");
  ASSERT_LT(count, lines.size());
  EXPECT_EQ(lines[count + 1], "[INFO] auto-connect: out of channels");
}

TEST(WorkerAutoConnect, NoCandidatesLogsOnlyTheCount) {
  Session s;
  s.world().with([](FakeScript& f) {
    typical_devices(f);
    f.devices = {dev("1-2", "USB Keyboard"), dev("1-4", "Already there", 0x1000, 0x0004, true)};
    f.channels_free = 0;
  });
  auto log = s.run(kUri, true, std::nullopt);
  EXPECT_TRUE(has_line(log, "[INFO] auto-connect: 0 candidates, 0 available channels"));
  EXPECT_THAT(log, Not(HasSubstr("out of channels")));
}

TEST(WorkerAutoConnect, FailedConnectionKeepsTheChannel) {
  Session s;
  s.world().with([](FakeScript& f) {
    typical_devices(f);
    f.devices = {dev("a", "alpha"), dev("b", "beta"), dev("c", "gamma")};
    f.channels_free = 1;
    f.device_errors.emplace("a", device_error("busy"));
  });
  auto log = s.run(kUri, true, std::nullopt);
  EXPECT_THAT(s.device_calls(), ElementsAre("connect_device:a", "connect_device:b"));
  EXPECT_TRUE(has_line(log, "[WARN] auto-connect a failed: Device operation failed: busy"));
  EXPECT_TRUE(has_line(log, "[INFO] auto-connect: out of channels"));
}

TEST(WorkerAutoConnect, NotConnectedSkipsAutoConnect) {
  Session s;
  s.world().with([](FakeScript& f) {
    typical_devices(f);
    f.handshake_after.reset();
  });
  auto log = s.run(kUri, true, std::nullopt);
  EXPECT_TRUE(has_line(log, "[INFO] auto-connect skipped, SPICE not connected"));
  EXPECT_TRUE(s.device_calls().empty());
}

TEST(WorkerAutoConnect, TimesOutAndDropsRequestsMadeDuringTheWait) {
  Session s;
  s.world().with([](FakeScript& f) {
    typical_devices(f);
    f.channels_after.reset();
  });
  s.at(2s, [](UsbService& u) { u.connect_device("1-1"); });
  s.at(3s, [](UsbService& u) { u.disconnect_device("1-3"); });
  s.at(15s, [](UsbService& u) { u.connect_device("1-3"); });
  auto log = s.run(kUri, true, std::nullopt);
  EXPECT_TRUE(has_line(log, "[WARN] auto-connect: timed out waiting for USB channels, skipping"));
  // Only the request made after the wait reaches the library.
  EXPECT_THAT(s.device_calls(), ElementsAre("connect_device:1-3"));
  EXPECT_THAT(log, Not(HasSubstr("Connect device: 1-1")));
}

TEST(WorkerAutoConnect, ShutdownDuringTheWaitEndsTheWorker) {
  Session s;
  s.world().with([](FakeScript& f) {
    typical_devices(f);
    f.channels_after.reset();
  });
  s.at(4s, [](UsbService& u) { u.request_shutdown(); });
  auto log = s.run(kUri, true, std::nullopt);
  EXPECT_TRUE(has_line(log, "[INFO] Shutdown during auto-connect wait"));
  EXPECT_THAT(log, Not(HasSubstr("SPICE USB worker thread exited")));
  EXPECT_THAT(log, Not(HasSubstr("Entering SPICE event loop")));
  auto calls = s.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "release_context");
  EXPECT_EQ(calls.back(), "free");
}

TEST(WorkerCommands, ConnectRequestsAreCheckedAgainstAFreshListAndTheServerRules) {
  Session s;
  s.world().with([](FakeScript& f) {
    typical_devices(f);
    f.device_errors.emplace("1-3", device_error("busy"));
  });
  s.at(2s, [](UsbService& u) { u.connect_device("1-5"); });   // blocked by the server rules
  s.at(3s, [](UsbService& u) { u.connect_device("9-9"); });   // never reported
  s.at(4s, [](UsbService& u) { u.connect_device("1-2"); });   // a keyboard: allowed on request
  s.at(5s, [](UsbService& u) { u.connect_device("1-3"); });   // the library refuses
  s.at(6s, [](UsbService& u) { u.disconnect_device("1-2"); });
  s.at(7s, [](UsbService& u) { u.disconnect_device("1-3"); });
  auto log = s.run(kUri, false, "0BAD:0001");
  EXPECT_THAT(s.device_calls(), ElementsAre("connect_device:1-2", "connect_device:1-3",
                                            "disconnect_device:1-2", "disconnect_device:1-3"));
  EXPECT_TRUE(has_line(log, "[WARN] connect_device(1-5) rejected by USB blacklist"));
  EXPECT_TRUE(has_line(log, "[WARN] connect_device(9-9) rejected: not in the current device list"));
  EXPECT_TRUE(has_line(log, "[ERROR] connect_device(1-3) failed: Device operation failed: busy"));
  EXPECT_TRUE(has_line(log, "[ERROR] disconnect_device(1-3) failed: Device operation failed: busy"));
  EXPECT_TRUE(has_line(log, "[INFO] Connect device: 9-9"));
  EXPECT_TRUE(has_line(log, "[INFO] Disconnect device: 1-2"));
}

TEST(WorkerCommands, ShutdownEndsTheLoopAndCleansUpInOrder) {
  Session s;
  s.at(2s, [](UsbService& u) {
    u.refresh();
    u.request_shutdown();
  });
  auto log = s.run(kUri, false, std::nullopt);
  auto lines = usb_lines(log);
  auto shutdown = index_of(lines, "[INFO] Shutdown command received");
  ASSERT_LT(shutdown, lines.size());
  EXPECT_EQ(lines.back(), "[INFO] SPICE USB worker thread exited");
  auto calls = s.calls();
  ASSERT_GE(calls.size(), 4u);
  // The refresh before the shutdown was handled first (a status query), then clean-up.
  EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
              ElementsAre("get_status", "release_context", "free"));
  // Shut down at 2 s, well before the default shutdown of the script.
  EXPECT_LT(s.clock().elapsed(), 3s);
}

TEST(WorkerSnapshot, PublishesFilteredNamedDevices) {
  Session s;
  s.sysfs().device("1-7", 0x2000, 0x0001, "Acme", "Card Reader");
  s.world().with([](FakeScript& f) {
    typical_devices(f);
    f.devices = {dev("1-5", "Forbidden", 0x0BAD, 0x0001), dev("1-2", "USB Keyboard", 0x1000, 0x0002),
                 dev("1-7", "Unknown USB Device", 0x2000, 0x0001)};
  });
  s.at(1s, [](UsbService& u) { u.refresh(); });
  auto log = s.run(kUri, false, "0bad:0001");
  auto status = s.service().status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.usb_channels_total, 5);
  EXPECT_THAT(status.devices, ElementsAre(dev("1-2", "USB Keyboard", 0x1000, 0x0002),
                                          dev("1-7", "Acme Card Reader", 0x2000, 0x0001)));
  EXPECT_TRUE(has_line(log, "[DEBUG] USB device [RAW]: id=1-5, vid=0BAD, pid=0001, desc=\"Forbidden\", connected=false"));
  EXPECT_THAT(log, Not(HasSubstr("USB device [FILTERED]: id=1-5")));
  EXPECT_TRUE(has_line(log, "[DEBUG] USB device [FILTERED]: id=1-7, vid=2000, pid=0001, desc=\"Acme Card Reader\", connected=false"));
  EXPECT_TRUE(has_line(log, "[DEBUG] SPICE status: connected=true, channels=5/5, devices=3"));
}

TEST(WorkerSnapshot, FailedQueryKeepsThePreviousSnapshot) {
  Session s;
  s.world().with(typical_devices);
  s.at(2s, [&](UsbService& u) {
    s.world().with([](FakeScript& f) { f.status_error = UsbredirError{UsbredirError::Kind::ConnectionFailed, "Failed to get status"}; });
    u.refresh();
  });
  auto log = s.run(kUri, false, std::nullopt);
  EXPECT_TRUE(has_line(log, "[WARN] failed to get SPICE status: Connection failed: Failed to get status"));
  EXPECT_EQ(s.service().status().devices.size(), 7u);
}

TEST(WorkerSnapshot, AFailedListRefusesConnectRequests) {
  Session s;
  s.world().with(typical_devices);
  s.at(2s, [&](UsbService& u) {
    s.world().with([](FakeScript& f) { f.status_error = UsbredirError{UsbredirError::Kind::ConnectionFailed, "gone"}; });
    u.connect_device("1-1");
  });
  auto log = s.run(kUri, false, std::nullopt);
  EXPECT_TRUE(s.device_calls().empty());
  EXPECT_TRUE(has_line(log, "[WARN] connect_device(1-1) rejected: not in the current device list"));
}

TEST(WorkerFailure, UnexpectedFailureIsLoggedAndTheContextFreed) {
  Session s;
  s.world().with([](FakeScript& f) { f.throw_in = "get_status"; });
  auto log = s.run(kUri, false, std::nullopt);
  EXPECT_TRUE(has_line(log, "[ERROR] SPICE worker thread panicked: fake get_status blew up"));
  auto calls = s.calls();
  EXPECT_EQ(calls.back(), "free");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "release_context"), 0);
}

TEST(AutoConnectCandidates, SortsByDescriptionOrIdIgnoringCase) {
  SysfsFixture fx;
  SysfsUsbTables tables(fx.root());
  std::vector<UsbDevice> devices{dev("9", "gamma"),         dev("8", "Beta"),
                                 dev("b-id", ""),           dev("7", "alpha"),
                                 dev("6", "Alpha"),         dev("5", "alphabet"),
                                 dev("4", "Mouse", 1, 1),   dev("3", "Épée"),
                                 dev("2", "zeta", 1, 2, true)};
  auto out = auto_connect_candidates(default_usb_blacklist(), devices, tables);
  std::vector<std::string> ids;
  for (auto& d : out) ids.push_back(d.id);
  // Equal keys keep their order; a prefix sorts first; "é" (C3 A9) sorts after ASCII.
  EXPECT_THAT(ids, ElementsAre("7", "6", "5", "b-id", "8", "9", "3"));
}

TEST(ServiceStart, BlacklistLineOnlyWhenTheTextIsPresent) {
  {
    Session s;
    auto log = s.run(kUri, false, "");
    EXPECT_TRUE(has_line(log, "[INFO] USB blacklist: added custom rules from server: "));
  }
  {
    Session s;
    auto log = s.run(kUri, false, std::nullopt);
    EXPECT_THAT(log, Not(HasSubstr("USB blacklist")));
  }
}

TEST(ServiceShutdown, WaitsForTheLibraryCleanUpAndRunsOnce) {
  Session s;
  auto log = s.run(kUri, false, std::nullopt, /*worker_ends_early=*/true);
  // run() returned from shutdown(): the worker has already released and freed the context.
  auto calls = s.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "release_context");
  EXPECT_EQ(calls.back(), "free");
  EXPECT_EQ(usb_lines(log).back(), "[INFO] SPICE USB worker thread exited");
  EXPECT_FALSE(s.service().running());
  s.service().shutdown();
  EXPECT_EQ(s.calls(), calls);
}

TEST(ServiceStatus, BusySnapshotGivesTheDefaultWithoutWaiting) {
  StatusSnapshot snapshot;
  UsbStatus full{true, 2, 1, {dev("1-1", "x")}};
  snapshot.publish(full);
  EXPECT_EQ(snapshot.read_or_default(), full);
  std::string log = kelta_testing::capture_stdout([&] {
    auto held = snapshot.hold_for_write();
    EXPECT_EQ(snapshot.read_or_default(), UsbStatus{});
  });
  EXPECT_TRUE(has_line(log, "[WARN] status RwLock busy, returning default"));
}

TEST(ServiceChannel, QueuedCommandsSurviveCloseThenItReportsClosed) {
  UsbCommandChannel channel;
  EXPECT_EQ(std::get<UsbCommandChannel::Empty>(channel.try_recv()), UsbCommandChannel::Empty::Nothing);
  EXPECT_TRUE(channel.send({UsbCommand::Kind::Connect, "1-1"}));
  channel.close();
  EXPECT_FALSE(channel.send({UsbCommand::Kind::Refresh, {}}));
  auto first = channel.try_recv();
  ASSERT_TRUE(std::holds_alternative<UsbCommand>(first));
  EXPECT_EQ(std::get<UsbCommand>(first).id, "1-1");
  EXPECT_EQ(std::get<UsbCommandChannel::Empty>(channel.try_recv()), UsbCommandChannel::Empty::Closed);
}

}  // namespace
