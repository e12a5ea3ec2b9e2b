// The VM actions without a server: the card menu, the dispatcher, the connection reports,
// the credential dialog (and its refusal of a field the toolkit could not hold), the connecting
// overlay's time-out and the auto-connect.
#include "kelta/vm/vm_view.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <SDL_scancode.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "kelta/client/app.hpp"
#include "kelta/gui/headless.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/testing/support.hpp"
#include "fake_launcher.hpp"
#include "screen_parts.hpp"

using namespace kelta_vm;
using kelta_gui::HeadlessUi;
using kelta_gui::MessageBoxKind;
using kelta_connection::ConnectResult;
using kelta_i18n::tr;
using kelta_vm_test::FakeLauncher;

namespace {

VmInfo vm(std::string id, VmStatus status, std::optional<std::string> connecttype = std::nullopt,
          std::optional<bool> rollback = std::nullopt, std::optional<std::string> vmtype = std::nullopt) {
  VmInfo v;
  v.vmid = id;
  v.vmname = "VM " + id;
  v.status = status;
  // A pool exists as soon as either argument is given. Passing just a rollback of false therefore
  // builds a pool without a connection type, while leaving both out builds a VM without a pool.
  if (connecttype || rollback) v.pool = kelta_api::Pool{"Pool", connecttype, rollback};
  v.vmtype = vmtype;
  return v;
}

// The menu drawn in a plain window; its items read back as "kind:label".
struct Menu {
  // The drawing function captures this, so a Menu has to stay where it is while the function is in
  // use. A click writes its action to pending, which starts out empty.
  HeadlessUi ui;
  std::optional<VmAction> pending;
  VmInfo info;
  explicit Menu(VmInfo v) : info(std::move(v)) {}
  std::function<void()> draw() {
    return [this] {
      ImGui::Begin("menu", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
      vm_action_menu(info.status, info.pool, info.vmtype, pending);
      ImGui::End();
    };
  }
  std::vector<std::string> items() {
    // Two frames, because an auto-sized window knows its size only after its contents have been
    // laid out once.
    ui.frames(2, draw());
    std::vector<std::string> out;
    for (const auto& i : ui.items().items()) out.push_back(i.kind + ":" + i.label);
    return out;
  }
};

// These three build expected entries in the "kind:label" form of Menu::items. A separator has no
// label, so its entry ends at the colon.
std::string strong(const char* key) { return "strong:" + tr(key); }
std::string button(const std::string& label) { return "button:" + label; }
const std::string sep = "separator:";

TEST(VmActionMenu, ContentsByStatusPoolAndType) {
  kelta_testing::TempHome home;
  kelta_config::init();
  // A running external VM gets connection methods and no power items; a stopped one gets the power
  // menu like the rest. Snapshots appear for stopped VMs whose pool allows rollback. Of the
  // connection types, "all" lists five buttons, "freerdp3" is shown as FreeRDP, "pcoip" is shown
  // in upper case, and a missing type gives a button with an empty label.
  struct Case {
    const char* name;
    VmInfo info;
    std::vector<std::string> expected;
  } cases[] = {
      {"external running spice with rollback", vm("a", VmStatus::Running, "spice", true, "external"),
       {strong("vm.connection_method"), button("SPICE"), sep}},
      {"stopped with rollback", vm("a", VmStatus::Stopped, "kelta", true),
       {strong("vm.power_management"), sep, button(tr("vm.power_on")), sep, button(tr("vm.snapshot_management"))}},
      {"running without pool", vm("a", VmStatus::Running),
       {strong("vm.power_management"), sep, button(tr("vm.shutdown")), button(tr("vm.force_shutdown")),
        button(tr("vm.reboot")), button(tr("vm.force_reboot")), sep}},
      {"paused", vm("a", VmStatus::Paused, "kelta", false),
       {strong("vm.power_management"), sep, button(tr("vm.resume")), sep}},
      {"unknown status", vm("a", VmStatus::Unknown), {strong("vm.power_management"), sep, button(tr("vm.power_on")), sep}},
      {"external stopped", vm("a", VmStatus::Stopped, "kelta", true, "External"),
       {strong("vm.power_management"), sep, button(tr("vm.power_on")), sep, button(tr("vm.snapshot_management"))}},
      {"all", vm("a", VmStatus::Running, "all", std::nullopt, "external"),
       {strong("vm.connection_method"), button("FreeRDP"), button("Moonlight"), button("KELTA"), button("SPICE"),
        button("Blast"), sep}},
      {"freerdp3", vm("a", VmStatus::Running, "freerdp3", std::nullopt, "external"),
       {strong("vm.connection_method"), button("FreeRDP"), sep}},
      {"upper-case RDP", vm("a", VmStatus::Running, "RDP", std::nullopt, "external"),
       {strong("vm.connection_method"), button("RDP"), sep}},
      {"pcoip", vm("a", VmStatus::Running, "pcoip", std::nullopt, "external"),
       {strong("vm.connection_method"), button("PCOIP"), sep}},
      {"pool without type", vm("a", VmStatus::Running, std::nullopt, false, "external"),
       {strong("vm.connection_method"), button(""), sep}},
  };
  for (auto& c : cases) {
    Menu m(c.info);
    EXPECT_EQ(m.items(), c.expected) << c.name;
  }
}

TEST(VmActionMenu, ClicksWriteTheirAction) {
  kelta_testing::TempHome home;
  kelta_config::init();
  // The action follows the exact spelling of the type: "rdp" is shown as FreeRDP and connects that
  // way, while "RDP" keeps its own label and falls back to ConnectKelta, as an empty type does.
  struct Case {
    VmInfo info;
    std::string label;
    VmAction expected;
  } cases[] = {
      {vm("a", VmStatus::Running, "RDP", std::nullopt, "external"), "RDP", VmAction::ConnectKelta},
      {vm("a", VmStatus::Running, "", std::nullopt, "external"), "", VmAction::ConnectKelta},
      {vm("a", VmStatus::Running, "all"), "Moonlight", VmAction::ConnectMoonlight},
      {vm("a", VmStatus::Running, "rdp"), "FreeRDP", VmAction::ConnectFreeRdp},
      {vm("a", VmStatus::Running, "kelta"), tr("vm.force_reboot"), VmAction::Reset},
      {vm("a", VmStatus::Running, "kelta"), tr("vm.force_shutdown"), VmAction::Stop},
      {vm("a", VmStatus::Suspended), tr("vm.resume"), VmAction::Resume},
      {vm("a", VmStatus::Stopped, "kelta", true), tr("vm.snapshot_management"), VmAction::ManageSnapshots},
  };
  for (auto& c : cases) {
    Menu m(c.info);
    // Draws the menu before the click, so that the label has been laid out and can be found.
    m.items();
    ASSERT_TRUE(m.ui.click(c.label, m.draw())) << c.label;
    EXPECT_EQ(m.pending, c.expected) << c.label;
  }
}

TEST(VmPowerWords, DisplayNamesAndPath) {
  EXPECT_EQ(power_display_name("resume"), "Resume");
  EXPECT_EQ(power_display_name("stop"), "Stop");
  // Words are matched by case: "Start" is not "start" and gets the fallback name.
  EXPECT_EQ(power_display_name("Start"), "Unknown");
  // The id is percent-encoded: the space becomes %20 and "&" becomes %26. Left as it is, the "&"
  // would end the vmid parameter and start another.
  EXPECT_EQ(vm_power_request_path("reset", "v 1&x"), "/api/custom/vm/status/reset?vmid=v%201%26x");
  EXPECT_EQ(vm_power_request_path("start", "vm-101"), "/api/custom/vm/status/start?vmid=vm-101");
}

TEST(VmConnectWords, ProtocolAndRequestedType) {
  kelta_testing::TempHome home;
  kelta_config::init();
  kelta_config::replace_config_map({});
  // "all" names no protocol, so the configured connection type stands in for it, and an empty
  // store gives "kelta". A pool with a definite type keeps it whatever the configuration says, as
  // the next check shows.
  EXPECT_EQ(protocol_word("all", vm_screen_options(kelta_client::ClientConfig::from_store()).connection_type), "kelta");
  EXPECT_EQ(protocol_word("pcoip", "freerdp3"), "pcoip");
  auto map = kelta_config::snapshot();
  map["connecttype"] = "freerdp3";
  kelta_config::replace_config_map(map);
  EXPECT_EQ(protocol_word("all", vm_screen_options(kelta_client::ClientConfig::from_store()).connection_type), "freerdp3");
  // The four lower-case spellings collapse into "rdp" for the server. Others go out as they are,
  // "RDP" included, because the comparison is by case.
  for (const char* w : {"rdp", "freerdp", "freerdp2", "freerdp3"}) EXPECT_EQ(requested_type(w), "rdp") << w;
  for (const char* w : {"RDP", "spice", "pcoip", "kelta", "moonlight"}) EXPECT_EQ(requested_type(w), w) << w;
  EXPECT_EQ(vm_config_request_path("v 1&x", "rdp"), "/api/custom/getVmConfig?vmid=v%201%26x&reqconnectType=rdp");
}

TEST(VmConnectWords, AddressOfAReply) {
  using J = kelta_api::Json;
  // The address is taken from a string at data.ip and returned untouched, leading blank included.
  // A number there, data that is an array, or an ip outside data all give an empty string rather
  // than an error.
  EXPECT_EQ(vm_address(J::parse(R"({"data":{"ip":"10.0.0.5"}})")), "10.0.0.5");
  EXPECT_EQ(vm_address(J::parse(R"({"data":{"ip":" 127.0.0.1"}})")), " 127.0.0.1");
  EXPECT_EQ(vm_address(J::parse(R"({"data":{"ip":5}})")), "");
  EXPECT_EQ(vm_address(J::parse(R"({"data":[1]})")), "");
  EXPECT_EQ(vm_address(J::parse(R"({"ip":"10.0.0.5"})")), "");
  // On a first attempt this one code becomes a translated sentence; other launcher codes, such as
  // the next, pass through unchanged.
  EXPECT_EQ(first_attempt_error_text("arvo.kelta.unknownip"), tr("vm.cannot_get_vm_ip"));
  EXPECT_EQ(first_attempt_error_text("arvo.freerdp.connect_failed"), "arvo.freerdp.connect_failed");
  // The runner's own failure has a text of its own, on the first attempt and on a retry.
  EXPECT_EQ(first_attempt_error_text("arvo.session_not_started"), "The session could not be started");
  EXPECT_EQ(launch_error_text("arvo.session_not_started"), "The session could not be started");
  EXPECT_EQ(launch_error_text("arvo.freerdp.disconnect"), "arvo.freerdp.disconnect");
}

// A VmView without a window, whose clock, tasks, threads and launcher are in the test's hands. The
// callbacks given to the view capture this, so a Screen must not be moved. The view is declared
// last and therefore destroyed first, while the members its callbacks use still exist.
struct Screen {
  kelta_testing::TempHome home;
  HeadlessUi ui;
  // Stands still unless a test adds to it, so time-outs are reached by arithmetic and not by
  // waiting.
  Clock::time_point now = Clock::now();
  FakeLauncher launcher;
  std::vector<std::pair<std::string, VmAction>> actions;
  // While set, the screen's tasks are kept here unstarted, and its threads' bodies are kept
  // here unrun (or refused with `thread_error` when that is set).
  bool hold_tasks = false, hold_threads = false;
  std::vector<asio::awaitable<void>> held_tasks;
  std::vector<std::function<void()>> held_threads;
  std::optional<std::string> thread_error;
  // The frames the screen asked for through its context.
  std::atomic<int> repaints{0};
  std::unique_ptr<VmView> app;

