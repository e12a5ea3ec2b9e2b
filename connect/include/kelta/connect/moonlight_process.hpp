// kelta-connect's handle on the Moonlight client: the twin of RdpProcess without run state,
// session switches or socket option. Every observed exit is reported.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelta/connect/rdp_process.hpp"

namespace kelta_connect {

// The logged form of Moonlight's argument list: each argument in double quotes, separated by
// ", ", in square brackets; the value of a "--password=" argument masked.
std::string moonlight_args_for_log(const std::vector<std::string>& args);

// "moonlight" beside the running executable, else "/usr/bin/moonlight". The working
// directory is never searched. The second form looks in `exe_dir`, then `bin_dir`: the first
// hands it own_executable_dir() and /usr/bin.
std::optional<std::filesystem::path> find_moonlight_executable();
std::optional<std::filesystem::path> find_moonlight_executable(
    const std::optional<std::filesystem::path>& exe_dir, const std::filesystem::path& bin_dir);

// The directory of the running executable (from /proc/self/exe).
std::optional<std::filesystem::path> own_executable_dir();

class MoonlightProcess {
 public:
  MoonlightProcess();
  ~MoonlightProcess();
  MoonlightProcess(const MoonlightProcess&) = delete;
  MoonlightProcess& operator=(const MoonlightProcess&) = delete;

  void set_exit_callback(ExitCallback callback);
  void set_error_callback(ErrorCallback callback);

  // Starts the client; the error is "failed to spawn <path>: <reason>", also passed to the
  // error callback (there is no exit report for a failed start).
  std::expected<void, std::string> spawn(const std::string& client_path,
                                         const std::vector<std::string>& args);

 private:
  struct Cells;
  std::shared_ptr<Cells> cells_;
};

}  // namespace kelta_connect
