#include "kelta/sdk/config/config.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "kelta/sdk/build_config.hpp"
#include "kelta/sdk/config/accessors.hpp"
#include "kelta/sdk/config/schema.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/util/util.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_config;
using json = nlohmann::json;
using kelta_testing::capture_stdout;
using kelta_testing::read_file;
using kelta_testing::run_in_child;
using kelta_testing::ScopedEnv;
using kelta_testing::TempDir;
using kelta_testing::TempHome;
using kelta_testing::write_file;
namespace fs = std::filesystem;

namespace {

fs::path config_file(const TempHome& home) { return home.path() / ".dunmarch" / "keltaconfig.json"; }

json read_json(const fs::path& p) { return json::parse(read_file(p)); }

// Runs init() in a fresh child process and hands the captured log to `check`.
void in_fresh_process(const std::function<void(const std::string& log)>& check) {
  EXPECT_EQ(run_in_child([&] {
              std::string log = capture_stdout([] { init(); });
              check(log);
            }),
            0);
}

}  // namespace

TEST(ConfigLoad, MissingFileGivesDefaultsAndWritesNothingUntilTheFirstChange) {
  TempHome home;
  in_fresh_process([&](const std::string& log) {
    EXPECT_EQ(config_path(), config_file(home));
    EXPECT_NE(log.find("[INFO]"), std::string::npos);
    EXPECT_NE(log.find("[kelta_config] Config file not found, will create on save: " + config_file(home).string()),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(config_file(home)));
    EXPECT_EQ(get_bool("fullscreen"), true);
    EXPECT_EQ(get_string("connecttype"), "kelta");
    EXPECT_EQ(get_string("server"), kelta_build::default_server);
    EXPECT_EQ(get_value("long_press_delay"), json(500));
    EXPECT_EQ(snapshot().size(), config_key_schema().size());

    std::string saved = capture_stdout([] { set_string("username", "alice"); });
    EXPECT_NE(saved.find("Config saved to " + config_file(home).string()), std::string::npos);
    json doc = read_json(config_file(home));
    EXPECT_EQ(doc.size(), config_key_schema().size());
    EXPECT_EQ(doc["username"], "alice");
    EXPECT_EQ(doc["fullscreen"], true);
    struct stat st {};
    ASSERT_EQ(::stat(config_file(home).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  });
}

TEST(ConfigLoad, ExistingFileIsMigratedInMemoryAndKeepsForeignKeys) {
  TempHome home;
  write_file(config_file(home), R"({"contype": "moonlight", "rdp_bpp": "16", "fullscreen": "off"})");
  in_fresh_process([&](const std::string& log) {
    EXPECT_NE(log.find("Config loaded from " + config_file(home).string()), std::string::npos);
    EXPECT_EQ(get_string("connecttype"), "moonlight");
    EXPECT_FALSE(get_value("contype"));
    EXPECT_EQ(get_string("rdp_bpp"), "16");
    EXPECT_EQ(get_bool("fullscreen"), false);
    // Loading never writes.
    EXPECT_EQ(read_file(config_file(home)), R"({"contype": "moonlight", "rdp_bpp": "16", "fullscreen": "off"})");
  });
}

TEST(ConfigLoad, UnparsableFileStartsFreshAndIsKeptAsBrokenCopyOnFirstSave) {
  struct Case {
    std::string content, why;
  } cases[] = {{"{not json", "bad JSON"},
               {"[1, 2]", "array"},
               {"\"text\"", "string"},
               {"{\"password\": \"c2VjcmV0", "cut off inside the saved password"},
               // The JSON library's walks recurse once per level: this once crashed every start.
               {std::string(28000, '['), "28,000 levels of nesting"},
               {"{\"password\": \"c2VjcmV0\", \"x\": " + std::string(65, '[') + std::string(65, ']') + "}",
                "65 levels inside a member"}};
  for (const auto& c : cases) {
    TempHome home;
    write_file(config_file(home), c.content);
    in_fresh_process([&](const std::string& log) {
      EXPECT_NE(log.find("[WARN]"), std::string::npos) << c.why;
      EXPECT_NE(log.find("Config file parse error: "), std::string::npos) << c.why;
      EXPECT_NE(log.find(", starting fresh"), std::string::npos) << c.why;
      EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos) << log;  // the parser's complaint never quotes the file
      EXPECT_EQ(get_bool("autologin"), true) << c.why;
      EXPECT_EQ(read_file(config_file(home)), c.content) << c.why;

      std::string saved = capture_stdout([] { set_bool("debug", true); });
      EXPECT_NE(saved.find("[WARN]"), std::string::npos) << saved;
      EXPECT_EQ(read_file(fs::path(config_file(home).string() + ".broken")), c.content) << c.why;
      EXPECT_EQ(read_json(config_file(home))["debug"], true) << c.why;

      // Only the first save keeps a copy.
      write_file(fs::path(config_file(home).string() + ".broken"), "marker");
      capture_stdout([] { set_bool("debug", false); });
      EXPECT_EQ(read_file(fs::path(config_file(home).string() + ".broken")), "marker");
    });
  }
}

TEST(ConfigLoad, UnreadableFileLeavesTheStoreEmpty) {
  {
    SCOPED_TRACE("invalid UTF-8");
    TempHome home;
    std::string bytes = "{\"username\": \"\xff\xfe\"}";
    write_file(config_file(home), bytes);
    in_fresh_process([&](const std::string& log) {
      EXPECT_NE(log.find("Config file read error: "), std::string::npos) << log;
      EXPECT_TRUE(snapshot().empty());
      EXPECT_FALSE(get_bool_or("fullscreen", false));  // the schema default would be true
      capture_stdout([] { set_string("username", "bob"); });
      EXPECT_EQ(read_file(fs::path(config_file(home).string() + ".broken")), bytes);
      json doc = read_json(config_file(home));
      EXPECT_EQ(doc, json({{"username", "bob"}}));  // only what was set since
    });
  }
  {
    SCOPED_TRACE("a folder in place of the file");
    TempHome home;
    fs::create_directories(config_file(home));
    write_file(config_file(home) / "inside", "keep me");
    in_fresh_process([&](const std::string& log) {
      EXPECT_NE(log.find("Config file read error: "), std::string::npos) << log;
      EXPECT_TRUE(snapshot().empty());
      auto r = save();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("Write config file failed: ")) << r.error();
      EXPECT_EQ(read_file(config_file(home) / "inside"), "keep me");
    });
  }
}

