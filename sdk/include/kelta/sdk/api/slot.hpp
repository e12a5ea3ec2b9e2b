// The process-wide API client slot: the client every request task copies at its start.
// Created empty on first use, never destroyed.
#pragma once

#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kelta/sdk/api/client.hpp"

namespace kelta_api {

struct ApiClientSlot {
  std::shared_mutex mutex;
  std::optional<KeltaClient> client;
};

ApiClientSlot& api_client_slot();

// Handle so the slot reads as API_CLIENT->client under API_CLIENT->mutex.
struct ApiClientHandle {
  ApiClientSlot& operator*() const { return api_client_slot(); }
  ApiClientSlot* operator->() const { return &api_client_slot(); }
};
inline constexpr ApiClientHandle API_CLIENT{};

// Builds a client for `base_url` and replaces the one `slot` holds (the new client starts
// without a token). On a build failure the held client stays and the error is returned
// unchanged.
std::expected<void, std::string> init_api_client(ApiClientSlot& slot, std::string_view base_url);

// A copy of the client `slot` holds; fails before the first successful init_api_client.
std::expected<KeltaClient, std::string> get_api_client(ApiClientSlot& slot);

// Stores the token in the client `slot` holds, so every copy of it sends the token from now
// on. Without a held client the token is dropped.
void set_api_token(ApiClientSlot& slot, std::string token);

// The same on the process-wide slot, at start-up.
std::expected<void, std::string> init_api_client(std::string_view base_url);

}  // namespace kelta_api
