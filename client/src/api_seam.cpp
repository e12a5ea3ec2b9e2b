#include "kelta/client/api_seam.hpp"

namespace kelta_client {

// The API module is not linked into this build yet: no run time is entered (nothing in the
// shell spawns tasks) and the client is reported missing, which start-up logs and survives.
std::expected<void, std::string> enter_main_runtime() { return {}; }

std::expected<void, std::string> start_api_client(std::string_view) {
  return std::unexpected(std::string("the API module is not part of this build"));
}

}  // namespace kelta_client
