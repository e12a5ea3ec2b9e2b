// Frame time of the VM screen, headless, for lists of 1, 100 and 1,000 VMs: the median of
// 100 frames after the cards are built. Then the GUI thread's CPU per frame for 12 VMs whose
// names and pool names are 1 MB each (and a 1 MB display name), against 12 plain names
// measured in the same run: refitting every hostile name in every frame once cost half a
// second a frame.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelta/gui/headless.hpp"
#include "kelta/gui/repaint.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/util/work_ahead.hpp"
#include "kelta/vm/vm_view.hpp"

namespace {

// A screen whose first fetch has ended (it fails at once: no server client), so the lists
// handed over after it stay.
std::unique_ptr<kelta_vm::VmView> idle_screen(const std::string& display_name) {
  kelta_vm::VmView::Parts parts;
  parts.context = kelta_client::Context::system();  // as the program's screen has it
  auto app = kelta_vm::VmView::create("bench@kelta", display_name, std::move(parts));
  for (int i = 0; i < 1000; ++i) {
    if (!app->flow().list_record().loading()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return app;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The GUI thread's CPU in each of `frames` frames.
std::vector<double> frame_cpu_ms(kelta_gui::HeadlessUi& ui, const std::function<void()>& draw, int frames) {
  std::vector<double> ms;
  for (int i = 0; i < frames; ++i) {
    double start = thread_cpu_ms();
    ui.frame(draw);
    ms.push_back(thread_cpu_ms() - start);
  }
  return ms;
}

kelta_vm::VmRecords vm_list(int count, const std::string& name_tail, const std::string& pool_name) {
  kelta_vm::VmRecords list;
  for (int i = 0; i < count; ++i) {
    kelta_api::VmInfo vm;
    vm.vmid = "vm-" + std::to_string(i);
    vm.vmname = "Desktop " + std::to_string(i) + name_tail;
    vm.status = i % 3 == 0 ? kelta_api::VmStatus::Stopped : kelta_api::VmStatus::Running;
    vm.pool = kelta_api::Pool{pool_name.empty() ? "Pool " + std::to_string(i % 7) : pool_name, "kelta", false};
    list.push_back(vm);
  }
  return list;
}

// The median frame CPU of a screen showing `list`, after its cards and glyphs are in place.
double shown_list_cpu_ms(kelta_gui::HeadlessUi& ui, const std::string& display_name,
                         kelta_vm::VmRecords list) {
  auto app = idle_screen(display_name);
  auto draw = [&] { app->update(); };
  app->flow().list_record().succeed(kelta_vm::VmListShared::prepare(std::move(list)));
  ui.frames(10, draw);
  return median(frame_cpu_ms(ui, draw, 100));
}

}  // namespace

int main() {
  // The screens ask for the DPI and the RDP client's option on workers; none runs into the exit.
  kelta_util::SettleWorkAheadAtEnd settle_work_ahead;
  kelta_config::replace_config_map({});
  kelta_gui::HeadlessUi ui;
  kelta_gui::set_window_focused(true);
  std::printf("VM screen frame time (headless, 1200 x 800, median of 100 frames)\n");
  for (int count : {1, 100, 1000}) {
    auto app = idle_screen("Bench");
    auto draw = [&] { app->update(); };
    auto hand_over = [&] {
      auto prepared = kelta_vm::VmListShared::prepare(vm_list(count, "", ""));  // the task's share of the work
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

  constexpr int hostile_count = 12;
  const std::string huge(1 << 20, 'n');
  double plain_ms = shown_list_cpu_ms(ui, "Bench", vm_list(hostile_count, "", ""));
  double hostile_ms = shown_list_cpu_ms(ui, "Bench " + huge, vm_list(hostile_count, huge, huge));
  // The hostile cards still handle texts cut to 2,048 characters in every frame: a few times
  // the plain frame. Refitting every name in every frame cost thousands of times.
  std::printf("%d VMs with 1 MB names, GUI-thread CPU per frame (median of 100): %.3f ms, plain names %.3f ms "
              "(%.2fx; target within 20x)\n",
              hostile_count, hostile_ms, plain_ms, plain_ms > 0 ? hostile_ms / plain_ms : 0.0);
  return 0;
}
