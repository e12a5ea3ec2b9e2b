// The "/kelta-ipc:" option probe, the cache of its answers and the probe ahead of the first
// session, with fake clients that record each probe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelta/connection/option_probe.hpp"
#include "kelta/sdk/util/thread_start.hpp"
#include "kelta/sdk/util/work_ahead.hpp"
#include "kelta/testing/support.hpp"

namespace fs = std::filesystem;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;

namespace {

// The option probe's cache is a file of the user's: a FIFO there used to hold the runner up
// before its session, a link to /dev/zero was read until memory ran out. Each is now a read
// error with a WARN, and the client is probed as if nothing were kept.
TEST(OptionProbeCache, AFileThatIsNotWhatItSeemsIsProbedPast) {
  for (auto kind : kelta_testing::kUnusableFiles) {
    SCOPED_TRACE(kelta_testing::unusable_name(kind));
    TempDir dir;
    kelta_testing::write_script(dir.path(), "client", "exit 0");
    ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
    const std::string reason = kelta_testing::put_unusable(kind, kelta_connection::option_probe_cache_file(),
                                                           kelta_connection::max_option_probe_cache_bytes);
    EXPECT_EQ(kelta_testing::run_in_child([&] {
                kelta_testing::bound_child(20);
                bool accepted = false;
                std::string log = kelta_testing::capture_stdout([&] {
                  accepted = kelta_connection::client_accepts_ipc_option((dir.path() / "client").string(), "/tmp/s");
                });
                EXPECT_TRUE(accepted);
                EXPECT_THAT(log, ::testing::HasSubstr("[WARN]"));
                EXPECT_THAT(log, ::testing::HasSubstr("RDP client option cache " +
                                                      kelta_connection::option_probe_cache_file().string() +
                                                      " not read: " + reason));
              }),
              0);
  }
}

// A probe that outlives its limit (a slow terminal's first session) is no acceptance: the
// client runs without the option, which it would otherwise refuse by ending at once, and
// nothing is kept, so the next session asks again.
TEST(OptionProbe, AProbeThatDoesNotFinishInTimeRunsWithoutTheOption) {
  TempDir dir;
  // Holds until told to go (bounded, so a broken probe cannot leave it behind for long).
  kelta_testing::write_script(dir.path(), "client",
                              "i=0; while [ ! -e \"$(dirname \"$0\")/go\" ] && [ $i -lt 400 ]; do "
                              "sleep 0.05; i=$((i+1)); done; exit 0");
  ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  bool accepted = true;
  std::string log = kelta_testing::capture_stdout([&] {
    accepted = kelta_connection::client_accepts_ipc_option((dir.path() / "client").string(), "/tmp/s",
                                                        std::chrono::milliseconds(100));
  });
  kelta_testing::write_file(dir.path() / "go", "");
  EXPECT_FALSE(accepted);
  EXPECT_THAT(log, ::testing::HasSubstr("[WARN]"));
  EXPECT_THAT(log, ::testing::HasSubstr("option probe did not finish in time"));
  EXPECT_FALSE(fs::exists(kelta_connection::option_probe_cache_file()));
  EXPECT_EQ(kelta_connection::probe_ipc_option((dir.path() / "client").string(), "/tmp/s",
                                            std::chrono::seconds(20)),
            kelta_connection::IpcOptionProbe::Accepted);
}

// A client that ignores SIGTERM (a real one once did, halfway through its start) goes with
// the program whose probe started it, however that program ends.
TEST(OptionProbe, TheProbedClientDoesNotOutliveItsProbe) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  kelta_testing::write_script(dir.path(), "client",
                              "trap '' TERM\necho $$ >'" + pid_file.string() + ".new'\nmv '" + pid_file.string() +
                                  ".new' '" + pid_file.string() + "'\nwhile :; do sleep 0.05; done\n");
  ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  const pid_t prober = ::fork();
  ASSERT_GE(prober, 0);
  if (prober == 0) {
    (void)kelta_connection::probe_ipc_option((dir.path() / "client").string(), "/tmp/s", std::chrono::minutes(5));
    ::_exit(0);
  }
  ASSERT_TRUE(kelta_testing::wait_for([&] { return fs::exists(pid_file); }, std::chrono::seconds(40)));
  const pid_t client = static_cast<pid_t>(std::stol(kelta_testing::read_file(pid_file)));
  // The program is stopped without a chance to clean up.
  ASSERT_EQ(::kill(prober, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(prober, &status, 0), prober);
  const bool gone = kelta_testing::wait_for(
      [&] {
        std::string stat;
        try {
          stat = kelta_testing::read_file("/proc/" + std::to_string(client) + "/stat");
        } catch (const std::exception&) {
          return true;
        }
        return stat.find(") Z ") != std::string::npos;
      },
      std::chrono::seconds(20));
  if (!gone) ::kill(client, SIGKILL);
  EXPECT_TRUE(gone) << "the probed client " << client << " outlived its probe";
}

// The cache's lines, one per client: "<accepted> <size> <mtime> <path>"; the paths.
std::vector<std::string> cached_clients() {
  std::vector<std::string> paths;
  const auto file = kelta_connection::option_probe_cache_file();
  if (!fs::exists(file)) return paths;
  std::istringstream in(kelta_testing::read_file(file));
  std::string accepted, size, mtime, path;
  while (in >> accepted >> size >> mtime && std::getline(in, path)) paths.push_back(path.substr(1));
  return paths;
}

// A kept line is used as the cache's writer wrote it, blanks between the numbers as a stream
// reads them, the path (spaces and all) after one blank; any other line is no answer and the
// client is probed. The client answers "accepted" when probed and notes each probe.
TEST(OptionProbeCache, KeptLinesAreReadAsWrittenAndOthersMeanAProbe) {
  TempDir dir;
  ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  fs::create_directories(dir.path() / "a dir");
  const fs::path client = dir.path() / "a dir" / "client";
  kelta_testing::write_script(client.parent_path(), "client", "echo >> \"$0.probes\"; exit 0");
  struct stat st {};
  ASSERT_EQ(::stat(client.c_str(), &st), 0);
  const std::string size = std::to_string(st.st_size);
  const std::string mtime = std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  struct Case {
    std::string text;
    bool probed;
    bool accepted;  // when not probed: the kept answer
  };
  const Case cases[] = {
      {"0 " + size + " " + mtime + " " + client.string() + "\n", false, false},
      {"1 " + size + " " + mtime + " " + client.string(), false, true},
      {"0 1 2 /elsewhere\n\n \t0\t " + size + "  " + mtime + " " + client.string() + "\n", false, false},
      {"2 " + size + " " + mtime + " " + client.string() + "\n", true, true},
      {"0 " + size + "x " + mtime + " " + client.string() + "\n", true, true},
      {"0 " + size + " " + mtime + "\n", true, true},
      {"0 " + size + " " + mtime + " \n", true, true},
      {"0 " + size + " " + mtime + "  " + client.string() + "\n", true, true},  // the path's own space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::create_directories(kelta_connection::option_probe_cache_file().parent_path());
    kelta_testing::write_file(kelta_connection::option_probe_cache_file(), c.text);
    fs::remove(client.string() + ".probes");
    const bool accepted = kelta_connection::client_accepts_ipc_option(client.string(), "/tmp/s",
                                                                      std::chrono::seconds(20));
    EXPECT_EQ(fs::exists(client.string() + ".probes"), c.probed);
    EXPECT_EQ(accepted, c.accepted);
  }
}

// Programs keeping answers at once each keep the others': a keep reads the file again under
// its lock rather than writing back what it read before its probe. Every client here answers
// only once all of them have been started, so each probe has read the cache before any keeps.
TEST(OptionProbeCache, AnswersKeptAtOnceAreAllKept) {
  TempDir dir;
  ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  constexpr int kClients = 8;
  std::vector<std::string> clients;
  for (int i = 0; i < kClients; ++i) {
    const std::string name = "client" + std::to_string(i);
    kelta_testing::write_script(dir.path(), name,
                                "d=$(dirname \"$0\"); touch \"$0.started\"; i=0; "
                                "while [ ! -e \"$d/go\" ] && [ $i -lt 400 ]; do sleep 0.01; i=$((i+1)); done; "
                                "exit " + std::string(i % 2 ? "23" : "0"));
    clients.push_back((dir.path() / name).string());
  }
  std::vector<std::thread> threads;
  for (const auto& client : clients) {
    auto started = kelta_util::start_thread("a probe", [client] {
      (void)kelta_connection::client_accepts_ipc_option(client, "/tmp/s", std::chrono::seconds(20));
    });
    ASSERT_TRUE(started.has_value());
    threads.push_back(std::move(*started));
  }
  EXPECT_TRUE(kelta_testing::wait_for(
      [&] {
        for (const auto& client : clients)
          if (!fs::exists(client + ".started")) return false;
        return true;
      },
      std::chrono::seconds(20)));
  kelta_testing::write_file(dir.path() / "go", "");
  for (auto& t : threads) t.join();
  EXPECT_THAT(cached_clients(), ::testing::UnorderedElementsAreArray(clients));
  // Each answer is the client's own.
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(kelta_connection::client_accepts_ipc_option(clients[i], "/tmp/s"), i % 2 == 0) << clients[i];
}

// The probe ahead asks the clients kelta-connect would start, as it finds them: beside its
// own executable (a link followed to where it lives), then in the system's folder; one
// executable once; nothing at all when no kelta-connect is beside the launcher, which then
// starts the client itself.
// The probe ahead with the launcher in `dir`/exe and the system's programs in `dir`/bin,
// waited for.
void probe_ahead_in(const fs::path& dir) {
  kelta_connection::FreeRdpParts system;
  system.exe_dir = [exe = dir / "exe"] { return std::optional<fs::path>(exe); };
  system.bin_dir = dir / "bin";
  auto done = kelta_connection::probe_ipc_option_ahead({}, system);
  ASSERT_TRUE(done.valid());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(OptionProbeAhead, AsksTheClientsTheSessionRunnerWouldStart) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // under the case's folder; "a -> b" is a link a to b
    std::vector<std::string> probed;  // in the order asked
  };
  const Case cases[] = {
      {"both versions beside kelta-connect",
       {"exe/kelta-connect", "exe/xfreerdp3", "exe/xfreerdp", "bin/xfreerdp3", "bin/xfreerdp"},
       {"exe/xfreerdp3", "exe/xfreerdp"}},
      {"the system's clients", {"exe/kelta-connect", "bin/xfreerdp3", "bin/xfreerdp"}, {"bin/xfreerdp3", "bin/xfreerdp"}},
      {"one client for both versions, asked once", {"exe/kelta-connect", "bin/xfreerdp"}, {"bin/xfreerdp"}},
      {"the session runner's own folder",
       {"exe/kelta-connect -> other/kelta-connect", "other/kelta-connect", "other/xfreerdp3", "exe/xfreerdp3",
        "exe/xfreerdp", "bin/xfreerdp"},
       {"other/xfreerdp3", "bin/xfreerdp"}},
      {"no kelta-connect beside the launcher", {"exe/xfreerdp3", "bin/xfreerdp3", "bin/xfreerdp"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
    for (const std::string& f : c.files) {
      const auto arrow = f.find(" -> ");
      const fs::path path = dir.path() / f.substr(0, arrow);
      fs::create_directories(path.parent_path());
      if (arrow != std::string::npos) {
        fs::create_symlink(dir.path() / f.substr(arrow + 4), path);
      } else {
        // Each probe appends the client's path to "probed".
        kelta_testing::write_script(path.parent_path(), path.filename().string(),
                                    "echo \"$0\" >> \"" + (dir.path() / "probed").string() + "\"; exit 0");
      }
    }
    ASSERT_NO_FATAL_FAILURE(probe_ahead_in(dir.path()));
    std::vector<std::string> expected;
    for (const auto& p : c.probed) expected.push_back((dir.path() / p).string());
    const fs::path probed = dir.path() / "probed";
    std::vector<std::string> got;
    if (fs::exists(probed)) {
      std::istringstream in(kelta_testing::read_file(probed));
      for (std::string line; std::getline(in, line);) got.push_back(line);
    }
    EXPECT_EQ(got, expected);
    EXPECT_THAT(cached_clients(), ::testing::UnorderedElementsAreArray(expected));
  }
}

// The probe ahead has no session socket to name: the one it gives the client lies in the
// user's own cache folder, never in a folder other users may write to; without a home it
// has nowhere to keep an answer and asks nothing.
TEST(OptionProbeAhead, NamesASocketOnlyInTheUsersOwnCacheFolder) {
  struct Case {
    const char* what;
    bool home;
    bool xdg_cache;
    const char* socket_under;  // relative to the case's folder; null: nothing asked
  };
  const Case cases[] = {
      {"the cache folder named by XDG_CACHE_HOME", true, true, "xdg/kelta"},
      {"the home's cache folder", true, false, "home/.cache/kelta"},
      {"no home", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ScopedEnv home("HOME", c.home ? std::optional<std::string>((dir.path() / "home").string()) : std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME",
                    c.xdg_cache ? std::optional<std::string>((dir.path() / "xdg").string()) : std::nullopt);
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "exe");
    kelta_testing::write_script(dir.path() / "exe", "kelta-connect", "exit 0");
    kelta_testing::write_script(dir.path() / "exe", "xfreerdp3",
                                "echo \"$1\" >> \"" + (dir.path() / "options").string() + "\"; exit 0");
    ASSERT_NO_FATAL_FAILURE(probe_ahead_in(dir.path()));
    const fs::path options = dir.path() / "options";
    if (!c.socket_under) {
      EXPECT_FALSE(fs::exists(options));
      continue;
    }
    ASSERT_TRUE(fs::exists(options));
    EXPECT_EQ(kelta_testing::read_file(options),
              "/kelta-ipc:" + (dir.path() / c.socket_under / "option-probe.sock").string() + "\n");
  }
}

// The program's end (settle_work_ahead) stops the probe ahead at its next step, whether it
// still waits to start its clients or one of them runs (which goes with it); nothing is kept.
TEST(OptionProbeAhead, TheProgramsEndStopsItWhereverItIs) {
  struct Case {
    const char* what;
    std::chrono::milliseconds after;
    bool client_runs;
  };
  const Case cases[] = {
      {"waiting to start its clients", std::chrono::minutes(10), false},
      {"while its client runs", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
    fs::create_directories(dir.path() / "exe");
    kelta_testing::write_script(dir.path() / "exe", "kelta-connect", "exit 0");
    const fs::path pid_file = dir.path() / "pid";
    // Runs until killed (bounded, so that a broken stop cannot leave it behind for long).
    kelta_testing::write_script(dir.path() / "exe", "xfreerdp3",
                                "echo $$ >'" + pid_file.string() + ".new'\nmv '" + pid_file.string() + ".new' '" +
                                    pid_file.string() + "'\ni=0; while [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done");
    // A case of its own process each: once settled, a process starts no work ahead again.
    EXPECT_EQ(kelta_testing::run_in_child([&] {
                kelta_connection::FreeRdpParts system;
                system.exe_dir = [exe = dir.path() / "exe"] { return std::optional<fs::path>(exe); };
                system.bin_dir = dir.path() / "bin";
                auto done = kelta_connection::probe_ipc_option_ahead(c.after, system);
                ASSERT_TRUE(done.valid());
                if (c.client_runs) {
                  ASSERT_TRUE(kelta_testing::wait_for([&] { return fs::exists(pid_file); }, std::chrono::seconds(40)));
                }
                kelta_util::settle_work_ahead();
                EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "it still runs";
                if (c.client_runs) {
                  const pid_t client = static_cast<pid_t>(std::stol(kelta_testing::read_file(pid_file)));
                  EXPECT_NE(::kill(client, 0), 0) << "the client " << client << " outlived the probe";
                } else {
                  EXPECT_FALSE(fs::exists(pid_file)) << "a client started";
                }
                EXPECT_THAT(cached_clients(), ::testing::IsEmpty());
              }),
              0);
  }
}

}  // namespace
