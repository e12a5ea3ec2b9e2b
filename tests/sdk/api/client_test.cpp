#include "kelta/sdk/api/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/thread_start.hpp"
#include "kelta/testing/support.hpp"
#include "kelta/testing/run_task.hpp"
#include "kelta/testing/stub_server.hpp"

using kelta_api::ApiResult;
using kelta_api::HttpSettings;
using kelta_api::KeltaClient;
using kelta_testing::Gate;
using kelta_testing::StubReply;
using kelta_testing::StubServer;
using Json = nlohmann::ordered_json;

namespace {

// The client's own settings, with the stub's certificate as the one trusted authority.
HttpSettings trusting(const StubServer& server) {
  HttpSettings s;
  s.user_agent = std::string(kelta_api::kUserAgent);
  s.ca_file = server.ca_file();
  return s;
}

KeltaClient client_for(const StubServer& server, std::string base = {}) {
  auto c = KeltaClient::create(base.empty() ? server.base_url() : base, trusting(server));
  EXPECT_TRUE(c.has_value());
  return *c;
}

ApiResult get(const KeltaClient& c, std::string path) {
  return kelta_testing::run_task(kelta_api::HTTP_RUNTIME->executor(), c.get(std::move(path)));
}

std::expected<std::string, std::string> get_text(const KeltaClient& c, std::string path) {
  return kelta_testing::run_task(kelta_api::HTTP_RUNTIME->executor(), c.get_text(std::move(path)));
}

ApiResult post(const KeltaClient& c, std::string path, std::optional<Json> body) {
  return kelta_testing::run_task(kelta_api::HTTP_RUNTIME->executor(),
                                 c.post(std::move(path), std::move(body)));
}


// Waits (bounded) until the server has recorded `n` requests.
void wait_for_requests(const StubServer& server, std::size_t n) {
  for (int i = 0; i < 5000 && server.requests().size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

TEST(KeltaClientUrl, TrailingSlashesOfTheBaseAreRemoved) {
  struct Case {
    std::string base, expected_base;
  } cases[] = {
      {"https://h:1", "https://h:1"},
      {"https://h:1/", "https://h:1"},
      {"https://h:1///", "https://h:1"},
      {"https://h:1/prefix//", "https://h:1/prefix"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto client = KeltaClient::create(c.base);
    ASSERT_TRUE(client) << c.base;
    EXPECT_EQ(client->base_url(), c.expected_base) << c.base;
    EXPECT_EQ(client->url("/api/custom/login"), c.expected_base + "/api/custom/login") << c.base;
  }
}

TEST(KeltaClientRequest, SendsTheHeadersAndTheTokenAsStored) {
  StubServer server;
  server.set_reply("GET", "/api/x", StubReply::json({{"ok", true}}));

  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> seen_by_server;  // what arrives (trailing blanks are not kept)
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"abc.def", "Bearer abc.def"},
      {"", "Bearer"},
  };
  for (const auto& c : cases) {
    KeltaClient client = client_for(server);
    if (c.token) client.set_token(*c.token);
    server.clear_requests();
    auto r = get(client, "/api/x");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json({{"ok", true}}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/x");
    EXPECT_EQ(reqs[0].header("Authorization"), c.seen_by_server);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("User-Agent"), "KELTA-SDK/1.0");
  }
}

TEST(KeltaClientRequest, PostSendsCompactJsonInStoredOrderOrNoBody) {
  StubServer server;
  server.set_reply("POST", "/api/custom/login", StubReply::json({{"success", true}}));
  KeltaClient client = client_for(server);

  Json body = Json::object();
  body["username"] = "zo\xC3\xAB@kelta";
  body["password"] = "p\"w\\d\n";
  body["a"] = Json::array({1, 2});
  ASSERT_TRUE(post(client, "/api/custom/login", body));
  ASSERT_TRUE(post(client, "/api/custom/login", std::nullopt));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{\"username\":\"zo\xC3\xAB@kelta\",\"password\":\"p\\\"w\\\\d\\n\",\"a\":[1,2]}");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
}

TEST(KeltaClientRequest, StatusAndBodyGiveTheDocumentedResults) {
  StubServer server;
  KeltaClient client = client_for(server);
  struct Case {
    int status;
    std::string body;
    std::optional<Json> value;  // expected success value
    std::string error;          // expected error otherwise
  } cases[] = {
      {503, "busy", std::nullopt, "HTTP 503: busy"},
      {404, "", std::nullopt, "HTTP 404: "},
      {500, "{\"error\":\"x\"}", std::nullopt, "HTTP 500: {\"error\":\"x\"}"},
      {418, "bad \xFF byte", std::nullopt, "HTTP 418: bad \xEF\xBF\xBD byte"},
      {200, "", std::nullopt, ""},
      {200, " \t\r\n{}\n ", Json::object(), ""},
      {200, "{} x", std::nullopt, "{} x"},
      {200, "not json", std::nullopt, "not json"},
      {200, "{\"a\":1}{\"b\":2}", std::nullopt, "{\"a\":1}{\"b\":2}"},
      {200, "\xEF\xBB\xBF{}", std::nullopt, "\xEF\xBB\xBF{}"},
      {200, "<html>\xC3(</html>", std::nullopt, "<html>\xEF\xBF\xBD(</html>"},
      {200, "{\"name\":\"a\xFF" "b\"}", Json({{"name", "a\xEF\xBF\xBD" "b"}}), ""},
      {201, "[1,\"two\",null]", Json::array({1, "two", nullptr}), ""},
      {299, "\"text\"", Json("text"), ""},
      {300, "x", std::nullopt, "HTTP 300: x"},
  };
  for (const auto& c : cases) {
    server.set_reply("GET", "/s", StubReply::text(c.status, c.body));
    auto r = get(client, "/s");
    if (c.value) {
      ASSERT_TRUE(r) << c.status << " " << c.body << ": " << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.status << " " << c.body;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(KeltaClientRequest, RepliesNestedDeeperThanTheLimitAreRefused) {
  // 28,000 "[" overflowed the stack of the JSON library's recursive walks.
  StubServer server;
  KeltaClient client = client_for(server);
  auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  const std::string at_limit = nested(63, "{\"a\":", "}");  // 63 objects and the array inside
  const std::string allowed = at_limit.substr(0, 63 * 5) + "[\"[[[{\"]" + at_limit.substr(63 * 5);
  server.set_reply("GET", "/ok", StubReply::text(200, allowed));
  auto ok = get(client, "/ok");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->dump(), allowed);
  for (const std::string& body : {nested(65, "[", "]"), nested(65, "{\"k\":", "}").insert(65 * 5, "1"),
                                  std::string(28000, '['), "{\"data\":" + nested(64, "[", "]") + "}"}) {
    server.set_reply("GET", "/deep", StubReply::text(200, body));
    auto r = get(client, "/deep");
    ASSERT_FALSE(r) << body.size();
    EXPECT_EQ(r.error(), body);
  }
}

TEST(KeltaClientRequest, DuplicateKeyKeepsFirstPositionWithTheLaterValue) {
  StubServer server;
  server.set_reply("GET", "/d", StubReply::text(200, R"({"b":1,"a":2,"b":{"x":3},"c":4})"));
  KeltaClient client = client_for(server);
  auto r = get(client, "/d");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"b":{"x":3},"a":2,"c":4})");
}

TEST(KeltaClientToken, UnauthorizedClearsTheTokenOfEveryCopy) {
  StubServer server;
  server.set_reply("GET", "/vm", StubReply::text(401, "expired"));
  server.set_reply("GET", "/ok", StubReply::json(Json::object()));
  KeltaClient first = client_for(server);
  KeltaClient second = first;
  first.set_token("t1");
  EXPECT_EQ(second.token(), "t1");

  auto r = get(second, "/vm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "UNAUTHORIZED: Token expired or invalid");
  EXPECT_TRUE(kelta_api::is_unauthorized(r.error()));
  EXPECT_EQ(first.token(), std::nullopt);

  ASSERT_TRUE(get(first, "/ok"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t1");
  EXPECT_EQ(reqs[1].header("Authorization"), std::nullopt);

  // A client from another create call has a store of its own.
  KeltaClient other = client_for(server);
  other.set_token("mine");
  EXPECT_EQ(first.token(), std::nullopt);
}

TEST(KeltaClientToken, UnauthorizedKeepsATokenStoredWhileTheRequestWasInFlight) {
  StubServer server;
  auto gate = std::make_shared<Gate>();
  StubReply reply = StubReply::text(401, "");
  reply.hold = gate;
  server.set_reply("GET", "/vm", reply);
  KeltaClient client = client_for(server);
  client.set_token("old");

  std::promise<ApiResult> result;
  kelta_api::HTTP_RUNTIME->spawn([&result, client]() -> asio::awaitable<void> {
    result.set_value(co_await client.get("/vm"));
  });
  wait_for_requests(server, 1);
  client.set_token("new");  // a fresh login while the old request is still out
  gate->open();
  auto r = result.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "UNAUTHORIZED: Token expired or invalid");
  EXPECT_EQ(client.token(), "new");
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer old");
}

TEST(KeltaClientToken, BodyCutShortIsAReadFailureAndLeavesTheToken) {
  StubServer server;
  KeltaClient client = client_for(server);
  client.set_token("keep");
  for (int status : {401, 200, 500}) {
    StubReply reply = StubReply::text(status, std::string(400, 'x'));
    reply.cut_after = 10;
    server.set_reply("GET", "/cut", reply);
    auto r = get(client, "/cut");
    ASSERT_FALSE(r) << status;
    EXPECT_TRUE(r.error().starts_with("Read body failed: ")) << status << ": " << r.error();
    EXPECT_EQ(client.token(), "keep") << status;
  }
}

TEST(KeltaClientToken, TokenThatIsNotAHeaderValueIsNeverSent) {
  StubServer server;
  server.set_reply("GET", "/x", StubReply::json(Json::object()));
  KeltaClient client = client_for(server);
  const std::string bad[] = {"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3), "a\x01z",
                             "tab\there", "del\x7f"};
  for (const auto& token : bad) {
    client.set_token(token);
    auto r = get(client, "/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Request failed: the access token is not a valid header value");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(KeltaClientFailure, UnusableAddressesFailAsRequestFailed) {
  StubServer server;
  const int port = server.port();
  server.stop();  // nothing listens there any more
  const std::string bases[] = {
      "///",                                        // empty base
      "127.0.0.1:" + std::to_string(port),          // no scheme: not guessed
      "ftp://127.0.0.1:" + std::to_string(port),    // not http or https
      "https://127.0.0.1:" + std::to_string(port),  // connection refused
      "http://exa mple.invalid",                    // not parsable
  };
  for (const auto& base : bases) {
    auto client = KeltaClient::create(base);
    ASSERT_TRUE(client) << base;
    auto r = get(*client, "/api/custom/login");
    ASSERT_FALSE(r) << base;
    EXPECT_TRUE(r.error().starts_with("Request failed: ")) << base << " -> " << r.error();
    EXPECT_GT(r.error().size(), std::string("Request failed: ").size()) << base;
  }
}

TEST(KeltaClientTls, CertificateIsVerifiedUnlessVerificationIsOff) {
  StubServer server;
  server.set_reply("GET", "/x", StubReply::json({{"v", 1}}));

  // The client's default settings: the self-signed certificate is not trusted.
  auto defaults = KeltaClient::create(server.base_url());
  ASSERT_TRUE(defaults);
  auto r = get(*defaults, "/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();

  HttpSettings off;
  off.verify_tls = false;
  auto lax = KeltaClient::create(server.base_url(), off);
  ASSERT_TRUE(lax);
  EXPECT_TRUE(get(*lax, "/x"));

  HttpSettings pinned = trusting(server);
  auto trusted = KeltaClient::create(server.base_url(), pinned);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(get(*trusted, "/x"));
  // Only the last request reached the handler: the refused ones ended in the handshake.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Readying the TLS layer sends nothing: no connection reaches the client's server (a plain
// listener here, which would see any). A request after it verifies as before: the pinned
// authority is trusted, the system's alone does not trust the stub.
TEST(KeltaClientTls, ReadyingSendsNothingAndRequestsStillVerify) {
  kelta_testing::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  StubServer server;
  server.set_reply("GET", "/x", StubReply::json({{"v", 1}}));
  const std::string silent = "https://127.0.0.1:" + std::to_string(listener.port());
  HttpSettings off;
  off.verify_tls = false;
  for (const HttpSettings& settings : {trusting(server), HttpSettings{}, off}) {
    auto quiet = KeltaClient::create(silent, settings);
    ASSERT_TRUE(quiet);
    quiet->ready_tls();
  }
  // The worker has done the readying once a task queued after it has run.
  auto after = kelta_testing::run_task(kelta_api::HTTP_RUNTIME->executor(),
                                       []() -> asio::awaitable<int> { co_return 1; }());
  EXPECT_EQ(after, 1);
  EXPECT_FALSE(listener.connection_waiting(std::chrono::milliseconds(200)));

  auto trusted = client_for(server);
  trusted.ready_tls();
  EXPECT_TRUE(get(trusted, "/x"));
  auto defaults = KeltaClient::create(server.base_url());
  ASSERT_TRUE(defaults);
  defaults->ready_tls();
  auto refused = get(*defaults, "/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Request failed: ")) << refused.error();
  EXPECT_EQ(server.requests().size(), 1u);
}

// The verifying transfers share the trust store read from an authority's file; a file changed
// in place (the same path, another certificate) is read again: the new authority is trusted
// at once, and the old one no longer, in the asynchronous and the blocking form alike.
TEST(KeltaClientTls, AnAuthorityFileChangedInPlaceIsReadAgain) {
  StubServer first, second;
  for (auto* s : {&first, &second}) s->set_reply("GET", "/x", StubReply::json({{"v", 1}}));
  kelta_testing::TempDir tmp;
  const auto file = tmp.path() / "authority.pem";
  HttpSettings settings;
  settings.ca_file = file;
  auto client = [&](const StubServer& s) {
    auto c = KeltaClient::create(s.base_url(), settings);  // its own connections, so a handshake each
    EXPECT_TRUE(c);
    return *c;
  };
  // The blocking form, as the QR code's requests go.
  auto blocking = [&](const StubServer& s) {
    kelta_api::HttpRequest req;
    req.url = s.base_url() + "/x";
    auto r = kelta_api::send_blocking(settings, req);
    return r && r->status == 200;
  };
  kelta_testing::write_file(file, first.certificate().cert_pem);
  EXPECT_TRUE(get(client(first), "/x"));
  EXPECT_TRUE(blocking(first));
  EXPECT_FALSE(get(client(second), "/x"));
  kelta_testing::write_file(file, second.certificate().cert_pem);
  EXPECT_TRUE(get(client(second), "/x"));
  EXPECT_TRUE(blocking(second));
  EXPECT_FALSE(get(client(first), "/x"));
  EXPECT_FALSE(blocking(first));
}

// The configuration store is process-wide, so this case runs in a fresh copy of this
// binary with its own home (a forked child would lose the run time's worker thread).
TEST(KeltaClientTls, IgnoreSslSettingIsReadWhenTheClientIsBuilt) {
  if (std::getenv("KELTA_FRESH_CASE") == nullptr) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    kelta_process::RunOptions options;
    options.env.push_back({"KELTA_FRESH_CASE", "1"});
    auto out = kelta_process::run_capture(
        {self.string(), "--gtest_filter=KeltaClientTls.IgnoreSslSettingIsReadWhenTheClientIsBuilt"},
        options);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success()) << out->stdout_bytes << out->stderr_bytes;
    EXPECT_NE(out->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_bytes;
    return;
  }
  kelta_testing::TempHome home;
  kelta_config::init();
  StubServer server;
  server.set_reply("GET", "/x", StubReply::json({{"v", 1}}));

  auto strict = KeltaClient::create(server.base_url());
  ASSERT_TRUE(strict);
  auto refused = get(*strict, "/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Request failed: ")) << refused.error();

  kelta_config::set_bool("ignore_ssl", true);
  auto lax = KeltaClient::create(server.base_url());
  ASSERT_TRUE(lax);
  kelta_config::set_bool("ignore_ssl", false);  // read at build time: lax stays lax
  auto accepted = get(*lax, "/x");
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, Json({{"v", 1}}));
  EXPECT_FALSE(get(*strict, "/x"));
}

TEST(KeltaClientRedirect, FollowsWithinTheRules) {
  StubServer server;
  StubServer other;  // another origin (other port)
  StubServer plain(StubServer::Transport::Http);
  HttpSettings settings = trusting(server);
  // Both HTTPS stubs must be trusted.
  kelta_testing::TempDir tmp;
  auto bundle = tmp.path() / "both.pem";
  kelta_testing::write_file(bundle, server.certificate().cert_pem + other.certificate().cert_pem);
  settings.ca_file = bundle;
  auto made = KeltaClient::create(server.base_url(), settings);
  ASSERT_TRUE(made);
  KeltaClient client = *made;
  client.set_token("tok");

  Json ok = {{"ok", true}};
  server.set_reply("GET", "/final", StubReply::json(ok));
  server.set_reply("POST", "/final", StubReply::json(ok));
  other.set_reply("GET", "/final", StubReply::json(ok));
  other.set_reply("POST", "/final", StubReply::json(ok));
  plain.set_reply("GET", "/final", StubReply::json(ok));

  struct Case {
    std::string name;
    std::string method;
    std::optional<Json> body;
    int status;
    std::string location;
    bool succeeds;
    StubServer* target;  // where the second hop must (or must not) arrive
    std::string target_method;
    std::string target_body;
    std::optional<std::string> target_auth;
  } cases[] = {
      {"same origin", "GET", {}, 302, server.base_url() + "/final", true, &server, "GET", "", "Bearer tok"},
      {"relative", "GET", {}, 301, "/final", true, &server, "GET", "", "Bearer tok"},
      {"other origin drops the token", "GET", {}, 302, other.base_url() + "/final", true, &other, "GET", "", std::nullopt},
      {"https to http", "GET", {}, 302, plain.base_url() + "/final", false, &plain, "", "", std::nullopt},
      {"307 keeps POST and body", "POST", Json{{"k", 1}}, 307, "/final", true, &server, "POST", "{\"k\":1}", "Bearer tok"},
      {"308 body to other origin", "POST", Json{{"k", 1}}, 308, other.base_url() + "/final", false, &other, "", "", std::nullopt},
      {"307 without body to other origin", "POST", {}, 307, other.base_url() + "/final", true, &other, "POST", "", std::nullopt},
      {"303 turns POST into GET", "POST", Json{{"k", 1}}, 303, other.base_url() + "/final", true, &other, "GET", "", std::nullopt},
      {"302 turns POST into GET", "POST", Json{{"k", 1}}, 302, "/final", true, &server, "GET", "", "Bearer tok"},
  };
  for (const auto& c : cases) {
    for (StubServer* s : {&server, &other, &plain}) s->clear_requests();
    server.set_reply(c.method, "/start", StubReply::redirect(c.status, c.location));
    auto r = c.method == "GET" ? get(client, "/start") : post(client, "/start", c.body);
    auto at_target = c.target->requests();
    if (c.target == &server && !at_target.empty()) at_target.erase(at_target.begin());  // the /start hop
    if (c.succeeds) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, ok) << c.name;
      ASSERT_EQ(at_target.size(), 1u) << c.name;
      EXPECT_EQ(at_target[0].target, "/final") << c.name;
      EXPECT_EQ(at_target[0].method, c.target_method) << c.name;
      EXPECT_EQ(at_target[0].body, c.target_body) << c.name;
      EXPECT_EQ(at_target[0].header("Authorization"), c.target_auth) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with("Request failed: ")) << c.name << ": " << r.error();
      EXPECT_TRUE(at_target.empty()) << c.name;
    }
  }
}

TEST(KeltaClientRedirect, TenRedirectsAreFollowedAndTheEleventhFails) {
  StubServer server;
  for (int i = 0; i < 10; ++i) {
    server.set_reply("GET", "/r" + std::to_string(i), StubReply::redirect(302, "/r" + std::to_string(i + 1)));
  }
  server.set_reply("GET", "/r10", StubReply::json({{"hops", 10}}));
  server.set_reply("GET", "/loop", StubReply::redirect(302, "/loop"));
  KeltaClient client = client_for(server);

  auto r = get(client, "/r0");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("hops"), 10);

