// The management-server client of a test: one for the stub server, trusting its certificate.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "kelta/sdk/api/client.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/testing/stub_server.hpp"

namespace kelta_testing {

// `slot` holds a client of `server`, without a token.
inline void hold_stub_client(const StubServer& server, kelta_api::ApiClientSlot& slot) {
  kelta_api::HttpSettings settings;
  settings.user_agent = std::string(kelta_api::kUserAgent);
  if (server.base_url().starts_with("https")) settings.ca_file = server.ca_file();
  auto made = kelta_api::KeltaClient::create(server.base_url(), settings);
  ASSERT_TRUE(made) << made.error();
  std::unique_lock lock(slot.mutex);
  slot.client = *made;
}

}  // namespace kelta_testing
