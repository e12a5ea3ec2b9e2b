#include "kelta/gui/gl_driver.hpp"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>

#include <fstream>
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
  void* gl = dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!gl) GTEST_SKIP() << "no libGL here";
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(gl, RTLD_DI_LINKMAP, &map), 0);
  auto driver = gl_driver_to_preload(map->l_name, std::getenv("LIBGL_DRIVERS_PATH"));
  if (!driver) GTEST_SKIP() << "no Mesa driver beside " << map->l_name;
  ASSERT_FALSE(driver_loaded(*driver)) << "loaded before the preload";
  preload_gl_driver();
  finish_gl_driver_preload();
  EXPECT_TRUE(driver_loaded(*driver));
  preload_gl_driver();  // a second call starts nothing and returns
  finish_gl_driver_preload();
}
