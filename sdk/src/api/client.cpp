/*
 * Sends requests to one base address and turns each reply into a JSON tree, a text or an error
 * string. get, get_text and post build the request at once, reading the token at that moment, and
 * return a coroutine that sends it through the engine and judges the result in finish_text. Copies
 * of a client share the token store and the engine, so set_token on one copy affects later
 * requests of all, and a 401 can clear the token for all.
 */
#include "kelta/sdk/api/client.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "kelta/sdk/config/config.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_api {

struct KeltaClient::TokenStore {
  mutable std::shared_mutex mutex;
  std::optional<std::string> token;
};

std::expected<KeltaClient, std::string> KeltaClient::create(std::string_view base_url) {
  HttpSettings settings;
  settings.timeout = std::chrono::seconds(30);
  settings.user_agent = std::string(kUserAgent);
  // Certificates are verified unless ignore_ssl is true; the fallback is false.
  settings.verify_tls = !kelta_config::get_bool_or("ignore_ssl", false);
  settings.max_redirects = 10;
  return create(base_url, std::move(settings));
}

std::expected<KeltaClient, std::string> KeltaClient::create(std::string_view base_url,
                                                            HttpSettings settings) {
  auto engine = make_http_engine(std::move(settings));
  if (!engine) return std::unexpected(fmt::format("Failed to build HTTP client: {}", engine.error()));
  KeltaClient client;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Trailing slashes are gone by now: "host/api//" is stored as "host/api". url() only appends, so
  // a path has to bring its own leading slash.
  client.base_url_ = std::string(base_url);
  client.tokens_ = std::make_shared<TokenStore>();
  client.http_ = std::move(*engine);
  return client;
}

std::string KeltaClient::url(std::string_view path) const {
  std::string out = base_url_;
  out.append(path);
  return out;
}

std::optional<std::string> KeltaClient::token() const {
  std::shared_lock lock(tokens_->mutex);
  return tokens_->token;
}

void KeltaClient::set_token(std::string token) {
  std::unique_lock lock(tokens_->mutex);
  tokens_->token = std::move(token);
}

HttpRequest KeltaClient::make_request(HttpMethod method, std::string_view path,
                                      const std::optional<nlohmann::ordered_json>& body) const {
  HttpRequest request;
  request.method = method;
  request.url = url(path);
  request.bearer_token = token();  // read once: a later change affects later requests only
  request.headers.emplace_back("Content-Type: application/json");
  // A body given with another method is dropped; a Post without one goes out with an empty body.
  if (method == HttpMethod::Post && body) request.body = compact_json(*body);
  // Parsed whole into one tree: a small reply's limit (the VM list comes through get_text).
  request.max_body = kMaxSmallReplyBody;
  return request;
}

ApiResult KeltaClient::finish(const HttpRequest& request, HttpResult result) const {
  auto text = finish_text(request, std::move(result));
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_reply_body(*text);
}

std::expected<std::string, std::string> KeltaClient::finish_text(const HttpRequest& request,
                                                                 HttpResult result) const {
  if (!result) {
    const auto& e = result.error();
    if (e.stage == HttpError::Stage::ReadBody) {
      return std::unexpected(fmt::format("Read body failed: {}", e.description));
    }
    return std::unexpected(fmt::format("Request failed: {}", e.description));
  }
  // Converted before the status is looked at, so the text quoted in an HTTP error is valid UTF-8
  // too. Status 404 with the body "gone" becomes "HTTP 404: gone".
  std::string text = kelta_util::utf8_lossy(result->body);
  const long status = result->status;
  if (status >= 200 && status <= 299) return text;
  if (status == 401) {
    // Only the token this request carried is dropped; a newer login stays.
    std::unique_lock lock(tokens_->mutex);
    if (tokens_->token == request.bearer_token) tokens_->token.reset();
    return std::unexpected(std::string(kUnauthorizedError));
  }
  return std::unexpected(fmt::format("HTTP {}: {}", status, text));
}

// Both parameters are taken by value because the coroutine runs on after the call that made it has
// returned. The copied client keeps the engine and the token store alive until the reply is
// judged.
asio::awaitable<ApiResult> KeltaClient::run(KeltaClient self, HttpRequest request) {
  HttpResult result = co_await send_async(self.http_, request);
  co_return self.finish(request, std::move(result));
}

asio::awaitable<std::expected<std::string, std::string>> KeltaClient::run_text(KeltaClient self,
                                                                              HttpRequest request) {
  HttpResult result = co_await send_async(self.http_, request);
  co_return self.finish_text(request, std::move(result));
}

asio::awaitable<ApiResult> KeltaClient::get(std::string path) const {
  return run(*this, make_request(HttpMethod::Get, path, std::nullopt));
}

asio::awaitable<std::expected<std::string, std::string>> KeltaClient::get_text(std::string path) const {
  HttpRequest request = make_request(HttpMethod::Get, path, std::nullopt);
  request.max_body.reset();  // read into records as it is parsed, up to the engine's limit
  return run_text(*this, std::move(request));
}

asio::awaitable<ApiResult> KeltaClient::post(std::string path,
                                             std::optional<nlohmann::ordered_json> body) const {
  return run(*this, make_request(HttpMethod::Post, path, body));
}

void KeltaClient::ready_tls() const { kelta_api::ready_tls(http_); }

bool is_unauthorized(std::string_view error) { return error.starts_with("UNAUTHORIZED: "); }

// On failure the error is the reply text itself, so the caller can see what came instead of JSON.
// The depth test runs before the parse, so a reply nested too deeply is not built into a tree.
ApiResult parse_reply_body(const std::string& text) {
  // A byte-order mark is not white space; the JSON reader would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(text);
  if (!kelta_util::json_depth_within(text)) return std::unexpected(text);
  auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(text);
  return value;
}

std::string compact_json(const nlohmann::ordered_json& value) {
  // -1 gives one line without indentation, and false leaves characters beyond ASCII unescaped.
  // With replace, invalid UTF-8 in a string becomes U+FFFD, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kelta_api
