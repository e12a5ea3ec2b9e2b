// The login task against a real HTTPS stub: the request's bytes, the answers it understands,
// what it writes to the configuration, and that no secret reaches the log.
#include <atomic>

#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/log/log.hpp"
#include "login_fixture.hpp"

using namespace kelta_login;
using namespace kelta_gui;
using namespace login_testing;
using nlohmann::ordered_json;

namespace {

constexpr const char* login_path = "/api/custom/login";
constexpr const char* secret_password = "Pa55-w0rd!secret";
constexpr const char* token = "tok-9f8e7d6c5b4a";

StubReply html_page(std::string body) {
  StubReply r = StubReply::text(200, std::move(body));
  r.content_type = "text/html";
  return r;
}

struct Outcome {
  std::string log;
  int config_writes = 0;  // of the configuration file, counted once the write is done
  std::vector<kelta_testing::RecordedRequest> requests;
  std::vector<std::pair<std::string, std::string>> notices;
};

// Logs in through the screen's own start and waits for the task, and for its write of the
// configuration, which follows the outcome the screen sees.
Outcome log_in(StubServer& server, LoginView& app, std::string user, std::string pass, bool mac,
               bool automatic = false) {
  server.clear_requests();
  Outcome out;
  ConfigFileWrites writes;
  out.log = kelta_testing::capture_stdout([&] {
    app.flow().start_login(LoginCredentials{std::move(user), std::move(pass), mac, automatic});
    EXPECT_TRUE(wait_login_done(app));
    out.config_writes = writes.take(app.login_succeeded() ? 1 : 0);
  });
  out.requests = server.requests();
  out.notices = app.flow().task_record().take_notices();
  return out;
}

class LoginRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelta_log::set_log_level(kelta_log::LogLevel::Debug);
    reset_config({{"save_password", true}});
    use_server(server);
  }
  std::unique_ptr<LoginView> make() { return LoginView::create(host.parts()); }
  StubServer server;
  FakeHost host;
};

}  // namespace

TEST_F(LoginRequestTest, RequestBytes) {
  server.set_reply("POST", login_path, StubReply::json({{"success", false}}));
  auto app = make();
  struct Case {
    const char* user;
    const char* pass;
    bool mac;
    const char* body;
  } cases[] = {
      {"alice@kelta", "pw", false, R"({"username":"alice@kelta","password":"pw"})"},
      {"02:4B:45:4C:54:0B@mac", "02:4B:45:4C:54:0B", true,
       R"({"username":"02:4B:45:4C:54:0B@mac","password":"02:4B:45:4C:54:0B","loginType":"mac"})"},
      {"\xC3\xA9mile@kelta", "p\"w\\", false, R"({"username":"émile@kelta","password":"p\"w\\"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto out = log_in(server, *app, c.user, c.pass, c.mac);
    ASSERT_EQ(out.requests.size(), 1u);
    const auto& r = out.requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, login_path);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), std::nullopt);  // nobody is logged in yet
  }
}

