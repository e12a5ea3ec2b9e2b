// What both programs do first, before anything opens a file or reads a secret.
#pragma once

namespace kelta_process_start {

// Reopens any of the standard descriptors 0, 1 and 2 that is closed onto /dev/null, so the
// next file opened (the log file, a socket) never takes its number and receives what is
// written to standard output or error. Returns false when /dev/null cannot be opened.
bool ensure_standard_descriptors();

// Marks the process not dumpable: no core file, and no other process of the same user may
// read its memory through ptrace or /proc/PID/mem. It holds passwords, tokens and session
// records. Returns false when the kernel refuses.
bool keep_memory_private();

}  // namespace kelta_process_start
