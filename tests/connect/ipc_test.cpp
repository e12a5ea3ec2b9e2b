// The IPC server on a real socket: the line protocol against a recording USB service, the
// answers without one, the socket file's mode and life, the peer check and the line limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <expected>
#include <filesystem>
#include <iterator>
#include <cstring>
#include <mutex>
#include <thread>

#include "ipc_support.hpp"
#include "kelta/connect/ipc.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/process/process.hpp"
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

  // `count` more connections of this process, each answered once (served by the server
  // without a USB service), kept open in `held`.
  void hold(std::vector<std::unique_ptr<LineClient>>& held, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      held.push_back(std::make_unique<LineClient>(path_.string()));
      ASSERT_TRUE(held.back()->send("USB_LIST\n"));
      ASSERT_EQ(held.back()->read_line(), "USB_ERROR no USB service available") << i;
    }
  }

  // Whether a new connection is served soon: an ended connection's place is taken back when
  // the next one is accepted, which can come just before its thread is done.
  bool served_once_a_place_is_free() {
    for (int i = 0; i < 100; ++i) {
      LineClient again(path_.string());
      again.send("USB_LIST\n");
      if (again.read_line().has_value()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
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

// A socket file left by an earlier run of this user, bound and closed without removal.
void leave_stale_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(Ipc, TheSocketIsTheOwnersAloneAndReplacesAStaleSocketOfTheSameUser) {
  leave_stale_socket(path_);
  ASSERT_TRUE(fs::is_socket(path_));
  start();
  struct stat st{};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(exchange("USB_LIST\n", 1).size(), 1u);
}

TEST_F(Ipc, AFileThatIsNoStaleSocketOfOursIsNeverTouched) {
  kelta_testing::write_file(path_, "someone's data");
  slot_ = std::make_shared<UsbServiceSlot>();
  std::expected<std::unique_ptr<IpcServer>, std::string> started;
  auto log = kelta_testing::capture_stdout([&] { started = IpcServer::start(path_.string(), slot_); });
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Address already in use");
  EXPECT_EQ(kelta_testing::read_file(path_), "someone's data");
  EXPECT_THAT(log, ::testing::HasSubstr("[WARN]"));
  EXPECT_THAT(log, ::testing::HasSubstr("is taken by uid"));
}

TEST_F(Ipc, AnotherUsersSocketIsNeverTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket to another user";
  leave_stale_socket(path_);
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  struct stat before{};
  ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
  slot_ = std::make_shared<UsbServiceSlot>();
  std::expected<std::unique_ptr<IpcServer>, std::string> started;
  kelta_testing::capture_stdout([&] { started = IpcServer::start(path_.string(), slot_); });
  ASSERT_FALSE(started.has_value());
  struct stat after{};
  ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 65534u);
}

TEST_F(Ipc, APrivateDirectoryHoldsTheSocketAndGoesWithIt) {
  slot_ = std::make_shared<UsbServiceSlot>();
  auto started = IpcServer::start_private(dir_.path(), slot_);
  ASSERT_TRUE(started.has_value()) << started.error();
  const fs::path socket = (*started)->socket_path();
  const fs::path private_dir = socket.parent_path();
  EXPECT_EQ(private_dir.parent_path(), dir_.path());
  EXPECT_THAT(private_dir.filename().string(), ::testing::MatchesRegex("kelta-[A-Za-z0-9]{6}"));
  EXPECT_EQ(socket.filename().string(), "kelta-" + std::to_string(::getpid()) + ".sock");
  struct stat st{};
  ASSERT_EQ(::lstat(private_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  {
    LineClient client(socket.string());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("USB_LIST\n"));
    EXPECT_EQ(client.read_line(), "USB_ERROR no USB service available");
  }
  (*started)->shutdown();
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(private_dir));
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  // A base that cannot take the folder (gone, full) costs the session nothing: /tmp takes it.
  std::expected<std::unique_ptr<IpcServer>, std::string> elsewhere;
  const std::string log =
      kelta_testing::capture_stdout([&] { elsewhere = IpcServer::start_private(dir_.path() / "missing", slot_); });
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  const fs::path fallback_dir = fs::path((*elsewhere)->socket_path()).parent_path();
  EXPECT_EQ(fallback_dir.parent_path(), fs::path("/tmp"));
  EXPECT_THAT(log, ::testing::HasSubstr("cannot create a private directory in " + (dir_.path() / "missing").string()));
  elsewhere->reset();
  EXPECT_FALSE(fs::exists(fallback_dir));
}

TEST_F(Ipc, ConnectionsPastTheCapAreRefusedAndTheOthersStayServed) {
  std::string log = kelta_testing::capture_stdout([&] {
    start();
    std::vector<std::unique_ptr<LineClient>> held;
    for (std::size_t i = 0; i < kelta_connect::kMaxIpcConnections; ++i) {
      held.push_back(std::make_unique<LineClient>(path_.string()));
      ASSERT_TRUE(held.back()->connected());
      ASSERT_TRUE(held.back()->send("USB_LIST\n"));
      ASSERT_EQ(held.back()->read_line(), "USB_ERROR no USB service available") << i;
    }
    for (int i = 0; i < 5; ++i) {
      LineClient extra(path_.string());
      extra.send("USB_LIST\n");
      EXPECT_EQ(extra.read_line(), std::nullopt) << i;
    }
    // The held ones are still served.
    ASSERT_TRUE(held.front()->send("USB_LIST\n"));
    EXPECT_EQ(held.front()->read_line(), "USB_ERROR no USB service available");
    // Once one ends, a new connection gets its place.
    held.pop_back();
    EXPECT_TRUE(served_once_a_place_is_free());
    EXPECT_EQ(server_->connections(), kelta_connect::kMaxIpcConnections + 1);
    server_->shutdown();
  });
  EXPECT_THAT(log, ::testing::HasSubstr("[WARN]"));
  EXPECT_THAT(log, ::testing::HasSubstr("IPC connection refused: 32 connections already open"));
}

// Another process of the same user holding every place must not lock the runner's own RDP
// client out: a process the runner started, and that process's own children, are served
// while the test process (the runner here, not a child of itself) holds every place.
TEST_F(Ipc, TheRunnersOwnClientAndItsChildrenAreServedWhileOthersHoldEveryPlace) {
  kelta_testing::capture_stdout([&] {
    start();
    std::vector<std::unique_ptr<LineClient>> held;
    ASSERT_NO_FATAL_FAILURE(hold(held, kelta_connect::kMaxIpcConnections));
    {
      LineClient extra(path_.string());
      extra.send("USB_LIST\n");
      ASSERT_EQ(extra.read_line(), std::nullopt);
    }
    struct Case {
      std::string what;
      std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"the client itself", {KELTA_IPC_PEER, path_.string(), "USB_LIST\n"}},
        // The shell starts the peer as its child (it is not the last command, so no exec).
        {"a child of the client",
         {"/bin/sh", "-c", "\"$0\" \"$1\" \"$2\"; true", KELTA_IPC_PEER, path_.string(),
          "USB_LIST\n"}},
    };
    for (const auto& c : cases) {
      auto out = kelta_process::run_capture(c.argv);
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(out->stdout_bytes, "REPLY:USB_ERROR no USB service available\n") << c.what;
    }
    // The others' places stay as they were: still full, and still served.
    LineClient extra(path_.string());
    extra.send("USB_LIST\n");
    EXPECT_EQ(extra.read_line(), std::nullopt);
    ASSERT_TRUE(held.front()->send("USB_LIST\n"));
    EXPECT_EQ(held.front()->read_line(), "USB_ERROR no USB service available");
    server_->shutdown();
  });
}

// Connections that stay silent are closed, so places held and forgotten come free again.
TEST_F(Ipc, SilentConnectionsAreClosedAfterTheIdleLimitAndTheirPlacesComeFree) {
  std::string log = kelta_testing::capture_stdout([&] {
    slot_ = std::make_shared<UsbServiceSlot>();
    auto started = IpcServer::start(path_.string(), slot_, {.idle_limit = std::chrono::milliseconds(200)});
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    // Every place held: all but one by connections that were answered once, the last by one
    // that never sent a line.
    std::vector<std::unique_ptr<LineClient>> held;
    ASSERT_NO_FATAL_FAILURE(hold(held, kelta_connect::kMaxIpcConnections - 1));
    held.push_back(std::make_unique<LineClient>(path_.string()));
    // Each is closed by the server, none by its peer.
    ASSERT_EQ(held.front()->read_line(), std::nullopt);
    ASSERT_FALSE(held.front()->timed_out());
    for (auto& client : held) {
      EXPECT_EQ(client->read_line(), std::nullopt);
      EXPECT_FALSE(client->timed_out());
    }
    // With the places free again, a new connection is served.
    EXPECT_TRUE(served_once_a_place_is_free());
    // The runner's own client may keep its connection silent as long as it likes: it has
    // places of its own, and a client that does not connect again would lose its USB menu.
    auto out = kelta_process::run_capture({KELTA_IPC_PEER, path_.string(), "USB_LIST\n", "600"});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout_bytes, "REPLY:USB_ERROR no USB service available\n");
    server_->shutdown();
  });
  EXPECT_THAT(log, ::testing::HasSubstr("IPC client sent nothing for 200 ms, connection closed"));
}

