// Helpers for the tests that start real programs: the probe driver, fake clients that record
// their argv, and /usr/bin overlays for the probe's private mount namespace.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelta/sdk/process/process.hpp"
#include "kelta/testing/support.hpp"

namespace launch_test {

namespace fs = std::filesystem;

inline const fs::path kProbe = KELTA_LAUNCH_PROBE;

// A fake client: records its argv (without argv[0]), NUL-separated, in `record` once it is
// complete, then exits with `exit_code`.
inline fs::path write_fake_client(const fs::path& dir, const std::string& name, const fs::path& record,
                                  int exit_code = 0) {
  return kelta_testing::write_script(
      dir, name,
      // The runner's "-": the record comes on standard input, kept beside the arguments.
      "[ \"$*\" = - ] && cat > '" + record.string() + ".stdin'\n"
      "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record.string() + ".tmp'\n"
      "mv '" + record.string() + ".tmp' '" + record.string() + "'\n"
      "exit " + std::to_string(exit_code) + "\n");
}

// The argv a fake client recorded, once it has (the client runs on its own after the launch
// returns); nothing when it never ran.
inline std::optional<std::vector<std::string>> wait_for_record(const fs::path& record,
                                                               std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(record)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string bytes = kelta_testing::read_file(record);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// An overlay for /usr/bin in the probe's namespace: fakes go into upper(), hide() whites out
// a real program.
class UsrBinOverlay {
 public:
  UsrBinOverlay() {
    fs::create_directories(dir_.path() / "upper");
    fs::create_directories(dir_.path() / "work");
  }
  fs::path root() const { return dir_.path(); }
  fs::path upper() const { return dir_.path() / "upper"; }
  void hide(const std::string& name) const {
    ::mknod((upper() / name).c_str(), S_IFCHR | 0000, makedev(0, 0));
  }

 private:
  kelta_testing::TempDir dir_;
};

inline bool can_overlay() { return ::geteuid() == 0; }

struct ProbeRun {
  int exit_code = -1;
  std::string out;     // standard output: the log and the RESULT line
  std::string result;  // the text after "RESULT: "
};

inline ProbeRun run_probe(const std::vector<std::string>& args, const fs::path& home,
                          const std::vector<kelta_process::EnvChange>& env = {},
                          const fs::path& probe = kProbe) {
  kelta_testing::TempDir out_dir;
  fs::path out_file = out_dir.path() / "out";
  std::vector<std::string> argv = {probe.string(), "--output", out_file.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  kelta_process::RunOptions options;
  options.env = {{"HOME", home.string()}, {"USERPROFILE", std::nullopt}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  ProbeRun run;
  auto out = kelta_process::run_capture(argv, options);
  if (!out) return run;
  run.exit_code = out->status.code().value_or(-1);
  run.out = fs::exists(out_file) ? kelta_testing::read_file(out_file) : std::string();
  auto at = run.out.rfind("RESULT: ");
  if (at != std::string::npos) {
    run.result = run.out.substr(at + 8);
    while (!run.result.empty() && run.result.back() == '\n') run.result.pop_back();
  }
  return run;
}

// A configuration file under the given home.
inline void write_config(const fs::path& home, const std::string& json) {
  fs::create_directories(home / ".dunmarch");
  kelta_testing::write_file(home / ".dunmarch" / "keltaconfig.json", json);
}

}  // namespace launch_test
