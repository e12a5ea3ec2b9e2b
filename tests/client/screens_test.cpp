// kelta-client's screens as the program builds them (client_screens, MainApp::create), from a
// context whose every part counts its calls: each screen works with the context's parts, never
// with the process-wide ones, refuses a context lacking one, and the settings window's Save
// renews the screens' own API client slot.
#include "kelta/client/screens.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>

#include "kelta/gui/headless.hpp"
#include "kelta/client/app.hpp"
#include "kelta/login/login_view.hpp"
#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/testing/headless_frames.hpp"
#include "kelta/testing/stub_client.hpp"
#include "kelta/testing/stub_server.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/test_context.hpp"
#include "kelta/vm/vm_list.hpp"
#include "kelta/vm/vm_view.hpp"

using namespace kelta_client;
using kelta_api::Json;
using kelta_testing::StubReply;
using kelta_testing::StubServer;

namespace {

constexpr const char* login_path = "/api/custom/login";
constexpr const char* own_token = "tok-Own-Slot";

// The parts a screen may take from its context.
const std::vector<std::string> part_names = {"clock",        "repaint",      "repaint_after", "focused",
                                             "main_runtime", "http_runtime", "start_thread"};

// Calls per part; shared with the parts, which detached threads may still call after the test.
struct Counts {
  std::map<std::string, std::atomic<int>> calls;
  // Added to the steady clock's reading: the shell samples the focus only after half a second.
  std::atomic<kelta_gui::Clock::rep> ahead{0};
  Counts() {
    for (const auto& name : part_names) calls[name] = 0;
  }
  void add(const std::string& name) { ++calls.at(name); }
  std::map<std::string, int> taken() {
    std::map<std::string, int> out;
    for (auto& [name, n] : calls) out[name] = n.exchange(0);
    return out;
  }
};

// Every part of the test context behind a counter, and `slot` as the API client slot.
Context counting_context(const std::shared_ptr<Counts>& counts, kelta_api::ApiClientSlot& slot) {
  Context real = kelta_testing::test_context();
  Context c;
  c.config = real.config;
  c.api_client = &slot;
  c.clock = [counts, real] {
    counts->add("clock");
    return real.clock() + kelta_gui::Clock::duration(counts->ahead.load());
  };
  c.repaint = [counts, real] {
    counts->add("repaint");
    real.repaint();
  };
  c.repaint_after = [counts, real](kelta_gui::Clock::duration d) {
    counts->add("repaint_after");
    real.repaint_after(d);
  };
  c.focused = [counts, real] {
    counts->add("focused");
    return real.focused();
  };
  c.main_runtime = [counts, real]() -> kelta_api::Runtime& {
    counts->add("main_runtime");
    return real.main_runtime();
  };
  c.http_runtime = [counts, real]() -> kelta_api::Runtime& {
    counts->add("http_runtime");
    return real.http_runtime();
  };
  c.start_thread = [counts, real](std::string_view what, std::function<void()> body) {
    counts->add("start_thread");
    return real.start_thread(what, std::move(body));
  };
  return c;
}

std::optional<std::string> held_base_url(kelta_api::ApiClientSlot& slot) {
  std::shared_lock lock(slot.mutex);
  if (!slot.client) return std::nullopt;
  return slot.client->base_url();
}

void drop_client(kelta_api::ApiClientSlot& slot) {
  std::unique_lock lock(slot.mutex);
  slot.client.reset();
}

struct Probe {
  kelta_testing::TempHome home;
  StubServer server;
  kelta_gui::HeadlessUi ui{kelta_gui::HeadlessUi::Options{ImVec2(1200, 800), std::nullopt}};
  // The screens' own slot; the process-wide one stays empty, so a request sent through it fails.
  kelta_api::ApiClientSlot own;
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  // The program's screens, from the counting context.
  Context context;
  ScreenFactory screens;

