// kelta-launch-probe: a test-only driver (never installed) that runs the launcher's entry
// points in a process of its own, so tests see real starts, real paths beside the
// executable and the real log on standard output.
//
//   kelta-launch-probe [--output FILE] [--usr-bin-overlay DIR] [--server-version V] vm ANSWER_FILE PROTOCOL VMID DISPLAY
//   kelta-launch-probe [--output FILE] [--usr-bin-overlay DIR] [--server-version V] direct PROTOCOL HOST USER PASSWORD
//
// --usr-bin-overlay puts DIR/upper over /usr/bin in a private mount namespace (root only), so
// fake clients appear at the fixed /usr/bin paths and whiteouts hide real ones. The last line
// of standard output is "RESULT: " and the result's readable form.
#include "kelta/connection/connection.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/util.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr, "usage: kelta-launch-probe [--usr-bin-overlay DIR] [--server-version V] "
                       "vm ANSWER_FILE PROTOCOL VMID DISPLAY | direct PROTOCOL HOST USER PASSWORD\n");
  return 2;
}

bool overlay_usr_bin(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "probe: mount namespace: %s\n", std::strerror(errno));
    return false;
  }
  std::string options = "lowerdir=/usr/bin,upperdir=" + dir + "/upper,workdir=" + dir + "/work";
  if (::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0) {
    std::fprintf(stderr, "probe: overlay on /usr/bin: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kelta_util::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
  std::string server_version;
  bool has_version = false;
  while (i + 1 < args.size() && args[i].starts_with("--")) {
    if (args[i] == "--usr-bin-overlay") {
      if (!overlay_usr_bin(args[i + 1])) return 3;
    } else if (args[i] == "--output") {
      // Standard output and error go to the file, so clients that keep running (and inherit
      // them) do not hold the test's pipe open.
      int fd = ::open(args[i + 1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return 3;
      ::close(fd);
    } else if (args[i] == "--server-version") {
      server_version = args[i + 1];
      has_version = true;
    } else {
      return usage();
    }
    i += 2;
  }
  if (i >= args.size()) return usage();

  kelta_config::init();
  kelta_log::set_log_level(kelta_log::LogLevel::Debug);
  if (has_version) kelta_config::set_server_version(server_version);

  std::string mode = args[i];
  kelta_connection::ConnectResult result = kelta_connection::ConnectResult::success();
  if (mode == "vm" && args.size() - i == 5) {
    std::ifstream in(args[i + 1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto answer = kelta_connection::Json::parse(text.str(), nullptr, false);
    if (answer.is_discarded()) {
      std::fprintf(stderr, "probe: the answer file is not JSON\n");
      return 2;
    }
    result = kelta_connection::connect_vm(
        {.answer = answer, .protocol = args[i + 2], .vmid = args[i + 3], .display_name = args[i + 4]},
        kelta_connection::read_session_config());
  } else if (mode == "direct" && args.size() - i == 5) {
    result = kelta_connection::connect_direct(
        {.protocol = args[i + 1], .host = args[i + 2], .user = args[i + 3], .password = args[i + 4]},
        kelta_connection::read_session_config());
  } else {
    return usage();
  }
  std::fflush(stdout);
  std::printf("RESULT: %s\n", result.to_string().c_str());
  return 0;
}
