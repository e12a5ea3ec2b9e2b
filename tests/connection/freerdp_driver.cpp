// A small program the RDP launcher's process tests copy next to fake client programs, so the
// launcher's own search (beside the running executable) finds them. It runs one connect_vm
// with the real three-second look and prints the result as "RESULT <text>".
//
//   freerdp_driver [--bin-dir=DIR] [--look-ms=N] [--retry-user=U] <answer.json> <protocol word> <vm id> [<pid file>]
//
// With --bin-dir the RDP launcher looks for the system's client in DIR instead of /usr/bin,
// so a test decides which clients "the system" has. With --look-ms the look comes after N ms
// instead of three seconds, for real clients that a loaded machine makes slow to fail.
//
// With a pid file, after a Success it waits for the process named there to end and prints
// "REAPED" once it has also disappeared from the process table, or "NOT_REAPED" when it
// stays a zombie.
//
// With --retry-user a refused launch is launched again through retry_vm, as that user with
// the password the environment's KELTA_RETRY_PASSWORD holds, and its result printed as
// "RETRY <text>" (or "RETRY UNREAD <error>").
//
// With --dpi-at-open the display's DPI is asked first and waited for, as the VM screen asks
// it when it opens; with a pid file the driver then also waits (at most ten seconds) for the
// DPI to be asked again after the session and prints "DPI AFTER <n>" with the kept value.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "kelta/connection/connection.hpp"
#include "kelta/connection/freerdp.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/system/dpi.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/work_ahead.hpp"

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 'Z' for a zombie, 0 when the process is gone, another state letter otherwise.
// Read with plain system calls: a process that is reaped between the open and the read makes
// the read fail with ESRCH, which the standard streams turn into an exception.
char process_state(const std::string& pid) {
  int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return 0;
  std::string stat(buffer, static_cast<std::size_t>(n));
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// connect_vm's steps with the launcher's system replaced by one whose bin directory is `bin`.
kelta_connection::ConnectResult connect_with_bin_dir(const kelta_connection::Json& answer,
                                                     const std::string& vmid,
                                                     const std::filesystem::path& bin,
                                                     std::optional<int> look_ms) {
  using namespace kelta_connection;
  auto data = extract_response_data(answer);
  if (!data) return ConnectResult::error(data.error());
  ConnectionContext context = build_connection_params(*data, read_session_config());
  VmCredentials account = resolve_vm_account(*data, context);
  VmCredentials gateway = resolve_gateway_credentials(account.user, account.password, context);
  FreeRdpParts system = default_freerdp_parts();
  system.bin_dir = bin;
  if (look_ms) {
    // Only the first look moves; the later looks at a running client keep their steps.
    system.sleep = [ms = *look_ms](std::chrono::milliseconds delay) {
      std::this_thread::sleep_for(delay == kFreeRdpCheckDelay ? std::chrono::milliseconds(ms) : delay);
    };
  }
  return launch_freerdp(
      make_session_request(
          *data, context,
          {.account = std::move(account), .gateway = std::move(gateway), .vmid = vmid, .display_name = "Desk"}),
      system);
}

}  // namespace

int main(int argc, char** argv) {
  // A session's end asks for the DPI again on a worker, which may still run at any return.
  kelta_util::SettleWorkAheadAtEnd settle_work_ahead;
  std::optional<std::filesystem::path> bin_dir;
  std::optional<int> look_ms;
  bool dpi_at_open = false;
  std::optional<std::string> retry_user;
  for (;;) {
    const std::string_view arg = argc > 1 ? argv[1] : "";
    if (arg.starts_with("--retry-user=")) {
      retry_user = std::string(arg.substr(std::string_view("--retry-user=").size()));
    } else if (arg.starts_with("--bin-dir=")) {
      bin_dir = arg.substr(std::string_view("--bin-dir=").size());
    } else if (arg == "--dpi-at-open") {
      dpi_at_open = true;
    } else if (arg.starts_with("--look-ms=")) {
      look_ms = std::stoi(std::string(arg.substr(std::string_view("--look-ms=").size())));
    } else {
      break;
    }
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::cerr << "usage: freerdp_driver <answer.json> <protocol> <vmid> [<pid file>]\n";
    return 2;
  }
  kelta_config::init();
  kelta_log::init_logger(kelta_log::LogLevel::Debug);

  std::uint32_t dpi_asked = 0;
  if (dpi_at_open) {
    kelta_system::refresh_dpi().wait();
    dpi_asked = kelta_system::known_dpi();
  }

  const kelta_connection::VmConnectRequest request{.answer = kelta_connection::Json::parse(slurp(argv[1])),
                                                   .protocol = argv[2],
                                                   .vmid = argv[3],
                                                   .display_name = "Desk"};
  auto result = bin_dir || look_ms
                    ? connect_with_bin_dir(request.answer, request.vmid, bin_dir.value_or("/usr/bin"), look_ms)
                    : kelta_connection::connect_vm(request, kelta_connection::read_session_config());
  std::cout << "RESULT " << result.to_string() << std::endl;
  if (retry_user && result.auth_failed()) {
    const char* password = std::getenv("KELTA_RETRY_PASSWORD");
    auto again = kelta_connection::retry_vm(request, {*retry_user, password ? password : ""},
                                            kelta_connection::read_session_config());
    std::cout << "RETRY " << (again ? again->to_string() : "UNREAD " + again.error()) << std::endl;
  }

  if (argc > 4 && result.is_success()) {
    std::string pid = slurp(argv[4]);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    using namespace std::chrono_literals;
    // The fake keeps running a few seconds after the look; give it ample time to end.
    for (int i = 0; i < 1500; ++i) {
      if (process_state(pid) == 0) {
        std::cout << "REAPED" << std::endl;
        if (dpi_at_open) {
          for (int j = 0; j < 500 && kelta_system::known_dpi() == dpi_asked; ++j) std::this_thread::sleep_for(20ms);
          std::cout << "DPI AFTER " << kelta_system::known_dpi() << std::endl;
        }
        return 0;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::cout << "NOT_REAPED state=" << process_state(pid) << std::endl;
  }
  return 0;
}
