// The HTTP layer under the management-server client: one request with its own redirect
// policy, performed either asynchronously on a shared curl multi handle (driven by the
// request run time) or blocking on a curl easy handle (for plain threads).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelta_api {

// The largest reply body read: a list of 100,000 VMs is about 12 MB. A larger one ends the
// request at once rather than fill memory.
inline constexpr std::size_t kMaxReplyBody = 32u << 20;
// Every other reply (login, connection configuration, power, password, registration, domain
// list, QR status) is a few KiB and is parsed whole into one JSON tree, which costs some
// thirty times its size: its body stays far below the list's.
inline constexpr std::size_t kMaxSmallReplyBody = 256u << 10;

// After a reply of at least this size has been read and dropped, its memory is handed back
// to the system: the allocator would otherwise keep the peak for the rest of the run.
inline constexpr std::size_t kTrimAfterReplyBody = 1u << 20;

struct HttpSettings {
  // Whole request, every redirect hop included, from connecting until the body is read.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // None: no User-Agent header of our own.
  std::optional<std::string> user_agent;
  // Chain and host-name check of the server certificate.
  bool verify_tls = true;
  // Extra trust anchors (PEM) besides the system's; used where a private CA is pinned.
  std::optional<std::filesystem::path> ca_file;
  // Redirects followed in a row before the request fails.
  int max_redirects = 10;
  // Reply bodies past this many bytes (announced or received) fail as unreadable.
  std::size_t max_body = kMaxReplyBody;
};

enum class HttpMethod { Get, Post };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent as "Authorization: Bearer <token>", and only to the origin of `url`.
  std::optional<std::string> bearer_token;
  // Further headers as "Name: value" lines; sent on every hop.
  std::vector<std::string> headers;
  // POST only: none sends an empty body.
  std::optional<std::string> body;
  // This reply's own body limit, when lower than the engine's (the reply's kind).
  std::optional<std::size_t> max_body;
};

struct HttpReply {
  long status = 0;
  std::string body;  // raw bytes as received
};

struct HttpError {
  enum class Stage {
    Send,      // nothing usable came back: bad URL, connect, TLS, redirect policy, time-out
    ReadBody,  // the reply's headers arrived but its body could not be read whole
  };
  Stage stage;
  std::string description;
};

using HttpResult = std::expected<HttpReply, HttpError>;

// Shared state of the asynchronous form: one curl multi handle (and so one connection
// pool) driven on the request run time's worker. Safe to share between threads.
class HttpEngine;

// Builds an engine with fixed settings. libcurl is set up with the first request (once per
// process); when it cannot be, that request and every later one fail at the send stage with
// the reason. Does not fail today.
std::expected<std::shared_ptr<HttpEngine>, std::string> make_http_engine(HttpSettings settings);

// Readies the TLS layer for the engine's first request, on the request run time's worker:
// libcurl's set-up, the trust store its verifying transfers share, and the TLS library's
// first handshake steps taken in memory. Sends nothing and opens no connection; what a first
// request would pay once is paid here, before anyone waits for it.
void ready_tls(const std::shared_ptr<HttpEngine>& engine);

// Performs the request on the engine. The awaiting coroutine may run on any executor; the
// transfer itself runs on the request run time and the result is delivered back to the
// caller's executor. Never blocks a thread.
asio::awaitable<HttpResult> send_async(std::shared_ptr<HttpEngine> engine, HttpRequest request);

// The same request and policy, blocking the calling thread.
HttpResult send_blocking(const HttpSettings& settings, const HttpRequest& request);

// Gives freed heap back to the system once a reply of `body_bytes` (at least
// kTrimAfterReplyBody) and what was read from it are gone.
void release_reply_memory(std::size_t body_bytes);

// Percent-encodes one URL component: every byte except A-Z a-z 0-9 - . _ ~ becomes %XX, so
// a server-supplied id cannot add path segments, a query or a fragment.
std::string percent_encode(std::string_view component);

}  // namespace kelta_api
