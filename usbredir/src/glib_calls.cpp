#include "kelta/usbredir/glib_calls.hpp"

#include <dlfcn.h>

#include <atomic>
#include <expected>

#include "kelta/sdk/log.hpp"
#include "kelta/sdk/program_library.hpp"

namespace kelta_usb::glib {

namespace {

constexpr const char* kLibraryName = "libglib-2.0.so.0";

std::expected<Calls, std::string> load() {
  auto handle = kelta_util::open_program_library(kLibraryName);
  if (!handle) return std::unexpected(handle.error());
  kelta_util::LibraryFunctions functions(*handle, kLibraryName);
  Calls c;
  functions.bind(c.free, "g_free");
  functions.bind(c.error_free, "g_error_free");
  functions.bind(c.utf8_strup, "g_utf8_strup");
  functions.bind(c.utf8_strdown, "g_utf8_strdown");
  if (auto lacking = functions.error(); !lacking.empty()) return std::unexpected(std::move(lacking));
  return c;
}

// Loaded once per process; a failed load is not tried again.
const std::expected<Calls, std::string>& loaded() {
  static const std::expected<Calls, std::string> result = [] {
    auto r = load();
    if (!r) kelta_log::log_fmt(kelta_log::LogLevel::Error, "usb", "{}", r.error());
    return r;
  }();
  return result;
}

using Iteration = gboolean (*)(GMainContext*, gboolean);
std::atomic<Iteration> iteration{nullptr};

}  // namespace

const Calls* calls() {
  const auto& r = loaded();
  return r ? &*r : nullptr;
}

const std::string& load_error() {
  static const std::string none;
  const auto& r = loaded();
  return r ? none : r.error();
}

void iterate_default_context() {
  Iteration pass = iteration.load(std::memory_order_acquire);
  if (!pass) {
    // Only a GLib already in the process: RTLD_NOLOAD finds it by its name, loads nothing,
    // and the reference it takes keeps it (GLib is never unloaded anyway).
    void* handle = dlopen(kLibraryName, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return;
    pass = reinterpret_cast<Iteration>(dlsym(handle, "g_main_context_iteration"));
    if (!pass) {
      dlclose(handle);
      return;
    }
    iteration.store(pass, std::memory_order_release);
  }
  pass(nullptr, FALSE);
}

}  // namespace kelta_usb::glib
