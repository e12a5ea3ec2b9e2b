// Build step: turns the locale files into the C++ data compiled into kelta-i18n.
// Usage: kelta-i18n-generate <output.cpp> <code>=<file.json>...
#include <cstdio>
#include <string>
#include <vector>

#include "kelta/i18n/locale_source.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <output.cpp> <code>=<file.json>...\n", argv[0]);
    return 2;
  }
  std::vector<kelta_i18n::LocaleSourceFile> inputs;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "kelta-i18n-generate: expected <code>=<file>, got \"%s\"\n", argv[i]);
      return 2;
    }
    inputs.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
  }
  auto done = kelta_i18n::generate_catalogue_source(argv[1], inputs);
  if (!done) {
    std::fprintf(stderr, "kelta-i18n-generate: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
