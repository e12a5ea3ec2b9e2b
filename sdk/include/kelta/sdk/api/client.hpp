// The management-server client: JSON requests under one base URL with a bearer token that
// every copy of a client shares. Requests are awaitables that never block a thread; a
// blocking form with the same settings serves plain threads.
#pragma once

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelta/sdk/api/http.hpp"

namespace kelta_api {

// A reply's JSON value (objects keep their key order) or the error text.
using ApiResult = std::expected<nlohmann::ordered_json, std::string>;

inline constexpr std::string_view kUserAgent = "KELTA-SDK/1.0";
inline constexpr std::string_view kUnauthorizedError = "UNAUTHORIZED: Token expired or invalid";

class KeltaClient {
 public:
  // Reads `ignore_ssl` (default false) for the certificate check; otherwise a 30-second
  // total time-out, user agent "KELTA-SDK/1.0", at most 10 redirects. Trailing "/" of the
  // base URL are removed; the URL itself is not checked here.
  static std::expected<KeltaClient, std::string> create(std::string_view base_url);
  // The same with the HTTP settings given explicitly (a pinned certificate authority).
  static std::expected<KeltaClient, std::string> create(std::string_view base_url,
                                                        HttpSettings settings);

  const std::string& base_url() const { return base_url_; }
  // base_url immediately followed by `path`.
  std::string url(std::string_view path) const;

  std::optional<std::string> token() const;
  void set_token(std::string token);

  // One request each; the coroutine owns a copy of the client, so the object it was
  // called on need not outlive it. get and post parse the reply whole, so its body may hold
  // kMaxSmallReplyBody bytes; get_text's may hold the engine's limit (kMaxReplyBody).
  asio::awaitable<ApiResult> get(std::string path) const;
  // The same request with a 2xx reply's body handed over as text, for a caller that reads it
  // straight into its records (a long list) instead of a JSON document first.
  asio::awaitable<std::expected<std::string, std::string>> get_text(std::string path) const;
  asio::awaitable<ApiResult> post(std::string path,
                                  std::optional<nlohmann::ordered_json> body = std::nullopt) const;

  // Readies the TLS layer for this client's first request, on the request run time's worker
  // (see ready_tls): no request, no connection.
  void ready_tls() const;

  struct TokenStore;

 private:
  KeltaClient() = default;
  HttpRequest make_request(HttpMethod method, std::string_view path,
                           const std::optional<nlohmann::ordered_json>& body) const;
  ApiResult finish(const HttpRequest& request, HttpResult result) const;
  // What `finish` does short of parsing: a 2xx reply's body as text, or the error.
  std::expected<std::string, std::string> finish_text(const HttpRequest& request, HttpResult result) const;
  static asio::awaitable<ApiResult> run(KeltaClient self, HttpRequest request);
  static asio::awaitable<std::expected<std::string, std::string>> run_text(KeltaClient self, HttpRequest request);

  std::string base_url_;
  std::shared_ptr<TokenStore> tokens_;
  std::shared_ptr<HttpEngine> http_;
};

// True when `error` begins with "UNAUTHORIZED: " (exact, case-sensitive).
bool is_unauthorized(std::string_view error);

// The text of a reply body as a JSON value: exactly one value with optional white space
// around it; a key given twice keeps its first position and its last value. On failure
// the error is the text itself.
ApiResult parse_reply_body(const std::string& text);

// The compact JSON text of a request body (invalid UTF-8 in strings replaced by U+FFFD).
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace kelta_api