// A FIFO there used to hold the client up before its window for good, a link to /dev/zero was
// read until the memory ran out: each is a read error found without reading it.
TEST(ConfigLoad, AFileThatIsNotWhatItSeemsIsAReadErrorAtOnce) {
  for (auto kind : kelta_testing::kUnusableFiles) {
    SCOPED_TRACE(kelta_testing::unusable_name(kind));
    TempHome home;
    const std::string reason = kelta_testing::put_unusable(kind, config_file(home), kMaxConfigFileBytes);
    EXPECT_EQ(run_in_child([&] {
                kelta_testing::bound_child(10);
                std::string log = capture_stdout([] { init(); });
                EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
                EXPECT_NE(log.find("Config file read error: " + reason), std::string::npos) << log;
                EXPECT_TRUE(snapshot().empty());
              }),
              0);
  }
}

TEST(ConfigLoad, UserProfileWhenHomeIsUnsetAndNoHomeAtAll) {
  TempDir profile;
  {
    ScopedEnv h("HOME", std::nullopt), u("USERPROFILE", profile.path().string());
    in_fresh_process([&](const std::string&) {
      EXPECT_EQ(config_path(), profile.path() / ".dunmarch" / "keltaconfig.json");
    });
  }
  {
    ScopedEnv h("HOME", std::nullopt), u("USERPROFILE", std::nullopt);
    in_fresh_process([&](const std::string&) {
      EXPECT_TRUE(config_path().empty());
      EXPECT_TRUE(snapshot().empty());
      auto r = save();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Config not initialized, call init() first");
      std::string log = capture_stdout([] { set_bool("debug", true); });
      EXPECT_NE(log.find("[WARN]"), std::string::npos);
      EXPECT_NE(log.find("[kelta_config] Auto-save failed after set_bool: Config not initialized, call init() first"),
                std::string::npos)
          << log;
      EXPECT_EQ(get_bool("debug"), true);  // the value stays changed in memory
    });
  }
}