// Under a process limit, a connection whose thread cannot start is closed and the server
// goes on (it used to end the whole program). Runs as a user id of its own, since the limit
// counts every process of the user and root is not held to it.
TEST_F(Ipc, AClientThreadThatCannotStartEndsOnlyThatConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under a user id of its own";
  constexpr uid_t kUid = 47311;
  ASSERT_EQ(::chown(dir_.path().c_str(), kUid, kUid), 0);
  EXPECT_EQ(kelta_testing::run_in_child([&] {
              ASSERT_EQ(::setgid(kUid), 0);
              ASSERT_EQ(::setuid(kUid), 0);
              std::string log = kelta_testing::capture_stdout([&] {
                // The threads there are, the accept thread and one client thread.
                ASSERT_TRUE(kelta_testing::limit_threads(2));
                start();
                LineClient first(path_.string());
                ASSERT_TRUE(first.send("USB_LIST\n"));
                ASSERT_EQ(first.read_line(), "USB_ERROR no USB service available");
                LineClient second(path_.string());
                second.send("USB_LIST\n");
                EXPECT_EQ(second.read_line(), std::nullopt);
                // The first connection and the server carry on.
                ASSERT_TRUE(first.send("USB_LIST\n"));
                EXPECT_EQ(first.read_line(), "USB_ERROR no USB service available");
                server_->shutdown();
                EXPECT_FALSE(fs::exists(path_));
              });
              EXPECT_THAT(log, ::testing::HasSubstr("IPC client thread could not start"));
            }),
            0);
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

// A peer repeating what it may do as fast as it can (unknown commands near the line limit,
// connections while every place is held) is answered every time, but the log keeps a few
// lines a second of each kind, the next one saying how many were left out.
TEST_F(Ipc, FloodsByAPeerKeepTheLogSmall) {
  kelta_log::set_log_level(kelta_log::LogLevel::Debug);  // kelta-connect's level
  const std::string word(60000, 'Q');
  std::size_t answered = 0, refused_later = 0;
  const auto began = std::chrono::steady_clock::now();
  std::string log = kelta_testing::capture_stdout([&] {
    start(std::make_shared<RecordingService>(std::vector<UsbDeviceInfo>{}));
    {
      LineClient client(path_.string());
      ASSERT_TRUE(client.connected());
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(client.send(word + "\n"));
        auto line = client.read_line();
        answered += line && line->starts_with("USB_ERROR unknown command: QQQ");
      }
    }
    std::vector<std::unique_ptr<LineClient>> held;
    for (std::size_t i = 0; i < kelta_connect::kMaxIpcConnections; ++i) {
      held.push_back(std::make_unique<LineClient>(path_.string()));
      ASSERT_TRUE(held.back()->send("USB_LIST\n"));
      ASSERT_TRUE(held.back()->read_line());
    }
    for (int i = 0; i < 500; ++i) {
      LineClient extra(path_.string());
      extra.send("USB_LIST\n");
      refused_later += !extra.read_line().has_value();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    LineClient last(path_.string());
    last.send("USB_LIST\n");
    EXPECT_EQ(last.read_line(), std::nullopt);
    server_->shutdown();
  });
  EXPECT_EQ(answered, 300u);
  EXPECT_EQ(refused_later, 500u);
  // Unlimited, the unknown commands alone wrote three lines of 60 KB each per command (about
  // 54 MB). Limited, each second of the flood admits at most 50 traffic, 5 unknown-command and
  // 5 refusal lines of at most a logged text each: a loaded machine takes longer and may log
  // more seconds' worth, never more than that.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;
  const std::size_t per_second = (50 + 5 + 5) * (kelta_log::kMaxLoggedText + 256);
  EXPECT_LE(log.size(), static_cast<std::size_t>(seconds) * per_second) << log.substr(0, 2000);
  std::size_t refusals = 0;
  for (auto p = log.find("IPC connection refused"); p != std::string::npos; p = log.find("IPC connection refused", p + 1))
    ++refusals;
  EXPECT_LE(refusals, 20u);
  EXPECT_THAT(log, ::testing::HasSubstr("IPC connection refused: 32 connections already open ("));
  EXPECT_THAT(log, ::testing::HasSubstr(" similar lines left out)\n"));
}
