#include "kelta/sdk/api/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/stat.h>

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "kelta/sdk/api/runtime.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_api {

namespace {

using Clock = std::chrono::steady_clock;

// The TLS library frees its tables in an exit handler of its own, registered as it was
// loaded, while a request on a plain thread (the QR code's) or on the request worker may still
// use it. Every stretch of our use of it is counted here; the exit handler registered with
// the first request runs before the library's and lets those stretches end first, for a
// bounded time. A thread that would start one after that waits for the process's end.
class TlsUsers {
 public:
  static TlsUsers& instance() {
    static auto* users = new TlsUsers;  // used until the very end
    return *users;
  }
  void enter() {
    if (depth_++ > 0) return;
    std::unique_lock lock(mutex_);
    if (ending_) changed_.wait(lock, [] { return false; });
    ++users_;
  }
  void leave() {
    if (--depth_ > 0) return;
    std::lock_guard lock(mutex_);
    if (--users_ == 0) changed_.notify_all();
  }
  void end() {
    std::unique_lock lock(mutex_);
    ending_ = true;
    changed_.wait_for(lock, kTlsEndLimit, [&] { return users_ == 0; });
  }

 private:
  static constexpr auto kTlsEndLimit = std::chrono::seconds(1);
  std::mutex mutex_;
  std::condition_variable changed_;
  int users_ = 0;
  bool ending_ = false;
  static thread_local int depth_;
};
thread_local int TlsUsers::depth_ = 0;

struct TlsUse {
  TlsUse() { TlsUsers::instance().enter(); }
  ~TlsUse() { TlsUsers::instance().leave(); }
  TlsUse(const TlsUse&) = delete;
  TlsUse& operator=(const TlsUse&) = delete;
};

// Set up once per process, with the first request; a failure is not tried again. Why
// libcurl cannot be used, empty when it can: every road to a transfer asks first.
std::string curl_global_error() {
  static const std::string error = [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    std::atexit([] { TlsUsers::instance().end(); });
    return rc == CURLE_OK ? std::string() : std::string(curl_easy_strerror(rc));
  }();
  return error;
}

// ---------------------------------------------------------------------------------------
// The trust store the verifying transfers share

// Left to itself libcurl reads the system's certificate bundle again for every connection
// (with a certificate folder configured, as here, it keeps no copy): some 35 ms of OpenSSL's
// time each. The transfers share one store read from the same places instead, plus a pinned
// authority's file, made again only when one of those files changes.
class TrustStores {
 public:
  // The store for transfers trusting `ca_file` besides the system's, with a reference the
  // caller frees, or none when a file cannot be read: libcurl then reads the files itself and
  // reports that as it always did.
  X509_STORE* store_for(const std::optional<std::filesystem::path>& ca_file) {
    const std::string extra = ca_file ? ca_file->string() : std::string();
    const std::string stamp = stamp_of(system_file_) + "|" + stamp_of(extra);
    std::lock_guard lock(mutex_);
    Entry& e = entries_[extra];
    if (e.store == nullptr || e.stamp != stamp) {
      if (e.store != nullptr) X509_STORE_free(e.store);  // transfers using it hold their own reference
      e.store = make(extra);
      e.stamp = stamp;
    }
    if (e.store == nullptr || X509_STORE_up_ref(e.store) != 1) return nullptr;
    return e.store;
  }

  static TrustStores& instance() {
    static auto* stores = new TrustStores;  // used by the request worker until the end
    return *stores;
  }

 private:
  struct Entry {
    std::string stamp;
    X509_STORE* store = nullptr;
  };

  TrustStores() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v->cainfo != nullptr) system_file_ = v->cainfo;
    if (v->capath != nullptr) system_folder_ = v->capath;
  }

  // Which version of a file the store holds; empty for no file.
  static std::string stamp_of(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::string();
    return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }

  X509_STORE* make(const std::string& extra) const {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    bool usable = true;
    if (!system_file_.empty()) usable = X509_STORE_load_file(store, system_file_.c_str()) == 1;
    // The folder's certificates are looked up as a chain needs them, as libcurl does.
    if (usable && !system_folder_.empty()) usable = X509_STORE_load_path(store, system_folder_.c_str()) == 1;
    if (usable && !extra.empty()) usable = X509_STORE_load_file(store, extra.c_str()) == 1;
    if (usable) return store;
    X509_STORE_free(store);
    return nullptr;
  }

  std::string system_file_, system_folder_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

CURLcode use_shared_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

