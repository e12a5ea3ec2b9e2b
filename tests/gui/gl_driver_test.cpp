#include "kelta/gui/gl_driver.hpp"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include "kelta/testing/support.hpp"

using namespace kelta_gui;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

bool driver_loaded(const fs::path& driver) {
  struct Look {
    fs::path want;
    bool found = false;
  } look{fs::canonical(driver)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* l = static_cast<Look*>(data);
        std::error_code ec;
        if (info->dlpi_name && *info->dlpi_name && fs::equivalent(info->dlpi_name, l->want, ec)) l->found = true;
        return 0;
      },
      &look);
  return look.found;
}

// The system's driver the preload would load, as the preload finds it; none (and why) when
// this machine has no libGL or no Mesa driver beside it.
std::optional<fs::path> system_driver(std::string& why) {
  void* gl = dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
  link_map* map = nullptr;
  if (!gl || dlinfo(gl, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) {
    why = "no libGL here";
    return std::nullopt;
  }
  auto driver = gl_driver_to_preload(map->l_name, std::getenv("LIBGL_DRIVERS_PATH"));
  if (!driver) why = std::string("no Mesa driver beside ") + map->l_name;
  return driver;
}

}  // namespace

// The loader's own folder list comes first, in its order; the dri/ folder beside libGL after
// it; only a regular file counts.
TEST(GlDriverToPreload, FollowsTheLoadersFoldersThenLibGlsOwn) {
  kelta_testing::TempDir dir;
  const fs::path lib = dir.path() / "lib";
  const fs::path libgl = lib / "libGL.so.1";
  touch(libgl);
  touch(dir.path() / "first" / "swrast_dri.so");
  touch(dir.path() / "second" / "swrast_dri.so");
  fs::create_directories(dir.path() / "folder-named-like-it" / "swrast_dri.so");
  const std::string first = (dir.path() / "first").string(), second = (dir.path() / "second").string();
  const std::string missing = (dir.path() / "none").string();
  const std::string not_file = (dir.path() / "folder-named-like-it").string();

  struct Case {
    const char* what;
    std::optional<std::string> drivers_path;
    bool beside_libgl;  // whether lib/dri/swrast_dri.so exists
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"beside libGL", std::nullopt, true, lib / "dri" / "swrast_dri.so"},
      {"nothing anywhere", std::nullopt, false, std::nullopt},
      {"the loader's folder first", first, true, dir.path() / "first" / "swrast_dri.so"},
      {"the first folder that holds it", missing + ":" + second + ":" + first, true,
       dir.path() / "second" / "swrast_dri.so"},
      {"empty entries skipped", "::" + second, false, dir.path() / "second" / "swrast_dri.so"},
      {"no listed folder holds it", missing + ":" + not_file, true, lib / "dri" / "swrast_dri.so"},
      {"a folder of that name is no driver", not_file, false, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(lib / "dri");
    if (c.beside_libgl) touch(lib / "dri" / "swrast_dri.so");
    EXPECT_EQ(gl_driver_to_preload(libgl, c.drivers_path ? c.drivers_path->c_str() : nullptr), c.want) << c.what;
  }
  // A bare library name (not found on a path) has no folder beside it.
  EXPECT_EQ(gl_driver_to_preload("libGL.so.1", nullptr), std::nullopt);
}

// The preload leaves the system's driver loaded in the process, so the window's own load of
// it finds it in place.
TEST(GlDriverPreload, LeavesTheSystemsDriverLoaded) {
  std::string why;
  auto driver = system_driver(why);
  if (!driver) GTEST_SKIP() << why;
  ASSERT_FALSE(driver_loaded(*driver)) << "loaded before the preload";
  preload_gl_driver();
  finish_gl_driver_preload();
  EXPECT_TRUE(driver_loaded(*driver));
  preload_gl_driver();  // a second call starts nothing and returns
  finish_gl_driver_preload();
}

// A held preload loads nothing until it is let go: by a call, by the next fork of the
// process when that was asked for (the session bus's start forks once SDL has bound its
// D-Bus library), or by the wait at the end. Each case runs in a child of its own: a
// preload is made once per process.
TEST(GlDriverPreload, AHeldPreloadWaitsUntilItIsLetGo) {
  std::string why;
  auto driver = system_driver(why);
  if (!driver) GTEST_SKIP() << why;
  ASSERT_FALSE(driver_loaded(*driver)) << "loaded before the preload";

  enum class LetGo { ByCall, ByFork, ByFinish };
  for (LetGo how : {LetGo::ByCall, LetGo::ByFork, LetGo::ByFinish}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exit 1: loaded while held; 2: not loaded once let go.
      preload_gl_driver(/*held=*/true);
      if (how == LetGo::ByFork) release_gl_driver_preload_at_next_fork();
      // Longer than the driver's load takes anywhere here (130-400 ms).
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      if (driver_loaded(*driver)) _exit(1);
      if (how == LetGo::ByCall) release_gl_driver_preload();
      if (how == LetGo::ByFork) {
        const pid_t grandchild = fork();
        if (grandchild == 0) _exit(0);
        waitpid(grandchild, nullptr, 0);
      }
      // The load is let go now: a wait that found it held would not tell the cases apart.
      if (how != LetGo::ByFinish) {
        for (int i = 0; i < 300 && !driver_loaded(*driver); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!driver_loaded(*driver)) _exit(2);
      }
      finish_gl_driver_preload();
      _exit(driver_loaded(*driver) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "case " << static_cast<int>(how)
        << (WEXITSTATUS(status) == 1 ? ": loaded while held" : ": not loaded once let go");
  }
}