TEST_F(LoginRequestTest, ReplyTable) {
  const std::string net = kelta_i18n::tr("error.network");
  struct Case {
    const char* name;
    StubReply reply;
    std::string message;                 // of the one notice
    std::optional<std::string> log;      // a line that must be there
    std::optional<std::string> no_log;   // text that must not be there
  } cases[] = {
      {"refused with a message", StubReply::json({{"success", false}, {"message", "Account locked"}}),
       "Account locked", "[ui_login] Auto login failed: Account locked", std::nullopt},
      {"refused without a message", StubReply::json({{"success", false}}), "Auto login failed",
       "Auto login failed: Auto login failed", std::nullopt},
      {"accepted without data", StubReply::json({{"success", true}}), kelta_i18n::tr("login.format_error"),
       std::nullopt, "Auto login"},
      // The name or password was refused: neither a network fault nor an expired token.
      {"unauthorised", StubReply::text(401, "no"), kelta_i18n::tr("login.invalid_credentials"),
       "[ui_login] Auto login network error: UNAUTHORIZED", std::nullopt},
      {"an HTML page", html_page("<html><body>Gateway</body></html>"),
       net + ": <html><body>Gateway</body></html>", "Auto login network error: <html>", std::nullopt},
      {"not a login reply", StubReply::json({{"success", "yes"}}), "", "Parse login response: ",
       std::nullopt},
  };
  // The same failures of the form's login and of the automatic one differ in the title only.
  for (bool automatic : {false, true})
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (automatic ? ", automatic" : ", from the form"));
    server.set_reply("POST", login_path, c.reply);
    auto app = make();
    auto out = log_in(server, *app, "alice@kelta", secret_password, false, automatic);
    EXPECT_FALSE(app->login_succeeded());
    ASSERT_EQ(out.notices.size(), 1u);
    EXPECT_EQ(out.notices[0].first, kelta_i18n::tr(automatic ? "login.auto_login_failed" : "login.login_failed"));
    if (!c.message.empty()) {
      EXPECT_EQ(out.notices[0].second, c.message);
    } else {
      EXPECT_TRUE(out.notices[0].second.starts_with(net + ": Parse login response: ")) << out.notices[0].second;
    }
    if (c.log) {
      EXPECT_NE(out.log.find(*c.log), std::string::npos) << out.log;
    }
    if (c.no_log) {
      EXPECT_EQ(out.log.find(*c.no_log), std::string::npos) << out.log;
    }
    EXPECT_EQ(out.log.find(secret_password), std::string::npos) << out.log;
    // The form can be used again at once.
    EXPECT_FALSE(app->flow().task_record().logging_in());
  }
}

TEST_F(LoginRequestTest, MissingClientIsANetworkError) {
  {
    std::unique_lock lock(kelta_testing::test_slot().mutex);
    kelta_testing::test_slot().client.reset();
  }
  auto app = make();
  auto out = log_in(server, *app, "alice@kelta", secret_password, false);
  EXPECT_TRUE(out.requests.empty());
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0].second,
            kelta_i18n::tr("error.network") + ": KeltaClient not initialized, call init_api_client first");
}

TEST_F(LoginRequestTest, AcceptedLoginHandsOverAndRemembers) {
  struct Case {
    const char* name;
    ordered_json data;
    const char* typed;        // the form's user name
    const char* sent;         // the name sent
    std::string display;      // as reported by the screen
  } cases[] = {
      {"with a name", {{"accessToken", token}, {"name", "Alice A."}, {"version", "3.2.0"}}, "alice",
       "alice@kelta", "Alice A."},
      {"without a name", {{"accessToken", token}}, "alice", "alice@kelta", "alice"},
      {"an empty name: the typed name is shown", {{"accessToken", token}, {"name", ""}}, "typed-bob",
       "bob@corp", "typed-bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_config({{"save_password", true}, {"username", "old"}});
    use_server(server);
    server.set_reply("POST", login_path, StubReply::json({{"success", true}, {"data", c.data}}));
    auto app = make();
    app->flow().form().username = c.typed;
    auto out = log_in(server, *app, c.sent, secret_password, false);
    EXPECT_TRUE(out.notices.empty());
    EXPECT_TRUE(app->login_succeeded());
    EXPECT_EQ(app->logged_in_username(), c.sent);
    EXPECT_EQ(app->logged_in_display_name(), c.display);
    EXPECT_EQ(app->flow().task_record().outcome().display_name,
              c.data.contains("name") ? c.data["name"].get<std::string>() : std::string("alice"));
    // The token is in the held client for every later request.
    auto client = kelta_api::get_api_client(kelta_testing::test_slot());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->token(), token);

    auto disk = config_on_disk();
    EXPECT_EQ(disk["username"], c.sent);
    EXPECT_NE(disk["password"], secret_password);  // kept scrambled
    EXPECT_EQ(kelta_config::get_saved_password(), secret_password);
    if (c.data.contains("version")) {
      EXPECT_EQ(kelta_config::server_version(), "3.2.0");
    }

    EXPECT_NE(out.log.find("[INFO] "), std::string::npos);
    EXPECT_NE(out.log.find("[ui_login] login data LoginResponse"), std::string::npos) << out.log;
    EXPECT_EQ(out.log.find(token), std::string::npos) << out.log;
    EXPECT_EQ(out.log.find(secret_password), std::string::npos) << out.log;
    auto file_log = kelta_log::log_file_path();
    if (!file_log.empty()) {
      auto text = kelta_testing::read_file(file_log);
      EXPECT_EQ(text.find(token), std::string::npos);
      EXPECT_EQ(text.find(secret_password), std::string::npos);
    }
  }
}

