// Frame time of the VM screen, headless, for lists of 1, 100 and 1,000 VMs: the median of
// 100 frames after the cards are built.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelta/gui/headless.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/sdk/config.hpp"
#include "kelta/vm/vm_view.hpp"

int main() {
  kelta_config::replace_config_map({});
  kelta_gui::HeadlessUi ui;
  kelta_gui::set_window_focused(true);
  std::printf("VM screen frame time (headless, 1200 x 800, median of 100 frames)\n");
  for (int count : {1, 100, 1000}) {
    auto app = kelta_vm::VmView::create("bench@kelta", "Bench");
    // The first fetch fails at once (no server client): wait for it, then hand a list over.
    for (int i = 0; i < 1000; ++i) {
      if (!app->flow().list_record().loading()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<kelta_api::VmInfo> list;
    for (int i = 0; i < count; ++i) {
      kelta_api::VmInfo vm;
      vm.vmid = "vm-" + std::to_string(i);
      vm.vmname = "Desktop " + std::to_string(i);
      vm.status = i % 3 == 0 ? kelta_api::VmStatus::Stopped : kelta_api::VmStatus::Running;
      vm.pool = kelta_api::Pool{"Pool " + std::to_string(i % 7), "kelta", false};
      list.push_back(vm);
    }
    auto draw = [&] { app->update(); };
    auto hand_over = [&] {
      auto prepared = kelta_vm::VmListShared::prepare(list);  // the task's share of the work
      app->flow().list_record().succeed(std::move(prepared));
      auto start = std::chrono::steady_clock::now();
      ui.frame(draw);  // takes the list and its cards over
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    // The first hand-over also bakes the new characters into the font atlas; the second is
    // what a periodic refresh costs.
    hand_over();
    ui.frames(5, draw);
    double takeover_ms = hand_over();
    ui.frames(5, draw);
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      ui.frame(draw);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%5d VMs: median %.3f ms, max %.3f ms, refresh take-over frame %.3f ms (60 Hz budget 16.7 ms)\n",
                count, ms[ms.size() / 2], ms.back(), takeover_ms);
  }
  return 0;
}