  explicit Screen(bool autologin = false, const std::string& favorite = "") {
    kelta_config::init();
    // The store is process-wide, so what an earlier Screen left is emptied before this one's
    // settings go in. Both settings are in place before the view is created.
    kelta_config::replace_config_map({});
    auto map = kelta_config::snapshot();
    map["autologin"] = autologin;
    kelta_config::replace_config_map(map);
    // The call toggles, so it adds the favourite only because the store was emptied just before.
    if (!favorite.empty()) kelta_config::toggle_favorite_vm(favorite, "fav");
    {
      // Without a client in the slot, requests end in failure instead of reaching a server. The
      // slot is shared with other threads, hence the lock.
      std::unique_lock lock(kelta_testing::test_slot().mutex);
      kelta_testing::test_slot().client.reset();
    }
    kelta_testing::set_test_focused(true);
    VmView::Parts options = kelta_vm_test::test_screen_parts();
    options.context.clock = [this] { return now; };
    options.context.repaint = [this] {
      ++repaints;
      // The request is passed on as well as counted, so the headless loop behaves as it would
      // without the counter.
      kelta_gui::request_repaint();
    };
    options.launcher = launcher.make();
    options.spawn = [this](asio::awaitable<void> task) {
      if (hold_tasks) held_tasks.push_back(std::move(task));
      else kelta_testing::test_http_runtime().spawn(std::move(task));
    };
    options.context.start_thread = [this](std::string_view what,
                                          std::function<void()> body) -> std::expected<void, std::string> {
      // The refusal is tested first, so a set thread_error wins over hold_threads and the body is
      // dropped unrun.
      if (thread_error) return std::unexpected(*thread_error);
      // Not held: a real detached thread runs the body, and a test has to wait for its report with
      // until.
      if (!hold_threads) return kelta_client::detached_thread_starter()(what, std::move(body));
      held_threads.push_back(std::move(body));
      return {};
    };
    // The first fetch never reports: no error line, only the lists given. The launcher's
    // own thread is held too, so every start asks for a thread of its own, kept here.
    hold_tasks = true;
    hold_threads = true;
    app = VmView::create("alice@kelta", "Alice", std::move(options));
    hold_tasks = false;
    hold_threads = false;
    // Drops the bodies collected while the view was created, so that later counts start from zero.
    // The held tasks are kept: the first fetch stays suspended instead of being destroyed here.
    held_threads.clear();
    settle();
  }
  std::function<void()> draw() {
    return [this] { app->update(); };
  }
  void frame() { ui.frame(draw()); }
  void settle() { ui.frames(2, draw()); }
  // Delivers a list the way a successful fetch would, then draws the frame in which the view takes
  // it up. Auto-connect acts in that same frame.
  void give(std::vector<VmInfo> list) {
    app->flow().list_record().succeed(VmListShared::prepare(kelta_vm_test::records(std::move(list))));
    frame();
  }
  // Uses the same sender as the connection threads, and the frame after it is what takes the
  // event, so callers can check the outcome at once.
  void send(ConnectEvent e) {
    app->flow().connect_sender().send(std::move(e));
    frame();
  }
  // Frames until `done` holds (bounded, not a timing check).
  bool until(const std::function<bool()>& done) {
    // At least 10 seconds in all (2000 rounds of 5 ms) before giving up. Each round draws, because
    // reports from other threads are taken up by a frame.
    for (int i = 0; i < 2000; ++i) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The box shown now (the queue's head is taken by render).
  std::optional<kelta_gui::MessageBox> box() {
    // Draws before looking, so a call also advances the screen: a waiting report or time-out may
    // take effect here.
    frame();
    return app->flow().message_boxes().current;
  }
  // A connection to `id` under way, its data request never answered.
  void connecting_to(const std::string& id) {
    // Holding covers this one call. The request task is stored unstarted, so no failure can end
    // the connecting state behind the test's back, while later tasks run normally.
    hold_tasks = true;
    app->flow().start_vm_connection(id, "freerdp");
    hold_tasks = false;
  }
  // Goes straight to the flow and skips the dialog's button and its check of the fields.
  void reconnect(std::string user, std::string password) {
    app->flow().handle_credential_choice(
        CredentialRetryChoice{CredentialRetryChoice::Reconnect{std::move(user), std::move(password)}});
  }
};

ConnectEvent finished(std::string id, bool ok) { return ConnectEvent{ConnectEvent::Finished{std::move(id), ok}}; }
ConnectEvent refused(std::string id, std::string user = "bob", std::string password = "") {
  // The request carries its own copies of the id, made before id is moved into the event below.
  // With no list entry at hand the id also serves as the display name.
  kelta_connection::VmConnectRequest request{
      .answer = kelta_api::Json::parse(R"({"success":true,"data":{"ip":"10.0.0.9"}})"),
      .protocol = "freerdp",
      .vmid = id,
      .display_name = id};
  return ConnectEvent{
      ConnectEvent::AuthFailed{std::move(id), std::move(user), std::move(password), std::move(request)}};
}

// A FreeRDP VM `id` listed and being connected to, whose connection as `user` was refused:
// the credential dialog opens.
void refuse_connection(Screen& s, const std::string& id, const std::string& user) {
  // Listed first, so that a later retry can find the display name "VM " plus the id.
  s.give({vm(id, VmStatus::Running, "freerdp")});
  s.connecting_to(id);
  s.send(refused(id, user));
  // One frame more than send draws, so the dialog is laid out before a test clicks or types in it.
  s.frame();
}

TEST(VmDispatch, PowerConnectionAndSnapshotActions) {
  struct Case {
    VmAction action;
    bool connects;
    bool power_box;
  } cases[] = {
      {VmAction::Start, false, true},          {VmAction::Stop, false, true},
      {VmAction::Shutdown, false, true},       {VmAction::Reboot, false, true},
      {VmAction::Reset, false, true},          {VmAction::Resume, false, true},
      {VmAction::ConnectFreeRdp, true, false}, {VmAction::ConnectSpice, true, false},
      {VmAction::ConnectMoonlight, true, false}, {VmAction::ConnectBlast, true, false},
      {VmAction::ConnectPcoip, true, false},   {VmAction::ConnectKelta, true, false},
      {VmAction::ManageSnapshots, false, false},
  };
  for (const auto& c : cases) {
    Screen s;
    s.app->handle_vm_action("v1", c.action);
    // Checked before a frame is drawn. The request is bound to fail without a client, and the
    // frame that takes up the failure ends the connecting state.
    EXPECT_EQ(s.app->flow().connecting(), c.connects) << static_cast<int>(c.action);
    if (c.connects) { EXPECT_EQ(s.app->flow().connecting_vm_id(), "v1"); }
    if (c.action == VmAction::ManageSnapshots) {
      // Managing snapshots goes down neither path: after a few frames no box is shown or queued,
      // so there is no failure to wait for.
      s.ui.frames(3, s.draw());
      EXPECT_FALSE(s.app->flow().message_boxes().current);
      EXPECT_EQ(s.app->flow().message_boxes().queued(), 0u);
      continue;
    }
    // Without a client both paths end in their own failure box.
    ASSERT_TRUE(s.until([&] { return s.app->flow().message_boxes().current.has_value(); }));
    // The title tells which path ran: power requests report a network error, connections a request
    // error.
    EXPECT_EQ(s.app->flow().message_boxes().current->title, c.power_box ? tr("error.network") : tr("vm.request_error"));
    EXPECT_FALSE(s.app->flow().connecting());
  }
}

TEST(VmConnectReports, FinishedForAnotherVmEndsTheConnectingState) {
  Screen s;
  s.connecting_to("a");
  // The id in the report is not compared with the one being connected to: "b" ending also ends the
  // state of "a", its id and its start time included.
  s.send(finished("b", false));
  EXPECT_FALSE(s.app->flow().connecting());
  EXPECT_FALSE(s.app->flow().connecting_vm_id());
  EXPECT_FALSE(s.app->flow().connect_started());
}

// The frame loop sleeps up to a second while connecting: a connection thread's report asks
// for the frame that takes it, so the overlay ends (or the retry dialog opens) as it comes.
TEST(VmConnectReports, EachReportOfTheConnectionThreadsAsksForAFrame) {
  const kelta_api::Json reply = kelta_api::Json::parse(R"({"success":true,"data":{"ip":"10.0.0.9"}})");
  struct Case {
    const char* name;
    bool retry;
    ConnectResult answer;
    bool dialog;  // the credential dialog opens, the overlay stays under it
  } cases[] = {
      {"started", false, ConnectResult::success(), false},
      {"refused", false, ConnectResult(ConnectResult::AuthFailed{"a", "bob", std::nullopt}), true},
      {"failed", false, ConnectResult::error("arvo.freerdp.connect_failed"), false},
      {"retry started", true, ConnectResult::success(), false},
      {"retry refused", true, ConnectResult(ConnectResult::AuthFailed{"a", "bob", std::nullopt}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    s.give({vm("a", VmStatus::Running, "freerdp")});
    s.connecting_to("a");
    {
      // The fake's answers are also read on launcher threads, so they are changed under its mutex.
      std::lock_guard lock(s.launcher.mutex);
      s.launcher.answers.push_back(c.answer);
    }
    auto launcher = s.launcher.make();
    // No frame is drawn between this reading and the comparison below, so any growth comes from
    // the worker just run.
    const int before = s.repaints;
    // As the launcher's thread runs them, here without a frame beside them.
    kelta_testing::capture_stdout([&] {
      const ConnectLinks links{s.app->flow().connect_sender(), s.app->flow().message_boxes(), launcher};
      const kelta_connection::VmConnectRequest request{
          .answer = reply, .protocol = "freerdp", .vmid = "a", .display_name = "VM a"};
      if (c.retry)
        vm_connect_retry_worker(links, request, {.user = "bob", .password = "pw"});
      else
        vm_connect_worker(links, request);
    });
    EXPECT_GT(s.repaints, before);
    // The frame that was asked for takes the report: a refusal opens the dialog and keeps the
    // overlay, while success or failure ends the connecting state.
    s.frame();
    EXPECT_EQ(s.app->flow().reenter_open(), c.dialog);
    EXPECT_EQ(s.app->flow().connecting(), c.dialog);
  }
}

TEST(VmConnectReports, TwoDialogsThenTheTooManyTimesBox) {
  Screen s;
  s.hold_threads = true;  // the retries run nothing
  s.connecting_to("a");
  for (std::uint32_t i = 1; i <= MAX_AUTH_RETRIES; ++i) {
    // The password differs each round ("pw1", then "pw2"), which shows that the form is filled
    // from the newest refusal and not from an earlier one.
    s.send(refused("a", "bob", "pw" + std::to_string(i)));
    EXPECT_TRUE(s.app->flow().reenter_open());
    EXPECT_EQ(s.app->flow().auth_retries().at("a"), i);
    EXPECT_EQ(s.app->flow().credential_form().password, "pw" + std::to_string(i));
    EXPECT_TRUE(s.app->flow().connecting());  // the overlay stays under the dialog
    s.reconnect("bob", "pw");
    EXPECT_FALSE(s.app->flow().reenter_open());
  }
  // One thread was asked for per Reconnect. None of the bodies ran, so no report of theirs
  // disturbed the counts.
  EXPECT_EQ(s.held_threads.size(), MAX_AUTH_RETRIES);
  // One refusal beyond the limit: no further dialog, the connecting state ends and the count is
  // removed, so a later connection to this VM starts afresh.
  s.send(refused("a"));
  EXPECT_FALSE(s.app->flow().reenter_open());
  EXPECT_FALSE(s.app->flow().connecting());
  EXPECT_FALSE(s.app->flow().auth_retries().contains("a"));
  auto box = s.box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, tr("error.connection_failed"));
  EXPECT_EQ(box->message, tr("error.auth_failed_too_many_times"));
}

TEST(VmConnectReports, FinishedOrNewRequestResetsTheCount) {
  Screen s;
  // Refusals are counted per VM id even with no connection under way. After two of them, a
  // finished report removes the entry although it reports a failure, and the next refusal counts
  // as 1 again.
  s.send(refused("a"));
  s.send(refused("a"));
  s.send(finished("a", false));
  EXPECT_FALSE(s.app->flow().auth_retries().contains("a"));
  s.send(refused("a"));
  EXPECT_EQ(s.app->flow().auth_retries().at("a"), 1u);
  // A new request from the user clears the count at once, before its own outcome is known.
  s.app->flow().start_vm_connection("a", "freerdp");
  EXPECT_FALSE(s.app->flow().auth_retries().contains("a"));
}

TEST(VmConnectReports, AnyMessageBoxEndsTheConnectingState) {
  Screen s;
  s.connecting_to("a");
  // An Info box unrelated to the connection is enough. The state ends in the frame that shows the
  // box, not in the call that queues it.
  s.app->flow().message_boxes().show(MessageBoxKind::Info, "t", "m", false);
  s.frame();
  EXPECT_FALSE(s.app->flow().connecting());
  EXPECT_FALSE(s.app->flow().connecting_vm_id());
}

TEST(VmCredentialDialog, CancelSilencesLaterFailuresUntilAReconnect) {
  Screen s;
  s.connecting_to("a");
  s.send(refused("a", "bob"));
  ASSERT_TRUE(s.app->flow().reenter_open());
  s.frame();
  EXPECT_EQ(s.app->flow().credential_form().user_name, "bob");
  ASSERT_TRUE(s.ui.click(tr("common.cancel"), s.draw()));
  EXPECT_FALSE(s.app->flow().reenter_open());
  EXPECT_FALSE(s.app->flow().connecting());
  EXPECT_TRUE(s.app->flow().cancelled_vms().contains("a"));
  // An attempt already under way when Cancel was clicked can still report. The id in cancelled_vms
  // keeps that report from opening the dialog again.
  s.send(refused("a"));
  EXPECT_FALSE(s.app->flow().reenter_open());
  // A finished report lifts the mark, so the next refusal for this VM opens the dialog as usual.
  s.send(finished("a", true));
  EXPECT_FALSE(s.app->flow().cancelled_vms().contains("a"));
  s.send(refused("a"));
  EXPECT_TRUE(s.app->flow().reenter_open());
}

TEST(VmCredentialDialog, AFieldTheToolkitCouldNotHoldIsNotRetried) {
  struct Case {
    const char* name;
    const char* field_key;  // the field typed into, and the one the error line names
    // Both characters lie above U+FFFF, beyond what a 16-bit character type can hold, so the field
    // ends up with U+FFFD in their place.
    const char* typed;
  } cases[] = {
      {"ideograph beyond 16 bits in the user name", "login.username", "\U00020BB7"},
      {"emoji in the password", "login.password", "pw\U0001F511"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    refuse_connection(s, "a", "bob");
    ASSERT_TRUE(s.app->flow().reenter_open());
    ASSERT_TRUE(s.ui.click(tr(c.field_key), s.draw()));
    // Puts the caret behind the existing text, so the typed character is appended to it.
    s.ui.press_named_key(ImGuiKey_End);
    s.frame();
    s.ui.type_text(c.typed);
    s.frame();
    // A reference and not a copy: the check after Reconnect reads the field as it stands then.
    const std::string& typed = std::string_view(c.field_key) == "login.username" ? s.app->flow().credential_form().user_name
                                                                                 : s.app->flow().credential_form().password;
    // EF BF BD is U+FFFD in UTF-8, the sign that the original character was lost on input.
    EXPECT_NE(typed.find("\xEF\xBF\xBD"), std::string::npos) << typed;
    // Reconnect is refused on the spot. The dialog stays open with the text still in it, its error
    // line names the field, and nothing reaches the launcher, since the credentials sent would not
    // be those typed.
    ASSERT_TRUE(s.ui.click(tr("vm.reconnect"), s.draw()));
    s.frame();
    const std::string expected = tr("error.unsupported_character", {{"field", tr(c.field_key)}});
    EXPECT_TRUE(s.app->flow().reenter_open());
    EXPECT_EQ(s.app->flow().credential_form().error, expected);
    EXPECT_TRUE(s.ui.items().find(expected).has_value());  // the dialog's error line
    EXPECT_NE(typed.find("\xEF\xBF\xBD"), std::string::npos) << typed;
    EXPECT_EQ(s.launcher.count(), 0u);
  }
}

// The retry is built with the configuration its launcher hands it, not the store's.
TEST(VmCredentialDialog, ReconnectRunsTheRetryWithTheEnteredCredentials) {
  Screen s;
  // Two different versions, so the one recorded in the launcher's call shows which configuration
  // the retry was built with.
  kelta_config::set_server_version("9.9-of-the-store");
  s.launcher.session.server_version = "4.2-handed";
  refuse_connection(s, "a", "bob");
  ASSERT_TRUE(s.app->flow().reenter_open());
  EXPECT_TRUE(s.app->flow().credential_form().password.empty());
  // The dialog lies above the overlay: its fields take the typed text. It opens with the
  // keyboard in the password; the name "bob" is typed over.
  s.ui.type_text("N3w-Secret!");
  s.frame();
  ASSERT_TRUE(s.ui.click(tr("login.username"), s.draw()));
  s.ui.press_named_key(ImGuiKey_End);
  s.frame();
  // Three presses remove the three letters of "bob" from the end, one letter a press.
  for (int i = 0; i < 3; ++i) {
    s.ui.press_named_key(ImGuiKey_Backspace);
    s.frame();
    s.frame();  // released before the next press
  }
  s.ui.type_text("carol");
  s.frame();
  // Asserted before Reconnect, so that text landing in the wrong field shows up here and not as a
  // wrong launcher call later.
  ASSERT_EQ(s.app->flow().credential_form().password, "N3w-Secret!");
  ASSERT_EQ(s.app->flow().credential_form().user_name, "carol");
  {
    // Queued before the click, because the retry thread may ask for its answer as soon as it
    // starts.
    std::lock_guard lock(s.launcher.mutex);
    s.launcher.answers.push_back(ConnectResult(ConnectResult::AuthFailed{"a", "carol", std::nullopt}));
  }
  std::string out = kelta_testing::capture_stdout([&] {
    ASSERT_TRUE(s.ui.click(tr("vm.reconnect"), s.draw()));
    EXPECT_TRUE(s.app->flow().connecting());
    EXPECT_EQ(s.app->flow().connecting_vm_id(), "a");
    // Waits inside the capture, so that what the retry thread prints is caught too. The reopened
    // dialog is the sign that its refusal has been taken up.
    ASSERT_TRUE(s.until([&] { return s.app->flow().reenter_open(); }));
  });
  ASSERT_EQ(s.launcher.count(), 1u);
  const auto& call = s.launcher.calls[0];
  EXPECT_TRUE(call.retry);
  EXPECT_EQ(call.user, "carol");
  EXPECT_EQ(call.password, "N3w-Secret!");
  EXPECT_EQ(call.protocol, "freerdp");
  EXPECT_EQ(call.name, "VM a");
  EXPECT_EQ(call.server_version, "4.2-handed");
  // The refused retry reopens the dialog with what was entered.
  EXPECT_EQ(s.app->flow().credential_form().user_name, "carol");
  EXPECT_EQ(s.app->flow().credential_form().password, "N3w-Secret!");
  // The first refusal counted 1 and the refused retry 2: Reconnect continues the count, unlike a
  // new connection request.
  EXPECT_EQ(s.app->flow().auth_retries().at("a"), 2u);
  EXPECT_NE(out.find("Retry auth failed: vm=a"), std::string::npos) << out;
  // The log names the VM but must not contain the password.
  EXPECT_EQ(out.find("N3w-Secret!"), std::string::npos) << out;
}

// With no thread to spare, Reconnect used to end the whole client (std::terminate); now the
// connecting state ends with an error box and nothing is retried. The thread limit holds only
// under a user id of its own, in a child.
TEST(VmCredentialDialog, ReconnectWithoutAThreadEndsConnectingWithAnErrorBox) {
  // Switching to another user id takes root. Without it the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under a user id of its own";
  EXPECT_EQ(kelta_testing::run_in_child([] {
              Screen s;
              // The dialog is brought up before the limit is set, so that the Reconnect click is
              // the step that meets it.
              refuse_connection(s, "a", "bob");
              ASSERT_TRUE(s.app->flow().reenter_open());
              // The order matters: Linux does not hold root to the limit on processes and threads,
              // so the user id changes first.
              kelta_testing::AsUser user(47314);
              ASSERT_TRUE(kelta_testing::limit_threads(0));
              std::string log = kelta_testing::capture_stdout([&] {
                ASSERT_TRUE(s.ui.click(tr("vm.reconnect"), s.draw()));
                s.frame();
              });
              auto box = s.box();
              ASSERT_TRUE(box);
              EXPECT_EQ(box->kind, MessageBoxKind::Error);
              EXPECT_EQ(box->title, tr("error.connection_failed"));
              // Just the fixed part of the message is compared; the system's own reason may
              // differ.
              EXPECT_NE(box->message.find("failed to spawn thread for the VM connection retry"), std::string::npos)
                  << box->message;
              EXPECT_FALSE(s.app->flow().connecting());
              EXPECT_FALSE(s.app->flow().connecting_vm_id());
              EXPECT_EQ(s.launcher.count(), 0u);
              EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
            }),
            0);
}

// The same through the flow's thread starter, without root: the refusal reaches the user as a
// box and the connecting state ends.
TEST(VmCredentialDialog, AThreadThatCannotStartEndsConnectingWithItsError) {
  Screen s;
  refuse_connection(s, "a", "bob");
  ASSERT_TRUE(s.app->flow().reenter_open());
  // Set after the dialog is open, so the refusal meets the retry's thread and not an earlier one.
  s.thread_error = "failed to spawn thread for the VM connection retry: Resource temporarily unavailable";
  ASSERT_TRUE(s.ui.click(tr("vm.reconnect"), s.draw()));
  auto box = s.box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->kind, MessageBoxKind::Error);
  EXPECT_EQ(box->title, tr("error.connection_failed"));
  // The starter's text reaches the user whole, with nothing added or cut.
  EXPECT_EQ(box->message, *s.thread_error);
  EXPECT_FALSE(s.app->flow().connecting());
  EXPECT_FALSE(s.app->flow().connecting_vm_id());
  EXPECT_FALSE(s.app->flow().reenter_open());
  EXPECT_EQ(s.launcher.count(), 0u);
}

TEST(VmCredentialDialog, ReconnectWithEmptyFieldsStillRetries) {
  Screen s;
  // "zz" is neither listed nor being connected to, yet its refusal opens the dialog.
  s.send(refused("zz", "bob"));
  s.frame();
  s.app->flow().credential_form().user_name.clear();
  // Empty fields are not an input error: the retry goes out with both strings empty.
  ASSERT_TRUE(s.ui.click(tr("vm.reconnect"), s.draw()));
  ASSERT_TRUE(s.until([&] { return s.launcher.count() == 1; }));
  EXPECT_EQ(s.launcher.calls[0].user, "");
  EXPECT_EQ(s.launcher.calls[0].password, "");
  EXPECT_EQ(s.launcher.calls[0].name, "zz");  // not listed: the id is its own name
}

TEST(VmConnectWorker, ErrorBoxesOfFirstAttemptAndRetry) {
  struct Case {
    bool retry;
    std::string error;
    std::string shown;
  } cases[] = {
      {false, "arvo.kelta.unknownip", tr("vm.cannot_get_vm_ip")},
      {false, "arvo.freerdp.connect_failed", "arvo.freerdp.connect_failed"},
      {true, "arvo.kelta.unknownip", "arvo.kelta.unknownip"},
  };
  for (const auto& c : cases) {
    FakeLauncher fake;
    fake.answers.push_back(ConnectResult::error(c.error));
    auto [tx, rx] = ConnectChannel::create();
    kelta_gui::MessageBoxManager boxes;
    auto reply = kelta_api::Json::parse(R"({"success":true,"data":{"ip":"10.0.0.9"}})");
    ConnectLinks links{.sender = tx, .boxes = boxes, .launcher = fake.make()};
    kelta_connection::VmConnectRequest request{.answer = reply, .protocol = "freerdp", .vmid = "a", .display_name = "A"};
    if (c.retry)
      vm_connect_retry_worker(links, request, {"u", "p"});
    else
      vm_connect_worker(links, request);
    HeadlessUi ui;
    // A box becomes current when it is rendered, so one frame is needed before it can be read.
    ui.frame([&] { boxes.render(); });
    ASSERT_TRUE(boxes.current);
    EXPECT_EQ(boxes.current->title, tr("vm.vm_error"));
    EXPECT_EQ(boxes.current->message, c.shown) << c.error;
    auto events = rx.drain();
    // Exactly one event next to the box: a Finished without success, which is what ends the
    // connecting state on a screen.
    ASSERT_EQ(events.size(), 1u);
    auto* done = std::get_if<ConnectEvent::Finished>(&events[0].value);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->success);
  }
}

TEST(VmConnectWorker, FirstRefusalOffersTheUserAndAnEmptyPassword) {
  FakeLauncher fake;
  fake.answers.push_back(ConnectResult(ConnectResult::AuthFailed{"a", "acct", std::string("tls")}));
  auto [tx, rx] = ConnectChannel::create();
  kelta_gui::MessageBoxManager boxes;
  vm_connect_worker({.sender = tx, .boxes = boxes, .launcher = fake.make()},
                    {.answer = kelta_api::Json::parse(R"({"data":{"ip":"1.2.3.4"}})"),
                     .protocol = "freerdp3",
                     .vmid = "a",
                     .display_name = "A"});
  auto events = rx.drain();
  ASSERT_EQ(events.size(), 1u);
  // A refusal travels as AuthFailed and not as Finished. The user name comes from the launcher's
  // answer, while the password stays empty for the user to fill in.
  auto* r = std::get_if<ConnectEvent::AuthFailed>(&events[0].value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request.protocol, "freerdp3");
  EXPECT_EQ(r->username, "acct");
  EXPECT_EQ(r->password, "");
  // The whole request comes along with the reply inside it, so a retry can be built from the event
  // alone.
  EXPECT_EQ(r->request.answer["data"]["ip"], "1.2.3.4");
  EXPECT_EQ(r->request.vmid, "a");
  // The credential dialog tells the user of a refusal, so the worker queues no box for it.
  EXPECT_EQ(boxes.queued(), 0u);
}

// Through the real launcher: data it cannot read starts nothing and ends the attempt with a
// box of its own, without a log line of the retry.
TEST(VmConnectWorker, RetryWithDataThatIsNotAnObject) {
  auto launcher = std::make_shared<ConnectParts>(ConnectParts::real());
  // Just the source of the session settings is replaced; the rest of the launcher is the real one.
  launcher->session_config = [] { return kelta_connection::SessionConfig{}; };
  auto [tx, rx] = ConnectChannel::create();
  kelta_gui::MessageBoxManager boxes;
  std::string out = kelta_testing::capture_stdout([&] {
    vm_connect_retry_worker({.sender = tx, .boxes = boxes, .launcher = launcher},
                            {.answer = kelta_api::Json::parse(R"({"success":true,"data":3})"),
                             .protocol = "rdp",
                             .vmid = "a",
                             .display_name = "A"},
                            {"u", "p"});
  });
  EXPECT_EQ(out.find("Retry connection"), std::string::npos) << out;
  HeadlessUi ui;
  ui.frame([&] { boxes.render(); });
  ASSERT_TRUE(boxes.current);
  EXPECT_EQ(boxes.current->message, "API response data is not an object");
  auto events = rx.drain();
  // A rejected reply still reports a Finished for its VM; without one the screen would go on
  // connecting until the time-out.
  ASSERT_EQ(events.size(), 1u);
  auto* done = std::get_if<ConnectEvent::Finished>(&events[0].value);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->vm_id, "a");
  EXPECT_FALSE(done->success);
}

TEST(VmChannel, SendAfterTheReceiverIsGoneIsDropped) {
  auto [tx, rx] = ConnectChannel::create();
  EXPECT_TRUE(tx.send(finished("a", true)));
  // A copied sender feeds the same queue, so both events arrive at one receiver in the order sent.
  auto copy = tx;
  EXPECT_TRUE(copy.send(finished("b", true)));
  auto got = rx.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<ConnectEvent::Finished>(got[1].value).vm_id, "b");
  { auto gone = std::move(rx); }
  // The receiver was moved into a block of its own and destroyed at its end. Sending then returns
  // false instead of failing harder, which matters for a connection thread that outlives its
  // screen.
  EXPECT_FALSE(copy.send(finished("c", true)));
}

TEST(VmConnectTimeout, FiresAtFortyFiveSecondsButNotUnderTheDialog) {
  Screen s;
  s.hold_threads = true;
  s.connecting_to("a");
  // One second short of the limit, so the state must survive this frame.
  s.now += std::chrono::seconds(44);
  s.frame();
  EXPECT_TRUE(s.app->flow().connecting());
  s.send(refused("a"));
  ASSERT_TRUE(s.app->flow().reenter_open());
  // 54 seconds since the start, past the limit, but the open dialog suspends the time-out so the
  // user can type without hurry.
  s.now += std::chrono::seconds(10);
  s.frame();
  EXPECT_TRUE(s.app->flow().connecting());
  // The retry starts the clock again; its attempt never reports.
  s.reconnect("bob", "pw");
  // 44 seconds counted from the Reconnect; without the restart this would be 98 and the state
  // would be gone.
  s.now += std::chrono::seconds(44);
  s.frame();
  EXPECT_TRUE(s.app->flow().connecting());
  // Exactly 45 seconds after the retry began: reaching the limit is enough, it need not be passed.
  s.now += std::chrono::seconds(1);
  kelta_testing::set_test_focused(false);  // checked while connecting even unfocused
  s.frame();
  EXPECT_FALSE(s.app->flow().connecting());
  EXPECT_FALSE(s.app->flow().connecting_vm_id());
  auto box = s.box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, tr("error.timeout"));
  EXPECT_EQ(box->message, tr("vm.connection_timeout_tip"));
  // A late report finds nothing to clear and shows nothing.
  s.app->flow().message_boxes().current.reset();
  s.send(finished("a", true));
  EXPECT_FALSE(s.box());
}

TEST(VmConnectTimeout, SecondConnectionRestartsTheClock) {
  Screen s;
  s.connecting_to("a");
  // 30 seconds for "a" and another 30 for "b" make 60 since the first start, over the limit, but
  // 30 since the second, which is what counts.
  s.now += std::chrono::seconds(30);
  s.connecting_to("b");
  s.now += std::chrono::seconds(30);
  s.frame();
  EXPECT_TRUE(s.app->flow().connecting());
  EXPECT_EQ(s.app->flow().connecting_vm_id(), "b");
}

TEST(VmAutoConnect, ActsOncePerScreen) {
  struct Case {
    const char* name;
    bool autologin;
    std::string favorite;
    std::vector<VmInfo> list;
    std::optional<std::string> connects;  // VM id
    // Whether the rule has used up its one go. Powering on a single stopped VM counts, although
    // nothing connects. Finding nothing suitable does not count, so a later list may still trigger
    // it.
    bool done;
  } cases[] = {
      {"autologin off", false, "", {vm("a", VmStatus::Running, "kelta")}, std::nullopt, false},
      {"single running", true, "", {vm("a", VmStatus::Running)}, "a", true},
      {"favourite among others", true, "b", {vm("a", VmStatus::Running), vm("b", VmStatus::Running)}, "b", true},
      {"favourite stopped, two listed", true, "b", {vm("a", VmStatus::Running), vm("b", VmStatus::Stopped)},
       std::nullopt, false},
      {"single paused", true, "", {vm("a", VmStatus::Paused)}, std::nullopt, false},
      {"single stopped powers on", true, "", {vm("a", VmStatus::Stopped)}, std::nullopt, true},
      {"favourite missing, single running", true, "zz", {vm("a", VmStatus::Running, "spice")}, "a", true},
  };
  for (auto& c : cases) {
    Screen s(c.autologin, c.favorite);
    // The failing fetch may end the connecting state within the frame: read the start line.
    std::string out = kelta_testing::capture_stdout([&] { s.give(c.list); });
    const bool started = out.find("Starting VM connection: ") != std::string::npos;
    EXPECT_EQ(started, c.connects.has_value()) << c.name;
    if (c.connects) {
      // The comma closes the id, so "a" cannot match a longer id that begins with it.
      EXPECT_NE(out.find("Starting VM connection: " + *c.connects + ","), std::string::npos) << c.name;
    }
    EXPECT_EQ(s.app->flow().auto_connect_done(), c.done) << c.name;
  }
}

TEST(VmAutoConnect, LaterListsAfterActingOrSkipping) {
  {
    Screen s(true);
    s.give({vm("a", VmStatus::Running)});
    // Waits for the first attempt to fail, so that the silence below comes from the rule having
    // acted and not from a connection still under way.
    ASSERT_TRUE(s.until([&] { return s.app->flow().message_boxes().current.has_value(); }));
    // Only a second list: the rule has acted and stays quiet.
    s.app->flow().message_boxes().current.reset();
    std::string again = kelta_testing::capture_stdout([&] { s.give({vm("a", VmStatus::Running)}); });
    EXPECT_EQ(again.find("Starting VM connection"), std::string::npos);
  }
  {
    Screen s(true);
    // A paused VM is passed over without using up the rule, so the same VM listed as running
    // connects after all.
    s.give({vm("a", VmStatus::Paused)});
    EXPECT_FALSE(s.app->flow().connecting());
    std::string out = kelta_testing::capture_stdout([&] { s.give({vm("a", VmStatus::Running)}); });
    // The VM has no pool, so its connection type is reported as the default "kelta".
    EXPECT_NE(out.find("Auto-connecting to single VM: VM a (a), connecttype: kelta"), std::string::npos) << out;
    EXPECT_TRUE(s.app->flow().auto_connect_done());
  }
}

}  // namespace