  Probe() {
    kelta_config::init();
    kelta_config::replace_config_map({{"server", server.base_url()}});
    drop_client(kelta_api::api_client_slot());
    kelta_testing::hold_stub_client(server, own);
    server.set_reply("POST", login_path,
                     StubReply::json({{"success", true}, {"data", {{"accessToken", own_token}, {"name", "Alice"}}}}));
    server.set_reply("GET", std::string(kelta_vm::vm_list_path),
                     StubReply::json({{"success", true},
                                      {"data", Json::array({{{"vmid", "101"}, {"vmname", "Desk"}, {"status", "running"}}})}}));
    // Refused, so a connection's fetch starts no client.
    server.set_reply("GET", std::string(kelta_vm::vm_config_path),
                     StubReply::json({{"success", false}, {"message", "not now"}}));
    context = counting_context(counts, own);
    screens = client_screens(context);
  }
  ~Probe() {
    drop_client(own);
    drop_client(kelta_api::api_client_slot());
  }

  bool frames_until(const std::function<void()>& draw, const std::function<bool()>& done) {
    return kelta_testing::frames_until(ui, draw, done);
  }

  // The requests for `path`, each with the token the login stored in the screens' slot.
  std::size_t requests_with_token(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.target.substr(0, r.target.find('?')) == path &&
          r.header("Authorization").value_or("") == std::string("Bearer ") + own_token)
        ++n;
    return n;
  }
};

std::string listed(const std::map<std::string, int>& counts) {
  std::string out;
  for (const auto& [name, n] : counts) out += name + "=" + std::to_string(n) + " ";
  return out;
}

}  // namespace

// The login screen and the VM screen after it, as kelta-client builds them: each one asks
// the context's clock, repaint, focus and run times, starts its threads through the
// context's starter and sends its requests through the context's slot.
TEST(ClientScreens, EachScreenWorksWithTheContextsParts) {
  Probe p;
  auto login_screen = p.screens.login_with_textures();
  auto* login = dynamic_cast<kelta_login::LoginView*>(login_screen.get());
  ASSERT_NE(login, nullptr);
  auto draw_login = [&] { login->update(); };
  p.ui.frames(25, draw_login);
  // The QR-code login's threads: its code is asked for (and refused, the stub having none).
  login->open_qr();
  ASSERT_TRUE(p.frames_until(draw_login, [&] { return p.counts->calls.at("start_thread") > 0 && !login->flow().qr().generating(); }));
  login->flow().form().username = "alice";
  login->flow().form().password = "pw";
  login->flow().submit_login();
  // The login's own repaint follows its outcome: waited for, so it is the login screen's.
  ASSERT_TRUE(p.frames_until(draw_login, [&] { return login->login_succeeded() && p.counts->calls.at("repaint") > 0; }));
  const auto by_login = p.counts->taken();

  auto vm_screen = p.screens.vm(login->logged_in_username(), login->logged_in_display_name());
  login_screen.reset();
  auto* vm = dynamic_cast<kelta_vm::VmView*>(vm_screen.get());
  ASSERT_NE(vm, nullptr);
  auto draw_vm = [&] { vm->update(); };
  ASSERT_TRUE(p.frames_until(draw_vm, [&] { return vm->flow().vm_cards().size() == 1; }));
  p.ui.frames(25, draw_vm);
  // A refresh and a connection's fetch go to the request run time.
  vm->flow().refresh_vm_list();
  ASSERT_TRUE(p.frames_until(draw_vm, [&] { return !vm->flow().loading(); }));
  vm->flow().start_vm_connection("101", "kelta");
  ASSERT_TRUE(p.frames_until(draw_vm, [&] { return !vm->flow().connecting(); }));
  const auto by_vm = p.counts->taken();

  // The VM screen asks nothing of the main run time.
  const std::map<std::string, std::vector<std::string>> used = {
      {"login", part_names},
      {"vm", {"clock", "repaint", "repaint_after", "focused", "http_runtime", "start_thread"}}};
  for (const auto& [screen, parts] : used) {
    const auto& counts = screen == "login" ? by_login : by_vm;
    for (const auto& part : parts) EXPECT_GT(counts.at(part), 0) << screen << " screen, " << part << ": " << listed(counts);
  }
  EXPECT_EQ(p.requests_with_token(kelta_vm::vm_list_path), 2u);
  EXPECT_EQ(p.requests_with_token(kelta_vm::vm_config_path), 1u);
  EXPECT_FALSE(held_base_url(kelta_api::api_client_slot())) << "a screen filled the process-wide slot";
}

