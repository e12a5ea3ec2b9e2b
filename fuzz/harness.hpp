// Shared by the fuzz harnesses: each defines LLVMFuzzerTestOneInput and calls one of the
// project's real readers of outside input with the bytes. A harness whose reader needs a
// toolkit, a HOME or a folder makes it in LLVMFuzzerInitialize, which runs once per process
// before the first input: the fuzzer then starts every run from a process that has it, and
// runs many inputs in each one, so the entry must leave nothing behind that changes the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
#define KELTA_FUZZ_ENTRY extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
#define KELTA_FUZZ_SETUP extern "C" int LLVMFuzzerInitialize(int*, char***)

namespace kelta_fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property the reader promises; a broken one aborts like a sanitizer finding.
inline void require(bool ok) {
  if (!ok) std::abort();
}

// A private folder made once per process, for readers that take a path or HOME.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelta-fuzz-XXXXXX").string();
    require(::mkdtemp(tmpl.data()) != nullptr);
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(static_cast<bool>(out));
}

}  // namespace kelta_fuzz