HttpError send_error(std::string description) {
  return HttpError{HttpError::Stage::Send, std::move(description)};
}

// ---------------------------------------------------------------------------------------
// URLs and origins

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::expected<Origin, std::string> parse_origin(const std::string& url) {
  if (auto err = curl_global_error(); !err.empty()) return std::unexpected(err);
  CURLU* u = curl_url();
  if (u == nullptr) return std::unexpected("out of memory");
  Origin origin;
  // No scheme guessing: an address without http:// or https:// is not a usable address.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      origin.scheme = kelta_util::ascii_lower(part);
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      origin.host = kelta_util::ascii_lower(part);
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin.port = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  if (origin.scheme != "http" && origin.scheme != "https") {
    return std::unexpected("unsupported URL scheme (only http and https are used)");
  }
  if (origin.host.empty()) return std::unexpected("URL without a host");
  return origin;
}

bool is_header_safe(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// One hop: a single HTTP exchange without following redirects

struct Hop {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::optional<std::string> body;
  bool send_token = true;
};

struct HopOutcome {
  CURLcode code = CURLE_OK;
  std::string error_detail;
  bool headers_done = false;
  long status = 0;
  std::string body;
  std::string redirect_url;
};

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string post_body;
  std::string response;
  std::size_t max_body = kMaxReplyBody;
  bool too_large = false;  // the reply announced or sent more than max_body
  long header_status = 0;
  bool headers_done = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::function<void(HopOutcome)> done;
  X509_STORE* trust = nullptr;  // the shared store's reference this transfer holds

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
    if (trust != nullptr) X509_STORE_free(trust);
  }

  // A verifying transfer uses the shared store in place of the files libcurl would read.
  void trust_shared_store(const HttpSettings& settings) {
    TlsUse use;
    trust = TrustStores::instance().store_for(settings.ca_file);
    if (trust == nullptr || curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_shared_store) != CURLE_OK) {
      if (settings.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str());
      return;
    }
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    // libcurl's own copy would be of the empty file list, and could take the shared one's place.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }

  HopOutcome outcome(CURLcode code) {
    HopOutcome out;
    out.code = code;
    out.error_detail = errbuf;
    out.headers_done = headers_done;
    if (too_large) {
      // The callbacks stopped the transfer: a reply that came but cannot be read whole.
      out.code = CURLE_WRITE_ERROR;
      out.error_detail = fmt::format("reply larger than {} bytes", max_body);
      out.headers_done = true;
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      out.redirect_url = location;
    }
    out.body = std::move(response);
    return out;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t n = size * count;
  if (n > t->max_body - t->response.size()) {
    t->too_large = true;
    return 0;  // a short count makes libcurl end the transfer at once
  }
  t->response.append(data, n);
  return n;
}

// The value of a "Content-Length" header line, when the line is one.
std::optional<std::uint64_t> content_length(std::string_view line) {
  constexpr std::string_view name = "content-length:";
  if (line.size() < name.size() || kelta_util::ascii_lower(line.substr(0, name.size())) != name)
    return std::nullopt;
  std::string_view value = line.substr(name.size());
  constexpr std::string_view blanks = " \t\r\n";
  value.remove_prefix(std::min(value.size(), value.find_first_not_of(blanks)));
  value = value.substr(0, value.find_last_not_of(blanks) + 1);
  auto v = kelta_util::parse_i64(value);
  if (!v || *v < 0) return std::nullopt;  // libcurl refuses such a reply itself
  return static_cast<std::uint64_t>(*v);
}

// Tracks where the reply stands: once the final header block has ended, a failure is a
// failure to read the body rather than a failure to get a reply.
size_t on_header(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->headers_done = false;
    t->header_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      auto code = kelta_util::parse_u32(line.substr(space + 1, 3));
      if (code) t->header_status = static_cast<long>(*code);
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->header_status >= 200) t->headers_done = true;
  } else if (auto length = content_length(line); length && *length > t->max_body) {
    // Announced too large: fail before a byte of the body is read.
    t->too_large = true;
    return 0;
  }
  return size * count;
}