// Save in the login screen's settings window renews the client of the slot the screens were
// given, and leaves the process-wide one alone; its server test goes to the context's
// request run time.
TEST(ClientScreens, SettingsSaveRenewsTheScreensOwnSlot) {
  Probe p;
  auto login_screen = p.screens.login();
  auto* login = dynamic_cast<kelta_login::LoginView*>(login_screen.get());
  ASSERT_NE(login, nullptr);
  kelta_settings::SettingsWindow& settings = login->settings();

  const std::string moved = "https://127.0.0.2:4431";
  settings.server = moved;
  settings.save();
  EXPECT_EQ(held_base_url(p.own), moved);
  EXPECT_FALSE(held_base_url(kelta_api::api_client_slot()));

  p.counts->taken();
  settings.start_server_test();
  EXPECT_GT(p.counts->taken().at("http_runtime"), 0);
  for (int i = 0; i < 3000 && settings.testing->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The shell as the program makes it, over the program's screens: it samples the focus by the
// context's clock and asks the context for its timed repaints.
TEST(ClientScreens, TheShellWorksWithTheContextsParts) {
  Probe p;
  MainApp::Parts parts;
  parts.context = p.context;
  parts.screens = client_screens(p.context);
  parts.install_fonts = false;
  auto shell = MainApp::create(std::move(parts));
  p.counts->taken();
  for (int i = 0; i < 5; ++i) {
    p.counts->ahead += std::chrono::duration_cast<kelta_gui::Clock::duration>(std::chrono::seconds(1)).count();
    p.ui.frame([&] { shell->update(); });
  }
  const auto by_shell = p.counts->taken();
  for (const char* part : {"clock", "focused", "repaint_after"})
    EXPECT_GT(by_shell.at(part), 0) << part << ": " << listed(by_shell);
}

// A context lacking a part is a programming error: each factory the program builds a screen
// or window with refuses it, naming the part, rather than taking the process-wide one.
TEST(ClientScreens, EachFactoryRefusesAContextLackingAPart) {
  Probe p;
  const struct {
    const char* who;
    std::function<void(const Context&)> build;
  } factories[] = {
      {"the login screen", [](const Context& c) { kelta_login::login_screens(c).login(); }},
      {"the login flow", [](const Context& c) {
         kelta_login::LoginFlow::Parts parts;
         parts.context = c;
         kelta_login::LoginFlow flow(std::move(parts));
       }},
      {"the first VM list", [](const Context& c) { client_screens(c); }},
      {"the VM screen", [](const Context& c) { kelta_vm::make_vm_screen(c, "alice@kelta", "Alice"); }},
      {"the settings window", [](const Context& c) {
         kelta_settings::SettingsParts parts;
         parts.context = c;
         kelta_settings::SettingsWindow::create(std::move(parts));
       }},
      {"the main window", [](const Context& c) {
         MainApp::Parts parts;
         parts.context = c;
         parts.install_fonts = false;
         MainApp::create(std::move(parts));
       }},
  };
  const struct {
    const char* part;
    void (*empty)(Context&);
  } parts[] = {
      {"config", [](Context& c) { c.config.reset(); }},
      {"api_client", [](Context& c) { c.api_client = nullptr; }},
      {"main_runtime", [](Context& c) { c.main_runtime = nullptr; }},
      {"http_runtime", [](Context& c) { c.http_runtime = nullptr; }},
      {"repaint", [](Context& c) { c.repaint = nullptr; }},
      {"repaint_after", [](Context& c) { c.repaint_after = nullptr; }},
      {"clock", [](Context& c) { c.clock = nullptr; }},
      {"focused", [](Context& c) { c.focused = nullptr; }},
      {"start_thread", [](Context& c) { c.start_thread = nullptr; }},
  };
  for (const auto& factory : factories) {
    for (const auto& part : parts) {
      SCOPED_TRACE(std::string(factory.who) + " without " + part.part);
      Context lacking = p.context;
      part.empty(lacking);
      try {
        factory.build(lacking);
        ADD_FAILURE() << "built";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), std::string("the context handed to ") + factory.who + " lacks " + part.part);
      }
    }
  }
  EXPECT_FALSE(held_base_url(kelta_api::api_client_slot())) << "a factory filled the process-wide slot";
}
