// The QR-code login's threads against a real HTTPS stub server: the generate reply table,
// the request as sent, the certificate rule, the status reply table, the end of polling,
// stale replies of an older code, and the picture decoder.
#include <limits>
#include <regex>
#include <set>

#include "kelta/client/pictures.hpp"
#include "kelta/login/qr_flow.hpp"
#include "kelta/sdk/process/process.hpp"
#include "kelta/sdk/util/util.hpp"
#include "login_fixture.hpp"

using namespace kelta_login;
using namespace kelta_gui;
using namespace login_testing;
using nlohmann::ordered_json;

namespace {

// Replies are registered under this bare path although the request adds a `_t` query. The stub
// server still finds them, so it matches without the query.
constexpr const char* generate_path = "/api/custom/public/qr/generate";
// Ends in a slash so that a session id can be appended directly. The generate path does not start
// with it, which lets `status_requests` tell the two kinds of request apart.
constexpr const char* status_prefix = "/api/custom/public/qr/status/";

// Wraps the built-in logo as a data URL, so the generator gets a picture that really decodes. The
// length is passed along because picture bytes may contain zeros, which would end a C string
// early.
std::string png_data_url() {
  auto png = kelta_client::resource_bytes(kelta_client::ResourceId::Logo);
  return "data:image/png;base64," +
         kelta_util::base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

// A picture of the given size and format made by ImageMagick.
std::string made_picture(std::string_view format, int width, int height) {
  // The directory object lives until the function returns, and the file's bytes are read into the
  // returned string before it is destroyed.
  kelta_testing::TempDir dir;
  // ImageMagick picks the output format from the file extension, so `format` must be an extension
  // it knows, such as "bmp" or "jpg".
  auto file = dir.path() / ("p." + std::string(format));
  auto out = kelta_process::run_capture(
      {"/usr/bin/convert", "-size", std::to_string(width) + "x" + std::to_string(height), "xc:white",
       file.string()});
  // An EXPECT and not an ASSERT, because ASSERT can only be used in functions returning void.
  // `out` is tested first since it may hold no result at all.
  EXPECT_TRUE(out && out->status.success());
  return kelta_testing::read_file(file);
}

std::string made_png(int width, int height) { return made_picture("png", width, height); }

// Base options for the thread tests, adjusted by some of them. The short interval keeps tests that
// run a poller to its end quick, and the repaint callback does nothing because there is no window
// here.
QrOptions fast_options() {
  QrOptions o;
  o.poll_interval = std::chrono::milliseconds(20);
  o.verify_tls = false;  // the stub server's certificate is self-signed
  o.repaint = [] {};
  return o;
}

// GoogleTest builds a new fixture for each test, so registered replies and recorded requests do
// not carry over from one test to the next. Within a test they pile up over the rounds of a table
// unless they are cleared.
class QrThreadsTest : public ::testing::Test {
 protected:
  // The QR functions under test take their certificate rule from `QrOptions`, not from this
  // setting: CertificateRuleFollowsTheOptions sees a refused connection while `ignore_ssl` is true
  // here.
  void SetUp() override { reset_config({{"ignore_ssl", true}}); }

  // A record at generation 1, as the screen leaves it before starting a generator.
  std::shared_ptr<QrLoginShared> fresh() {
    // One reset brings a new record to generation 1, the number the tests pass to the generator
    // and the checks. A second reset makes it 2, and everything started for 1 is then out of date.
    auto s = std::make_shared<QrLoginShared>();
    std::lock_guard lock(s->mutex);
    s->reset_for_new_code();
    return s;
  }

  // Returns copies of the status requests recorded so far. A detached poller may add more later,
  // so tests expecting a request wait for it with `wait_until` rather than looking once.
  std::vector<kelta_testing::RecordedRequest> status_requests() {
    std::vector<kelta_testing::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.target.starts_with(status_prefix)) out.push_back(r);
    return out;
  }

  StubServer server;
};

}  // namespace

