#pragma once
// Libraries of the programs' own, and system libraries, that are loaded when first needed
// rather than with the program, found where a linked one would be.

#include <expected>
#include <string>
#include <string_view>

namespace kelta_util {

// dlopen(name) with RTLD_NOW | RTLD_LOCAL, looked up as the dynamic loader looks up a linked
// library (LD_LIBRARY_PATH, the program's run path, the system's directories); where that
// fails, each directory the loader searches for the program itself is tried with the full
// path (run times that put themselves between the caller and dlopen, as the address
// sanitizer's does, make dlopen leave out the program's own run path). The handle, or
// "cannot load {name}: {the loader's text of the first attempt}".
std::expected<void*, std::string> open_program_library(std::string_view name);

// Binds function pointers to the symbols of a loaded library, noting the first it lacks.
class LibraryFunctions {
 public:
  LibraryFunctions(void* handle, std::string_view library) : handle_(handle), library_(library) {}

  template <typename F>
  void bind(F& slot, const char* symbol) {
    slot = reinterpret_cast<F>(symbol_address(symbol));
    if (!slot && missing_.empty()) missing_ = symbol;
  }

  // "{library} lacks {symbol}" for the first symbol not found; empty when all were.
  std::string error() const;

 private:
  void* symbol_address(const char* symbol) const;

  void* handle_;
  std::string library_;
  std::string missing_;
};

// A module of the programs' own: the table of calls its one entry point (a function without
// arguments returning `const Calls*`) hands out, or why there is none.
template <typename Calls>
struct ProgramModule {
  const Calls* calls = nullptr;
  std::string error;  // why it did not load
};

template <typename Calls>
ProgramModule<Calls> load_program_module(std::string_view library, const char* entry_symbol) {
  ProgramModule<Calls> m;
  auto handle = open_program_library(library);
  if (!handle) {
    m.error = handle.error();
    return m;
  }
  LibraryFunctions functions(*handle, library);
  const Calls* (*entry)() = nullptr;
  functions.bind(entry, entry_symbol);
  if (m.error = functions.error(); !m.error.empty()) return m;
  m.calls = entry();
  return m;
}

}  // namespace kelta_util