TEST(ConfigStore, TypedReadsNeverCrossTypes) {
  replace_config_map({{"s", "true"}, {"b", true}, {"n", 1}});
  EXPECT_FALSE(get_bool("s"));
  EXPECT_EQ(get_bool_or("s", false), false);
  EXPECT_FALSE(get_string("b"));
  EXPECT_EQ(get_string_or("b", "dflt"), "dflt");
  EXPECT_FALSE(get_string("n"));
  EXPECT_FALSE(get_bool("n"));
  EXPECT_EQ(get_string_or("missing", "x"), "x");
  EXPECT_EQ(get_string("s"), "true");
  EXPECT_EQ(get_bool("b"), true);
}

TEST(ConfigStore, SwitchingSavePasswordOffEmptiesThePassword) {
  TempHome home;
  in_fresh_process([&](const std::string&) {
    capture_stdout([] {
      set_string("password", "c2VjcmV0");
      set_bool("save_password", true);
    });
    EXPECT_EQ(get_string("password"), "c2VjcmV0");
    capture_stdout([] { set_bool("save_password", false); });
    EXPECT_EQ(get_string("password"), "");
    EXPECT_EQ(read_json(config_file(home))["password"], "");
    EXPECT_EQ(read_json(config_file(home))["save_password"], false);
  });
}

TEST(ConfigStore, PrettyFormat) {
  ConfigMap map{{"server", "https://h:1"},
                {"bg", true},
                {"long_press_delay", 500},
                {"nested", json{{"list", json::array({1, "x"})}}},
                {"name", "caf\xC3\xA9 \"q\""}};
  EXPECT_EQ(to_pretty_json(map),
            "{\n"
            "  \"bg\": true,\n"
            "  \"long_press_delay\": 500,\n"
            "  \"name\": \"caf\xC3\xA9 \\\"q\\\"\",\n"
            "  \"nested\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      \"x\"\n"
            "    ]\n"
            "  },\n"
            "  \"server\": \"https://h:1\"\n"
            "}");
  EXPECT_EQ(to_pretty_json({}), "{}");
}

TEST(ConfigStore, FailedSaveLeavesThePreviousFileIntact) {
  TempHome home;
  in_fresh_process([&](const std::string&) {
    capture_stdout([] { set_string("username", "first"); });
    std::string before = read_file(config_file(home));
    // Limit the size a file may grow to (above a log line, below the config file): the next
    // write fails part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      600, 600
    };
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::string log = capture_stdout([] { set_string("username", "second"); });
    EXPECT_NE(log.find("Auto-save failed after set_string: Write config file failed: "), std::string::npos) << log;
    EXPECT_EQ(read_file(config_file(home)), before);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(config_file(home).parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  });
}

TEST(ConfigStore, ConcurrentSettersAllEndUpInTheFile) {
  TempHome home;
  in_fresh_process([&](const std::string&) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 25; ++i) set_string(fmt::format("k_{}_{}", t, i), fmt::format("v{}", i));
      });
    for (auto& th : threads) th.join();
    json doc = read_json(config_file(home));
    for (int t = 0; t < 8; ++t)
      for (int i = 0; i < 25; ++i) EXPECT_EQ(doc[fmt::format("k_{}_{}", t, i)], fmt::format("v{}", i));
  });
}

TEST(ConfigStore, InitConfigLogsThePath) {
  TempHome home;
  EXPECT_EQ(run_in_child([&] {
              std::string log = capture_stdout([] { init_config(); });
              EXPECT_NE(log.find("[ui_config] Config initialized via kelta_config, path: " +
                                 config_file(home).string()),
                        std::string::npos)
                  << log;
            }),
            0);
}

