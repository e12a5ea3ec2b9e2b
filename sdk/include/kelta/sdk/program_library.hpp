#pragma once
// Libraries of the programs' own that are loaded when first needed rather than with the
// program, found where a linked one would be.

#include <string>
#include <string_view>

namespace kelta_util {

// dlopen(name) with RTLD_NOW | RTLD_LOCAL, looked up as the dynamic loader looks up a linked
// library (LD_LIBRARY_PATH, the program's run path, the system's directories); where that
// fails, each directory the loader searches for the program itself is tried with the full
// path (run times that put themselves between the caller and dlopen, as the address
// sanitizer's does, make dlopen leave out the program's own run path). The handle, or null
// with `error` holding the loader's text of the first attempt.
void* open_program_library(std::string_view name, std::string& error);

}  // namespace kelta_util