// Runs the generator once per reply. Two similar error texts mark different failures: "Generate QR
// code failed" when success is false without a text message or `data` is absent, and "Failed to
// generate QR code" when `data` is present but gives no usable picture.
TEST_F(QrThreadsTest, GenerateReplyTable) {
  std::string url = png_data_url();
  struct Case {
    const char* name;
    StubReply reply;
    // Holds either a code or an error text. In a code, an expiry of 0 means the reply gave no
    // usable one: -5, 1893456000000.5 and the string "1893456000000" all end up as 0, while the
    // plain integer 7 is kept.
    QrGenerateResult expected;
  } cases[] = {
      {"a complete code",
       StubReply::json({{"success", true},
                        {"data", {{"sessionId", "s-1"}, {"qrDataUrl", url}, {"expireAt", 1893456000000ull}}}}),
       QrCode{"s-1", url, 1893456000000ull}},
      {"success false with a message", StubReply::json({{"success", false}, {"message", "rate limited"}}),
       std::unexpected(std::string("rate limited"))},
      {"success false, no message", StubReply::json({{"success", false}}),
       std::unexpected(std::string("Generate QR code failed"))},
      {"success without data", StubReply::json({{"success", true}}),
       std::unexpected(std::string("Generate QR code failed"))},
      {"message that is no text", StubReply::json({{"success", false}, {"message", 42}}),
       std::unexpected(std::string("Generate QR code failed"))},
      // A code without a picture that decodes cannot be scanned: a failed generation, not polled.
      {"null data", StubReply::json({{"success", true}, {"data", nullptr}}),
       std::unexpected(std::string("Failed to generate QR code"))},
      {"no picture", StubReply::json({{"success", true}, {"data", {{"sessionId", "s-7"}}}}),
       std::unexpected(std::string("Failed to generate QR code"))},
      {"undecodable picture",
       StubReply::json({{"success", true}, {"data", {{"sessionId", "s-8"}, {"qrDataUrl", "data:image/png;base64,AAAA"}}}}),
       std::unexpected(std::string("Failed to generate QR code"))},
      {"negative expiry",
       StubReply::json({{"success", true}, {"data", {{"sessionId", "s-2"}, {"qrDataUrl", url}, {"expireAt", -5}}}}),
       QrCode{"s-2", url, 0}},
      {"fractional expiry",
       StubReply::json(
           {{"success", true}, {"data", {{"sessionId", "s-3"}, {"qrDataUrl", url}, {"expireAt", 1893456000000.5}}}}),
       QrCode{"s-3", url, 0}},
      {"expiry as a string",
       StubReply::json(
           {{"success", true}, {"data", {{"sessionId", "s-4"}, {"qrDataUrl", url}, {"expireAt", "1893456000000"}}}}),
       QrCode{"s-4", url, 0}},
      {"no session id", StubReply::json({{"success", true}, {"data", {{"qrDataUrl", url}, {"expireAt", 7}}}}),
       QrCode{std::nullopt, url, 7}},
      {"picture that is no text", StubReply::json({{"success", true}, {"data", {{"sessionId", "s-5"}, {"qrDataUrl", 1}}}}),
       std::unexpected(std::string("Failed to generate QR code"))},
      // The HTTP status is not looked at.
      {"code with status 500",
       StubReply::json({{"success", true}, {"data", {{"sessionId", "s-6"}, {"qrDataUrl", url}}}}, 500),
       QrCode{"s-6", url, 0}},
  };
  // Filled as the cases run and compared with the server's record at the end, so a poller started
  // for a failed generation or for a code without an id would show up as an extra path.
  std::set<std::string> polled;  // the status paths a poller was started for
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_reply("GET", generate_path, c.reply);
    auto shared = fresh();
    auto options = fast_options();
    options.poll_interval = std::chrono::seconds(5);  // one poll round is enough here
    // The generator runs on this thread, so its result is in the record when the call returns. The
    // poller it starts runs on its own, which is why its first request has to be waited for.
    generate_qr_code(server.base_url(), shared, 1, options);
    {
      // From here a poller may be working on the same record, so its fields are read under the
      // mutex. The block ends before the wait below, because holding the lock there could block
      // the poller.
      std::lock_guard lock(shared->mutex);
      ASSERT_TRUE(shared->result.has_value());
      // Compares the whole outcome: for a code its id, data URL and expiry, for a failure the
      // exact text.
      EXPECT_EQ(*shared->result, c.expected);
      EXPECT_EQ(shared->status, QrStatus::Pending);
      // A usable code comes with the picture the generator decoded to know it is usable: the
      // frame that shows it uploads that one and decodes nothing.
      ASSERT_EQ(shared->picture.has_value(), c.expected.has_value());
      if (shared->picture) {
        // Every case that expects a code sends this same `url`, so one decoding of it serves as
        // the reference for all of them.
        const auto decoded = decode_qr_picture(url);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(shared->picture->width, decoded->width);
        EXPECT_EQ(shared->picture->height, decoded->height);
        EXPECT_EQ(shared->picture->rgba, decoded->rgba);
      }
    }
    if (c.expected && c.expected->session_id) {
      // The ids in this table, such as "s-1", contain nothing that needs percent-encoding, so the
      // path as sent is simply the prefix plus the id.
      std::string target = std::string(status_prefix) + *c.expected->session_id;
      polled.insert(target);
      EXPECT_TRUE(wait_until([&] {
        for (auto& r : status_requests())
          if (r.target == target) return true;
        return false;
      }));
    }
    std::lock_guard lock(shared->mutex);
    // The record is shared with the poller, so it outlives this round. Without the flag, pollers
    // of earlier cases would go on asking while later ones run.
    shared->stop = true;  // ends this case's poller
  }
  // Nothing else was polled: codes without a session id start no poller.
  std::set<std::string> seen;
  // A set, because a poller may ask for the same path more than once and only the distinct paths
  // matter.
  for (auto& r : status_requests()) seen.insert(r.target);
  EXPECT_EQ(seen, polled);
}

