// kelta-connect <encrypted_wrapper_args>: runs one RDP or Moonlight session. With "-" in
// place of the record it reads the record from standard input.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "kelta/connect/session_start.hpp"
#include "kelta/sdk/process/start.hpp"
#include "kelta/connection/freerdp.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/connection/wrapper_args.hpp"
#include "kelta/sdk/util/util.hpp"

namespace {

// A record is a few KiB: standard input past this is no record, and reading on (from
// /dev/zero, say) would only fill memory.
constexpr std::size_t kMaxRecordOnStdin = 1u << 20;

// Standard input up to its end, without the line break after the record; an error past
// kMaxRecordOnStdin bytes. A read error gives no record.
std::expected<std::optional<std::string>, std::string> read_record_from_stdin() {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > kMaxRecordOnStdin - text.size())
      return std::unexpected(fmt::format("standard input longer than {} bytes", kMaxRecordOnStdin));
    text.append(buf, static_cast<std::size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Logged as well as printed: kelta-client starts the runner with its own standard error,
// which on a terminal nobody reads, so the log is where its user can look (the texts carry
// no record bytes). The status tells the launcher that the runner, not the RDP client, failed.
int runner_failure(const std::string& error) {
  kelta_log::log_fmt(kelta_log::LogLevel::Error, "connect", "{}", error);
  std::fprintf(stderr, "Error: %s\n", error.c_str());
  return kelta_connection::kSessionRunnerFailureStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard descriptor would hand its number to the
  // log file. And before the record is read: its secrets stay out of core files and out of
  // other processes' reach.
  kelta_process_start::ensure_standard_descriptors();
  kelta_process_start::keep_memory_private();
  // The record holds passwords: take a copy and clear it from the argument area before
  // anything else runs.
  std::optional<std::string> encrypted;
  if (argc > 1 && argv[1] != nullptr) encrypted = argv[1];
  kelta_connect::wipe_argument_area(argc, argv);
  kelta_util::ignore_sigpipe();
  if (encrypted && *encrypted == kelta_connection::kRecordOnStdin) {
    auto record = read_record_from_stdin();
    if (!record) return runner_failure(record.error());
    encrypted = std::move(*record);
  }

  auto result = kelta_connect::connect_main(encrypted);
  if (!result) return runner_failure(result.error());
  return *result;
}
