// kelta-connect <encrypted_wrapper_args>: runs one RDP or Moonlight session. With "-" in
// place of the record it reads the record from standard input.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "kelta/connect/main.hpp"
#include "kelta/connection/wrapper_args.hpp"
#include "kelta/sdk/util.hpp"

namespace {

// Standard input up to its end, without the line break after the record.
std::optional<std::string> read_record_from_stdin() {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // The record holds passwords: take a copy and clear it from the argument area before
  // anything else runs.
  std::optional<std::string> encrypted;
  if (argc > 1 && argv[1] != nullptr) encrypted = argv[1];
  kelta_connect::wipe_argument_area(argc, argv);
  kelta_util::ignore_sigpipe();
  if (encrypted && *encrypted == kelta_connection::kRecordOnStdin) encrypted = read_record_from_stdin();

  auto result = kelta_connect::connect_main(encrypted);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return *result;
}
