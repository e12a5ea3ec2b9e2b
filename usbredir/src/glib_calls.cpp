#include "kelta/usbredir/glib_calls.hpp"

#include <atomic>
#include <expected>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/program_library.hpp"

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
  functions.bind(c.main_context_iteration, "g_main_context_iteration");
  if (auto lacking = functions.error(); !lacking.empty()) return std::unexpected(std::move(lacking));
  return c;
}

// The session runner's pass, published once GLib is bound: the pass reads this pointer and
// nothing else, so a session without GLib costs no lookup (a dlopen by name, even with
// RTLD_NOLOAD, searches the loader's paths and maps its cache every time).
std::atomic<decltype(Calls::main_context_iteration)> iteration{nullptr};

// Loaded once per process; a failed load is not tried again.
const std::expected<Calls, std::string>& loaded() {
  static const std::expected<Calls, std::string> result = [] {
    auto r = load();
    if (r) {
      iteration.store(r->main_context_iteration, std::memory_order_release);
    } else {
      kelta_log::log_fmt(kelta_log::LogLevel::Error, "usb", "{}", r.error());
    }
    return r;
  }();
  return result;
}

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

bool iterate_default_context() {
  auto pass = iteration.load(std::memory_order_acquire);
  if (!pass) return false;
  pass(nullptr, FALSE);
  return true;
}

}  // namespace kelta_usb::glib
