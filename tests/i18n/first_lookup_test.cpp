// The first lookups of a process, made by two threads at once, build the store once. This is
// the only case in its executable, so the store does not exist when it starts.
#include "kelta/i18n/translate.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>

using namespace kelta_i18n;

TEST(FirstLookup, TwoThreadsBuildTheStoreOnce) {
  ASSERT_EQ(catalogue_build_count(), 0u);

  std::latch start(2);
  std::optional<std::string_view> a, b;
  std::string shown;
  std::thread t1([&] {
    start.arrive_and_wait();
    a = translate("ja-JP", "login.username");
  });
  std::thread t2([&] {
    start.arrive_and_wait();
    b = translate("settings.test_success");  // current locale, never set: en-US
    set_current_locale("ko-KR");
    shown = tr("login.welcome_user", {{"username", "kim"}});
  });
  // Meanwhile the locale is read from a third thread.
  std::string seen = current_locale();
  t1.join();
  t2.join();

  EXPECT_EQ(catalogue_build_count(), 1u);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "Test Successful");
  EXPECT_EQ(*a, *translation_store().find("ja-JP", "login.username"));
  EXPECT_EQ(shown, "환영합니다, kim");
  EXPECT_TRUE(seen == "en-US" || seen == "ko-KR") << seen;
  EXPECT_EQ(current_locale(), "ko-KR");
  EXPECT_EQ(catalogue_build_count(), 1u);
}
