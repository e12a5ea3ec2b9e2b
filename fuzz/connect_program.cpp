// kelta-connect from its entry on, in this process: the input is a session record's
// plaintext, encrypted as kelta-client hands it over, and goes through connect_main as the
// program's main calls it (decryption, both readings of the record, the session kind, the
// language) into the RDP or Moonlight session. The clients are looked for in an empty folder
// and the USB library cannot be had, so every road ends in an error, the last ones when the
// client's command line has been built and its start fails; nothing waits for a client, a
// display or the network. A sanitizer's report, a crash and a hang are findings, and so are a
// session that ends well without a client and one that leaves a descriptor or its socket
// folder behind (the next input would start from a changed process).
// The program's main does more only with its own process: it clears its arguments, hides its
// memory and reads "-" from standard input; that stays with the program's own tests.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "harness.hpp"
#include "kelta/connect/app.hpp"
#include "kelta/sdk/cipher/cipher.hpp"
#include "kelta/usbredir/service.hpp"

namespace {

struct Folders {
  std::filesystem::path run;        // XDG_RUNTIME_DIR: the session's socket folder goes here
  std::filesystem::path no_client;  // empty: the clients' paths point into it
  kelta_usb::SysfsUsbTables* usb_devices = nullptr;
};

const Folders& folders() {
  static const Folders f = [] {
    const auto& scratch = kelta_fuzz::scratch_dir();
    Folders made{scratch / "run", scratch / "no-client", nullptr};
    const auto home = scratch / "home";
    std::filesystem::create_directories(made.run);
    std::filesystem::permissions(made.run, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::filesystem::create_directories(made.no_client);
    std::filesystem::create_directories(scratch / "sys");
    // A file where the log folder would go: the program then logs to standard output alone
    // (made /dev/null below), and a long run does not fill memory with its log file.
    std::filesystem::create_directories(home / ".dunmarch");
    kelta_fuzz::write_file(home / ".dunmarch" / "logs", "");
    made.usb_devices = new kelta_usb::SysfsUsbTables(scratch / "sys");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", made.run.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("LANG", "C.UTF-8", 1);
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    kelta_fuzz::require(out >= 0 && ::dup2(out, STDOUT_FILENO) == STDOUT_FILENO);
    ::close(out);
    return made;
  }();
  return f;
}

kelta_connect::SessionParts parts() {
  kelta_connect::SessionParts h;
  const auto& f = folders();
  h.find_client = [&f](std::string_view version) -> std::optional<std::filesystem::path> {
    return f.no_client / (version == "3" ? "xfreerdp3" : "xfreerdp");
  };
  h.find_moonlight = [&f]() -> std::optional<std::filesystem::path> { return f.no_client / "moonlight"; };
  // No client ran, so none can have refused the credentials.
  h.ask_credentials = [](const std::string&, const std::optional<std::string>&)
      -> std::expected<kelta_connect::CredentialReply, std::string> { std::abort(); };
  h.usb_environment = [&f] {
    kelta_usb::UsbWorkerEnvironment env;
    env.create_backend = []() -> kelta_usb::UsbResult<std::unique_ptr<kelta_usb::UsbBackend>> {
      return std::unexpected(kelta_usb::UsbredirError{
          kelta_usb::UsbredirError::Kind::ConnectionFailed, "no USB library in the harness"});
    };
    env.sysfs = f.usb_devices;
    return env;
  };
  return h;
}

// The entries of a folder ("." and ".." not counted); /proc/self/fd counts the descriptor
// that reads it, the same each time.
std::size_t entries(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  kelta_fuzz::require(d != nullptr);
  std::size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

KELTA_FUZZ_SETUP {
  (void)folders();
  return 0;
}

KELTA_FUZZ_ENTRY {
  static const kelta_connect::SessionParts session_hooks = parts();
  const std::string record = kelta_cipher::encrypt_hex(kelta_fuzz::text_of(data, size));
  const std::size_t descriptors = entries("/proc/self/fd");

  const auto result = kelta_connect::connect_main(record, session_hooks);

  kelta_fuzz::require(!result.has_value());
  kelta_fuzz::require(entries("/proc/self/fd") == descriptors);
  kelta_fuzz::require(entries(folders().run) == 0);
  return 0;
}