TEST(ConfigStore, ALinkedFileKeepsItsLinkAndItsTargetTakesEverySave) {
  TempHome home;
  TempDir elsewhere;  // stands for another partition
  auto real = elsewhere.path() / "settings" / "real.json";
  write_file(real, R"({"username": "bob"})");
  fs::create_directories(config_file(home).parent_path());
  // A relative link through a second link: the whole chain is followed.
  fs::create_symlink("settings/real.json", elsewhere.path() / "hop.json");
  fs::create_symlink(elsewhere.path() / "hop.json", config_file(home));
  struct stat before {};
  ASSERT_EQ(::stat(real.c_str(), &before), 0);
  const mode_t written_mode = before.st_mode;
  in_fresh_process([&](const std::string&) {
    EXPECT_EQ(get_string("username"), "bob");
    for (const char* name : {"first", "second"}) {
      capture_stdout([&] { set_string("username", name); });
      EXPECT_TRUE(fs::is_symlink(config_file(home)));
      EXPECT_TRUE(fs::is_symlink(elsewhere.path() / "hop.json"));
      EXPECT_EQ(read_json(real)["username"], name);
    }
    // The user's own file: others lose their bits, the group keeps its own.
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u | (written_mode & 0070));
    for (const auto& dir : {config_file(home).parent_path(), real.parent_path()})
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  });
}

TEST(ConfigStore, AFolderTheUserMayNotWriteStillTakesTheChangeInPlace) {
  TempHome home;
  auto dir = config_file(home).parent_path();
  write_file(config_file(home), R"({"username": "bob"})");
  const bool root = ::geteuid() == 0;
  // As root, the case runs as an unprivileged user in a folder owned by root, as seen on a
  // terminal; otherwise as the user in a folder without write permission.
  constexpr uid_t nobody = 65534;
  if (root) {
    ASSERT_EQ(::chown(home.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(config_file(home).c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  } else {
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  }
  EXPECT_EQ(run_in_child([&] {
              if (root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) std::_Exit(3);
              std::string log = capture_stdout([] {
                init();
                set_string("username", "carol");
                set_bool("debug", true);
              });
              EXPECT_EQ(log.find("Auto-save failed"), std::string::npos) << log;
              // One WARN for each save that could not be atomic.
              std::size_t warns = 0;
              for (auto at = log.find("this save is not atomic"); at != std::string::npos;
                   at = log.find("this save is not atomic", at + 1))
                ++warns;
              EXPECT_EQ(warns, 2u) << log;
              json doc = read_json(config_file(home));
              EXPECT_EQ(doc["username"], "carol");
              EXPECT_EQ(doc["debug"], true);
            }),
            0);
  ::chmod(dir.c_str(), 0755);
}

// A FIFO or a link to a device in place of the file: nothing there to copy or to write through.
// The first save puts the file in its place (a save used to fail for good, or, through the link,
// to replace the device itself) and leaves the device alone.
TEST(ConfigStore, ASaveReplacesWhatIsNoRegularFile) {
  for (auto kind : {kelta_testing::Unusable::Fifo, kelta_testing::Unusable::LinkToDevZero}) {
    SCOPED_TRACE(kelta_testing::unusable_name(kind));
    TempHome home;
    kelta_testing::put_unusable(kind, config_file(home), kMaxConfigFileBytes);
    fs::path device;
    if (kind == kelta_testing::Unusable::LinkToDevZero) device = fs::read_symlink(config_file(home));
    EXPECT_EQ(run_in_child([&] {
                kelta_testing::bound_child(10);
                std::string log = capture_stdout([] {
                  init();
                  set_string("username", "carol");
                });
                EXPECT_EQ(log.find("Auto-save failed"), std::string::npos) << log;
                EXPECT_NE(log.find("is not a regular file: no copy kept"), std::string::npos) << log;
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config_file(home))));
                EXPECT_EQ(read_json(config_file(home)), json({{"username", "carol"}}));
              }),
              0);
    if (!device.empty()) {
      EXPECT_TRUE(fs::is_character_file(device)) << device;
    }
  }
}

