// The login flow without its view: the direct connect and the QR code generation start
// through the context's thread starter, and a starter that gives no thread is an error the
// user sees, never a launch.
#include <gtest/gtest.h>

#include "kelta/gui/headless.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/login/login_flow.hpp"
#include "kelta/testing/test_context.hpp"

using namespace kelta_login;

namespace {

// A starter that records what it was asked to start and then runs it at once, or refuses.
struct RecordingStarter {
  std::vector<std::string> started;
  bool refuse = false;

  kelta_client::ThreadStarter fn() {
    return [this](std::string_view what, std::function<void()> body) -> std::expected<void, std::string> {
      started.emplace_back(what);
      if (refuse) return std::unexpected(std::string("no thread for ") + std::string(what));
      if (run) body();
      return {};
    };
  }
  bool run = true;
};

struct FlowFixture {
  RecordingStarter starter;
  std::vector<std::string> launched;

  LoginFlow make() {
    LoginFlow::Parts parts;
    parts.context = kelta_testing::test_context(std::make_shared<kelta_client::ClientConfig>(kelta_client::ConfigValues{}));
    parts.context.start_thread = starter.fn();
    parts.context.repaint = [] {};
    parts.mac_address = [] { return std::string("none"); };
    parts.connect_direct = [this](std::string_view protocol, std::string_view host, std::string_view,
                                  std::string_view) {
      launched.push_back(std::string(protocol) + " " + std::string(host));
      return kelta_connection::ConnectResult::error("stopped here");
    };
    return LoginFlow(std::move(parts));
  }
};

// The box the flow queued, made current by one headless frame.
std::optional<kelta_gui::MessageBox> shown_box(LoginFlow& flow) {
  kelta_gui::HeadlessUi ui;
  ui.frame([&] { flow.message_boxes().render(); });
  return flow.message_boxes().current;
}

}  // namespace

TEST(LoginFlowThreads, DirectConnectStartsThroughTheContextsStarter) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "no thread" : "started");
    FlowFixture f;
    f.starter.refuse = refuse;
    LoginFlow flow = f.make();
    flow.direct_connect().open();
    flow.direct_connect().form().host = "10.0.0.5";
    flow.direct_connect().form().method = DirectConnectMethod::KeltaStream;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(flow.connect_direct());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.starter.started, std::vector<std::string>{"the direct connect"});
    // The window closes either way: the launch was handed over.
    EXPECT_FALSE(flow.direct_connect().is_open());
    auto box = shown_box(flow);
    if (refuse) {
      EXPECT_TRUE(f.launched.empty());
      ASSERT_TRUE(box);
      EXPECT_EQ(box->kind, kelta_gui::MessageBoxKind::Error);
      EXPECT_EQ(box->title, kelta_i18n::tr("error.connection_failed"));
      EXPECT_EQ(box->message, "no thread for the direct connect");
    } else {
      EXPECT_EQ(f.launched, std::vector<std::string>{"kelta 10.0.0.5"});
      EXPECT_FALSE(box);
    }
  }
}

TEST(LoginFlowThreads, QrGenerationStartsThroughTheContextsStarter) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "no thread" : "started");
    FlowFixture f;
    f.starter.refuse = refuse;
    f.starter.run = false;  // the generator would reach for a server
    LoginFlow flow = f.make();
    flow.qr().open();
    EXPECT_TRUE(flow.refresh_qr_code());
    EXPECT_EQ(f.starter.started, std::vector<std::string>{"QR code generation"});
    if (refuse) {
      EXPECT_FALSE(flow.qr().generating());
      EXPECT_EQ(flow.qr().error(), "no thread for QR code generation");
    } else {
      EXPECT_TRUE(flow.qr().generating());
      EXPECT_FALSE(flow.qr().error());
      // A second Refresh while one code is being made asks for nothing.
      EXPECT_FALSE(flow.refresh_qr_code());
      EXPECT_EQ(f.starter.started.size(), 1u);
    }
  }
}