// Only the fixed prefix is compared, since the rest is the JSON parser's own wording. The size
// check makes sure that some detail follows the prefix.
TEST_F(QrThreadsTest, NonJsonReplyGivesTheParserError) {
  server.set_reply("GET", generate_path, StubReply::text(200, "<html>busy</html>"));
  auto shared = fresh();
  generate_qr_code(server.base_url(), shared, 1, fast_options());
  std::lock_guard lock(shared->mutex);
  ASSERT_TRUE(shared->result && !*shared->result);
  EXPECT_TRUE(shared->result->error().starts_with("Parse response failed: ")) << shared->result->error();
  EXPECT_GT(shared->result->error().size(), std::string_view("Parse response failed: ").size());
}

TEST_F(QrThreadsTest, DeeplyNestedReplyIsAParseFailure) {
  // The 28000 brackets are never closed, so the text would be invalid JSON at any depth. The exact
  // error compared below shows that the depth limit of 64 decided, not a syntax error at the end
  // of the input.
  server.set_reply("GET", generate_path, StubReply::text(200, "{\"data\":" + std::string(28000, '[')));
  auto shared = fresh();
  generate_qr_code(server.base_url(), shared, 1, fast_options());
  std::lock_guard lock(shared->mutex);
  ASSERT_TRUE(shared->result && !*shared->result);
  EXPECT_EQ(shared->result->error(), "Parse response failed: nested deeper than 64 levels");
}

TEST_F(QrThreadsTest, RequestCarriesNoHeadersOfOurOwnAndNoDoubleSlash) {
  // A reply with success false starts no poller, so exactly one request can be expected below.
  server.set_reply("GET", generate_path, StubReply::json({{"success", false}}));
  auto shared = fresh();
  // The screen trims the address as the API client does.
  generate_qr_code(qr_base_url(server.base_url() + "//"), shared, 1, fast_options());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // `regex_match` has to cover the whole target, so an extra slash in front or a further query
  // parameter would fail. Without the trimming, the two added slashes would stand before the path.
  EXPECT_TRUE(std::regex_match(requests[0].target, std::regex(R"(/api/custom/public/qr/generate\?_t=\d{13})")))
      << requests[0].target;
  EXPECT_FALSE(requests[0].header("User-Agent"));
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("Cookie"));
}

TEST_F(QrThreadsTest, CertificateRuleFollowsTheOptions) {
  // Both rounds get the same good reply, so only `verify_tls` can make the difference.
  server.set_reply("GET", generate_path,
                   StubReply::json({{"success", true}, {"data", {{"sessionId", "c"}, {"qrDataUrl", png_data_url()}}}}));
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    auto options = fast_options();
    // With checking on, the self-signed certificate must end the request. That appears as a stored
    // "Network error: " result, not as a record left without one.
    options.verify_tls = !ignore;  // as the screen hands it down from `ignore_ssl`
    auto shared = fresh();
    generate_qr_code(server.base_url(), shared, 1, options);
    std::lock_guard lock(shared->mutex);
    ASSERT_TRUE(shared->result);
    if (ignore) {
      EXPECT_TRUE(*shared->result);
    } else {
      ASSERT_FALSE(*shared->result);
      EXPECT_TRUE(shared->result->error().starts_with("Network error: ")) << shared->result->error();
    }
    // Ends the poller that the accepted round started for session "c". In the refused round there
    // is none, and setting the flag changes nothing.
    shared->stop = true;
  }
}

