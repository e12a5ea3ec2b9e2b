/*
 * Checks the slot that hands out the current API client, and which clients see a token set through
 * it. A client taken from the slot shares its token store with the one still held there, until a
 * new client with a store of its own takes its place. The process-wide slot keeps its content from
 * one test to the next, so tests that use it put in a client first, or run in a child process when
 * they need it empty. Tokens are read back from the client and, with a stub server, from the
 * header actually sent.
 */
#include "kelta/sdk/api/slot.hpp"

#include <gtest/gtest.h>

#include "kelta/sdk/api/runtime.hpp"
#include "kelta/testing/run_task.hpp"
#include "kelta/testing/stub_server.hpp"
#include "kelta/testing/support.hpp"

using namespace kelta_api;
using kelta_testing::StubReply;
using kelta_testing::StubServer;

namespace {

// Sends one GET and returns the Authorization header the stub received. Old requests are cleared
// first, or the count and reqs[0] would belong to an earlier call.
std::optional<std::string> auth_seen(StubServer& server, const KeltaClient& client) {
  server.clear_requests();
  auto r = kelta_testing::run_task(HTTP_RUNTIME->executor(), client.get("/x"));
  EXPECT_TRUE(r) << r.error();
  auto reqs = server.requests();
  EXPECT_EQ(reqs.size(), 1u);
  // EXPECT_EQ doesn't stop the function, so the empty case still has to be kept away from reqs[0].
  return reqs.empty() ? std::nullopt : reqs[0].header("Authorization");
}

}  // namespace

TEST(ApiClientSlot, EmptyBeforeTheFirstInit) {
  // A fresh process: the slot may already be filled by other cases of this binary.
  int status = kelta_testing::run_in_child([] {
    auto c = get_api_client(api_client_slot());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "KeltaClient not initialized, call init_api_client first");
    set_api_token(api_client_slot(), "lost");  // no client held: nothing happens
    EXPECT_FALSE(get_api_client(api_client_slot()));
  });
  EXPECT_EQ(status, 0);
}

TEST(ApiClientSlot, TokenAndReplacementRules) {
  ASSERT_TRUE(init_api_client("https://127.0.0.1:9/"));
  auto held = get_api_client(api_client_slot());
  ASSERT_TRUE(held);
  // The trailing slash given to init is dropped from the base URL.
  EXPECT_EQ(held->base_url(), "https://127.0.0.1:9");
  EXPECT_EQ(held->token(), std::nullopt);

  set_api_token(api_client_slot(), "first");
  EXPECT_EQ(held->token(), "first");  // a copy taken earlier sees it
  auto copy = get_api_client(api_client_slot());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->token(), "first");

  set_api_token(api_client_slot(), "second");  // while a task holds a copy
  EXPECT_EQ(copy->token(), "second");

  // Even with the same address, init puts in a new client, which starts without a token.
  ASSERT_TRUE(init_api_client("https://127.0.0.1:9"));
  auto fresh = get_api_client(api_client_slot());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->token(), std::nullopt);
  EXPECT_EQ(copy->token(), "second");  // the old client keeps its own store

  // Reaches just the client now in the slot: fresh changes to "third", while copy stays at
  // "second".
  set_api_token(api_client_slot(), "third");
  EXPECT_EQ(fresh->token(), "third");
  EXPECT_EQ(copy->token(), "second");
}

TEST(ApiClientSlot, CopiesSendTheTokenOnTheWire) {
  StubServer server;
  server.set_reply("GET", "/x", StubReply::json({{"ok", true}}));
  // The slot's own client would not trust the stub's certificate: hold one alike that does.
  HttpSettings settings;
  settings.user_agent = std::string(kUserAgent);
  settings.ca_file = server.ca_file();
  auto made = KeltaClient::create(server.base_url(), settings);
  ASSERT_TRUE(made);
  {
    // Writing the client directly goes around init_api_client, so the slot's mutex is taken here.
    // The block releases it before the slot is read again.
    std::unique_lock lock(API_CLIENT->mutex);
    API_CLIENT->client = *made;
  }
  // Taken before the token is set, to show that a copy held earlier sends it too.
  auto before = get_api_client(api_client_slot());
  ASSERT_TRUE(before);
  set_api_token(api_client_slot(), "tok");
  EXPECT_EQ(auth_seen(server, *before), "Bearer tok");
  auto after = get_api_client(api_client_slot());
  ASSERT_TRUE(after);
  EXPECT_EQ(auth_seen(server, *after), "Bearer tok");
  {
    std::unique_lock lock(API_CLIENT->mutex);
    API_CLIENT->client = *KeltaClient::create(server.base_url(), settings);
  }
  auto replaced = get_api_client(api_client_slot());
  ASSERT_TRUE(replaced);
  // The new client sends no Authorization header at all, while the replaced one still works and
  // keeps sending its token.
  EXPECT_EQ(auth_seen(server, *replaced), std::nullopt);
  EXPECT_EQ(auth_seen(server, *before), "Bearer tok");
  // Let go of the stub's connections before it stops.
  ASSERT_TRUE(init_api_client("https://127.0.0.1:9"));
}

TEST(ApiClientSlot, ASlotOfItsOwnIsApartFromTheProcessWideOne) {
  // Clears out a token that an earlier test may have left, which the nullopt check on shared below
  // depends on.
  ASSERT_TRUE(init_api_client("https://127.0.0.1:9"));
  ApiClientSlot own;
  auto empty = get_api_client(own);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "KeltaClient not initialized, call init_api_client first");

  // A different address from the process-wide client's, so a mix-up of the two slots shows in
  // base_url as well as in the token.
  ASSERT_TRUE(init_api_client(own, "https://127.0.0.2:9/"));
  set_api_token(own, "own");
  auto mine = get_api_client(own);
  auto shared = get_api_client(api_client_slot());
  ASSERT_TRUE(mine);
  ASSERT_TRUE(shared);
  EXPECT_EQ(mine->base_url(), "https://127.0.0.2:9");
  EXPECT_EQ(mine->token(), "own");
  EXPECT_EQ(shared->base_url(), "https://127.0.0.1:9");
  EXPECT_EQ(shared->token(), std::nullopt);

  set_api_token(api_client_slot(), "shared");  // the process-wide token leaves the own slot's alone
  EXPECT_EQ(get_api_client(own)->token(), "own");
}
