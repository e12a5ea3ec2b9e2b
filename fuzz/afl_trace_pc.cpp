// `make fuzz` compiles every file with GCC's -fsanitize-coverage=trace-pc, which calls this at
// the start of every basic block; it counts the edge from the block before into AFL++'s
// coverage map, as AFL++'s own instrumentation does. AFL++'s runtime (linked into every
// program of that build) provides the map: a dummy until the fuzzer hands over its shared one.
// A shared module finds the map in the program that loads it, or counts nothing.
#include <cstdint>

extern "C" {

extern std::uint8_t* __afl_area_ptr __attribute__((weak));
// The start of the program this copy is linked into (the linker defines it).
extern const char __ehdr_start __attribute__((visibility("hidden")));

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  // The runtime's dummy map and the fuzzer's have 2^16 entries.
  constexpr std::uintptr_t mask = (1u << 16) - 1;
  static thread_local std::uintptr_t previous;
  if (&__afl_area_ptr == nullptr) return;
  // Offsets, not addresses: the program is loaded at another address at each start (a
  // resumed run, a restarted fork server), and the same block must count at the same place.
  std::uintptr_t block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                         reinterpret_cast<std::uintptr_t>(&__ehdr_start);
  block = (block ^ (block >> 16)) & mask;
  __afl_area_ptr[block ^ previous]++;
  previous = block >> 1;
}

}  // extern "C"
