// The IPC server on a real socket: the line protocol against a recording USB service, the
// answers without one, the socket file's mode and life, the peer check and the line limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "ipc_support.hpp"
#include "kelta/connect/ipc.hpp"
#include "kelta/sdk/process.hpp"
#include "kelta/testing/support.hpp"

namespace fs = std::filesystem;
using kelta_connect::IpcServer;
using kelta_connect::UsbDeviceInfo;
using kelta_connect::UsbServiceSlot;
using kelta_connect_testing::LineClient;
using kelta_testing::TempDir;

namespace {

class RecordingService : public kelta_connect::SessionUsbService {
 public:
  explicit RecordingService(std::vector<UsbDeviceInfo> devices) : devices_(std::move(devices)) {}
  void refresh() override { record("refresh"); }
  std::vector<UsbDeviceInfo> devices() const override { return devices_; }
  void connect_device(std::string_view id) override { record("connect[" + std::string(id) + "]"); }
  void disconnect_device(std::string_view id) override {
    record("disconnect[" + std::string(id) + "]");
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<UsbDeviceInfo> devices_;
};

class Ipc : public ::testing::Test {
 protected:
  void start(std::shared_ptr<kelta_connect::SessionUsbService> service = nullptr) {
    slot_ = std::make_shared<UsbServiceSlot>();
    slot_->service = std::move(service);
    auto started = IpcServer::start(path_.string(), slot_);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
  }

  // One connection, the bytes sent at once, `replies` lines read.
  std::vector<std::string> exchange(const std::string& bytes, int replies) {
    LineClient client(path_.string());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(bytes));
    std::vector<std::string> got;
    for (int i = 0; i < replies; ++i) {
      auto line = client.read_line();
      if (!line) break;
      got.push_back(*line);
    }
    return got;
  }

  TempDir dir_;
  fs::path path_ = dir_.path() / "kelta-test.sock";
  std::shared_ptr<UsbServiceSlot> slot_;
  std::unique_ptr<IpcServer> server_;
};

TEST_F(Ipc, WithoutAServiceEveryRequestIsRefusedAlike) {
  start();
  // A blank line and a line of spaces get no reply; three pipelined requests get three.
  auto replies = exchange("USB_LIST\n\n   \r\nbogus word\nUSB_CONNECT\n", 3);
  EXPECT_EQ(replies, (std::vector<std::string>(3, "USB_ERROR no USB service available")));
}

TEST_F(Ipc, TheLineProtocolAgainstAService) {
  auto service = std::make_shared<RecordingService>(std::vector<UsbDeviceInfo>{
      {"1-2", "Key \"A\"\\B", false}, {"3-4", "Stick \xe2\x9c\x93", true}});
  start(service);
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string list =
      R"(USB_DEVICES [{"id":"1-2","desc":"Key \"A\"\\B","connected":false},)"
      "{\"id\":\"3-4\",\"desc\":\"Stick \xe2\x9c\x93\",\"connected\":true}]";
  const Case cases[] = {
      {"USB_LIST\r\n", list},
      {"  USB_REFRESH ignored arg \n", list},
      {"usb_list\n", "USB_ERROR unknown command: usb_list"},
      {"USB_FROB a b\n", "USB_ERROR unknown command: USB_FROB"},
      {"USB_CONNECT\n", "USB_ERROR missing device id"},
      {"USB_DISCONNECT    \n", "USB_ERROR missing device id"},
      {"USB_CONNECT  1-2\n", "USB_OK"},
      {"USB_DISCONNECT 3-4 x\n", "USB_OK"},
  };
  std::string all;
  for (const auto& c : cases) all += c.request;
  auto replies = exchange(all, static_cast<int>(std::size(cases)));
  ASSERT_EQ(replies.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(replies[i], cases[i].reply) << cases[i].request;
  }
  EXPECT_EQ(service->calls(), (std::vector<std::string>{"refresh", "refresh", "connect[ 1-2]",
                                                         "disconnect[3-4 x]"}));
}

