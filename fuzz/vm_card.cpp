// The VM screen's cards and user button for outside names: the bytes, split at NUL bytes,
// are the display name, then the VM names and pool names in turns, drawn through the real
// screen in headless frames. The screen's surroundings are set up once and left out of each
// input: the background picture (its colours are decoded for each new screen) and the display's
// DPI question (ten processes for each new screen).
#include <cstdlib>
#include <vector>

#include "kelta/client/context.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/vm/screen_options.hpp"
#include "kelta/vm/vm_view.hpp"
#include "screen_harness.hpp"

KELTA_FUZZ_SETUP {
  ::setenv("HOME", kelta_fuzz::scratch_dir().c_str(), 1);
  kelta_config::init();
  kelta_fuzz::headless_ui();
  kelta_gui::set_window_focused(false);  // no pictures to upload
  return 0;
}

namespace {

kelta_vm::VmView::Parts screen_parts() {
  static const kelta_vm::VmScreenOptions options = [] {
    auto o = kelta_vm::vm_screen_options(kelta_client::ClientConfig::from_store());
    o.background = false;
    return o;
  }();
  static const kelta_client::Context context = kelta_client::Context::system();
  kelta_vm::VmView::Parts parts;
  parts.context = context;
  parts.screen = options;
  parts.ask_dpi = [] {};
  return parts;
}

}  // namespace

KELTA_FUZZ_ENTRY {
  std::vector<std::string_view> parts;
  for (std::string_view rest = kelta_fuzz::text_of(data, size);;) {
    auto cut = rest.find('\0');
    parts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos || parts.size() == 25) break;
    rest.remove_prefix(cut + 1);
  }
  kelta_vm::VmRecords list;
  for (std::size_t i = 1; i < parts.size(); i += 2) {
    kelta_api::VmInfo vm;
    vm.vmid = "vm" + std::to_string(i);
    vm.vmname = std::string(parts[i]);
    vm.status = kelta_api::VmStatus::Running;
    if (i + 1 < parts.size()) vm.pool = kelta_api::Pool{std::string(parts[i + 1]), "kelta", std::nullopt};
    list.push_back(std::move(vm));
  }
  auto app = kelta_vm::VmView::create("user@kelta", std::string(parts[0]), screen_parts());
  app->flow().list_record().succeed(kelta_vm::VmListShared::prepare(std::move(list)));
  for (int i = 0; i < 3; ++i) {
    kelta_fuzz::headless_ui().frame([&] { app->update(); });
    kelta_fuzz::require_bounded_frame();
  }
  return 0;
}
