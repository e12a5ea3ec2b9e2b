/*
 * Keeps one process-wide client in a slot behind a reader-writer lock. Initialising replaces the
 * client under the exclusive lock, while fetching it and setting its token take the shared one.
 * Lock failures come back as error text, except when setting a token, where they are dropped.
 */
#include "kelta/sdk/api/slot.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

namespace kelta_api {

ApiClientSlot& api_client_slot() {
  static ApiClientSlot* slot = new ApiClientSlot();  // never destroyed
  return *slot;
}

std::expected<void, std::string> init_api_client(ApiClientSlot& slot, std::string_view base_url) {
  // Built before the lock is taken, so a failure here leaves the earlier client in place and
  // readers don't wait for it.
  auto client = KeltaClient::create(base_url);
  if (!client) return std::unexpected(client.error());
  try {
    std::unique_lock lock(slot.mutex);
    slot.client = std::move(*client);
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("api client write lock: {}", e.what()));
  }
  return {};
}

std::expected<KeltaClient, std::string> get_api_client(ApiClientSlot& slot) {
  try {
    std::shared_lock lock(slot.mutex);
    if (!slot.client) {
      return std::unexpected(std::string("KeltaClient not initialized, call init_api_client first"));
    }
    return *slot.client;
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("api client read lock: {}", e.what()));
  }
}

void set_api_token(ApiClientSlot& slot, std::string token) {
  try {
    std::shared_lock lock(slot.mutex);
    if (slot.client) slot.client->set_token(std::move(token));
  } catch (const std::system_error&) {
  }
}

std::expected<void, std::string> init_api_client(std::string_view base_url) {
  return init_api_client(api_client_slot(), base_url);
}

}  // namespace kelta_api