std::expected<std::unique_ptr<Transfer>, std::string> prepare(
    const HttpSettings& settings, const HttpRequest& request, const Hop& hop,
    std::chrono::milliseconds remaining) {
  if (auto err = curl_global_error(); !err.empty()) return std::unexpected(err);
  auto t = std::make_unique<Transfer>();
  t->max_body = request.max_body ? std::min(*request.max_body, settings.max_body) : settings.max_body;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return std::unexpected("curl_easy_init failed");
  CURL* e = t->easy;

  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (next == nullptr) return false;
    t->headers = next;
    return true;
  };
  if (hop.send_token && request.bearer_token) {
    if (!add_header("Authorization: Bearer " + *request.bearer_token)) {
      return std::unexpected("out of memory");
    }
  }
  for (const auto& h : request.headers) {
    if (!add_header(h)) return std::unexpected("out of memory");
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!add_header("Expect:")) return std::unexpected("out of memory");

  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects follow our own rules
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (settings.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent->c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, settings.verify_tls ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, settings.verify_tls ? 2L : 0L);
  if (settings.verify_tls) t->trust_shared_store(settings);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (hop.method == HttpMethod::Post) {
    t->post_body = hop.body.value_or(std::string());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->post_body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  return t;
}

// ---------------------------------------------------------------------------------------
// The request as a sequence of hops under the redirect rules

class RedirectWalk {
 public:
  RedirectWalk(const HttpSettings& settings, const HttpRequest& request)
      : settings_(settings), request_(request), deadline_(Clock::now() + settings.timeout) {}

  // Checks what can be checked before anything is sent.
  std::optional<HttpError> start() {
    auto origin = parse_origin(request_.url);
    if (!origin) return send_error(origin.error());
    if (request_.bearer_token && !is_header_safe(*request_.bearer_token)) {
      return send_error("the access token is not a valid header value");
    }
    for (const auto& h : request_.headers) {
      if (!is_header_safe(h)) return send_error("a header is not a valid header value");
    }
    origin_ = *origin;
    current_origin_ = *origin;
    hop_.method = request_.method;
    hop_.url = request_.url;
    hop_.body = request_.method == HttpMethod::Post ? request_.body : std::nullopt;
    hop_.send_token = true;
    return std::nullopt;
  }

  const Hop& hop() const { return hop_; }

  // Time left for the next hop, or an error once the whole request's time is spent.
  std::expected<std::chrono::milliseconds, HttpError> remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return std::unexpected(send_error(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    return left;
  }

  // Either the final result, or none with hop() moved to the redirect target.
  std::optional<HttpResult> after(HopOutcome out) {
    if (out.code != CURLE_OK) {
      std::string description =
          out.error_detail.empty() ? std::string(curl_easy_strerror(out.code)) : out.error_detail;
      return std::unexpected(HttpError{
          out.headers_done ? HttpError::Stage::ReadBody : HttpError::Stage::Send,
          std::move(description)});
    }
    const bool redirect = out.status == 301 || out.status == 302 || out.status == 303 ||
                          out.status == 307 || out.status == 308;
    if (!redirect || out.redirect_url.empty()) {
      return HttpReply{out.status, std::move(out.body)};
    }
    if (++redirects_ > settings_.max_redirects) {
      return std::unexpected(send_error(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)));
    }
    auto next = parse_origin(out.redirect_url);
    if (!next) return std::unexpected(send_error("redirect to an unusable address: " + next.error()));
    if (current_origin_.scheme == "https" && next->scheme == "http") {
      return std::unexpected(send_error("redirect from https to http refused"));
    }
    const bool same_origin = *next == origin_;
    if (out.status == 303 || ((out.status == 301 || out.status == 302) &&
                              hop_.method == HttpMethod::Post)) {
      // The target is fetched, not posted to again.
      hop_.method = HttpMethod::Get;
      hop_.body.reset();
    } else if (hop_.method == HttpMethod::Post && hop_.body && !same_origin) {
      return std::unexpected(send_error("redirect of a request body to another origin refused"));
    }
    // Once the request has left its origin the token stays behind for good.
    if (!same_origin) hop_.send_token = false;
    hop_.url = std::move(out.redirect_url);
    current_origin_ = *next;
    return std::nullopt;
  }

 private:
  const HttpSettings& settings_;
  const HttpRequest& request_;
  Clock::time_point deadline_;
  Origin origin_;
  Origin current_origin_;
  Hop hop_;
  int redirects_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Asynchronous form: curl's multi socket interface on the request run time

namespace {

class MultiCore : public std::enable_shared_from_this<MultiCore> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  explicit MultiCore(asio::io_context& io) : io_(io), strand_(asio::make_strand(io)), timer_(strand_) {}
  MultiCore(const MultiCore&) = delete;
  MultiCore& operator=(const MultiCore&) = delete;

  bool init() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiCore::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiCore::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  Strand& strand() { return strand_; }