// Cards and the dialogs of a connection from the keyboard alone: Enter on a card connects,
// the Menu key opens its menu (Escape closes it), and the credential prompt takes the
// typing in its password, sends it with Enter and cancels with Escape.
TEST(VmKeyboard, CardsMenusAndTheCredentialPrompt) {
  Screen s;
  s.give({vm("a", VmStatus::Running, "freerdp"), vm("b", VmStatus::Running, "freerdp")});
  s.ui.settle(s.draw());
  auto focus = [] {
    // The label of what has the keyboard, or "(none)", so a failed comparison shows a readable
    // value.
    auto mark = kelta_gui::ui::focus_mark();
    return mark ? mark->label : std::string("(none)");
  };
  auto tab_to = [&](const std::string& label) {
    // At most ten presses: if the label is never reached, the helper returns false instead of
    // looping for ever.
    for (int i = 0; i < 10 && focus() != label; ++i) s.ui.named_key(ImGuiKey_Tab, s.draw());
    return focus() == label;
  };
  ASSERT_TRUE(tab_to("VM b"));
  s.ui.key(SDL_SCANCODE_APPLICATION, s.draw());
  EXPECT_EQ(s.app->open_menu_vm_id(), "b");
  EXPECT_TRUE(ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId));
  EXPECT_NE(focus(), "VM b");  // the menu has the keyboard
  // Escape closes the menu and gives the keyboard back to the card it was opened from, so the
  // Enter below acts on "VM b".
  s.ui.named_key(ImGuiKey_Escape, s.draw());
  s.ui.settle(s.draw());
  EXPECT_FALSE(ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId));
  EXPECT_EQ(focus(), "VM b");

  // (Without a server the attempt fails at once; its start is what counts here.)
  const std::string log = kelta_testing::capture_stdout([&] { s.ui.named_key(ImGuiKey_Enter, s.draw()); });
  EXPECT_NE(log.find("Starting VM connection: b,"), std::string::npos) << log;
  // Its failure is reported from the request worker: taken before the next attempt starts,
  // or its late report would end that one.
  ASSERT_TRUE(s.until([&] { return !s.app->flow().connecting() && s.app->flow().message_boxes().current; }));
  s.app->flow().message_boxes().current.reset();
  // This attempt is held, so the overlay cannot go away while the next key is tried.
  s.connecting_to("b");
  // Under the connecting overlay the card takes no key, as it takes no click.
  s.ui.settle(s.draw());
  const std::string again = kelta_testing::capture_stdout([&] { s.ui.named_key(ImGuiKey_Enter, s.draw()); });
  EXPECT_EQ(again.find("Starting VM connection"), std::string::npos) << again;
  // No widget holds the keyboard under the overlay, which is why the Enter above started nothing.
  EXPECT_FALSE(kelta_gui::ui::focus_mark().has_value());

  // The attempt was refused: the prompt shows the name, and typing goes to the password.
  s.send(refused("b", "bob"));
  ASSERT_TRUE(s.app->flow().reenter_open());
  s.ui.settle(s.draw());
  EXPECT_EQ(focus(), "vm_retry_password");
  s.ui.type_text("N3w-Secret!");
  // The frame takes the typed text into the field before Enter sends it.
  s.frame();
  s.ui.named_key(ImGuiKey_Enter, s.draw());
  EXPECT_FALSE(s.app->flow().reenter_open());
  // The retry's own report taken too, so it cannot come after the Cancel below.
  ASSERT_TRUE(s.until([&] { return s.launcher.count() == 1 && !s.app->flow().connecting(); }));
  EXPECT_EQ(s.launcher.calls[0].user, "bob");
  EXPECT_EQ(s.launcher.calls[0].password, "N3w-Secret!");

  // A refusal of the retry brings back the password that was sent, so the dialog opens with both
  // fields filled.
  s.send(refused("b", "bob", "N3w-Secret!"));
  ASSERT_TRUE(s.app->flow().reenter_open());
  s.ui.settle(s.draw());
  s.ui.named_key(ImGuiKey_Escape, s.draw());
  EXPECT_FALSE(s.app->flow().reenter_open());
  // Escape is treated like the Cancel button: the VM is marked cancelled, and later refusals for
  // it stay quiet.
  EXPECT_TRUE(s.app->flow().cancelled_vms().contains("b"));
  // Still the one call made with Enter: closing the prompt sent nothing.
  EXPECT_EQ(s.launcher.count(), 1u);
}
