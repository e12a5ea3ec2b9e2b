/*
 * Accepts requests for USB redirection from the rest of the program, queues them for one worker
 * thread and hands back the status that thread last published. The start functions split the
 * filter rules, build the command channel, the snapshot and the stop flag, and give the worker
 * shares of all three. From then on commands flow in through the channel in order, and status
 * flows out through the snapshot. Ending the service queues a Shutdown command first, then raises
 * the stop flag, then waits a bounded time for the thread. The same code classifies the connection
 * text and masks it for the log.
 */
#include "kelta/usbredir/service.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/thread_start.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/usbredir/text.hpp"
#include "worker.hpp"

namespace kelta_usb {

using kelta_log::LogLevel;

namespace {

constexpr std::string_view kTag = "usb";

bool has_vv_header(std::string_view text) {
  return text.starts_with("[virt-viewer]") || text.starts_with("[Virt-Viewer]");
}

class SteadyClock final : public UsbClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

SpiceConfig SpiceConfig::parse(std::string_view text) {
  std::string_view trimmed = kelta_util::trim_unicode_space(text);
  if (has_vv_header(trimmed)) return {Kind::VvContent, std::string(trimmed)};
  if (trimmed.starts_with("/") || trimmed.starts_with("./") || trimmed.starts_with("~/"))
    return {Kind::VvFile, std::string(trimmed)};
  if (trimmed.starts_with("spice://")) return {Kind::Uri, std::string(trimmed)};
  if (auto decoded = kelta_util::base64_decode(trimmed);
      decoded && kelta_util::is_valid_utf8(*decoded) && has_vv_header(*decoded))
    return {Kind::VvContent, std::move(*decoded)};
  return {Kind::Uri, "spice://" + std::string(trimmed)};
}

std::string_view SpiceConfig::kind_name() const {
  switch (kind) {
    case Kind::Uri: return "Uri";
    case Kind::VvContent: return "VvContent";
    case Kind::VvFile: return "VvFile";
  }
  return "Uri";
}

std::string SpiceConfig::log_form() const {
  switch (kind) {
    case Kind::Uri: return fmt::format("Uri({})", mask_spice_uri(text));
    case Kind::VvContent: return fmt::format("VvContent({} bytes)", text.size());
    case Kind::VvFile: return fmt::format("VvFile({})", text);
  }
  return {};
}

std::string mask_spice_uri(std::string_view uri) {
  std::string out;
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
  }
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' is the divider, so a password that itself contains one, as in "u:p@ss@host", is
  // still masked whole and only "host" remains.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.append("***@");
    authority.remove_prefix(at + 1);
  }
  out.append(authority);

