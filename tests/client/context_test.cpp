#include "kelta/client/context.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_client;

namespace {

// Runs `body` in a child under a fresh HOME whose configuration file holds `config_json`.
void with_config(const std::string& config_json, const std::function<void()>& body) {
  kelta_testing::TempHome home;
  kelta_testing::write_file(home.path() / ".dunmarch" / "keltaconfig.json", config_json);
  EXPECT_EQ(kelta_testing::run_in_child([&] {
              kelta_testing::capture_stdout([] { kelta_config::init(); });
              body();
            }),
            0);
}

}  // namespace

TEST(ConfigValues, ReadFromTheStoreWithTheScreensFallbacks) {
  with_config("{}", [] {
    auto v = ConfigValues::from_store();
    EXPECT_EQ(v.server, default_server_address);
    EXPECT_TRUE(v.background);
    EXPECT_FALSE(v.mac_mode);
    EXPECT_EQ(v.username, "");
  });
  // An empty server text is passed on as it stands.
  with_config(R"({"server": "", "bg": false, "macmode": true, "footer": " F ", "logo_path": "/l.png"})", [] {
    auto v = ConfigValues::from_store();
    EXPECT_EQ(v.server, "");
    EXPECT_FALSE(v.background);
    EXPECT_TRUE(v.mac_mode);
    EXPECT_EQ(v.footer, " F ");
    EXPECT_EQ(v.logo_path, "/l.png");
  });
}

TEST(ClientConfig, HeldValuesChangeOnlyThroughItsWritesAndReload) {
  with_config(R"({"macmode": false, "ignore_ssl": false})", [] {
    auto config = ClientConfig::from_store();
    kelta_config::set_bool("ignore_ssl", true);  // a write that bypasses it
    EXPECT_FALSE(config->values().ignore_ssl);
    config->set_flag("macmode", true);  // reads the store back, the other write included
    EXPECT_TRUE(config->values().mac_mode);
    EXPECT_TRUE(kelta_config::get_bool_or("macmode", false));
    kelta_config::set_bool("macmode", false);
    config->reload();
    EXPECT_FALSE(config->values().mac_mode);
  });
}

TEST(ClientConfig, LoginIsRememberedAsTheSavePasswordBoxSays) {
  with_config(R"({"save_password": true})", [] {
    auto config = ClientConfig::from_store();
    ASSERT_TRUE(config->remember_login("alice@kelta", "pw1"));
    EXPECT_EQ(config->values().username, "alice@kelta");
    EXPECT_EQ(config->values().saved_password, "pw1");
    EXPECT_EQ(kelta_config::get_saved_password(), "pw1");
    // Unticking the box empties the saved password in the store and in the values.
    config->set_save_password(false);
    EXPECT_EQ(config->values().saved_password, "");
    ASSERT_TRUE(config->remember_login("bob@kelta", "pw2"));
    EXPECT_EQ(config->values().username, "bob@kelta");
    EXPECT_EQ(kelta_config::get_saved_password(), "");
  });
}

TEST(ClientConfig, RememberedUserReachesTheFile) {
  kelta_testing::TempHome home;
  EXPECT_EQ(kelta_testing::run_in_child([&] {
              kelta_testing::capture_stdout([] { kelta_config::init(); });
              auto config = ClientConfig::from_store();
              ASSERT_TRUE(config->remember_user("carol"));
              EXPECT_EQ(config->values().username, "carol");
              auto disk = nlohmann::json::parse(
                  kelta_testing::read_file(home.path() / ".dunmarch" / "keltaconfig.json"));
              EXPECT_EQ(disk["username"], "carol");
            }),
            0);
}

// The program's context has every part a screen needs; one built empty lacks each, and is
// refused with their names and the screen's. The frame hold and the login's early start
// may be left empty.
TEST(Context, TheProgramsIsCompleteAndAnEmptyOneIsRefusedByName) {
  with_config("{}", [] {
    Context full = Context::system();
    EXPECT_EQ(full.missing_parts(), std::vector<std::string_view>{});
    full.hold_frames = nullptr;
    full.logged_in = nullptr;
    EXPECT_NO_THROW(require_complete(full, "the login screen"));
    const std::vector<std::string_view> all = {"config", "api_client", "main_runtime", "http_runtime", "repaint",
                                               "repaint_after", "clock", "focused", "start_thread"};
    EXPECT_EQ(Context{}.missing_parts(), all);
    try {
      require_complete(Context{}, "the login screen");
      ADD_FAILURE() << "an empty context was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "the context handed to the login screen lacks config, api_client, main_runtime, http_runtime, "
                   "repaint, repaint_after, clock, focused, start_thread");
    }
  });
}
