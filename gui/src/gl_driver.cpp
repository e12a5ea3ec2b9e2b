/*
 * Loads libGL and the software driver beside it on a worker, ahead of their first use. The worker
 * first waits on a flag, which is set by an unheld start, an explicit release, the next fork or
 * finish_gl_driver_preload(). The last of these releases before it waits, since a held worker
 * would otherwise never end.
 */
#include "kelta/gui/gl_driver.hpp"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <system_error>

#include "kelta/sdk/thread_start.hpp"

namespace kelta_gui {
namespace {

constexpr std::string_view driver_name = "swrast_dri.so";

std::future<void>& preload() {
  static auto* f = new std::future<void>;  // main thread only
  return *f;
}

// Whether a held preload may begin. Set once, never cleared: a preload is made once per run.
std::atomic<bool>& released() {
  // Never deleted, so a worker still waiting on the flag at exit does not lose it.
  static auto* r = new std::atomic<bool>(false);
  return *r;
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::optional<std::filesystem::path> gl_driver_to_preload(const std::filesystem::path& libgl,
                                                          const char* drivers_path) {
  if (drivers_path) {
    std::string_view rest = drivers_path;
    for (;;) {
      // An empty entry is skipped: "/a::/b" tries /a and then /b. Without a colon the rest is the
      // last folder.
      const auto colon = rest.find(':');
      const auto folder = rest.substr(0, colon);
      if (!folder.empty())
        if (auto p = std::filesystem::path(folder) / driver_name; is_file(p)) return p;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (!libgl.has_parent_path()) return std::nullopt;
  // For /usr/lib/libGL.so.1 this tries /usr/lib/dri/swrast_dri.so.
  if (auto p = libgl.parent_path() / "dri" / driver_name; is_file(p)) return p;
  return std::nullopt;
}

void preload_gl_driver(bool held) {
  // Once a preload has started, a second call does nothing, not even release a held one.
  if (preload().valid()) return;
  if (!held) release_gl_driver_preload();
  // Read here: the worker touches no environment the main thread may change.
  const char* env = std::getenv("LIBGL_DRIVERS_PATH");
  std::optional<std::string> drivers_path = env ? std::optional<std::string>(env) : std::nullopt;
  auto started = kelta_util::start_async("the GL driver preload", [drivers_path] {
    released().wait(false, std::memory_order_acquire);
    // The name and mode SDL loads it with; both handles stay open for the whole run.
    void* gl = ::dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
    // The link map gives the path the loader resolved, from which the driver's folder is derived.
    link_map* map = nullptr;
    if (!gl || ::dlinfo(gl, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return;
    if (auto driver = gl_driver_to_preload(map->l_name, drivers_path ? drivers_path->c_str() : nullptr))
      (void)::dlopen(driver->c_str(), RTLD_NOW | RTLD_LOCAL);
  });
  // If no thread started, the future stays invalid and finish_gl_driver_preload() returns at once.
  if (started) preload() = std::move(*started);
}

void release_gl_driver_preload() {
  if (released().exchange(true, std::memory_order_release)) return;
  released().notify_all();
}

void release_gl_driver_preload_at_next_fork() {
  static const bool registered = [] {
    // Registered as the prepare handler, which runs in the parent before the fork; the static
    // keeps it to one registration.
    return ::pthread_atfork(+[] { release_gl_driver_preload(); }, nullptr, nullptr) == 0;
  }();
  (void)registered;
}

void finish_gl_driver_preload() {
  if (!preload().valid()) return;
  release_gl_driver_preload();
  preload().wait();
}

}  // namespace kelta_gui