// Each record starts as Scanned, so the table can tell an ignored reply, which leaves Scanned in
// place, from an applied one that sets Pending or Invalid. Data that is null or lacks a status is
// applied as Invalid, but an absent `data` is ignored.
TEST_F(QrThreadsTest, StatusReplyTable) {
  struct Case {
    const char* name;
    StubReply reply;
    QrCheckOutcome outcome;
    QrStatus status;
    // What the record must hold after the check. A confirmed reply may lack the token and still be
    // applied, and a `name` that is no text, such as 3, is left unset without spoiling the other
    // fields.
    std::optional<std::string> token, user, name_;
  } cases[] = {
      {"pending", StubReply::json({{"success", true}, {"data", {{"status", "pending"}}}}), QrCheckOutcome::Applied,
       QrStatus::Pending, std::nullopt, std::nullopt, std::nullopt},
      {"scanned", StubReply::json({{"success", true}, {"data", {{"status", "scanned"}}}}), QrCheckOutcome::Applied,
       QrStatus::Scanned, std::nullopt, std::nullopt, std::nullopt},
      {"expired", StubReply::json({{"success", true}, {"data", {{"status", "expired"}}}}), QrCheckOutcome::Applied,
       QrStatus::Expired, std::nullopt, std::nullopt, std::nullopt},
      {"confirmed with token",
       StubReply::json({{"success", true},
                        {"data", {{"status", "confirmed"}, {"accessToken", "qr-tok"}, {"username", "ann@kelta"},
                                  {"name", "Ann"}}}}),
       QrCheckOutcome::Applied, QrStatus::Confirmed, "qr-tok", "ann@kelta", "Ann"},
      {"confirmed without token",
       StubReply::json({{"success", true}, {"data", {{"status", "confirmed"}, {"username", "ann@kelta"}, {"name", 3}}}}),
       QrCheckOutcome::Applied, QrStatus::Confirmed, std::nullopt, "ann@kelta", std::nullopt},
      {"unknown word", StubReply::json({{"success", true}, {"data", {{"status", "Pending"}}}}),
       QrCheckOutcome::Applied, QrStatus::Invalid, std::nullopt, std::nullopt, std::nullopt},
      {"no status", StubReply::json({{"success", true}, {"data", ordered_json::object()}}), QrCheckOutcome::Applied,
       QrStatus::Invalid, std::nullopt, std::nullopt, std::nullopt},
      {"null data", StubReply::json({{"success", true}, {"data", nullptr}}), QrCheckOutcome::Applied, QrStatus::Invalid, std::nullopt, std::nullopt, std::nullopt},
      {"success false", StubReply::json({{"success", false}, {"data", {{"status", "confirmed"}}}}),
       QrCheckOutcome::Ignored, QrStatus::Scanned, std::nullopt, std::nullopt, std::nullopt},
      {"no data", StubReply::json({{"success", true}}), QrCheckOutcome::Ignored, QrStatus::Scanned, std::nullopt, std::nullopt, std::nullopt},
      {"not JSON", StubReply::text(200, "oops"), QrCheckOutcome::Ignored, QrStatus::Scanned, std::nullopt, std::nullopt, std::nullopt},
      {"nested too deep", StubReply::text(200, std::string(28000, '[')), QrCheckOutcome::Ignored, QrStatus::Scanned,
       std::nullopt, std::nullopt, std::nullopt},

      // Parsed whole: a status reply is a few fields, and one past its limit is not read.
      {"larger than a status reply",
       StubReply::text(200, R"({"success": true, "data": {"status": "confirmed", "accessToken": "t", "username": "u"}})" +
                                std::string(kelta_login::max_status_reply_body, ' ')),
       QrCheckOutcome::Ignored, QrStatus::Scanned, std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id goes into the path percent-encoded: it cannot add segments or a query.
    server.set_reply("GET", std::string(status_prefix) + "id|1/x?y", c.reply);
    // Drops the requests of earlier cases so that the count of one below belongs to this check
    // alone.
    server.clear_requests();
    auto shared = fresh();
    {
      std::lock_guard lock(shared->mutex);
      // Differs from the Pending a reset leaves, so a reply that should be ignored but resets the
      // status would be noticed.
      shared->status = QrStatus::Scanned;
    }
    auto options = fast_options();
    // A plain counter is enough because the check calls back before it returns. Going from Scanned
    // to Pending, Expired, Confirmed or Invalid counts 1. An ignored reply, or one that says
    // "scanned" again, counts 0.
    int repaints = 0;
    options.repaint = [&repaints] { ++repaints; };
    EXPECT_EQ(
        check_qr_status({.server = server.base_url(), .session_id = "id|1/x?y", .shared = shared, .generation = 1},
                        options),
        c.outcome);
    // A new status is shown at once, not at the window's next timed frame.
    EXPECT_EQ(repaints, c.status == QrStatus::Scanned ? 0 : 1);
    ASSERT_EQ(server.requests().size(), 1u);
    // The reply was registered under the decoded id, but the record keeps the target as sent: |
    // becomes %7C, / becomes %2F and ? becomes %3F.
    EXPECT_EQ(server.requests()[0].target, std::string(status_prefix) + "id%7C1%2Fx%3Fy");
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->status, c.status);
    EXPECT_EQ(shared->access_token, c.token);
    EXPECT_EQ(shared->username, c.user);
    EXPECT_EQ(shared->name, c.name_);
  }
}

