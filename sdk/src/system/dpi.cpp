#include "kelta/sdk/system/dpi.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <system_error>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/thread_start.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/sdk/util/work_ahead.hpp"

namespace kelta_system {

namespace {

constexpr std::string_view kTag = "kelta_system";

constexpr const char* kXrdbQuery = "xrdb -query 2>/dev/null | grep -i 'dpi' | awk '{print $2}'";
constexpr const char* kXdpyinfoQuery =
    "xdpyinfo 2>/dev/null | grep 'resolution' | head -1 | awk '{print $2}' | cut -dx -f1";

// The command line's output as a DPI: only when it ran, ended with status 0 and printed one
// positive number. Several numbers (several dpi lines) do not parse.
std::optional<std::uint32_t> query(const char* tool, const char* command_line) {
  kelta_process::RunOptions options;
  options.time_limit = kelta_process::time_limits::kQuery;
  options.name = tool;
  auto result = kelta_process::run_capture({"bash", "-c", command_line}, options);
  if (!result || !result->status.success()) return std::nullopt;
  std::string text = kelta_util::utf8_lossy(result->stdout_bytes);
  auto value = kelta_util::parse_u32(kelta_util::trim_unicode_space(text));
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// The answer from the two queries' results, the resource database's first.
template <typename XdpyinfoResult>
std::uint32_t decide(std::optional<std::uint32_t> from_xrdb, XdpyinfoResult from_xdpyinfo) {
  using kelta_log::LogLevel;
  if (from_xrdb) {
    kelta_log::log_fmt(LogLevel::Debug, kTag, "Detected DPI from xrdb: {}", *from_xrdb);
    return *from_xrdb;
  }
  if (auto dpi = from_xdpyinfo()) {
    kelta_log::log_fmt(LogLevel::Debug, kTag, "Detected DPI from xdpyinfo: {}", *dpi);
    return *dpi;
  }
  kelta_log::log_message(LogLevel::Debug, kTag, "Using default DPI: 96");
  return 96;
}

// The two queries at once, answered as detect_dpi answers; once a stop is asked for, the
// second is not waited for.
std::uint32_t detect_both_at_once(std::stop_token stop) {
  auto from_xdpyinfo = kelta_util::start_async("the xdpyinfo query", [] { return query("xdpyinfo", kXdpyinfoQuery); });
  if (!from_xdpyinfo) return detect_dpi();  // no second thread: one query after the other
  return decide(query("xrdb", kXrdbQuery), [&] {
    return stop.stop_requested() ? std::nullopt : from_xdpyinfo->get();
  });
}

struct KeptDpi {
  std::mutex mutex;
  std::optional<std::uint32_t> value;  // the last answer
  kelta_util::WorkAhead<void> refresh{"the DPI query"};
};

// Never destroyed: settle_work_ahead() ends a refresh at the program's end.
KeptDpi& kept() {
  static KeptDpi* k = new KeptDpi();
  return *k;
}

}  // namespace

std::uint32_t detect_dpi() {
  return decide(query("xrdb", kXrdbQuery), [] { return query("xdpyinfo", kXdpyinfoQuery); });
}

std::shared_future<void> refresh_dpi() {
  auto& k = kept();
  k.refresh.start_unless_running([](std::stop_token stop) {
    const std::uint32_t dpi = detect_both_at_once(stop);
    if (stop.stop_requested()) return;  // cut short: not an answer to keep
    std::lock_guard lock(kept().mutex);
    kept().value = dpi;
  });
  return k.refresh.ended();
}

std::uint32_t known_dpi() {
  auto& k = kept();
  {
    std::lock_guard lock(k.mutex);
    if (k.value) return *k.value;
  }
  if (auto running = k.refresh.ended(); running.valid()) {
    running.wait();
    std::lock_guard lock(k.mutex);
    if (k.value) return *k.value;
  }
  const std::uint32_t dpi = detect_dpi();
  std::lock_guard lock(k.mutex);
  if (!k.value) k.value = dpi;
  return *k.value;
}

}  // namespace kelta_system