TEST_F(Ipc, AnEmptyDeviceListAndALastLineWithoutNewline) {
  start(std::make_shared<RecordingService>(std::vector<UsbDeviceInfo>{}));
  LineClient client(path_.string());
  ASSERT_TRUE(client.connected());
  client.send("USB_LIST");
  client.close_write();
  EXPECT_EQ(client.read_line(), "USB_DEVICES []");
  EXPECT_EQ(client.read_line(), std::nullopt);
}

TEST_F(Ipc, ADeviceTextThatIsNotUtf8GivesAnEmptyList) {
  start(std::make_shared<RecordingService>(std::vector<UsbDeviceInfo>{{"1", "bad \xff", false}}));
  EXPECT_EQ(exchange("USB_LIST\n", 1), (std::vector<std::string>{"USB_DEVICES []"}));
}

TEST_F(Ipc, TheSocketIsTheOwnersAloneAndReplacesAStaleFile) {
  kelta_testing::write_file(path_, "stale");
  start();
  struct stat st{};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(exchange("USB_LIST\n", 1).size(), 1u);
}

TEST_F(Ipc, ShutdownClosesConnectedClientsAndRemovesTheFile) {
  start();
  LineClient client(path_.string());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("USB_LIST\n"));
  ASSERT_TRUE(client.read_line().has_value());
  server_->shutdown();
  EXPECT_FALSE(fs::exists(path_));
  client.send("USB_LIST\n");
  EXPECT_EQ(client.read_line(), std::nullopt);
  server_.reset();  // a second shutdown does nothing
}

TEST_F(Ipc, AShutdownNeedsNoSocketFile) {
  start();
  LineClient client(path_.string());
  ASSERT_TRUE(client.connected());
  fs::remove(path_);
  server_->shutdown();  // returns although nobody can connect to wake the accept thread
  EXPECT_EQ(client.read_line(), std::nullopt);
}

TEST_F(Ipc, AnOverlongLineClosesTheConnectionOnly) {
  start();
  LineClient client(path_.string());
  ASSERT_TRUE(client.connected());
  client.send(std::string(kelta_connect::kMaxIpcLine + 10, 'A'));
  EXPECT_EQ(client.read_line(), std::nullopt);
  EXPECT_EQ(exchange("USB_LIST\n", 1).size(), 1u);  // the server still serves others
}

TEST_F(Ipc, InvalidUtf8ClosesTheConnectionWithoutReply) {
  start();
  EXPECT_TRUE(exchange("\xff\xfe\n", 1).empty());
}

TEST_F(Ipc, BindingFailsWithTheSystemError) {
  slot_ = std::make_shared<UsbServiceSlot>();
  auto started = IpcServer::start((dir_.path() / "missing" / "x.sock").string(), slot_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "No such file or directory");
}

// Peers under another user id, started through setpriv (needs root).
class IpcPeer : public Ipc {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    // The socket's directory and the client program must be reachable for uid 65534.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    peer_ = dir_.path() / "ipc_peer";
    fs::copy_file(KELTA_IPC_PEER, peer_);
    fs::permissions(peer_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }

  std::string as_nobody(const std::vector<std::string>& caps) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups"};
    argv.insert(argv.end(), caps.begin(), caps.end());
    argv.insert(argv.end(), {peer_.string(), path_.string(), "USB_LIST\n"});
    auto out = kelta_process::run_capture(argv);
    EXPECT_TRUE(out.has_value());
    return out ? out->stdout_bytes : "";
  }

  fs::path peer_;
};

TEST_F(IpcPeer, AnotherUserCannotOpenTheSocket) {
  start();
  EXPECT_THAT(as_nobody({}), ::testing::StartsWith("CONNECT_ERROR:Permission denied"));
}

TEST_F(IpcPeer, AnotherUserPastTheFileModeIsClosedWithoutReply) {
  start();
  // Ambient CAP_DAC_OVERRIDE lets the peer past the file's mode; the credential check
  // still refuses it.
  EXPECT_EQ(as_nobody({"--inh-caps=+dac_override", "--ambient-caps=+dac_override"}), "REPLY:");
  EXPECT_EQ(exchange("USB_LIST\n", 1),
            (std::vector<std::string>{"USB_ERROR no USB service available"}));
}

}  // namespace