// The reply is the most harmful one to mix up: it would log the user in with a token that belongs
// to a code no longer shown. The check is made for generation 1 while the record is at 2, so the
// outcome is Stale and no field changes.
TEST_F(QrThreadsTest, ReplyOfAnOlderCodeIsNeverApplied) {
  server.set_reply("GET", std::string(status_prefix) + "old",
                   StubReply::json({{"success", true},
                                    {"data", {{"status", "confirmed"}, {"accessToken", "stale"}, {"username", "u"}}}}));
  auto shared = fresh();
  {
    std::lock_guard lock(shared->mutex);
    shared->reset_for_new_code();  // a refresh: generation 2
  }
  EXPECT_EQ(check_qr_status({.server = server.base_url(), .session_id = "old", .shared = shared, .generation = 1},
                            fast_options()),
            QrCheckOutcome::Stale);
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->status, QrStatus::Pending);
  EXPECT_FALSE(shared->access_token);
  EXPECT_FALSE(shared->username);
}

// This reply has no picture, so for the current code it would be stored as a failure. For an older
// code even that is dropped, or the new code's screen would show an error that is not its own.
TEST_F(QrThreadsTest, LateGenerateReplyOfAnOlderCodeIsDropped) {
  server.set_reply("GET", generate_path, StubReply::json({{"success", true}, {"data", {{"sessionId", "late"}}}}));
  auto shared = fresh();
  {
    std::lock_guard lock(shared->mutex);
    shared->reset_for_new_code();
  }
  generate_qr_code(server.base_url(), shared, 1, fast_options());
  std::lock_guard lock(shared->mutex);
  // Tests the outer optional, so it means that no result was stored at all, neither a code nor an
  // error.
  EXPECT_FALSE(shared->result);
  EXPECT_TRUE(status_requests().empty());
}