// The next login screen (after a logout, an expired session or at the next start) shows the
// user name as it was typed, not in the "@kelta" form the request sent and the configuration
// keeps; logging in from that form sends the same account again.
TEST_F(LoginRequestTest, TheNextFormShowsTheNameAsTyped) {
  struct Case {
    const char* typed;
    const char* sent;
  } cases[] = {
      {"alice", "alice@kelta"},
      {"bob@corp.example", "bob@corp.example"},
      {"carol@kelta", "carol@kelta"},  // typed with the suffix: the same account as "carol"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    reset_config({{"save_password", true}, {"username", "old"}});
    use_server(server);
    server.set_reply("POST", login_path, StubReply::json({{"success", true}, {"data", {{"accessToken", token}}}}));
    auto app = make();
    app->flow().form().username = c.typed;
    app->flow().form().password = secret_password;
    ConfigFileWrites writes;
    app->flow().submit_login();
    ASSERT_TRUE(wait_login_done(*app));
    ASSERT_TRUE(app->login_succeeded());
    ASSERT_EQ(writes.take(1), 1);  // the write follows the outcome the screen sees
    EXPECT_EQ(config_on_disk()["username"], c.sent);  // the account sessions use
    auto next = make();
    EXPECT_EQ(login_user_name(next->flow().form().username), c.sent);
    if (std::string_view(c.typed).find('@') == std::string_view::npos) {
      EXPECT_EQ(next->flow().form().username, c.typed);
    }
  }
}

