/*
 * Opens a shared library by file name and looks up symbols in an opened one. The loader's own
 * search is tried first, then the directories on the running program's search path one by one.
 */
#include "kelta/sdk/util/program_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstddef>
#include <vector>

namespace kelta_util {

std::expected<void*, std::string> open_program_library(std::string_view name) {
  const std::string file(name);
  if (void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  // Taken before the calls below can replace the loader's message, so the caller learns why the
  // plain name failed.
  const char* text = dlerror();
  auto failed = std::unexpected(fmt::format("cannot load {}: {}", file, text ? text : "unknown error"));
  void* program = dlopen(nullptr, RTLD_NOW);
  Dl_serinfo size{};
  if (!program || dlinfo(program, RTLD_DI_SERINFOSIZE, &size) != 0) return failed;
  // The size includes the path strings behind the header; the extra element makes up for the
  // rounded-down division.
  std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
  auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
  *info = size;
  // This request needs the size and count from the first call already in the buffer.
  if (dlinfo(program, RTLD_DI_SERINFO, info) != 0) return failed;
  for (unsigned i = 0; i < info->dls_cnt; ++i) {
    const std::string dir = info->dls_serpath[i].dls_name;
    if (dir.empty()) continue;
    if (void* handle = dlopen((dir + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  return failed;
}

void* LibraryFunctions::symbol_address(const char* symbol) const { return dlsym(handle_, symbol); }

std::string LibraryFunctions::error() const {
  return missing_.empty() ? std::string() : fmt::format("{} lacks {}", library_, missing_);
}

}  // namespace kelta_util
