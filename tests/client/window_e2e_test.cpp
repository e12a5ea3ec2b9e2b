// The real kelta-client in a virtual X server: window, class, icon, screenshot, widget dump,
// a first frame drawn over the whole window, and a clean exit on SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelta/testing/support.hpp"
#include "kelta/testing/virtual_display.hpp"

// Last: its macros (None, Success) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;
namespace fs = std::filesystem;

namespace {

using kelta_testing::wait_for;
std::string run(const std::string& cmd) { return kelta_testing::shell_output(cmd); }
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err = {}) {
  return kelta_testing::spawn_to_files(argv, out, err);
}

}  // namespace

TEST(WindowEndToEnd, OpensDrawsAndEndsCleanly) {
  kelta_testing::TempHome home;
  kelta_testing::TempDir work;
  kelta_testing::VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.name().empty());
  const std::string display = xvfb.name();

  kelta_testing::ScopedEnv d("DISPLAY", display);
  kelta_testing::ScopedEnv dump("KELTA_UI_DUMP", (work.path() / "ui.jsonl").string());
  kelta_testing::ScopedEnv lang("LANG", "C");
  auto cwd = fs::current_path();
  fs::current_path(work.path());
  pid_t client = spawn({KELTA_CLIENT_BIN, "--info"}, work.path() / "client.log");
  fs::current_path(cwd);
  ASSERT_GT(client, 0);

  std::string items;
  ASSERT_TRUE(wait_for([&] {
    items = fs::exists(work.path() / "ui.jsonl") ? kelta_testing::read_file(work.path() / "ui.jsonl") : "";
    return items.find("\"label\":\"Login\"") != std::string::npos;
  }, std::chrono::seconds(30)))
      << kelta_testing::read_file(work.path() / "client.log");
  EXPECT_NE(items.find("\"window\":\"##login_screen\""), std::string::npos) << items;

  std::string prefix = "DISPLAY=" + display + " ";
  std::string wid = run(prefix + "xdotool search --name 'KELTA Thin Client' | head -1");
  ASSERT_FALSE(wid.empty());
  wid.pop_back();
  // A fresh configuration asks for full screen; with no window manager to carry that out,
  // the client covers the screen itself.
  std::string info;
  EXPECT_TRUE(wait_for([&] {
    info = run(prefix + "xwininfo -id " + wid);
    return info.find("-geometry 1400x1000+0+0") != std::string::npos;
  }, std::chrono::seconds(20))) << info;
  std::string props = run(prefix + "xprop -id " + wid + " WM_NAME");
  EXPECT_NE(props.find("\"KELTA Thin Client\""), std::string::npos) << props;
  // Window-manager rules match the application's name.
  std::string klass = run(prefix + "xprop -id " + wid + " WM_CLASS");
  EXPECT_NE(klass.find("WM_CLASS(STRING) = \"KELTA\", \"KELTA\""), std::string::npos) << klass;
  std::string icon = run(prefix + "xprop -id " + wid + " _NET_WM_ICON | head -c 200");
  EXPECT_NE(icon.find("Icon ("), std::string::npos) << icon;

  auto shot = work.path() / "shot.png";
  run(prefix + "/usr/bin/import -window " + wid + " " + shot.string());
  std::string spread = run("/usr/bin/convert " + shot.string() + " -format '%[fx:standard_deviation]' info:");
  EXPECT_GT(std::atof(spread.c_str()), 0.01) << spread;

  kill(client, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(client, &status, 0), client);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto log = kelta_testing::read_file(work.path() / "client.log");
  EXPECT_NE(log.find("Footer初始化"), std::string::npos);
  EXPECT_NE(log.find("Kelta Systems v"), std::string::npos);
  EXPECT_FALSE(fs::exists(work.path() / "imgui.ini"));
  EXPECT_FALSE(fs::exists(home.path() / "imgui.ini"));
}

// The client covers the 1400x1000 screen; its first presented frame is drawn at that size, not
// at the size the window was made with (1200x800) and replaced only by a later frame: a strip
// at the right edge, outside 1200x800, shows in the first frame what it shows 2 s later.
TEST(WindowEndToEnd, TheFirstFrameFillsTheWholeWindow) {
  kelta_testing::TempHome home;
  kelta_testing::TempDir work;
  kelta_testing::VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.name().empty());
  Display* dpy = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(dpy, nullptr);
  // The pixels of a 4x40 strip at the right edge, beside the middle of the screen.
  auto strip = [dpy] {
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), 1392, 480, 4, 40, AllPlanes, ZPixmap);
    if (!image) return pixels;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 4; ++x) pixels.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return pixels;
  };
  const auto before = strip();

  const auto dump = work.path() / "ui.jsonl";
  kelta_testing::ScopedEnv d("DISPLAY", xvfb.name());
  kelta_testing::ScopedEnv ui("KELTA_UI_DUMP", dump.string());
  kelta_testing::ScopedEnv lang("LANG", "C");
  pid_t client = spawn({KELTA_CLIENT_BIN, "--info"}, work.path() / "client.log");
  ASSERT_GT(client, 0);
  // The dump is written once the first frame was handed to the X server.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dump) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(fs::exists(dump)) << kelta_testing::read_file(work.path() / "client.log");
  const auto first = strip();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto settled = strip();

  kill(client, SIGTERM);
  int status = 0;
  waitpid(client, &status, 0);
  XCloseDisplay(dpy);
  ASSERT_EQ(first.size(), 160u);
  EXPECT_NE(settled, before);  // the client did draw there
  EXPECT_EQ(first, settled);
}