// Calls the poller directly, so each table case returns only if its status really ends the
// polling. An unknown word counts as final too: "weird" is read as Invalid, and the log line names
// the status that ended it.
TEST_F(QrThreadsTest, PollingEndsOnAFinalStatusOrStop) {
  struct Case {
    const char* word;
    const char* log_line;
  } cases[] = {
      {"weird", "[ui_qr_login] QR polling finished: Invalid"},
      {"expired", "[ui_qr_login] QR polling finished: Expired"},
      {"confirmed", "[ui_qr_login] QR polling finished: Confirmed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.word);
    server.set_reply("GET", std::string(status_prefix) + "p",
                     StubReply::json({{"success", true}, {"data", {{"status", c.word}}}}));
    auto shared = fresh();
    // Runs on this thread until the poller itself ends.
    std::string log = kelta_testing::capture_stdout([&] {
      poll_qr_status({.server = server.base_url(), .session_id = "p", .shared = shared, .generation = 1},
                     fast_options());
    });
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  }
  // A stopped record ends the poller before it asks anything. The checks above run detached
  // and can still reach the server after their poller has returned, so this one asks under a
  // code of its own, and a check it started would have had a while to arrive.
  auto shared = fresh();
  // Set without the lock because no other thread has this record yet.
  shared->stop = true;
  std::string log = kelta_testing::capture_stdout([&] {
    poll_qr_status({.server = server.base_url(), .session_id = "halted", .shared = shared, .generation = 1},
                   fast_options());
  });
  EXPECT_NE(log.find("[ui_qr_login] QR polling stopped"), std::string::npos) << log;
  // That a request never comes cannot be waited for as an event, so the test gives a wrongly
  // started check a fixed time to reach the server before it looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& r : server.requests()) EXPECT_EQ(r.target.find("halted"), std::string::npos) << r.target;
}

// Failed means that no reply arrived. It is kept apart from Ignored, where a reply came but could
// not be used.
TEST_F(QrThreadsTest, FailedStatusCheckIsLoggedAndChangesNothing) {
  auto shared = fresh();
  // Read before the server stops, so the address does not depend on what a stopped server reports.
  std::string base = server.base_url();
  server.stop();
  QrCheckOutcome outcome{};
  std::string log = kelta_testing::capture_stdout([&] {
    outcome =
        check_qr_status({.server = base, .session_id = "gone", .shared = shared, .generation = 1}, fast_options());
  });
  EXPECT_EQ(outcome, QrCheckOutcome::Failed);
  EXPECT_NE(log.find("[ui_qr_login] Failed to check QR status: "), std::string::npos) << log;
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->status, QrStatus::Pending);
}

