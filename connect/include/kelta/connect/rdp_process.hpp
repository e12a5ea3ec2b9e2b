// kelta-connect's handle on the RDP client: builds its command line, starts it with both
// output streams piped, keeps the last lines of its output, waits for it on a thread of its
// own, names its exit code and reports the end through two callbacks. Dropping the handle
// kills a client that still runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelta_connect {

// Called with the exit code of a run (-1 for a signal or a failed start); from any thread.
using ExitCallback = std::function<void(std::int32_t)>;
// Called with an error text; from any thread.
using ErrorCallback = std::function<void(std::string_view)>;

enum class RdpRunState { Idle, Running, Exited };

// The RDP client's name for an exit code ("UNRECOGNIZED" for codes it does not name).
std::string_view xfreerdp_exit_name(std::int32_t code);

// The English message for an exit code; none for a normal end (0, 1, 2, 11).
std::optional<std::string> rdp_exit_message(std::int32_t code);

// The session switches kelta-connect puts before the record's own RDP arguments.
struct RdpSwitches {
  bool fullscreen = false;
  bool multimon = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> socket_path;
  bool menubar = false;
};

// The whole argv of a start: the client itself (no wrapper program: one exec less per
// start, and the readers take its lines as they come), the display switches,
// "/kelta-ipc:<socket>", the floatbar switch, then `args`.
std::vector<std::string> rdp_command_line(const std::string& client_path,
                                          const std::vector<std::string>& args,
                                          const RdpSwitches& switches);

class RdpProcess {
 public:
  RdpProcess();
  // Kills a client that still runs; its wait thread still reports that end.
  ~RdpProcess();
  RdpProcess(const RdpProcess&) = delete;
  RdpProcess& operator=(const RdpProcess&) = delete;

  void set_exit_callback(ExitCallback callback);
  void set_error_callback(ErrorCallback callback);

  // Starts the client. A failed start reports itself to both callbacks (on this thread)
  // before the error "failed to spawn <path>: <reason>" is returned.
  std::expected<void, std::string> spawn(const std::string& client_path,
                                         const std::vector<std::string>& args,
                                         const RdpSwitches& switches);

  RdpRunState state() const;

 private:
  struct Cells;
  std::shared_ptr<Cells> cells_;
};

}  // namespace kelta_connect