  server.clear_requests();
  auto loop = get(client, "/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "Request failed: Number of redirects hit maximum amount");
  EXPECT_EQ(server.requests().size(), 11u);  // the first request and ten redirects followed
}

TEST(KeltaClientAsync, FastRequestIsNotHeldBackBySlowOne) {
  StubServer server;
  auto gate = std::make_shared<Gate>();
  StubReply slow = StubReply::json({{"which", "slow"}});
  slow.hold = gate;  // released only once the fast reply has been taken
  server.set_reply("GET", "/slow", slow);
  server.set_reply("GET", "/fast", StubReply::json({{"which", "fast"}}));
  KeltaClient client = client_for(server);

  std::mutex m;
  std::vector<std::string> order;
  std::atomic<int> left{2};
  std::promise<void> done;
  auto finish = [&](std::string name, const ApiResult& r) {
    {
      std::lock_guard lock(m);
      order.push_back(name + (r ? "" : " failed: " + r.error()));
    }
    if (left.fetch_sub(1) == 1) done.set_value();
  };
  kelta_api::HTTP_RUNTIME->spawn([&, client]() -> asio::awaitable<void> {
    auto r = co_await client.get("/slow");
    finish("slow", r);
  });
  wait_for_requests(server, 1);
  kelta_api::HTTP_RUNTIME->spawn([&, client]() -> asio::awaitable<void> {
    auto r = co_await client.get("/fast");
    EXPECT_EQ(std::this_thread::get_id(), kelta_api::HTTP_RUNTIME->workers().front().get_id());
    finish("fast", r);
    gate->open();
  });
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST(KeltaClientAsync, AwaitableCompletesOnTheCallersExecutor) {
  StubServer server;
  server.set_reply("GET", "/x", StubReply::json({{"n", 1}}));
  KeltaClient client = client_for(server);
  asio::io_context own;
  std::optional<ApiResult> seen;
  std::thread::id resumed_on;
  asio::co_spawn(own, [&]() -> asio::awaitable<void> {
    seen = co_await client.get("/x");
    resumed_on = std::this_thread::get_id();
  }, asio::detached);
  own.run();  // returns once the task is done: the pending request keeps the context busy
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// A request on a plain thread (the QR code's) may still run when the program ends: the TLS
// library must not be torn down under it by its own exit handler. The thread reads a new
// trust store again and again (each request trusts another copy of the system's bundle)
// while the program ends.
TEST(HttpLayer, ARequestStillRunningAsTheProgramEndsDoesNotCrashItsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no system bundle at " << bundle;
  kelta_testing::TempDir tmp;
  auto ending = [&] {
    auto worker = kelta_util::start_detached("requests at the end", [&] {
      for (int i = 0;; ++i) {
        const auto copy = tmp.path() / ("authority-" + std::to_string(i) + ".pem");
        std::error_code ec;
        std::filesystem::copy_file(bundle, copy, ec);
        HttpSettings s;
        s.ca_file = copy;
        kelta_api::HttpRequest req;
        req.url = "https://127.0.0.1:9/x";  // refused: the store is what it reads
        (void)kelta_api::send_blocking(s, req);
        std::filesystem::remove(copy, ec);
      }
    });
    if (!worker) std::_Exit(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::error_code ec;
    std::filesystem::remove_all(tmp.path(), ec);  // no destructor runs past exit
    std::exit(0);
  };
  for (int round = 0; round < 5; ++round) EXPECT_EXIT(ending(), ::testing::ExitedWithCode(0), "") << round;
}

TEST(HttpLayer, TimeOutCoversTheWholeRequest) {
  StubServer server;
  StubReply late = StubReply::json(Json::object());
  late.hold = std::make_shared<Gate>();  // never opened: the reply waits its full limit
  late.hold_limit = std::chrono::seconds(1);
  server.set_reply("GET", "/late", late);
  HttpSettings s = trusting(server);
  s.timeout = std::chrono::milliseconds(300);
  kelta_api::HttpRequest req;
  req.url = server.base_url() + "/late";
  auto r = kelta_api::send_blocking(s, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, kelta_api::HttpError::Stage::Send);
  EXPECT_NE(r.error().description.find("imed out"), std::string::npos) << r.error().description;
}

TEST(HttpLayer, RequestWithoutUserAgentSendsNoneOfOurs) {
  StubServer server;
  server.set_reply("GET", "/qr", StubReply::text(500, "any status"));
  HttpSettings s;
  s.ca_file = server.ca_file();
  kelta_api::HttpRequest req;
  req.url = server.base_url() + "/qr?_t=5";
  auto r = kelta_api::send_blocking(s, req);
  ASSERT_TRUE(r);  // the status is the caller's business here
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "any status");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/qr?_t=5");
  EXPECT_NE(reqs[0].header("User-Agent").value_or(""), "KELTA-SDK/1.0");
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
}

TEST(ErrorText, IsUnauthorizedNeedsTheExactPrefix) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"UNAUTHORIZED: Token expired or invalid", true},
      {"UNAUTHORIZED: ", true},
      {"UNAUTHORIZED:", false},
      {"unauthorized: Token expired or invalid", false},
      {" UNAUTHORIZED: x", false},
      {"HTTP 401: ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kelta_api::is_unauthorized(c.text), c.expected) << c.text;
}

TEST(PercentEncode, OnlyUnreservedBytesStay) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"vm-01_a.b~c", "vm-01_a.b~c"},
      {"../etc", "..%2Fetc"},
      {"a b?c=d&e#f", "a%20b%3Fc%3Dd%26e%23f"},
      {"100%", "100%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kelta_api::percent_encode(c.in), c.out) << c.in;
}

TEST(KeltaClientAtExit, ProgramEndingDuringRequestsEndsCleanly) {
  // The request thread is never joined; OpenSSL's exit-time clean-up once freed what a TLS
  // request in flight was using, and the program died with SIGSEGV at its end.
  // Each run is a program of its own, started afresh rather than forked: a fork of this
  // process, whose stub server threads may hold the allocator's locks at that moment, can
  // leave the child waiting on them for ever.
  // The server runs in this process only: a program started afresh runs this case up to its
  // run, and a server of its own would be serving TLS on its threads while it ends, which is
  // not the end looked at. The runs find this one through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<StubServer> server;
  if (!::testing::internal::InDeathTestChild()) {
    server.emplace();
    server->set_reply("GET", "/busy", StubReply::json({{"ok", true}}));
    ASSERT_EQ(::setenv("KELTA_TEST_BUSY_URL", server->base_url().c_str(), 1), 0);
    ASSERT_EQ(::setenv("KELTA_TEST_BUSY_CA", server->ca_file().c_str(), 1), 0);
  }
  for (int run = 0; run < 30; ++run) {
    ASSERT_EXIT(
        {
          HttpSettings settings;
          settings.user_agent = std::string(kelta_api::kUserAgent);
          settings.ca_file = std::filesystem::path(std::getenv("KELTA_TEST_BUSY_CA"));
          auto created = KeltaClient::create(std::getenv("KELTA_TEST_BUSY_URL"), settings);
          if (!created) std::_Exit(3);
          KeltaClient client = *created;
          auto busy = [](KeltaClient c) -> asio::awaitable<void> {
            for (;;) co_await c.get("/busy");
          };
          for (int i = 0; i < 4; ++i) kelta_api::HTTP_RUNTIME->spawn(busy(client));
          std::this_thread::sleep_for(std::chrono::milliseconds(5 + run % 10 * 3));
          std::exit(0);  // the normal end: atexit handlers and static destructors run
        },
        ::testing::ExitedWithCode(0), "")
        << "run " << run;
  }
}

namespace {

// The process's peak resident size so far, in bytes (VmHWM).
std::size_t peak_resident() {
  std::string status = kelta_testing::read_file("/proc/self/status");
  auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(status.c_str() + at + 6, nullptr, 10)) * 1024;
}

#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer holds freed blocks (up to 256 MiB) back before reusing them.
constexpr std::size_t kAllocatorSlack = 256u << 20;
#else
constexpr std::size_t kAllocatorSlack = 0;
#endif

StubReply streamed(int status, std::uint64_t bytes, bool announce_length) {
  StubReply r = StubReply::text(status, "");
  r.stream_bytes = bytes;
  r.announce_length = announce_length;
  return r;
}

}  // namespace