// Only the suffix the login adds is left out, and only where the login adds it back: the
// form's name logs in as the saved one.
TEST(FormUserName, LeavesOutOnlyTheSuffixTheLoginAdds) {
  struct Case {
    const char* saved;
    const char* shown;
  } cases[] = {
      {"alice@kelta", "alice"},        {"alice", "alice"},
      {"bob@corp.example", "bob@corp.example"}, {"a@b@kelta", "a@b@kelta"},
      {"@kelta", "@kelta"},             {"", ""},
      {"alice@kelta.example", "alice@kelta.example"}, {"alicekelta", "alicekelta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    EXPECT_EQ(form_user_name(c.saved), c.shown);
    EXPECT_EQ(login_user_name(form_user_name(c.saved)), login_user_name(c.saved));
  }
}

TEST_F(LoginRequestTest, WithoutSavePasswordNothingIsRemembered) {
  reset_config({{"save_password", true}, {"password", kelta_config::scramble_password("earlier")}});
  kelta_config::set_bool("save_password", false);  // what unticking the box does
  server.set_reply("POST", login_path,
                   StubReply::json({{"success", true}, {"data", {{"accessToken", token}}}}));
  auto app = make();
  log_in(server, *app, "alice@kelta", secret_password, false);
  ASSERT_TRUE(app->login_succeeded());
  auto disk = config_on_disk();
  EXPECT_EQ(disk["username"], "alice@kelta");
  EXPECT_EQ(disk["password"], "");
  EXPECT_EQ(disk["save_password"], false);
}

TEST_F(LoginRequestTest, MacLoginKeepsTheSavedUserButSavesTheFile) {
  reset_config({{"save_password", true}, {"username", "alice@kelta"},
                {"password", kelta_config::scramble_password("kept")}});
  server.set_reply("POST", login_path,
                   StubReply::json({{"success", true}, {"data", {{"accessToken", token}}}}));
  // The file is rewritten even when the store itself did not change.
  kelta_testing::write_file(config_file(), "{}");
  auto app = make();
  log_in(server, *app, "02:4B:45:4C:54:0B@mac", "02:4B:45:4C:54:0B", true);
  ASSERT_TRUE(app->login_succeeded());
  EXPECT_EQ(app->logged_in_display_name(), "02:4B:45:4C:54:0B");
  auto disk = config_on_disk();
  EXPECT_EQ(disk["username"], "alice@kelta");
  EXPECT_EQ(kelta_config::get_saved_password(), "kept");
}

// The warning needs a process that has not logged in over plain HTTP before.
TEST(LoginOverHttp, WarnsOnceAndStillLogsIn) {
  if (!in_fresh_copy()) return;
  reset_config({{"save_password", true}});
  StubServer server(StubServer::Transport::Http);
  use_server(server);
  server.set_reply("POST", login_path,
                   StubReply::json({{"success", false}, {"message", "no"}}));
  FakeHost host;
  auto app = LoginView::create(host.parts());
  std::string all;
  for (int i = 0; i < 2; ++i) all += log_in(server, *app, "alice@kelta", secret_password, false).log;
  EXPECT_EQ(server.requests().size(), 1u);  // cleared before each: the second one arrived too
  std::size_t warns = 0;
  for (auto p = all.find("[WARN]"); p != std::string::npos; p = all.find("[WARN]", p + 1)) ++warns;
  EXPECT_EQ(warns, 1u) << all;
  EXPECT_NE(all.find("plain HTTP"), std::string::npos) << all;
  EXPECT_EQ(all.find(secret_password), std::string::npos) << all;
}

// A server that quotes the request in its error page does not put the password on screen
// or in the log.
TEST_F(LoginRequestTest, EchoedPasswordIsMasked) {
  server.set_reply("POST", login_path,
                   StubReply::text(500, std::string("bad request: password=") + secret_password));
  auto app = make();
  auto out = log_in(server, *app, "alice@kelta", secret_password, false);
  ASSERT_EQ(out.notices.size(), 1u);
  EXPECT_EQ(out.notices[0].second.find(secret_password), std::string::npos) << out.notices[0].second;
  EXPECT_NE(out.notices[0].second.find("password=***"), std::string::npos) << out.notices[0].second;
  EXPECT_EQ(out.log.find(secret_password), std::string::npos) << out.log;
}

// Each way in writes the configuration once, whatever it stores; a refused login writes
// nothing.
TEST_F(LoginRequestTest, OneConfigWritePerLogin) {
  struct Case {
    const char* name;
    bool save_password;
    bool mac;
    bool automatic;
    bool accepted;
    int writes;
  } cases[] = {
      {"password, remembered", true, false, false, true, 1},
      {"password, not remembered", false, false, false, true, 1},
      {"automatic", true, false, true, true, 1},
      {"MAC address", true, true, false, true, 1},
      {"refused", true, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_config({{"save_password", c.save_password}, {"username", "old"}});
    server.set_reply("POST", login_path,
                     c.accepted ? StubReply::json({{"success", true}, {"data", {{"accessToken", token}}}})
                                : StubReply::json({{"success", false}, {"message", "no"}}));
    auto app = make();
    auto out = c.mac ? log_in(server, *app, "02:4B:45:4C:54:0B@mac", "02:4B:45:4C:54:0B", true)
                     : log_in(server, *app, "alice@kelta", secret_password, false, c.automatic);
    EXPECT_EQ(app->login_succeeded(), c.accepted);
    EXPECT_EQ(out.config_writes, c.writes);
    auto disk = config_on_disk();
    EXPECT_EQ(disk["username"], c.accepted && !c.mac ? "alice@kelta" : "old");
    if (c.accepted && !c.mac && c.save_password) {
      EXPECT_EQ(kelta_config::get_saved_password(), secret_password);
    }
  }
}

// While the login's write is under way (held here until the test lets it go), the screen has
// been asked to show the outcome, and the request run time already serves the next request:
// the VM list asked for right after a login does not wait for the file's sync.
TEST_F(LoginRequestTest, TheNextRequestAndTheRepaintDoNotWaitForTheConfigWrite) {
  server.set_reply("POST", login_path,
                   StubReply::json({{"success", true}, {"data", {{"accessToken", token}}}}));
  server.set_reply("GET", "/api/custom/getUserVmList", StubReply::json({{"success", true}, {"data", ordered_json::array()}}));
  std::atomic<int> repaints{0};
  auto parts = host.parts();
  parts.context.repaint = [&repaints] { ++repaints; };
  auto app = LoginView::create(std::move(parts));
  struct Held {
    std::atomic<bool> release{false}, writing{false}, written{false};
    int repaints_before_write = -1;
  };
  auto held = std::make_shared<Held>();
  kelta_config::set_config_writer([held, &repaints](const std::filesystem::path& path, std::string_view text) {
    held->repaints_before_write = repaints.load();
    held->writing = true;
    wait_until([&] { return held->release.load(); }, std::chrono::seconds(30));
    auto result = kelta_config::write_config_text(path, text);
    held->written = true;
    return result;
  });
  app->flow().start_login(LoginCredentials{"alice@kelta", secret_password, false, false});
  ASSERT_TRUE(wait_until([&] { return held->writing.load(); }));

  auto listed = std::make_shared<std::atomic<bool>>(false);
  kelta_testing::test_http_runtime().spawn([listed]() -> asio::awaitable<void> {
    auto client = kelta_api::get_api_client(kelta_testing::test_slot());
    if (client) co_await client->get_text("/api/custom/getUserVmList");
    *listed = true;
  });
  EXPECT_TRUE(wait_until([&] { return listed->load(); }, std::chrono::seconds(5)));
  EXPECT_GE(held->repaints_before_write, 1);
  EXPECT_TRUE(app->login_succeeded());

  held->release = true;
  EXPECT_TRUE(wait_until([&] { return held->written.load() && listed->load(); }));
  kelta_config::set_config_writer({});
  EXPECT_EQ(config_on_disk()["username"], "alice@kelta");
}

// While the login's write is under way, a frame takes the screen's record and the store's
// own lock at once: neither is held across the write.
TEST_F(LoginRequestTest, NoFrameWaitsForTheConfigWrite) {
  server.set_reply("POST", login_path,
                   StubReply::json({{"success", true}, {"data", {{"accessToken", token}}}}));
  auto app = make();
  struct Frame {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> written{false};
    bool saw_success = false;
    bool ended_in_time = false;
  };
  auto frame = std::make_shared<Frame>();
  kelta_config::set_config_writer([&, frame](const std::filesystem::path& path, std::string_view text) {
    if (!frame->thread.joinable()) {
      frame->thread = std::thread([&app, frame] {
        frame->saw_success = app->flow().task_record().outcome().succeeded;
        kelta_config::replace_config_map(kelta_config::snapshot());  // the store's write lock
        frame->done = true;
      });
      frame->ended_in_time = wait_until([&] { return frame->done.load(); }, std::chrono::seconds(5));
    }
    auto result = kelta_config::write_config_text(path, text);
    frame->written = true;
    return result;
  });
  log_in(server, *app, "alice@kelta", secret_password, false);
  EXPECT_TRUE(wait_until([&] { return frame->written.load(); }));
  kelta_config::set_config_writer({});
  ASSERT_TRUE(frame->thread.joinable());
  frame->thread.join();
  EXPECT_TRUE(frame->ended_in_time);
  EXPECT_TRUE(frame->saw_success);
  EXPECT_EQ(config_on_disk()["username"], "alice@kelta");
}

namespace {

// A main run time whose two workers a case holds, so that whatever goes there waits.
struct Busy {
  kelta_api::Runtime* runtime = new kelta_api::Runtime(2);  // run times are never destroyed
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  void hold() {
    // The last case's holders are gone first: none may stay held by the new case's flag.
    ASSERT_TRUE(wait_until([this] { return held.load() == 0; }));
    release = false;
    for (std::size_t i = 0; i < runtime->worker_count(); ++i)
      runtime->spawn([this]() -> asio::awaitable<void> {
        ++held;
        wait_until([this] { return release.load(); }, std::chrono::seconds(60));
        --held;
        co_return;
      });
    ASSERT_TRUE(wait_until([this] { return held.load() == static_cast<int>(runtime->worker_count()); }));
  }
};
// Its workers outlive every case.
Busy& busy_main() {
  static Busy* busy = new Busy;
  return *busy;
}

}  // namespace

// The main run time is busy (both its workers held here) while a login's reply comes. The
// screen still finds the outcome as the reply is read, and with it what the login keeps in the
// held values (the name, the saved password, the server's version); only the file's write
// waits. A change made before that write lands (the next login's name) is not undone by it.
TEST_F(LoginRequestTest, TheOutcomeAndWhatItKeepsDoNotWaitForTheMainRunTime) {
  struct Case {
    const char* name;
    StubReply reply;
    bool succeeds;
  } cases[] = {
      {"accepted", StubReply::json({{"success", true}, {"data", {{"accessToken", token}, {"version", "7.4.2"}}}}), true},
      {"refused", StubReply::json({{"success", false}, {"message", "Account locked"}}), false},
      {"an HTML page", html_page("<html><body>Gateway</body></html>"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_config({{"save_password", true}, {"username", "old"}});
    kelta_config::set_server_version("7.0.0");
    server.set_reply("POST", login_path, c.reply);
    auto repaints = std::make_shared<std::atomic<int>>(0);  // the task may ask after the case
    auto parts = host.parts();
    parts.context.repaint = [repaints] { ++*repaints; };
    parts.context.main_runtime = []() -> kelta_api::Runtime& { return *busy_main().runtime; };
    auto app = LoginView::create(std::move(parts));
    const auto& config = app->flow().context().config;
    busy_main().hold();
    ConfigFileWrites writes;
    bool done = false;
    std::size_t notices = 0;
    kelta_testing::capture_stdout([&] {
      app->flow().start_login(LoginCredentials{"alice@kelta", secret_password, false, false});
      done = wait_login_done(*app, std::chrono::seconds(10));
      notices = app->flow().task_record().take_notices().size();
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(app->login_succeeded(), c.succeeds);
    EXPECT_TRUE(wait_until([&] { return repaints->load() >= 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(notices, c.succeeds ? 0u : 1u);
    const kelta_client::ConfigValues seen = config->values();
    EXPECT_EQ(seen.username, c.succeeds ? "alice@kelta" : "old");
    EXPECT_EQ(seen.saved_password, c.succeeds ? secret_password : "");
    EXPECT_EQ(kelta_config::server_version(), c.succeeds ? "7.4.2" : "7.0.0");
    // The next login's name, kept (and written) while this login's write still waits.
    ASSERT_TRUE(config->remember_user("bob@kelta"));
    EXPECT_EQ(writes.take(1), 1);
    busy_main().release = true;
    EXPECT_EQ(writes.take(c.succeeds ? 1 : 0), c.succeeds ? 1 : 0);
    EXPECT_EQ(config->values().username, "bob@kelta");
    EXPECT_EQ(config_on_disk()["username"], "bob@kelta");
    const std::string kept = config_on_disk().value("password", "");
    EXPECT_EQ(c.succeeds ? kelta_config::unscramble_password(kept).value_or("") : kept, c.succeeds ? secret_password : "");
  }
}

// A confirmed QR code while the main run time is busy: the name is in the held values as the
// screen learns of the login, and a change made before the file's write lands stays.
TEST_F(LoginRequestTest, AQrLoginKeepsItsNameWithTheOutcome) {
  reset_config({{"username", "old"}});
  auto parts = host.parts();
  parts.context.main_runtime = []() -> kelta_api::Runtime& { return *busy_main().runtime; };
  auto app = LoginView::create(std::move(parts));
  const auto& config = app->flow().context().config;
  busy_main().hold();
  ConfigFileWrites writes;
  kelta_testing::capture_stdout(
      [&] { app->flow().finish_qr_login(QrSuccess{"qr-tok-1", "ann@kelta", "Ann"}); });
  EXPECT_TRUE(app->login_succeeded());
  EXPECT_EQ(config->values().username, "ann@kelta");
  ASSERT_TRUE(config->remember_user("bob@kelta"));
  EXPECT_EQ(writes.take(1), 1);
  busy_main().release = true;
  EXPECT_EQ(writes.take(1), 1);
  EXPECT_EQ(config->values().username, "bob@kelta");
  EXPECT_EQ(config_on_disk()["username"], "bob@kelta");
}
