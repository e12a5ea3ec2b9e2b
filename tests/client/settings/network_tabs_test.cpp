// The Ethernet and Wi-Fi pages inside the settings window, over recorded network operations:
// the tabs draw the pages, the connect dialog is drawn above the window and connects with
// the typed password, and the pages' boxes are shown by the window.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "kelta/i18n/translate.hpp"
#include "kelta/settings/settings_window.hpp"
#include "settings_support.hpp"

using namespace kelta_settings;
using namespace kelta_gui;
using settings_testing::FakeHost;
using settings_testing::in_fresh_home;

namespace {

NetworkInterface iface(std::string name, std::string type, std::string address) {
  NetworkInterface i;
  i.name = std::move(name);
  i.interface_type = std::move(type);
  i.state = "up";
  i.mtu = 1500;
  i.ipv4_enabled = true;
  i.ipv4_dhcp = true;
  if (!address.empty()) i.ipv4_addresses = {std::move(address)};
  return i;
}

struct Fixture {
  Fixture() : ui(HeadlessUi::Options{{1200, 1000}, std::nullopt}) {
    kelta_i18n::set_current_locale("en-US");
    SettingsParts s = host.parts();
    s.network.list_interfaces = [this] {
      ++lists;
      return std::vector<NetworkInterface>{iface("eth0", "ethernet", "10.1.2.3/24"), iface("wlan0", "wifi", "")};
    };
    s.network.scan_wifi = [this](std::string_view name) {
      scans.emplace_back(name);
      WifiNetwork home{false, "Home Net", 70, 2437, "WPA2", "00:11:22:33:44:55"};
      return std::vector<WifiNetwork>{home};
    };
    s.network.connect_wifi = [this](const WifiConnectRequest& r) {
      connects.push_back(r);
      return NetworkOpResult{"Successfully connected to WiFi: " + r.ssid, true};
    };
    s.network.apply_ip_config = [this](IpConfigRequest r) {
      applied.push_back(std::move(r));
      return NetworkOpResult{"not applied: the test says no", false};
    };
    window.emplace(SettingsWindow::create(std::move(s)));
    window->open = true;
  }
  std::function<void()> draw() {
    return [this] { window->show(); };
  }
  void frame() { ui.frame(draw()); }
  void frames(int n) { ui.frames(n, draw()); }
  // Clicks after two frames: the page area follows its content's height one frame late.
  bool click(std::string_view label) {
    ui.frames(2, draw());
    return ui.click(label, draw());
  }
  std::optional<MessageBox> network_box() const { return window->network_panel.message_boxes.current; }

  FakeHost host;
  HeadlessUi ui;
  std::optional<SettingsWindow> window;
  int lists = 0;
  std::vector<std::string> scans;
  std::vector<WifiConnectRequest> connects;
  std::vector<IpConfigRequest> applied;
};

}  // namespace

TEST(NetworkTabs, WifiTabScansConnectsThroughTheDialogAndShowsTheOutcome) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.frame();
    ASSERT_TRUE(f.click("WiFi"));
    EXPECT_EQ(f.lists, 1);
    EXPECT_EQ(f.window->network_panel.panel.selected_wifi_interface, "wlan0");
    f.frame();
    EXPECT_TRUE(f.ui.items().find("wifi_interface_combo"));
    EXPECT_FALSE(f.ui.items().find("ethernet_interface_combo"));

    ASSERT_TRUE(f.click("Scan"));
    EXPECT_EQ(f.scans, (std::vector<std::string>{"wlan0"}));
    f.frame();
    ASSERT_TRUE(f.click("Connect"));
    ASSERT_TRUE(f.window->network_panel.panel.wifi_dialog.open);
    // The dialog sizes itself to its content in the frame that opens it, and asks for no
    // other frame.
    ASSERT_TRUE(f.ui.items().find("wifi_password"));
    EXPECT_FALSE(repaint_scheduler().due(Clock::now()));

    auto field = *f.ui.items().find("wifi_password");
    f.ui.click_at(ImVec2(field.x + field.w / 2, field.y + field.h / 2), f.draw());
    f.ui.type_text("s3cret pass");
    f.frames(2);
    // The dialog's Connect button is the last one drawn with that label (the page's row
    // button comes first).
    std::optional<RecordedItem> connect;
    for (const auto& i : f.ui.items().items())
      if (i.kind == "button" && i.label == "Connect") connect = i;
    ASSERT_TRUE(connect);
    f.ui.click_at(ImVec2(connect->x + connect->w / 2, connect->y + connect->h / 2), f.draw());

    ASSERT_EQ(f.connects.size(), 1u);
    EXPECT_EQ(f.connects[0].interface, "wlan0");
    EXPECT_EQ(f.connects[0].ssid, "Home Net");
    EXPECT_EQ(f.connects[0].password, "s3cret pass");
    EXPECT_EQ(f.connects[0].security, "WPA2");
    EXPECT_FALSE(f.window->network_panel.panel.wifi_dialog.open);
    f.frame();
    ASSERT_TRUE(f.network_box());
    EXPECT_EQ(f.network_box()->kind, MessageBoxKind::Success);
    EXPECT_EQ(f.network_box()->message, "Successfully connected to WiFi: Home Net");
  });
}