  std::size_t query_at = rest.find_first_of("?#");
  out.append(rest.substr(0, query_at));
  if (query_at == std::string_view::npos) return out;
  rest.remove_prefix(query_at);
  if (rest.front() == '?') {
    out.push_back('?');
    rest.remove_prefix(1);
    std::string_view query = rest.substr(0, rest.find('#'));
    rest.remove_prefix(query.size());
    bool first = true;
    // Runs at least once, even for an empty query, and leaves through the break after the last
    // parameter. Empty parameters keep their '&', so the shape of the query survives.
    while (true) {
      std::size_t amp = query.find('&');
      std::string_view param = query.substr(0, amp);
      if (!first) out.push_back('&');
      first = false;
      std::size_t eq = param.find('=');
      std::string_view name = param.substr(0, eq);
      out.append(name);
      if (eq != std::string_view::npos) {
        std::string lower = kelta_util::ascii_lower(name);
        // This is a list of what may be shown, compared without regard to ASCII case; the value of
        // any other name is masked, so a new parameter is hidden until it is added here.
        bool harmless = lower == "host" || lower == "port" || lower == "tls-port";
        out.push_back('=');
        out.append(harmless ? param.substr(eq + 1) : std::string_view("***"));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  // What remains is either empty or starts at '#', whether or not a query came before it.
  if (!rest.empty()) out.append("#***");
  return out;
}

bool UsbCommandChannel::send(UsbCommand command) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(command));
  return true;
}

std::variant<UsbCommand, UsbCommandChannel::Empty> UsbCommandChannel::try_recv() {
  std::lock_guard lock(mutex_);
  // Commands queued before the close are still delivered; Closed is reported only once the queue
  // has drained.
  if (queue_.empty()) return closed_ ? Empty::Closed : Empty::Nothing;
  UsbCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

void UsbCommandChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void StatusSnapshot::publish(UsbStatus status) {
  std::unique_lock lock(mutex_);
  status_ = std::move(status);
}

// Never waits for a publish in progress. A default status can therefore mean that the lock was
// busy, not that the session has no devices; code that needs the real value uses read(), which
// waits.
UsbStatus StatusSnapshot::read_or_default() const {
  std::shared_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    kelta_log::log_message(LogLevel::Warn, kTag, "status RwLock busy, returning default");
    return {};
  }
  return status_;
}

UsbStatus StatusSnapshot::read() const {
  std::shared_lock lock(mutex_);
  return status_;
}

UsbWorkerEnvironment UsbWorkerEnvironment::system() {
  UsbWorkerEnvironment env;
  env.create_backend = []() -> UsbResult<std::unique_ptr<UsbBackend>> {
    auto created = SpiceUsbredir::new_isolated();
    if (!created) return std::unexpected(created.error());
    return std::unique_ptr<UsbBackend>(std::move(*created));
  };
  env.clock = std::make_shared<SteadyClock>();
  // The tables object is created once and never destroyed, so this raw pointer stays valid even
  // for a worker that outlives its service.
  env.sysfs = &SysfsUsbTables::system();
  return env;
}

std::shared_ptr<UsbService> UsbService::start(SpiceConfig config, bool usb_auto_connect,
                                              std::optional<std::string> blackusb) {
  return start(std::move(config), usb_auto_connect, std::move(blackusb),
               UsbWorkerEnvironment::system());
}

std::shared_ptr<UsbService> UsbService::start(SpiceConfig config, bool usb_auto_connect,
                                              std::optional<std::string> blackusb,
                                              UsbWorkerEnvironment environment) {
  // Server rules go into both lists, the defaults into one only. A device that just the defaults
  // block is thus still listed and can be connected on request, but is passed over by
  // auto-connect.
  UsbFilterRules server_rules;
  UsbFilterRules full_blacklist = default_usb_blacklist();
  if (blackusb) {
    parse_usb_blacklist(server_rules, *blackusb);
    parse_usb_blacklist(full_blacklist, *blackusb);
    kelta_log::log_fmt(LogLevel::Info, kTag, "USB blacklist: added custom rules from server: {}",
                       *blackusb);
  }
  // Only the clock and the tables have fallbacks; create_backend must be set by whoever supplies
  // the environment.
  if (!environment.clock) environment.clock = std::make_shared<SteadyClock>();
  if (!environment.sysfs) environment.sysfs = &SysfsUsbTables::system();

  std::shared_ptr<UsbService> service(new UsbService());
  service->channel_ = std::make_shared<UsbCommandChannel>();
  service->snapshot_ = std::make_shared<StatusSnapshot>();
  service->stop_ = std::make_shared<WorkerStop>();

  auto worker = std::make_shared<UsbWorker>(UsbWorker{.config = std::move(config),
                                                      .usb_auto_connect = usb_auto_connect,
                                                      .server_rules = std::move(server_rules),
                                                      .full_blacklist = std::move(full_blacklist),
                                                      .channel = service->channel_,
                                                      .snapshot = service->snapshot_,
                                                      .stop = service->stop_,
                                                      .env = std::move(environment)});
  // A std::thread cannot be joined with a time limit, so the promise signals the end of the loop
  // and shutdown() waits on its future instead. This relies on usb_worker_loop letting no
  // exception out, as otherwise set_value would be skipped.
  auto done = std::make_shared<std::promise<void>>();
  service->worker_done_ = done->get_future();
  auto thread = kelta_util::start_thread("the SPICE USB worker", [worker, done] {
    // Linux limits thread names to 15 characters and rejects longer ones; this one has 14.
    pthread_setname_np(pthread_self(), "spice-usbredir");
    usb_worker_loop(*worker);
    done->set_value();
  });
  if (!thread) {
    // The caller ends its session in its normal order; nothing was started.
    service->channel_->close();
    return nullptr;
  }
  // No lock is needed for these two fields, since no other thread has the service yet.
  service->worker_ = std::move(*thread);
  service->running_ = true;
  return service;
}

// The channel is closed after shutdown(), because a closed channel would refuse the Shutdown
// command. After a failed start running_ is false, so shutdown() returns at once and the second
// close changes nothing.
UsbService::~UsbService() {
  shutdown();
  if (channel_) channel_->close();
}

UsbStatus UsbService::status() const { return snapshot_->read_or_default(); }

// Returns before the worker acts, and the result of the send is dropped, so success or failure
// shows only in a later status and in the log.
void UsbService::connect_device(std::string_view id) {
  channel_->send({UsbCommand::Kind::Connect, std::string(id)});
}

void UsbService::disconnect_device(std::string_view id) {
  channel_->send({UsbCommand::Kind::Disconnect, std::string(id)});
}

void UsbService::refresh() { channel_->send({UsbCommand::Kind::Refresh, {}}); }

// Signals the worker without waiting and leaves running_ set, so shutdown() still has to collect
// the thread. The second Shutdown command it then queues does no harm.
void UsbService::request_shutdown() {
  channel_->send({UsbCommand::Kind::Shutdown, {}});
  stop_->request();
}

bool UsbService::running() const {
  std::lock_guard lock(state_mutex_);
  return running_;
}

void UsbService::shutdown() {
  // Held through the whole wait, so a second caller returns only after the thread was joined or
  // detached, and running() can block for up to kJoinBound.
  std::lock_guard lock(state_mutex_);
  if (!running_) return;
  channel_->send({UsbCommand::Kind::Shutdown, {}});
  // Wakes the worker wherever it waits, in its own loops or inside the library.
  stop_->request();
  if (worker_.joinable()) {
    // The worker answers within one pass of its loop; a library call that hangs must not
    // hold the session's end hostage, so past the bound the thread is left to finish alone
    // (it owns shares of everything it touches).
    if (worker_done_.wait_for(kJoinBound) == std::future_status::ready) {
      // The loop has already returned here, so the join waits only for the thread's last few
      // steps.
      worker_.join();
    } else {
      kelta_log::log_message(LogLevel::Warn, kTag,
                             "SPICE worker did not stop in time, leaving it to finish");
      worker_.detach();
    }
  }
  running_ = false;
}

}  // namespace kelta_usb
