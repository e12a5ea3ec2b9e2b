// N requests issued at once on HTTP_RUNTIME against a local HTTPS stub whose every reply is
// delayed by 200 ms. With requests interleaving on the one worker, the wall time stays near
// one delay rather than N delays.
#include <asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>

#include "kelta/sdk/api/client.hpp"
#include "kelta/sdk/api/runtime.hpp"
#include "kelta/testing/stub_server.hpp"

int main() {
  using namespace std::chrono;
  kelta_testing::StubServer server;
  auto reply = kelta_testing::StubReply::json({{"ok", true}});
  reply.delay = milliseconds(200);
  server.set_reply("GET", "/slow", reply);

  kelta_api::HttpSettings settings;
  settings.user_agent = std::string(kelta_api::kUserAgent);
  settings.ca_file = server.ca_file();
  auto client = kelta_api::KeltaClient::create(server.base_url(), settings);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }

  std::printf("%8s %12s %10s\n", "N", "wall ms", "failures");
  for (int n : {1, 10, 100}) {
    std::atomic<int> left{n};
    std::atomic<int> failures{0};
    std::promise<void> all_done;
    auto start = steady_clock::now();
    for (int i = 0; i < n; ++i) {
      kelta_api::HTTP_RUNTIME->spawn([&, c = *client]() -> asio::awaitable<void> {
        auto r = co_await c.get("/slow");
        if (!r) failures.fetch_add(1);
        if (left.fetch_sub(1) == 1) all_done.set_value();
      });
    }
    all_done.get_future().wait();
    auto ms = duration_cast<duration<double, std::milli>>(steady_clock::now() - start).count();
    std::printf("%8d %12.1f %10d\n", n, ms, failures.load());
  }
  return 0;
}