  // On the strand.
  void add(std::unique_ptr<Transfer> t) {
    if (closed_) {
      t->done(t->outcome(CURLE_FAILED_INIT));
      return;
    }
    if (multi_ == nullptr && !init()) {  // made with the first transfer
      HopOutcome out;
      out.code = CURLE_FAILED_INIT;
      out.error_detail = "curl_multi_init failed";
      t->done(std::move(out));
      return;
    }
    CURL* easy = t->easy;
    CURLMcode rc = curl_multi_add_handle(multi_, easy);
    if (rc != CURLM_OK) {
      HopOutcome out;
      out.code = CURLE_FAILED_INIT;
      out.error_detail = curl_multi_strerror(rc);
      t->done(std::move(out));
      return;
    }
    transfers_.emplace(easy, std::move(t));
  }

  // On the strand, once, when the last client copy is gone.
  void shutdown() {
    closed_ = true;
    timer_.cancel();
    for (auto& [fd, w] : watches_) {
      w->removed = true;
      asio::error_code ec;
      w->descriptor.cancel(ec);
      w->descriptor.release();
    }
    watches_.clear();
    if (multi_ != nullptr) {  // none when no transfer was ever added
      for (auto& [easy, t] : transfers_) curl_multi_remove_handle(multi_, easy);
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    transfers_.clear();
  }

 private:
  struct Watch {
    Watch(asio::io_context& io, curl_socket_t fd) : fd(fd), descriptor(io, fd) {}
    curl_socket_t fd;
    // Does not own the socket: curl opens and closes it; released before curl closes it.
    asio::posix::stream_descriptor descriptor;
    bool want_in = false, want_out = false;
    bool waiting_in = false, waiting_out = false;
    bool removed = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<MultiCore*>(userp);
    if (self->closed_) return 0;
    if (what == CURL_POLL_REMOVE) {
      auto it = self->watches_.find(fd);
      if (it != self->watches_.end()) {
        it->second->removed = true;
        asio::error_code ec;
        it->second->descriptor.cancel(ec);
        it->second->descriptor.release();
        self->watches_.erase(it);
      }
      return 0;
    }
    auto& w = self->watches_[fd];
    if (!w) {
      try {
        w = std::make_shared<Watch>(self->io_, fd);
      } catch (const std::exception&) {
        self->watches_.erase(fd);
        return -1;  // curl fails the transfer
      }
    }
    w->want_in = (what & CURL_POLL_IN) != 0;
    w->want_out = (what & CURL_POLL_OUT) != 0;
    self->arm(w);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<MultiCore*>(userp);
    if (self->closed_) return 0;
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait(
        asio::bind_executor(self->strand_, [weak = self->weak_from_this()](asio::error_code ec) {
          auto core = weak.lock();
          if (!core || core->closed_ || ec) return;
          core->act(CURL_SOCKET_TIMEOUT, 0);
        }));
    return 0;
  }

  static bool ready_now(curl_socket_t fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Starts the waits curl asked for. Readiness that is already there (data curl left in the
  // socket) is handled by a posted action, since the reactor reports only new readiness.
  void arm(const std::shared_ptr<Watch>& w) {
    arm_one(w, true);
    arm_one(w, false);
  }

  void arm_one(const std::shared_ptr<Watch>& w, bool in) {
    bool& wanted = in ? w->want_in : w->want_out;
    bool& waiting = in ? w->waiting_in : w->waiting_out;
    if (!wanted || waiting || w->removed) return;
    waiting = true;
    auto handler = asio::bind_executor(
        strand_, [weak = weak_from_this(), w, in](asio::error_code ec) {
          (in ? w->waiting_in : w->waiting_out) = false;
          auto core = weak.lock();
          if (!core || core->closed_ || w->removed || ec) return;
          if (!(in ? w->want_in : w->want_out)) return;
          core->act(w->fd, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
          if (!w->removed) core->arm(w);
        });
    if (ready_now(w->fd, in ? POLLIN : POLLOUT)) {
      asio::post(strand_, [handler = std::move(handler)]() mutable { handler(asio::error_code()); });
    } else {
      w->descriptor.async_wait(in ? asio::posix::stream_descriptor::wait_read
                                  : asio::posix::stream_descriptor::wait_write,
                               std::move(handler));
    }
  }

  void act(curl_socket_t fd, int events) {
    TlsUse use;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = transfers_.find(easy);
      curl_multi_remove_handle(multi_, easy);
      if (it == transfers_.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      transfers_.erase(it);
      t->done(t->outcome(code));
    }
  }

  asio::io_context& io_;
  Strand strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  bool closed_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
};

template <typename Token>
auto async_hop(std::shared_ptr<MultiCore> core, std::unique_ptr<Transfer> transfer, Token&& token) {
  return asio::async_initiate<Token, void(HopOutcome)>(
      [core](auto handler, std::unique_ptr<Transfer> t) {
        using Handler = decltype(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto h = std::make_shared<Handler>(std::move(handler));
        t->done = [h, work](HopOutcome out) mutable {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, out = std::move(out)]() mutable { std::move (*h)(std::move(out)); });
          work.reset();
        };
        asio::post(core->strand(), [core, t = std::move(t)]() mutable { core->add(std::move(t)); });
      },
      token, std::move(transfer));
}

}  // namespace

class HttpEngine {
 public:
  HttpEngine(HttpSettings settings, std::shared_ptr<MultiCore> core)
      : settings_(std::move(settings)), core_(std::move(core)) {}
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;
  ~HttpEngine() {
    // Transfers keep their engine alive, so none is in flight here; the multi handle and
    // its cached connections are closed on the strand that owns them.
    auto core = core_;
    asio::post(core->strand(), [core] { core->shutdown(); });
  }
  const HttpSettings& settings() const { return settings_; }
  const std::shared_ptr<MultiCore>& core() const { return core_; }

 private:
  HttpSettings settings_;
  std::shared_ptr<MultiCore> core_;
};

std::expected<std::shared_ptr<HttpEngine>, std::string> make_http_engine(HttpSettings settings) {
  // The multi handle comes with the first request.
  auto core = std::make_shared<MultiCore>(http_runtime().context());
  return std::make_shared<HttpEngine>(std::move(settings), std::move(core));
}

namespace {

// The TLS library's first handshake in memory: a client hello written to a buffer no one
// reads. Its first use (the algorithms looked up, a key share made, its code paged in) costs
// some 7 ms that a connection's handshake pays again only in part.
void say_hello_in_memory() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return;
  if (SSL* ssl = SSL_new(ctx)) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (in != nullptr && out != nullptr) {
      SSL_set_bio(ssl, in, out);  // the connection owns both now
      SSL_set_tlsext_host_name(ssl, "localhost");
      (void)SSL_connect(ssl);  // stops at once, waiting for a server hello that never comes
    } else {
      BIO_free(in);
      BIO_free(out);
    }
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
}

}  // namespace

void ready_tls(const std::shared_ptr<HttpEngine>& engine) {
  asio::post(http_runtime().context(), [settings = engine->settings()] {
    if (!curl_global_error().empty()) return;  // every request reports it
    TlsUse use;
    static std::once_flag hello;
    std::call_once(hello, say_hello_in_memory);
    if (settings.verify_tls) {
      if (X509_STORE* store = TrustStores::instance().store_for(settings.ca_file)) X509_STORE_free(store);
    }
  });
}

asio::awaitable<HttpResult> send_async(std::shared_ptr<HttpEngine> engine, HttpRequest request) {
  const HttpSettings& settings = engine->settings();
  RedirectWalk walk(settings, request);
  if (auto err = walk.start()) co_return std::unexpected(*err);
  for (;;) {
    auto left = walk.remaining();
    if (!left) co_return std::unexpected(left.error());
    auto transfer = prepare(settings, request, walk.hop(), *left);
    if (!transfer) co_return std::unexpected(send_error(transfer.error()));
    HopOutcome out = co_await async_hop(engine->core(), std::move(*transfer), asio::use_awaitable);
    if (auto result = walk.after(std::move(out))) co_return std::move(*result);
  }
}

HttpResult send_blocking(const HttpSettings& settings, const HttpRequest& request) {
  TlsUse use;
  RedirectWalk walk(settings, request);
  if (auto err = walk.start()) return std::unexpected(*err);
  for (;;) {
    auto left = walk.remaining();
    if (!left) return std::unexpected(left.error());
    auto transfer = prepare(settings, request, walk.hop(), *left);
    if (!transfer) return std::unexpected(send_error(transfer.error()));
    CURLcode code = curl_easy_perform((*transfer)->easy);
    if (auto result = walk.after((*transfer)->outcome(code))) return std::move(*result);
  }
}

void release_reply_memory(std::size_t body_bytes) {
  if (body_bytes >= kTrimAfterReplyBody) ::malloc_trim(0);
}

std::string percent_encode(std::string_view component) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(component.size());
  for (unsigned char c : component) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace kelta_api
