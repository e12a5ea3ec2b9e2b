// A small program the RDP launcher's process tests copy next to fake client programs, so the
// launcher's own search (beside the running executable) finds them. It runs one connect_vm
// with the real three-second look and prints the result as "RESULT <text>".
//
//   freerdp_driver <answer.json> <protocol word> <vm id> [<pid file>]
//
// With a pid file, after a Success it waits for the process named there to end and prints
// "REAPED" once it has also disappeared from the process table, or "NOT_REAPED" when it
// stays a zombie.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "kelta/connection/connection.hpp"
#include "kelta/sdk/config.hpp"
#include "kelta/sdk/log.hpp"

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 'Z' for a zombie, 0 when the process is gone, another state letter otherwise.
char process_state(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  if (!in) return 0;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: freerdp_driver <answer.json> <protocol> <vmid> [<pid file>]\n";
    return 2;
  }
  kelta_config::init();
  kelta_log::init_logger(kelta_log::LogLevel::Debug);

  auto answer = kelta_connection::Json::parse(slurp(argv[1]));
  auto result = kelta_connection::connect_vm(answer, argv[2], argv[3], "Desk");
  std::cout << "RESULT " << result.to_string() << std::endl;

  if (argc > 4 && result.is_success()) {
    std::string pid = slurp(argv[4]);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    using namespace std::chrono_literals;
    // The fake keeps running a few seconds after the look; give it ample time to end.
    for (int i = 0; i < 1500; ++i) {
      if (process_state(pid) == 0) {
        std::cout << "REAPED" << std::endl;
        return 0;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::cout << "NOT_REAPED state=" << process_state(pid) << std::endl;
  }
  return 0;
}