// A click on the settings window does not put the open connect dialog behind it: the
// dialog's Connect button still takes the next click.
TEST(NetworkTabs, TheConnectDialogStaysInFrontOfTheWindow) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.frame();
    ASSERT_TRUE(f.click("WiFi"));
    ASSERT_TRUE(f.click("Scan"));
    f.frame();
    ASSERT_TRUE(f.click("Connect"));
    ASSERT_TRUE(f.window->network_panel.panel.wifi_dialog.open);
    f.frames(2);
    auto dialog_button = [&]() -> std::optional<RecordedItem> {
      std::optional<RecordedItem> last;
      for (const auto& i : f.ui.items().items())
        if (i.kind == "button" && i.label == "Connect") last = i;
      return last;
    };
    auto connect = dialog_button();
    ASSERT_TRUE(connect);

    // An empty spot of the settings window, beside the dialog.
    auto area = f.ui.items().find("settings_page");
    ASSERT_TRUE(area);
    ImVec2 spot(area->x + 5, area->y + area->h - 5);
    ASSERT_TRUE(spot.x < connect->x - 100) << "the spot is off the dialog";
    f.ui.click_at(spot, f.draw());
    f.frames(3);
    EXPECT_TRUE(f.window->network_panel.panel.wifi_dialog.open);

    connect = dialog_button();
    ASSERT_TRUE(connect);
    f.ui.click_at(ImVec2(connect->x + connect->w / 2, connect->y + connect->h / 2), f.draw());
    ASSERT_EQ(f.connects.size(), 1u) << "the click reached the dialog";
    EXPECT_EQ(f.connects[0].ssid, "Home Net");
  });
}

TEST(NetworkTabs, EthernetTabAppliesTheFormAndShowsTheRefusal) {
  in_fresh_home([](const auto&) {
    Fixture f;
    f.frame();
    ASSERT_TRUE(f.click("Ethernet"));
    EXPECT_EQ(f.window->network_panel.panel.selected_ethernet_interface, "eth0");
    f.frame();
    EXPECT_TRUE(f.ui.items().find("ethernet_interface_combo"));
    // The page's own Apply, inside the page area, not a button of the window's row.
    auto area = f.ui.items().find("settings_page");
    auto apply = f.ui.items().find("Apply");
    ASSERT_TRUE(area && apply);
    ASSERT_LT(apply->y + apply->h, area->y + area->h);
    ASSERT_TRUE(f.click("Apply"));
    ASSERT_EQ(f.applied.size(), 1u);
    EXPECT_EQ(f.applied[0].interface, "eth0");
    EXPECT_TRUE(f.applied[0].ipv4_enabled);
    EXPECT_TRUE(f.applied[0].ipv4_dhcp);
    EXPECT_TRUE(f.applied[0].ipv4_addresses.empty());
    f.frame();
    ASSERT_TRUE(f.network_box());
    EXPECT_EQ(f.network_box()->kind, MessageBoxKind::Error);
    EXPECT_EQ(f.network_box()->message, "not applied: the test says no");
  });
}

// Keys alone through every tab of the window at the four screen sizes: each item the
// keyboard reaches (the Ethernet page's Apply below the page area's fold at 1366x768
// among them) is scrolled into view, its whole mark inside the page area, the window and
// the screen.
TEST(NetworkTabs, EveryItemTheKeyboardReachesIsInView) {
  in_fresh_home([](const auto&) {
    for (ImVec2 size : {ImVec2(800, 600), ImVec2(1024, 768), ImVec2(1366, 768), ImVec2(1920, 1080)}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(size.x)) + "x" + std::to_string(static_cast<int>(size.y)));
      Fixture f;
      f.ui.set_display_size(size);
      f.frames(2);
      f.ui.settle(f.draw());
      std::vector<std::string> tabs;
      for (const auto& item : f.ui.items().items())
        if (item.kind == "selectable") tabs.push_back(item.label);
      ASSERT_EQ(tabs.size(), 5u);
      auto focus = [] {
        auto mark = kelta_gui::ui::focus_mark();
        return mark ? mark->label : std::string("(none)");
      };
      auto tab_key = [&] { f.ui.named_key(ImGuiKey_Tab, f.draw()); };
      for (const auto& tab : tabs) {
        SCOPED_TRACE(tab);
        for (int i = 0; i < 80 && focus() != tab; ++i) tab_key();
        ASSERT_EQ(focus(), tab);
        f.ui.named_key(ImGuiKey_Enter, f.draw());
        f.frames(2);
        f.ui.settle(f.draw());
        bool reached_apply = false;
        for (int i = 0; i < 80; ++i) {
          tab_key();
          auto mark = kelta_gui::ui::focus_mark();
          ASSERT_TRUE(mark);
          if (mark->label == tabs.front()) break;  // round the whole window
          reached_apply |= mark->label == "Apply";
          ImGuiWindow* w = ImGui::FindWindowByName(mark->window.c_str());
          ASSERT_TRUE(w) << mark->window;
          ImRect view(ImVec2(0, 0), size);
          for (ImGuiWindow* x = w; x; x = (x->Flags & ImGuiWindowFlags_ChildWindow) ? x->ParentWindow : nullptr)
            view.ClipWith(x->InnerClipRect);
          // The mark may reach over the area's border by its own width.
          const float slack = kelta_gui::ui::focus_mark_reach + 1;
          EXPECT_GE(mark->y, view.Min.y - slack) << mark->label;
          EXPECT_LE(mark->y + mark->h, view.Max.y + slack) << mark->label;
          // Across, the pages do not scroll (a selectable's rectangle reaches a little left
          // of its area by design): on the screen is what counts.
          EXPECT_GE(mark->x, 0) << mark->label;
          EXPECT_LE(mark->x + mark->w, size.x) << mark->label;
        }
        if (tab == tabs[2]) {
          EXPECT_TRUE(reached_apply);  // the Ethernet page's own
        }
      }
    }
  });
}