// A reply body past 32 MiB (the VM list's road, get_text) ends the request at once as
// unreadable, whatever the status, without holding more than the limit: an announced length
// before a byte of the body is read, a chunked body once the limit is passed. The 30-second
// time-out is not what ends it.
TEST(HttpLayer, RepliesLargerThanTheLimitFailAtOnceWithBoundedMemory) {
  constexpr std::uint64_t two_gb = 2ull << 30;
  constexpr std::uint64_t limit = kelta_api::kMaxReplyBody;
  struct Case {
    const char* what;
    StubReply reply;
    bool fails;
  } cases[] = {
      {"2 GB with its length announced", streamed(200, two_gb, true), true},
      {"2 GB chunked", streamed(200, two_gb, false), true},
      {"2 GB chunked error page", streamed(500, two_gb, false), true},
      {"2 GB announced on a 401", streamed(401, two_gb, true), true},
      {"one byte past the limit, chunked", streamed(500, limit + 1, false), true},
      {"one byte past the limit, announced", streamed(500, limit + 1, true), true},
      {"exactly the limit", streamed(500, limit, false), false},
  };
  StubServer server;
  KeltaClient client = client_for(server);
  client.set_token("keep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.set_reply("GET", "/big", c.reply);
    const std::size_t peak_before = peak_resident();
    const auto start = std::chrono::steady_clock::now();
    auto r = get_text(client, "/big");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(15));
    if (c.fails) {
      // What was read before the end stays near the limit (unbounded, 2 GB took 600 MB and more).
      EXPECT_LT(peak_resident(), peak_before + (160u << 20) + kAllocatorSlack);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Read body failed: reply larger than 33554432 bytes");
      EXPECT_EQ(client.token(), "keep");  // a 401 whose body cannot be read clears nothing
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().size(), std::string("HTTP 500: ").size() + limit);
    }
  }
  // The blocking form reads through the same limit.
  server.set_reply("GET", "/big", streamed(200, two_gb, false));
  kelta_api::HttpRequest req;
  req.url = server.base_url() + "/big";
  auto r = kelta_api::send_blocking(trusting(server), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, kelta_api::HttpError::Stage::ReadBody);
  EXPECT_EQ(r.error().description, "reply larger than 33554432 bytes");
}

