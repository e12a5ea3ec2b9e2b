/*
 * Opens a shared library by name, first through the dynamic linker's own search and then, if that
 * fails, in the main program's library search directories, in their order.
 */
#include "kelta/sdk/program_library.hpp"

#include <dlfcn.h>

#include <cstddef>
#include <vector>

namespace kelta_util {

void* open_program_library(std::string_view name, std::string& error) {
  const std::string file(name);
  if (void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  const char* text = dlerror();
  // Holds the first failure's text, and stays set even when a later directory yields a handle.
  error = text ? text : "unknown error";
  void* program = dlopen(nullptr, RTLD_NOW);
  Dl_serinfo size{};
  if (!program || dlinfo(program, RTLD_DI_SERINFOSIZE, &size) != 0) return nullptr;
  // The path list has a variable length; max_align_t units keep it aligned and the extra one
  // covers the division's remainder.
  std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
  auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
  *info = size;
  if (dlinfo(program, RTLD_DI_SERINFO, info) != 0) return nullptr;
  for (unsigned i = 0; i < info->dls_cnt; ++i) {
    const std::string dir = info->dls_serpath[i].dls_name;
    if (dir.empty()) continue;
    if (void* handle = dlopen((dir + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  return nullptr;
}

}  // namespace kelta_util
