// The system's OpenGL driver, loaded ahead of the window.
//
// Making the window's GL context loads the Mesa driver, one file for every gallium driver
// and LLVM behind it: 130-400 ms and 3,200 page faults here, on the GUI thread, before the
// first frame can be drawn. Loaded on a worker while SDL starts and the client reads its
// configuration, the window's own load finds it in place (the loader knows a file it has
// loaded by any of its names).
#pragma once

#include <filesystem>
#include <optional>

namespace kelta_gui {

// The driver file to load ahead: swrast_dri.so (a name of the one shared driver file) in the
// first folder of `drivers_path` (the driver loader's LIBGL_DRIVERS_PATH, colon-separated)
// that holds it, else in the dri/ folder beside `libgl`, the loaded libGL's path. None when
// neither holds it.
std::optional<std::filesystem::path> gl_driver_to_preload(const std::filesystem::path& libgl,
                                                          const char* drivers_path);

// Starts loading libGL and that driver on a worker; nothing when a load was started already
// or no thread can be spared (the window then loads them itself). A held load begins only
// once release_gl_driver_preload() was called (or, when asked for, at the next fork of the
// process): a load holds the dynamic loader's lock from its start to its end, and every
// other thread's library load, symbol lookup and thread start waits for it meanwhile.
void preload_gl_driver(bool held = false);
// Lets a held load begin; from any thread, and any number of times.
void release_gl_driver_preload();
// Lets a held load begin at the next fork() of this process too, in the forking thread's
// prepare step (never for posix_spawn, which runs no fork handlers).
void release_gl_driver_preload_at_next_fork();
// Waits for a load still running (a held one is let go first): no start-up worker may run
// while the process exits.
void finish_gl_driver_preload();

}  // namespace kelta_gui