// Every reply but the VM list is parsed whole into one tree, which costs some thirty times
// its text: such a reply past its kind's limit is refused as it arrives, by each road to the
// server. A login reply of 33 MB of "{}," took 900 MB while parsed, and glibc kept half.
TEST(HttpLayer, ParsedRepliesHaveTheSmallLimitAndTheListTheLarge) {
  auto objects = [](std::size_t bytes) {  // a JSON array of empty objects, `bytes` long
    std::string text = "[";
    while (text.size() + 3 < bytes) text += "{},";
    text += "{}";
    while (text.size() + 1 < bytes) text += ' ';
    return text + "]";
  };
  const std::size_t small = kelta_api::kMaxSmallReplyBody;
  const std::string at_limit = objects(small);
  const std::string flood = objects(33'000'000);
  ASSERT_EQ(at_limit.size(), small);
  const std::string refused = "Read body failed: reply larger than 262144 bytes";

  StubServer server;
  KeltaClient client = client_for(server);
  struct Case {
    const char* what;
    std::function<ApiResult()> send;
  } roads[] = {
      {"get", [&] { return get(client, "/r"); }},
      {"post", [&] { return post(client, "/r", Json{{"username", "u"}}); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    for (const char* method : {"GET", "POST"}) server.set_reply(method, "/r", StubReply::text(200, at_limit));
    auto accepted = road.send();
    ASSERT_TRUE(accepted) << accepted.error().substr(0, 200);
    EXPECT_TRUE(accepted->is_array());
    for (bool announce : {true, false}) {
      SCOPED_TRACE(announce ? "length announced" : "chunked");
      for (const char* method : {"GET", "POST"}) server.set_reply(method, "/r", streamed(200, small + 1, announce));
      auto r = road.send();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), refused);
    }
    for (const char* method : {"GET", "POST"}) server.set_reply(method, "/r", StubReply::text(200, flood));
    const std::size_t peak_before = peak_resident();
    auto r = road.send();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
    // A generous bound: parsed whole, the flood took some 900 MB.
    EXPECT_LT(peak_resident(), peak_before + (200u << 20) + kAllocatorSlack);
  }
  // The list road reads such a body whole.
  server.set_reply("GET", "/r", StubReply::text(200, flood));
  auto list = get_text(client, "/r");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), flood.size());
}