// Read-only .dunmarch (root's, as terminals set it up) holding the user's file cut short by a
// power cut during an in-place save: no copy can be kept beside it, so it is kept in the home,
// and the file is repaired by the save (every save used to fail, at every start, for good).
TEST(ConfigStore, ACutFileInAFolderOfRootsIsKeptInTheHomeAndRepaired) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a folder of root's and a user of its own";
  constexpr uid_t kUser = 47317;
  TempHome home;
  const std::string cut = "{\"server\": \"https://vdi.exam";
  write_file(config_file(home), cut);
  ASSERT_EQ(::chown(home.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(config_file(home).c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(config_file(home).parent_path().c_str(), 0755), 0);
  EXPECT_EQ(run_in_child([&] {
              kelta_testing::AsUser user(kUser);
              std::string log = capture_stdout([] {
                init();
                set_string("username", "carol");
                set_bool("debug", true);
              });
              EXPECT_EQ(log.find("Auto-save failed"), std::string::npos) << log;
              const fs::path kept = home.path() / ".keltaconfig.json.broken";
              EXPECT_NE(log.find("Unusable config file kept as " + kept.string()), std::string::npos) << log;
              EXPECT_EQ(read_file(kept), cut);
              json doc = read_json(config_file(home));
              EXPECT_EQ(doc["username"], "carol");
              EXPECT_EQ(doc["debug"], true);
            }),
            0);
}

// One configuration shared by two accounts through links to a group-writable file in a setgid
// folder: a save by the account that does not own it writes it in place, so it keeps its
// owner, group and mode (it used to become the saver's own file with mode 0600, and the other
// account then ran on an empty store).
TEST(ConfigStore, AFileOfAnotherUserKeepsItsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for two users of their own";
  constexpr uid_t kOwner = 47318, kSaver = 47319;
  TempHome home;
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
  const fs::path folder = shared.path() / "settings";
  const fs::path real = folder / "keltaconfig.json";
  write_file(real, R"({"username": "bob"})");
  ASSERT_EQ(::chown(folder.c_str(), kOwner, kSaver), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
  ASSERT_EQ(::chown(real.c_str(), kOwner, kSaver), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0664), 0);
  fs::create_directories(config_file(home).parent_path());
  fs::create_symlink(real, config_file(home));
  ASSERT_EQ(::chown(home.path().c_str(), kSaver, kSaver), 0);
  ASSERT_EQ(::chown(config_file(home).parent_path().c_str(), kSaver, kSaver), 0);
  EXPECT_EQ(run_in_child([&] {
              kelta_testing::AsUser user(kSaver);
              std::string log = capture_stdout([] {
                init();
                set_string("username", "carol");
              });
              EXPECT_EQ(log.find("Auto-save failed"), std::string::npos) << log;
            }),
            0);
  EXPECT_EQ(read_json(real)["username"], "carol");
  EXPECT_TRUE(fs::is_symlink(config_file(home)));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_gid, kSaver);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(ConfigLoad, LeftoverTemporaryCopiesOfTheUserAreRemoved) {
  TempHome home;
  auto dir = config_file(home).parent_path();
  write_file(config_file(home), R"({"username": "bob"})");
  write_file(dir / ".keltaconfig.json.tmp-Ab12Cd", R"({"password": "c2VjcmV0"})");
  write_file(dir / ".keltaconfig.json.tmp-zz99yy", "{}");
  // Not one of ours: another name, another length, and a link.
  write_file(dir / ".other.json.tmp-Ab12Cd", "keep");
  write_file(dir / ".keltaconfig.json.tmp-long-name", "keep");
  write_file(home.path() / "target", "keep");
  fs::create_symlink(home.path() / "target", dir / ".keltaconfig.json.tmp-LnK123");
  const bool root = ::geteuid() == 0;
  if (root) {
    write_file(dir / ".keltaconfig.json.tmp-0therU", "keep");
    ASSERT_EQ(::chown((dir / ".keltaconfig.json.tmp-0therU").c_str(), 65534, 65534), 0);
  }
  in_fresh_process([&](const std::string&) {
    EXPECT_EQ(get_string("username"), "bob");
    EXPECT_FALSE(fs::exists(dir / ".keltaconfig.json.tmp-Ab12Cd"));
    EXPECT_FALSE(fs::exists(dir / ".keltaconfig.json.tmp-zz99yy"));
    EXPECT_TRUE(fs::exists(dir / ".other.json.tmp-Ab12Cd"));
    EXPECT_TRUE(fs::exists(dir / ".keltaconfig.json.tmp-long-name"));
    EXPECT_TRUE(fs::is_symlink(dir / ".keltaconfig.json.tmp-LnK123"));
    EXPECT_EQ(read_file(home.path() / "target"), "keep");
    if (root) {
      EXPECT_TRUE(fs::exists(dir / ".keltaconfig.json.tmp-0therU"));
    }
  });
}

namespace {

// A second process of the same user, running `body` (exit status 1 on a failed expectation).
pid_t start_child(const std::function<void()>& body) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One byte through a pipe: a step of one process that another waits for (bounded).
struct Step {
  int fds[2] = {-1, -1};
  Step() { EXPECT_EQ(::pipe(fds), 0); }
  ~Step() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void done() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  bool wait(int ms = 60000) {
    pollfd p{fds[0], POLLIN, 0};
    char c;
    return ::poll(&p, 1, ms) == 1 && ::read(fds[0], &c, 1) == 1;
  }
};

void quiet() {
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  ::close(devnull);
}

}  // namespace

// Texts a server or a user hands over of any size: starring a VM whose name was 300,000
// characters wrote a 301 KB file, which the next start refused, and the terminal came up with
// the default server, no user and no saved password. Each is stored cut, on a character
// boundary, and the next start reads everything back.
TEST(ConfigStore, TextsOfAnySizeAreStoredCutAndTheNextStartReadsThem) {
  TempHome home;
  const std::string huge_name = std::string("x") + [] {
    std::string s;
    for (int i = 0; i < 150000; ++i) s += "\xC3\xA4";  // ä, two bytes each
    return s;
  }();
  struct Case {
    const char* what;
    std::string key;
    std::function<void()> store;
  } cases[] = {
      {"a starred VM's name", "favorite_vm_name", [&] { toggle_favorite_vm("vm-1", huge_name); }},
      {"a starred VM's id", "favorite_vm_id", [&] { toggle_favorite_vm(huge_name, "VM"); }},
      {"a QR login's user name", "username", [&] { set_string("username", huge_name); }},
      {"a typed server address", "server", [&] { set_string("server", huge_name); }},
      {"a key of a newer version", "newer_key", [&] { set_string("newer_key", huge_name); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(config_file(home), R"({"server": "https://kiosk:8443", "username": "kiosk", "autologin": true})");
    in_fresh_process([&](const std::string&) {
      std::string log = capture_stdout(c.store);
      EXPECT_EQ(log.find("Auto-save failed"), std::string::npos) << log.substr(0, 300);
    });
    EXPECT_LE(fs::file_size(config_file(home)), kMaxConfigFileBytes);
    in_fresh_process([&](const std::string& log) {
      EXPECT_NE(log.find("Config loaded from"), std::string::npos) << log.substr(0, 300);
      auto kept = get_string(c.key);
      ASSERT_TRUE(kept);
      const std::size_t limit = stored_text_limit(c.key);
      EXPECT_EQ(*kept, huge_name.substr(0, kelta_util::utf8_prefix_size(huge_name, limit)));
      EXPECT_TRUE(kelta_util::is_valid_utf8(*kept));
      EXPECT_EQ(get_bool("autologin"), true);
      if (c.key != "server") {
        EXPECT_EQ(get_string("server"), "https://kiosk:8443");
      }
    });
  }
  // A long id stays the favourite it was made: starring it again clears it.
  in_fresh_process([&](const std::string&) {
    capture_stdout([&] {
      EXPECT_TRUE(toggle_favorite_vm(huge_name, "VM"));
      EXPECT_FALSE(toggle_favorite_vm(huge_name, "VM"));
    });
    EXPECT_EQ(get_string("favorite_vm_id"), "");
  });
}

// However the texts add up, a save never writes a file larger than a start reads: it warns
// and leaves the previous file, which the next start still reads.
TEST(ConfigStore, ASaveLargerThanAStartReadsKeepsThePreviousFile) {
  TempHome home;
  in_fresh_process([&](const std::string&) {
    capture_stdout([] { set_string("username", "kiosk"); });
    // A control character is written as six: each of these texts renders as 3 KB.
    const std::string text(512, '\x01');
    std::string before, log;
    for (int i = 0; i < 200 && log.empty(); ++i) {
      before = read_file(config_file(home));
      std::string out = capture_stdout([&] { set_string(fmt::format("extra_{}", i), text); });
      if (out.find("Auto-save failed") != std::string::npos) log = out;
    }
    EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
    EXPECT_NE(log.find("Auto-save failed after set_string: Config not written: "), std::string::npos) << log;
    EXPECT_NE(log.find("the previous file is kept"), std::string::npos) << log;
    EXPECT_EQ(read_file(config_file(home)), before);
    EXPECT_LE(before.size(), kMaxConfigFileBytes);
  });
  in_fresh_process([&](const std::string& log) {
    EXPECT_NE(log.find("Config loaded from"), std::string::npos) << log.substr(0, 300);
    EXPECT_EQ(get_string("username"), "kiosk");
  });
}

// Two clients of one user (a kiosk's and one started on another display): each save wrote its
// whole map, so a setting saved in one was reverted by the other's next save. A save now
// writes only what its process changed over what the file holds.
TEST(ConfigStore, TwoProcessesOfOneUserKeepEachOthersSettings) {
  TempHome home;
  write_file(config_file(home), R"({"username": "kiosk", "language": "en-US"})");
  Step loaded, go;
  pid_t first = start_child([&] {
    quiet();
    init();
    set_string("username", "first");  // saved before the second process changes it
    loaded.done();
    ASSERT_TRUE(go.wait());
    toggle_favorite_vm("vm-7", "Seven");
    EXPECT_EQ(get_string("language"), "en-US");  // the running process keeps what it loaded
  });
  ASSERT_TRUE(loaded.wait());
  EXPECT_EQ(run_in_child([&] {
              quiet();
              init();
              EXPECT_EQ(get_string("username"), "first");
              set_string("language", "ru-RU");
              set_string("username", "second");
            }),
            0);
  go.done();
  EXPECT_EQ(wait_child(first), 0);
  json doc = read_json(config_file(home));
  EXPECT_EQ(doc["language"], "ru-RU");
  EXPECT_EQ(doc["username"], "second");
  EXPECT_EQ(doc["favorite_vm_id"], "vm-7");
  EXPECT_EQ(doc["favorite_vm_name"], "Seven");

  // Saving at the same time, each a key after the other: every one ends up in the file.
  Step ready_a, ready_b, start;
  auto writer = [&](char name, Step& ready) {
    return start_child([&, name] {
      quiet();
      init();
      ready.done();
      ASSERT_TRUE(start.wait());
      for (int i = 0; i < 40; ++i) set_string(fmt::format("{}_{}", name, i), "v");
    });
  };
  pid_t a = writer('a', ready_a), b = writer('b', ready_b);
  ASSERT_TRUE(ready_a.wait());
  ASSERT_TRUE(ready_b.wait());
  ASSERT_EQ(::write(start.fds[1], "xx", 2), 2);
  EXPECT_EQ(wait_child(a), 0);
  EXPECT_EQ(wait_child(b), 0);
  doc = read_json(config_file(home));
  for (char name : {'a', 'b'})
    for (int i = 0; i < 40; ++i) EXPECT_EQ(doc[fmt::format("{}_{}", name, i)], "v") << name << i;
  EXPECT_EQ(doc["language"], "ru-RU");
}

// A start while another process of the user is in the middle of a save: the temporary copy
// that save is writing is not a leftover (it was removed, and that save failed).
TEST(ConfigLoad, AStartLeavesTheTemporaryCopyOfASaveUnderWay) {
  TempHome home;
  write_file(config_file(home), R"({"username": "kiosk"})");
  Step writing, go, starting;
  pid_t saver = start_child([&] {
    quiet();
    init();
    set_config_writer([&](const fs::path& path, std::string_view text) {
      // The real write, held between its temporary copy and the rename.
      std::string tmpl = (path.parent_path() / ".keltaconfig.json.tmp-XXXXXX").string();
      int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
      writing.done();
      EXPECT_TRUE(go.wait());
      if (::rename(tmpl.c_str(), path.c_str()) != 0)
        return std::expected<void, std::string>(std::unexpected(std::string(std::strerror(errno))));
      return std::expected<void, std::string>();
    });
    std::string log = capture_stdout([] { set_string("username", "saver"); });
    EXPECT_EQ(log.find("Auto-save failed"), std::string::npos) << log;
  });
  ASSERT_TRUE(writing.wait());
  pid_t starter = start_child([&] {
    quiet();
    starting.done();
    init();
    EXPECT_EQ(get_string("username"), "saver");  // read once that save was done
  });
  ASSERT_TRUE(starting.wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the start is at its load
  go.done();
  EXPECT_EQ(wait_child(saver), 0);
  EXPECT_EQ(wait_child(starter), 0);
  EXPECT_EQ(read_json(config_file(home))["username"], "saver");
}

// A loop of links at the file: the save used to replace a link of the loop, in another
// folder, with a regular file. Only the home's own link is replaced.
TEST(ConfigStore, ALinkLoopAtTheFileReplacesOnlyTheHomesLink) {
  TempHome home;
  TempDir elsewhere;
  fs::create_symlink(elsewhere.path() / "b", elsewhere.path() / "a");
  fs::create_symlink(elsewhere.path() / "a", elsewhere.path() / "b");
  fs::create_directories(config_file(home).parent_path());
  fs::create_symlink(elsewhere.path() / "a", config_file(home));
  in_fresh_process([&](const std::string&) {
    std::string log = capture_stdout([] { set_string("username", "kiosk"); });
    EXPECT_EQ(log.find("Auto-save failed"), std::string::npos) << log;
  });
  EXPECT_TRUE(fs::is_symlink(elsewhere.path() / "a"));
  EXPECT_TRUE(fs::is_symlink(elsewhere.path() / "b"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config_file(home))));
  EXPECT_EQ(read_json(config_file(home))["username"], "kiosk");
}

// A configuration the user shares with a group (group bits set on a file of the user's): a
// save narrowed it to 0600 and locked the group's other accounts out. The file that replaces it
// keeps its group and the group's bits (a new file is 0600, as the first test finds).
TEST(ConfigStore, AFileOfTheUsersKeepsItsGroupAndGroupBits) {
  const bool root = ::geteuid() == 0;
  const gid_t group = root ? 47320 : ::getegid();
  for (mode_t mode : {0640u, 0660u, 0600u, 0664u}) {
    SCOPED_TRACE(mode);
    TempHome home;
    write_file(config_file(home), R"({"username": "kiosk"})");
    ASSERT_EQ(::chown(config_file(home).c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(config_file(home).c_str(), mode), 0);
    in_fresh_process([&](const std::string&) {
      capture_stdout([] { set_string("username", "shared"); });
    });
    struct stat st {};
    ASSERT_EQ(::stat(config_file(home).c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0600u | (mode & 0070));
    EXPECT_EQ(read_json(config_file(home))["username"], "shared");
  }
}
