// The server address row and its connection test. The test requests the typed address
// without saving it and touches neither the configuration nor the process-wide client.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "kelta/gui/gui_fonts.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/i18n/typed_text.hpp"
#include "kelta/sdk/api/client.hpp"
#include "kelta/sdk/api/http.hpp"
#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/settings/settings_window.hpp"
#include "settings_ui.hpp"

namespace kelta_settings {

// Draws the address field with its test button and runs the test as a coroutine on the HTTP
// runtime. A click goes to start_server_test, which checks the text, raises the shared `testing`
// flag and spawns test_server_connection with copies of all it needs. The coroutine reports
// through a message box and lowers the flag, which the button reads on each pass to choose its
// caption and to ignore clicks.
void show_server_section(SettingsWindow& form) {
  {
    kelta_gui::ScopedFont font(16.0f);
    kelta_gui::ui::text(kelta_i18n::tr("settings.server_settings"));
  }
  settings_ui::separator_spaced(6.0f);
  ImGui::AlignTextToFramePadding();
  kelta_gui::ui::text(kelta_i18n::tr("settings.server_address"));
  ImGui::SameLine();
  // Pads the text to a height of 20: a font of 14 gets (20 - 14) / 2 = 3 above and below. The
  // clamp keeps the padding from going negative with fonts larger than 20.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(ImGui::GetStyle().FramePadding.x,
                             std::max(0.0f, (20.0f - ImGui::GetFontSize()) * 0.5f)));
  ImGui::SetNextItemWidth(300.0f);
  kelta_gui::ui::text_field("##server_address", form.server, "https://your-server:3002");
  ImGui::PopStyleVar();
  {
    // The rectangle belongs to the last item drawn, so it must be read before the button is
    // submitted.
    ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    kelta_gui::item_recorder().record({ImGui::GetCurrentWindow()->Name, "server_address", "input", min.x, min.y,
                            max.x - min.x, max.y - min.y});
  }
  ImGui::SameLine();
  bool busy = form.testing->load();
  // The part from "###" on fixes the button's identity, which would otherwise change with the
  // caption when a test starts or ends.
  std::string label = fmt::format("{}###server_test",
                                  kelta_i18n::tr(busy ? "settings.testing" : "settings.test"));
  // start_server_test does not look at the flag itself, so this check is what keeps a second test
  // from starting beside a running one.
  if (kelta_gui::ui::button(label) && !form.testing->load()) form.start_server_test();
}

void SettingsWindow::start_server_test() {
  // Refusing comes before the flag is raised, because no task would be there to lower it.
  if (auto refused = replaced_server_address()) {
    message_boxes.show(kelta_gui::MessageBoxKind::Error, kelta_i18n::tr("settings.test_failed"), *refused, false);
    return;
  }
  // Raised before the spawn: a task that finished quickly could otherwise clear the flag first and
  // leave it set for good.
  testing->store(true);
  // The address comes from the form as typed, while ignore_ssl comes from the loaded
  // configuration.
  ServerTestTarget target{.base_url = strip_trailing_slashes(server),
                          .ca_file = parts_.server_test_ca_file,
                          .ignore_ssl = parts_.context.config->values().ignore_ssl};
  // The task gets copies and no pointer to the window, so it does not depend on the window's
  // lifetime.
  kelta_gui::MessageBoxManager boxes = message_boxes;
  auto flag = testing;
  parts_.context.http_runtime().spawn(
      [target = std::move(target), boxes, flag]() -> asio::awaitable<void> {
        return test_server_connection(target, boxes, flag);
      });
}

// Parameters are taken by value so that they live in the coroutine's frame across the co_await.
// Each branch runs on to the last line, which lowers the flag; an added early co_return would have
// to do that too.
asio::awaitable<void> test_server_connection(ServerTestTarget target, kelta_gui::MessageBoxManager boxes,
                                             std::shared_ptr<std::atomic<bool>> testing) {
  auto fail_prepare = [&](const std::string& error) {
    boxes.show(kelta_gui::MessageBoxKind::Error, kelta_i18n::tr("settings.test_failed"),
               fmt::format("{}: {}", kelta_i18n::tr("error.network"), error), false);
  };
  // Serves only to check the base address and to build the request URL; the request itself goes
  // through the engine made below.
  auto client = kelta_api::KeltaClient::create(target.base_url);
  if (!client) {
    fail_prepare(client.error());
  } else {
    kelta_api::HttpSettings settings;
    settings.timeout = server_test_timeout;
    settings.user_agent.reset();
    settings.verify_tls = !target.ignore_ssl;
    settings.ca_file = target.ca_file;
    settings.max_redirects = 10;
    auto engine = kelta_api::make_http_engine(settings);
    if (!engine) {
      fail_prepare(fmt::format("Build test client: {}", engine.error()));
    } else {
      kelta_api::HttpRequest request;
      request.method = kelta_api::HttpMethod::Get;
      request.url = client->url(server_test_path);
      auto reply = co_await kelta_api::send_async(*engine, std::move(request));
      // A failed transfer has no reply to read, so that is tested first. A status of 204 counts as
      // success, 304 or 404 as failure.
      if (reply && reply->status >= 200 && reply->status <= 299) {
        boxes.show(kelta_gui::MessageBoxKind::Success, kelta_i18n::tr("settings.test_success"),
                   kelta_i18n::tr("settings.server_test_success"), true);
      } else {
        boxes.show(kelta_gui::MessageBoxKind::Error, kelta_i18n::tr("settings.test_failed"),
                   kelta_i18n::tr("settings.server_test_failed"), false);
      }
    }
  }
  testing->store(false);
}

}  // namespace kelta_settings