// Covers how the payload is found, the size limits and the accepted formats. What follows the last
// comma is decoded, and text without a comma is taken whole, which works for bare Base64 because
// its alphabet has no comma.
TEST(QrPicture, DecoderTable) {
  auto bytes_of = [](std::span<const std::uint8_t> b) {
    return kelta_util::base64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  std::string logo = bytes_of(kelta_client::resource_bytes(kelta_client::ResourceId::Logo));
  std::string webp = bytes_of(kelta_client::resource_bytes(kelta_client::ResourceId::QuarvineLogo));
  // With an empty resource the WebP case would test a bare prefix, so the test stops here with a
  // clearer failure.
  ASSERT_FALSE(webp.empty());
  struct Case {
    const char* name;
    std::string url;
    // The limit of 2048 pixels is inclusive: 2048 by 1 decodes, 2049 by 1 and 1 by 2049 do not.
    // The refused BMP, JPEG, GIF and PPM files are real pictures, so it is their format that rules
    // them out.
    bool decodes;
  } cases[] = {
      {"PNG data URL", "data:image/png;base64," + logo, true},
      {"WebP data URL", "data:image/webp;base64," + webp, true},
      {"no comma: taken whole", logo, true},
      {"the last comma counts", "data:x,y;base64," + logo, true},
      {"not Base64", "data:image/png;base64,@@@@", false},
      {"Base64 of no picture", "data:image/png;base64," + kelta_util::base64_encode("plain text here"), false},
      {"empty", "", false},
      {"wider than 2048", "data:image/png;base64," + kelta_util::base64_encode(made_png(2049, 1)), false},
      {"taller than 2048", "data:image/png;base64," + kelta_util::base64_encode(made_png(1, 2049)), false},
      {"2048 wide", "data:image/png;base64," + kelta_util::base64_encode(made_png(2048, 1)), true},
      {"over the size limit", "data:image/png;base64," + logo + std::string(5 * 1024 * 1024, 'A'), false},
      // Only PNG and WebP reach a decoder, whatever the URL's type says.
      {"BMP", "data:image/png;base64," + kelta_util::base64_encode(made_picture("bmp", 16, 16)), false},
      {"JPEG", "data:image/jpeg;base64," + kelta_util::base64_encode(made_picture("jpg", 16, 16)), false},
      {"GIF", "data:image/gif;base64," + kelta_util::base64_encode(made_picture("gif", 16, 16)), false},
      {"PPM", "data:image/png;base64," + kelta_util::base64_encode(made_picture("ppm", 16, 16)), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_qr_picture(c.url);
    EXPECT_EQ(image.has_value(), c.decodes);
    if (image) {
      // Four bytes per pixel with no padding between rows, so the 2048 by 1 picture gives 8192
      // bytes. The cast makes the multiplication run in `size_t` rather than `int`.
      EXPECT_EQ(image->rgba.size(), static_cast<std::size_t>(image->width) * image->height * 4);
    }
  }
  auto logo_image = decode_qr_picture(logo);
  ASSERT_TRUE(logo_image);
  // These are the dimensions of the built-in logo, so replacing that resource means changing both
  // numbers.
  EXPECT_EQ(logo_image->width, 85);
  EXPECT_EQ(logo_image->height, 82);
}

// The current time is passed in as an argument, so the countdown is tested at exact moments
// without sleeping. At 185.5 of 245 seconds 59.5 are left, and the half second is cut to give
// "0:59". At exactly 245 there is no time left, not "0:00".
TEST(QrClock, RemainingTimeAndCountdown) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto t0 = Clock::now();
  const std::optional<Clock::time_point> none;
  struct Case {
    const char* name;
    std::optional<Clock::time_point> generated_at, expires_at;
    Clock::time_point now;
    std::optional<std::string> countdown;  // none: no time left
  } cases[] = {
      {"nothing known", none, none, t0, std::nullopt},
      {"no generation time", none, t0 + seconds(245), t0, std::nullopt},
      {"just generated", t0, t0 + seconds(245), t0, "4:05"},
      {"seconds are cut", t0, t0 + seconds(245), t0 + milliseconds(185500), "0:59"},
      {"at the expiry", t0, t0 + seconds(245), t0 + seconds(245), std::nullopt},
      {"past the expiry", t0, t0 + seconds(245), t0 + seconds(300), std::nullopt},
      // An expiry before its generation time counts as none left.
      {"expiry before generation", t0, t0 - seconds(1), t0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto left = qr_remaining_time(c.generated_at, c.expires_at, c.now);
    // An ASSERT, because the comparison below reads `c.countdown` whenever `left` has a value, and
    // both must be present for that.
    ASSERT_EQ(left.has_value(), c.countdown.has_value());
    if (left) {
      EXPECT_EQ(qr_countdown_text(*left), *c.countdown);
    }
  }
}

// The validity is the expiry minus the current time, kept between zero and ten years. Both times
// are unsigned, so a plain subtraction for an expiry 1 ms in the past would wrap to a huge number
// and come out as ten years instead of 0.
TEST(QrClock, ValidityFromTheServersExpiry) {
  using std::chrono::milliseconds;
  constexpr std::uint64_t now_ms = 1'700'000'000'000ull;
  // The product is 315,360,000,000, too large for 32 bits, so the first factor carries the `ull`
  // suffix to make the whole multiplication 64-bit.
  constexpr std::uint64_t ten_years_ms = 10ull * 365 * 24 * 3600 * 1000;
  struct Case {
    const char* name;
    // The largest value of this type does not fit the signed count of `milliseconds`, so the limit
    // has to apply before the conversion.
    std::uint64_t expire_at_ms;
    milliseconds valid;
  } cases[] = {
      {"five minutes ahead", now_ms + 300'000, milliseconds(300'000)},
      {"already past", now_ms - 1, milliseconds(0)},
      {"right now", now_ms, milliseconds(0)},
      {"absurdly far", std::numeric_limits<std::uint64_t>::max(), milliseconds(ten_years_ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qr_valid_for(c.expire_at_ms, now_ms), c.valid);
  }
}

// Case and spaces are not forgiven, so "Pending" and " scanned" are as unknown as an empty word.
// "invalid" is no status word of its own and gives Invalid just as other unknown words do.
TEST(QrStatusWords, ParseIsExactAndLowerCase) {
  EXPECT_EQ(parse_qr_status("pending"), QrStatus::Pending);
  EXPECT_EQ(parse_qr_status("scanned"), QrStatus::Scanned);
  EXPECT_EQ(parse_qr_status("confirmed"), QrStatus::Confirmed);
  EXPECT_EQ(parse_qr_status("expired"), QrStatus::Expired);
  for (const char* w : {"Pending", "EXPIRED", " scanned", "", "invalid"}) EXPECT_EQ(parse_qr_status(w), QrStatus::Invalid) << w;
}
