#pragma once
// The boundary between kelta-connect and its credential window, which is a module of its own
// (libkelta-connect-window.so, on the GUI toolkit: SDL, OpenGL, Dear ImGui, FreeType and the
// picture decoders). A session loads it, and the libraries under it, only when the window
// opens: most sessions never ask again, and none should wait at its start for a toolkit it
// does not draw with. The module takes the program's own translation store, log and stop
// signals (kelta-connect exports its symbols for it).

#include <expected>
#include <optional>
#include <string>

#include "kelta/connect/app.hpp"

namespace kelta_connect {

inline constexpr const char* kCredentialWindowModule = "libkelta-connect-window.so";
inline constexpr const char* kCredentialWindowModuleEntry = "kelta_connect_credential_window";

struct CredentialWindowCalls {
  // show_credential_dialog's work, on this thread.
  std::expected<CredentialReply, std::string> (*show)(const std::string& username,
                                                      const std::optional<std::string>& message);
};

// The window itself (credential_window.cpp), which the module hands out.
std::expected<CredentialReply, std::string> open_credential_window(
    const std::string& username, const std::optional<std::string>& message);

}  // namespace kelta_connect

// The module's one entry point.
extern "C" const kelta_connect::CredentialWindowCalls* kelta_connect_credential_window();
