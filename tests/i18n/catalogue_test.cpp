// Completeness and cross-locale rules of the catalogue, checked on the store that the
// compiled-in data builds (not on the source files).
#include "kelta/i18n/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using kelta_i18n::TranslationCatalogue;

namespace {

// Checks the built translation store against hand-written tables, one holding the en-US text of
// each key and one the exact texts that other locales must carry. The first call to store() builds
// a single store that the tests share and read through text_of() and keys_of(). Several tests loop
// over whatever keys a locale has and would pass on an empty table, so they rely on the tests that
// pin locales, counts and key sets. Rules of form, such as placeholders, ellipses, colons and
// Latin terms, take English as the model for the other locales. Adding or removing a key therefore
// means changing the tables, the per-locale counts, the total and the namespace counts together.
const std::vector<std::string> kLocales = {"en-US", "ja-JP", "ko-KR", "ru-RU", "zh-CN"};
// The locales compared against English. en-US must stay out, because the test that forbids copies
// of the English text would fail on each of its keys. A new locale has to be added both here and
// in kLocales.
const std::vector<std::string> kOtherLocales = {"ja-JP", "ko-KR", "ru-RU", "zh-CN"};

// Keys that ko-KR must lack. The seven names account for its count of 280 against 287 elsewhere.
// The key sets are compared for equality, so translating one of these into Korean fails the tests
// until its name is removed here and the ko-KR count and the total are raised.
const std::set<std::string> kKoreanGaps = {
    "settings.save_failed_message", "settings.save_success_message",
    "settings.server_response_invalid", "settings.server_test_failed",
    "settings.server_test_success", "settings.test_failed", "settings.test_success"};

// One row of the English table. Plain pointers to literals let the array be initialized at compile
// time, but == between two such members would compare addresses, so the tests wrap them in
// std::string_view or std::string first.
struct EnText {
  // Full key including the namespace before the first dot; "_version" is the one key without a
  // namespace.
  const char* key;
  // Compared byte for byte with the store, so punctuation, curly quotes and "\n" all count. The
  // endings "..." and ":" also select which keys the ellipsis and colon tests visit in the other
  // locales.
  const char* text;
};

// Every key with its en-US text.
const EnText kEnglish[] = {
    {"_version", "1"},
    {"arvo.session_not_started", "The session could not be started"},
    {"common.cancel", "Cancel"},
    {"common.close", "Close"},
    {"common.confirm", "OK"},
    {"common.error", "Error"},
    {"common.info", "Info"},
    {"common.loading", "Loading..."},
    {"common.none", "None"},
    {"common.ok", "OK"},
    {"common.refresh", "Refresh"},
    {"common.reset", "Reset"},
    {"common.save", "Save"},
    {"common.success", "Success"},
    {"common.tip", "Tip"},
    {"common.warning", "Warning"},
    {"direct_connect.connect", "Connect"},
    {"direct_connect.connecting", "Connecting..."},
    {"direct_connect.host", "Host"},
    {"direct_connect.host_hint", "e.g. 192.168.1.100:3389"},
    {"direct_connect.method", "Method"},
    {"direct_connect.password", "Password"},
    {"direct_connect.title", "Direct"},
    {"direct_connect.username", "Username"},
    {"direct_connect.window_title", "Direct Connect"},
    {"error.auth_failed_too_many_times", "Too many authentication failures, please check username and password and reconnect"},
    {"error.cannot_get_mac", "Cannot get MAC address"},
    {"error.connection_failed", "Connection Failed"},
    {"error.enter_credentials", "Please enter username and password"},
    {"error.login_error", "Login Error"},
    {"error.network", "Network request failed"},
    {"error.param_error", "Parameter Error"},
    {"error.register_error", "Registration Error"},
    {"error.register_request_failed", "Registration request failed"},
    {"error.response_error", "Response Error"},
    {"error.save_auth_failed", "Failed to save authentication information"},
    {"error.server", "Server Error"},
    {"error.server_response_format", "Server response format error"},
    {"error.timeout", "Request Timeout"},
    {"error.unknown", "Unknown Error"},
    {"error.unsupported_character", "The field “%{field}” holds a character that cannot be typed here (such as an emoji); it shows as \ufffd. Please remove it and try again."},
    {"login.auto_login", "Auto Login"},
    {"login.auto_login_failed", "Auto login failed"},
    {"login.confirm_password", "Confirm Password"},
    {"login.domain", "Domain"},
    {"login.domain_load_failed", "Load failed: %{error}"},
    {"login.forgot_password", "Forgot Password?"},
    {"login.format_error", "Format error"},
    {"login.invalid_credentials", "Invalid username or password"},
    {"login.loading_domains", "Loading domains..."},
    {"login.logging_in", "Logging in..."},
    {"login.login_button", "Login"},
    {"login.login_failed", "Login Failed"},
    {"login.login_success", "Login Successful"},
    {"login.mac_mode", "Mac Mode"},
    {"login.mac_register", "MAC Device Registration"},
    {"login.machine_name", "Machine Name:"},
    {"login.nickname", "Name:"},
    {"login.no_account", "No account?"},
    {"login.password", "Password"},
    {"login.password_mismatch", "Passwords do not match"},
    {"login.qr_login", "QR Login"},
    {"login.register", "Register"},
    {"login.register_failed", "Registration Failed"},
    {"login.register_success", "Registration Successful"},
    {"login.register_success_tip", "User registration successful, waiting for administrator approval"},
    {"login.registering", "Registering..."},
    {"login.save_password", "Remember Password"},
    {"login.select_domain", "Select Domain"},
    {"login.session_expired", "Your session has expired. Please log in again."},
    {"login.title", "Login"},
    {"login.user_register", "User Registration"},
    {"login.username", "Username"},
    {"login.welcome", "Welcome to Cloud Desktop!"},
    {"login.welcome_user", "Welcome, %{username}"},
    {"monitor.apply", "Apply"},
    {"monitor.apply_failed", "Apply failed"},
    {"monitor.applying", "Applying..."},
    {"monitor.available_resolutions", "Available Resolutions"},
    {"monitor.confirm_message", "Is everything OK? Settings will revert in %{seconds} seconds."},
    {"monitor.confirm_ok", "Keep Settings"},
    {"monitor.confirm_revert", "Revert"},
    {"monitor.confirm_title", "Confirm Settings"},
    {"monitor.connected", "Connected"},
    {"monitor.current_status", "Current Status"},
    {"monitor.disabled", "Disabled"},
    {"monitor.disconnected", "Disconnected"},
    {"monitor.display", "Display:"},
    {"monitor.enabled", "Enabled"},
    {"monitor.execution_failed", "Execution failed"},
    {"monitor.linux_only", "Monitor settings are only supported on Linux"},
    {"monitor.no_display", "No display detected"},
    {"monitor.no_display_selected", "Please select a display"},
    {"monitor.no_mode_selected", "Please select a resolution"},
    {"monitor.no_modes", "No available resolutions"},
    {"monitor.position", "Position:"},
    {"monitor.position_above", "Above"},
    {"monitor.position_below", "Below"},
    {"monitor.position_left_of", "Left of"},
    {"monitor.position_right_of", "Right of"},
    {"monitor.position_same_as", "Same as (Mirror)"},
    {"monitor.primary", "Primary"},
    {"monitor.quick_all_on", "All Monitors On"},
    {"monitor.quick_external_only", "External Only"},
    {"monitor.quick_options", "Quick Options"},
    {"monitor.recommended", "Recommended"},
    {"monitor.refresh_rate", "Refresh Rate:"},
    {"monitor.resolution", "Resolution"},
    {"monitor.reverted", "Settings reverted to previous configuration"},
    {"monitor.rotation", "Rotation"},
    {"monitor.rotation_inverted", "180°"},
    {"monitor.rotation_left", "Left 90°"},
    {"monitor.rotation_normal", "Normal"},
    {"monitor.rotation_right", "Right 90°"},
    {"monitor.set_primary", "Set as Primary"},
    {"monitor.settings_applied", "Monitor settings applied and saved"},
    {"monitor.title", "Monitor"},
    {"monitor.turn_off", "Turn Off"},
    {"monitor.turn_on", "Turn On"},
    {"network.apply", "Apply"},
    {"network.applying", "Applying..."},
    {"network.auto", "Auto"},
    {"network.available_networks", "Available Networks"},
    {"network.connect", "Connect"},
    {"network.connect_wifi", "Connect to WiFi"},
    {"network.current_status", "Current Status"},
    {"network.disconnect", "Disconnect"},
    {"network.edit_config", "Edit Configuration"},
    {"network.enable_ipv6", "Enable IPv6"},
    {"network.enabled", "Enabled"},
    {"network.ethernet", "Ethernet"},
    {"network.gateway", "Gateway"},
    {"network.interface", "Interface:"},
    {"network.interface_status", "Interface Status"},
    {"network.ip_address", "IP Address"},
    {"network.ipv6_address", "IPv6 Address"},
    {"network.ipv6_gateway", "IPv6 Gateway"},
    {"network.linux_only", "Network settings are only supported on Linux"},
    {"network.mode", "Mode"},
    {"network.no_ethernet_interface", "No Ethernet interface detected"},
    {"network.no_networks", "No networks found"},
    {"network.no_wifi_interface", "No WiFi interface detected"},
    {"network.password", "Password"},
    {"network.prefix_length", "Prefix Length"},
    {"network.scan", "Scan"},
    {"network.scanning", "Scanning..."},
    {"network.security", "Security"},
    {"network.ssid", "Network Name"},
    {"network.static", "Manual"},
    {"network.status", "Status"},
    {"network.title", "Network"},
    {"network.wifi", "WiFi"},
    {"qr_login.confirmed", "✓ Login successful"},
    {"qr_login.expire_in", "Expires in %{seconds}s"},
    {"qr_login.expired", "QR code expired"},
    {"qr_login.expired_refresh", "QR code expired\nClick to refresh"},
    {"qr_login.generate_failed", "Failed to generate QR code"},
    {"qr_login.generating", "Generating QR code..."},
    {"qr_login.invalid", "QR code invalid"},
    {"qr_login.pending", "Waiting for scan"},
    {"qr_login.refresh_qr", "Refresh QR Code"},
    {"qr_login.scan_tip", "Scan QR code with your phone"},
    {"qr_login.scanned", "Scanned, please confirm on your phone"},
    {"qr_login.scanned_wait", "Scanned\nWaiting for confirmation..."},
    {"qr_login.title", "QR Login"},
    {"settings.about", "About"},
    {"settings.audio", "Audio"},
    {"settings.auto_login", "Auto Login"},
    {"settings.bitrate", "Bitrate"},
    {"settings.color_444", "444 Color Depth"},
    {"settings.connect_type", "Connection Type:"},
    {"settings.connection", "Connection"},
    {"settings.debug_mode", "Debug Mode"},
    {"settings.decoder", "Decoder:"},
    {"settings.encoder", "Encoder:"},
    {"settings.external_mode", "External Mode"},
    {"settings.external_mode_tip", "Connect through server proxy, for external access"},
    {"settings.force_relay", "Force Relay"},
    {"settings.force_relay_tip", "Force traffic through TURN server relay"},
    {"settings.fps", "FPS:"},
    {"settings.fullscreen", "Fullscreen"},
    {"settings.game_optimization", "Game Optimization"},
    {"settings.general", "General Settings"},
    {"settings.hdr", "HDR"},
    {"settings.kelta", "KELTA Settings"},
    {"settings.language", "Language"},
    {"settings.language_auto", "Auto (Follow System)"},
    {"settings.mac_mode", "Mac Mode"},
    {"settings.moonlight", "Moonlight Settings"},
    {"settings.multimon", "Multi-monitor"},
    {"settings.rdp", "RDP Settings"},
    {"settings.rdp_admin", "Admin Session"},
    {"settings.rdp_color_depth", "Color Depth:"},
    {"settings.rdp_mic", "Microphone:"},
    {"settings.rdp_network", "Network Type:"},
    {"settings.rdp_off", "Off"},
    {"settings.rdp_on", "On"},
    {"settings.rdp_override_tip", "\"auto\" uses server config, other values override it"},
    {"settings.rdp_scale", "Scale:"},
    {"settings.rdp_sounds", "Sound:"},
    {"settings.renderer", "Renderer:"},
    {"settings.resolution", "Resolution"},
    {"settings.save_failed", "Failed to save settings"},
    {"settings.save_failed_message", "Failed to save configuration file"},
    {"settings.save_success", "Settings saved"},
    {"settings.save_success_message", "Settings have been successfully saved to configuration file"},
    {"settings.sdl_settings", "SDL Client Settings"},
    {"settings.serial", "Serial Port:"},
    {"settings.server_address", "Server Address:"},
    {"settings.server_response_invalid", "Server response format is incorrect, unable to determine test result"},
    {"settings.server_settings", "Server Settings"},
    {"settings.server_test_failed", "Server connection test failed"},
    {"settings.server_test_success", "Server connection test successful!"},
    {"settings.show_menubar", "Show Menubar"},
    {"settings.test", "Test"},
    {"settings.test_failed", "Test Failed"},
    {"settings.test_success", "Test Successful"},
    {"settings.testing", "Testing..."},
    {"settings.title", "Settings"},
    {"settings.version", "Version"},
    {"settings.video_codec", "Video Codec"},
    {"system.reboot", "Reboot"},
    {"system.reboot_tip", "Rebooting in 5 seconds"},
    {"system.reboot_failed", "The terminal could not be rebooted: %{error}"},
    {"system.shutdown_failed", "The terminal could not be shut down: %{error}"},
    {"system.return_login", "Return to Login"},
    {"system.shutdown", "Shutdown"},
    {"system.shutdown_tip", "Shutting down in 5 seconds"},
    {"vm.all_protocols_failed", "All security protocols failed to connect, please check server configuration"},
    {"vm.auth_failed", "Authentication Failed"},
    {"vm.auth_failed_check_credentials", "Username or password incorrect, please check credentials"},
    {"vm.auth_failed_retry", "Username or password incorrect, please re-enter:"},
    {"vm.cannot_get_vm_ip", "Cannot get VM IP"},
    {"vm.change_password", "Change Password"},
    {"vm.change_password_failed", "Change Password Failed"},
    {"vm.change_password_success", "Change Password Successful"},
    {"vm.confirm_new_password", "Confirm New Password:"},
    {"vm.connect", "Connect"},
    {"vm.connect_failed", "Connection Failed"},
    {"vm.connecting", "Connecting to VM..."},
    {"vm.connection_error", "Connection Error"},
    {"vm.connection_exception", "Connection Exception"},
    {"vm.connection_method", "Connection Method"},
    {"vm.connection_timeout_tip", "Connection timeout, please check network connection or try again later"},
    {"vm.enter_old_new_password", "Please enter old and new password:"},
    {"vm.force_reboot", "Force Reboot"},
    {"vm.force_shutdown", "Force Shutdown"},
    {"vm.generate_deeplink_failed", "Failed to generate DeepLink"},
    {"vm.get_vm_list_failed", "Failed to get VM list"},
    {"vm.kelta_error", "KELTA Error"},
    {"vm.logout", "Logout"},
    {"vm.missing_data_field", "Response format error: missing data field"},
    {"vm.missing_success_field", "Response format error: missing success field"},
    {"vm.new_password", "New Password:"},
    {"vm.no_vm", "No virtual machines"},
    {"vm.old_password", "Old Password:"},
    {"vm.operation_failed", "Operation Failed"},
    {"vm.operation_success", "Operation Successful"},
    {"vm.password_changed", "Password changed successfully"},
    {"vm.password_mismatch", "New password and confirmation do not match"},
    {"vm.pause", "Pause"},
    {"vm.power_management", "Power Management"},
    {"vm.power_on", "Power On"},
    {"vm.power_operation_success", "VM power operation %{operation} successful, please wait 10 seconds and refresh for latest status"},
    {"vm.reboot", "Reboot"},
    {"vm.reconnect", "Reconnect"},
    {"vm.reenter_credentials", "Re-enter Login Credentials"},
    {"vm.refresh_list", "Refresh List"},
    {"vm.refreshing", "Refreshing..."},
    {"vm.request_error", "Request Error"},
    {"vm.response_format_error", "Response format error"},
    {"vm.restart", "Restart"},
    {"vm.resume", "Resume"},
    {"vm.shutdown", "Shutdown"},
    {"vm.snapshot_management", "Snapshot Management"},
    {"vm.start", "Start"},
    {"vm.status_paused", "Paused"},
    {"vm.status_running", "Running"},
    {"vm.status_stopped", "Stopped"},
    {"vm.status_unknown", "Unknown"},
    {"vm.stop", "Stop"},
    {"vm.submitting", "Submitting..."},
    {"vm.system_not_supported", "Current system does not support connection"},
    {"vm.title", "Virtual Machines"},
    {"vm.user_type_error", "User type error"},
    {"vm.vm_error", "VM Error"},
    {"vm.vm_id", "VM ID: %{id}"},
};

// One pinned text for one locale. A row does two jobs: its text must match the store exactly, and
// if that text equals the English one, the row also exempts this locale and key from the rule that
// translations differ from English.
struct FixedText {
  // Must be spelled as in kLocales, since an unknown locale makes text_of() return an empty view
  // and the row fails.
  const char* locale;
  const char* key;
  // Exact expected text. For "common.ok", ja-JP has "OK", which equals English and so grants an
  // exemption, while ko-KR has "확인", which is pinned but grants none.
  const char* text;
};

// The texts the other locales must carry exactly: placeholders and line feeds, the keys the
// session runner shows in zh-CN, the texts equal in all locales, and the named exceptions.
const FixedText kFixedOther[] = {
    {"ja-JP", "_version", "1"},
    {"ja-JP", "arvo.session_not_started", "セッションを開始できませんでした"},
    {"ko-KR", "arvo.session_not_started", "세션을 시작할 수 없습니다"},
    {"ru-RU", "arvo.session_not_started", "Не удалось запустить сеанс"},
    {"zh-CN", "arvo.session_not_started", "无法启动会话"},
    {"ja-JP", "common.ok", "OK"},
    {"ja-JP", "login.domain_load_failed", "読み込み失敗: %{error}"},
    {"ja-JP", "login.welcome_user", "ようこそ、%{username}"},
    {"ja-JP", "monitor.confirm_message", "表示は正常ですか？%{seconds} 秒後に元に戻ります。"},
    {"ja-JP", "monitor.rotation_inverted", "180°"},
    {"ja-JP", "network.wifi", "WiFi"},
    {"ja-JP", "qr_login.expire_in", "%{seconds}秒後に期限切れ"},
    {"ja-JP", "qr_login.expired_refresh", "QRコードが期限切れ\nクリックで更新"},
    {"ja-JP", "qr_login.scanned_wait", "スキャン済み\n確認待ち..."},
    {"ja-JP", "settings.hdr", "HDR"},
    {"ja-JP", "vm.power_operation_success", "仮想マシン電源操作 %{operation} が成功しました、10秒待って更新して最新状態を取得してください"},
    {"ja-JP", "vm.vm_id", "VM ID: %{id}"},
    {"ko-KR", "_version", "1"},
    {"ko-KR", "common.ok", "확인"},
    {"ko-KR", "login.domain_load_failed", "로딩 실패: %{error}"},
    {"ko-KR", "login.welcome_user", "환영합니다, %{username}"},
    {"ko-KR", "monitor.confirm_message", "화면이 정상인가요? %{seconds}초 후에 이전 설정으로 복원됩니다."},
    {"ko-KR", "monitor.rotation_inverted", "180°"},
    {"ko-KR", "network.wifi", "WiFi"},
    {"ko-KR", "qr_login.expire_in", "%{seconds}초 후 만료"},
    {"ko-KR", "qr_login.expired_refresh", "QR 코드 만료\n클릭하여 새로고침"},
    {"ko-KR", "qr_login.scanned_wait", "스캔 완료\n확인 대기 중..."},
    {"ko-KR", "settings.hdr", "HDR"},
    {"ko-KR", "vm.power_operation_success", "가상 머신 전원 작업 %{operation} 성공, 10초 후 새로고침하여 최신 상태를 확인하세요"},
    {"ko-KR", "vm.vm_id", "VM ID: %{id}"},
    {"ru-RU", "_version", "1"},
    {"ru-RU", "common.ok", "OK"},
    {"ru-RU", "login.domain_load_failed", "Ошибка загрузки: %{error}"},
    {"ru-RU", "login.welcome_user", "Добро пожаловать, %{username}"},
    {"ru-RU", "monitor.confirm_message", "Всё в порядке? Настройки вернутся через %{seconds} сек."},
    {"ru-RU", "monitor.rotation_inverted", "180°"},
    {"ru-RU", "network.ethernet", "Ethernet"},
    {"ru-RU", "network.wifi", "WiFi"},
    {"ru-RU", "qr_login.expire_in", "Истекает через %{seconds}с"},
    {"ru-RU", "qr_login.expired_refresh", "QR-код истек\nНажмите для обновления"},
    {"ru-RU", "qr_login.scanned_wait", "Отсканировано\nОжидание подтверждения..."},
    {"ru-RU", "settings.fps", "FPS:"},
    {"ru-RU", "settings.hdr", "HDR"},
    {"ru-RU", "vm.power_operation_success", "Операция питания ВМ %{operation} успешна, подождите 10 секунд и обновите для получения последнего статуса"},
    {"ru-RU", "vm.vm_id", "VM ID: %{id}"},
    {"zh-CN", "_version", "1"},
    {"zh-CN", "common.cancel", "取消"},
    {"zh-CN", "common.error", "错误"},
    {"zh-CN", "common.ok", "确定"},
    {"zh-CN", "login.domain_load_failed", "加载失败: %{error}"},
    {"zh-CN", "login.password", "密码"},
    {"zh-CN", "login.username", "用户名"},
    {"zh-CN", "login.welcome_user", "欢迎，%{username}"},
    {"zh-CN", "monitor.confirm_message", "显示正常吗？%{seconds} 秒后将自动恢复。"},
    {"zh-CN", "monitor.rotation_inverted", "180°"},
    {"zh-CN", "network.wifi", "WiFi"},
    {"zh-CN", "qr_login.expire_in", "%{seconds}秒后过期"},
    {"zh-CN", "qr_login.expired_refresh", "二维码已过期\n点击刷新"},
    {"zh-CN", "qr_login.scanned_wait", "已扫码\n等待确认..."},
    {"zh-CN", "settings.hdr", "HDR"},
    {"zh-CN", "vm.auth_failed_retry", "用户名或密码错误，请重新输入："},
    {"zh-CN", "vm.power_operation_success", "虚拟机电源操作 %{operation} 成功，请等待10秒刷新获取最新状态"},
    {"zh-CN", "vm.reconnect", "重新连接"},
    {"zh-CN", "vm.reenter_credentials", "重新输入登录凭据"},
    {"zh-CN", "vm.vm_id", "VM ID: %{id}"},
};

// Gives access to the one shared store. The function-local static is built on the first call, so
// no build runs during static initialization, and tests run alone or in another order still find
// it ready.
const TranslationCatalogue& store() {
  // Held by a pointer that is not deleted, so the store lives until the process ends and no
  // destructor runs at exit while something might still refer to it.
  static const TranslationCatalogue* s =
      new TranslationCatalogue(kelta_i18n::build_translation_catalogue());
  return *s;
}

// Looks up one text and turns a miss into an empty view. A missing key and an empty text therefore
// look the same here; comparisons with a non-empty text fail in both cases, and the key set tests
// tell the two apart.
std::string_view text_of(std::string_view locale, std::string_view key) {
  auto t = store().find(locale, key);
  return t ? *t : std::string_view();
}

// Copies the key names of one locale into a sorted set, so that sets can be compared whole and
// loops run in a fixed order.
std::set<std::string> keys_of(std::string_view locale) {
  std::set<std::string> keys;
  // An unknown locale has no table and yields an empty set. A loop over that set checks nothing,
  // which is why the existence of each table is asserted separately.
  if (const auto* t = store().table(locale)) {
    for (const auto& [k, v] : *t) keys.insert(k);
  }
  return keys;
}

// Every %{name} in the text, in order.
std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> out;
  // The search resumes two bytes on, just past this "%{" and not past its closing brace, so a
  // nested opening is still found: "%{a%{b}" yields "%{a%{b}" and then "%{b}", which cannot match
  // a list of one expected placeholder.
  for (std::size_t i = text.find("%{"); i != std::string_view::npos; i = text.find("%{", i + 2)) {
    auto end = text.find('}', i);
    // With no closing brace after this point, no later opening can be closed either, so the scan
    // stops. The unclosed opening is left out of the result, and the caller's count of '{' exposes
    // it.
    if (end == std::string_view::npos) break;
    // The + 1 keeps the closing brace. In "Welcome, %{username}" the opening is at 9 and the brace
    // at 19, so 11 bytes are taken: "%{username}".
    out.emplace_back(text.substr(i, end - i + 1));
  }
  return out;
}

// Tests both ends against whole byte sequences instead of single chars, because the ideographic
// space U+3000 and the no-break space U+00A0 take several bytes in UTF-8. Spaces and line feeds
// inside the text are not reported, and an empty text gives false.
bool starts_or_ends_with_space(std::string_view t) {
  const std::string_view spaces[] = {" ", "\t", "\n", "\r", "\u3000", "\u00a0"};
  return std::any_of(std::begin(spaces), std::end(spaces),
                     [&](std::string_view s) { return t.starts_with(s) || t.ends_with(s); });
}

// Accepts ASCII letters and digits only, whatever the C locale is. Bytes of multi-byte UTF-8
// characters do not count as word characters, so a Latin term next to such a character still
// stands on a word boundary.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Finds the word only where neither neighbour is an ASCII letter or digit. "Mac" is found in "Mac
// Mode" but not in "Machine Name:", where 'h' follows. Case matters, so "MAC" and "Mac" are
// separate terms.
bool contains_word(std::string_view text, std::string_view word) {
  // Moves on by one byte after a rejected hit, so a later hit in the same text, even an
  // overlapping one, is still tried.
  for (auto i = text.find(word); i != std::string_view::npos; i = text.find(word, i + 1)) {
    // The test for position 0 must come first, as it keeps text[i - 1] from reading before the
    // start; the next line guards the end of the text in the same way.
    bool left = i == 0 || !is_word_char(text[i - 1]);
    bool right = i + word.size() == text.size() || !is_word_char(text[i + word.size()]);
    if (left && right) return true;
  }
  return false;
}

}  // namespace

// Pins the locale list, the size of each table and the total. These fixed numbers keep the looping
// tests below from passing on missing data.
TEST(CatalogueCompleteness, LocalesAndEntryCounts) {
  // Vectors compare element by element, so the store must report its locales in the same order as
  // kLocales. The views point into the strings of kLocales, which outlive the test.
  std::vector<std::string_view> want(kLocales.begin(), kLocales.end());
  EXPECT_EQ(store().locales(), want);
  // 287 is the 286 namespaced keys plus "_version"; ko-KR has 287 - 7 = 280.
  const std::map<std::string, std::size_t> counts = {
      {"en-US", 287}, {"ja-JP", 287}, {"ko-KR", 280}, {"ru-RU", 287}, {"zh-CN", 287}};
  for (const auto& [locale, n] : counts) {
    // ASSERT stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(store().table(locale), nullptr) << locale;
    EXPECT_EQ(store().table(locale)->size(), n) << locale;
  }
  // Four locales with 287 entries and one with 280 give 1148 + 280 = 1428.
  EXPECT_EQ(store().entry_count(), 1428u);
}

// Checks English in both directions: each row of the table must match the store, and the store may
// hold no key that the table lacks.
TEST(CatalogueCompleteness, EnglishTextsAreExactlyTheKeyTables) {
  std::set<std::string> table_keys;
  for (const auto& e : kEnglish) {
    table_keys.insert(e.key);
    EXPECT_EQ(text_of("en-US", e.key), e.text) << e.key;
  }
  // Comparing the sets catches a key that was added to the data without a row in kEnglish, which
  // the loop above cannot notice.
  EXPECT_EQ(keys_of("en-US"), table_keys);
}

// Requires each other locale to have exactly the English keys, with ko-KR short of its listed
// gaps. Both missing and surplus keys fail.
TEST(CatalogueCompleteness, KeySetsMatchEnglish) {
  const auto english = keys_of("en-US");
  for (const auto& locale : kOtherLocales) {
    // A fresh copy for each locale, so that the keys erased for ko-KR are still expected from the
    // locales after it.
    auto expected = english;
    if (locale == "ko-KR") {
      for (const auto& gap : kKoreanGaps) {
        // erase() returns 0 for a key that English lacks, so a gap that was misspelled, or whose
        // key has since been removed from English, stops the test with its name.
        ASSERT_EQ(expected.erase(gap), 1u) << gap << " is not an en-US key";
      }
    }
    EXPECT_EQ(keys_of(locale), expected) << locale;
  }
}

// Counts the English keys by the part before the first dot. The maps are compared whole, so a
// misspelled namespace shows up as an extra entry as well as a lower count. The other locales need
// no count of their own, since their key sets are tied to English.
TEST(CatalogueCompleteness, KeysHaveTheNamespaceForm) {
  // The counts sum to 286; "_version" makes up the difference to 287.
  const std::map<std::string, std::size_t> namespaces = {
      {"arvo", 1},     {"common", 14},  {"direct_connect", 9}, {"error", 16}, {"login", 34},   {"monitor", 44},
      {"network", 33}, {"qr_login", 13},      {"settings", 56}, {"system", 7}, {"vm", 59}};
  std::map<std::string, std::size_t> seen;
  for (const auto& key : keys_of("en-US")) {
    // The version entry has no dot and would fail the assertion below.
    if (key == "_version") continue;
    auto dot = key.find('.');
    ASSERT_NE(dot, std::string::npos) << key;
    // operator[] starts a new namespace at 0. For "qr_login.title" the dot is at 8, so "qr_login"
    // is counted.
    ++seen[key.substr(0, dot)];
  }
  EXPECT_EQ(seen, namespaces);
  // Failure keys are shown as they are, except the one that says a session could not start.
  for (const auto& key : keys_of("en-US")) {
    // The count of 1 above limits how many keys this namespace has; this check also fixes which
    // one it is, so a swap for another key fails.
    if (key.starts_with("arvo.")) {
      EXPECT_EQ(key, "arvo.session_not_started");
    }
  }
}

// Compares each pinned row with the store. A key missing from the locale gives an empty text and
// fails as well.
TEST(CatalogueCompleteness, FixedTextsOfOtherLocales) {
  for (const auto& f : kFixedOther) {
    EXPECT_EQ(text_of(f.locale, f.key), f.text) << f.locale << " " << f.key;
  }
  // Covers en-US too, so the version must be the same in all five locales. Changing it means
  // updating this literal, the row in kEnglish and the four rows in kFixedOther.
  for (const auto& locale : kLocales) EXPECT_EQ(text_of(locale, "_version"), "1") << locale;
}

// Catches texts left untranslated. Equality with English is accepted only where kFixedOther pins
// it: ru-RU may keep "Ethernet" for "network.ethernet", but the same text in ja-JP fails because
// no row allows it.
TEST(CatalogueCompleteness, TranslationsDifferFromEnglishUnlessFixedEqual) {
  std::set<std::pair<std::string, std::string>> allowed;
  for (const auto& f : kFixedOther) {
    // Exemptions are derived from the rows instead of being listed again. If the English text
    // changes so that it no longer equals the pinned one, the exemption lapses by itself.
    if (text_of("en-US", f.key) == f.text) allowed.insert({f.locale, f.key});
  }
  for (const auto& locale : kOtherLocales) {
    // Walks the locale's own keys, so the ko-KR gaps are not visited and need no special case.
    for (const auto& key : keys_of(locale)) {
      if (allowed.contains({locale, key})) continue;
      EXPECT_NE(text_of(locale, key), text_of("en-US", key))
          << locale << " " << key << " is a copy of the English text";
    }
  }
}

// Applies to English as well. Since the keys come from the locale's own table, an empty result
// here means an entry with an empty text, not a missing one.
TEST(CatalogueCompleteness, TextsAreNonEmptyAndTrimmed) {
  for (const auto& locale : kLocales) {
    for (const auto& key : keys_of(locale)) {
      auto t = text_of(locale, key);
      EXPECT_FALSE(t.empty()) << locale << " " << key;
      EXPECT_FALSE(starts_or_ends_with_space(t)) << locale << " " << key << ": \"" << t << "\"";
    }
  }
}

// Holds each locale to the same placeholder and the same number of line feeds as English. A
// translated or misspelled name, such as "%{user}" for "%{username}", fails because the whole
// token is compared.
TEST(CatalogueCompleteness, PlaceholdersAndLineFeedsFollowEnglish) {
  // Keys that carry a placeholder, at most one each. Keys not listed must have none, so a new text
  // with a placeholder needs an entry here.
  const std::map<std::string, std::string> english_placeholders = {
      {"error.unsupported_character", "%{field}"},
      {"login.domain_load_failed", "%{error}"}, {"login.welcome_user", "%{username}"},
      {"monitor.confirm_message", "%{seconds}"}, {"qr_login.expire_in", "%{seconds}"},
      {"vm.power_operation_success", "%{operation}"}, {"vm.vm_id", "%{id}"},
      {"system.reboot_failed", "%{error}"}, {"system.shutdown_failed", "%{error}"}};
  const std::set<std::string> two_line_keys = {"qr_login.expired_refresh", "qr_login.scanned_wait"};

  for (const auto& locale : kLocales) {
    for (const auto& key : keys_of(locale)) {
      auto t = text_of(locale, key);
      auto it = english_placeholders.find(key);
      // Stays empty for an unlisted key, which makes the comparison below demand that no
      // placeholder is found.
      std::vector<std::string> want;
      if (it != english_placeholders.end()) want.push_back(it->second);
      EXPECT_EQ(placeholders(t), want) << locale << " " << key;
      // A stray "%{" or "}" that does not form a placeholder would show up garbled.
      EXPECT_EQ(std::count(t.begin(), t.end(), '{'), static_cast<long>(want.size()))
          << locale << " " << key;

      // Only the number of line feeds is compared, not their place, since the break falls at a
      // different point in each language.
      auto feeds = std::count(t.begin(), t.end(), '\n');
      EXPECT_EQ(feeds, two_line_keys.contains(key) ? 1 : 0) << locale << " " << key;
      // A text saved with "\r\n" would still have the right number of line feeds, so the carriage
      // return is looked for separately.
      EXPECT_EQ(t.find('\r'), std::string_view::npos) << locale << " " << key;
    }
  }
}

// Where the English text ends in three ASCII dots, the translations must too; the single character
// U+2026 does not pass. None of the ko-KR gaps has such an English text, so each locale is
// expected to have each key visited.
TEST(CatalogueCompleteness, OperationsInProgressEndWithEllipsis) {
  for (const auto& e : kEnglish) {
    if (!std::string_view(e.text).ends_with("...")) continue;
    for (const auto& locale : kOtherLocales) {
      EXPECT_TRUE(text_of(locale, e.key).ends_with("...")) << locale << " " << e.key;
    }
  }
}

// Where English ends with ":", the translation must end with an ASCII or a full-width colon, apart
// from the exceptions handled first. As with the ellipsis, no ko-KR gap is among these keys.
TEST(CatalogueCompleteness, FieldLabelsKeepTheirColon) {
  // Prompts that must end with the full-width colon U+FF1A in all four other locales, ru-RU
  // included; an ASCII colon fails for them.
  const std::set<std::string> full_width = {"vm.auth_failed_retry", "vm.enter_old_new_password"};
  for (const auto& e : kEnglish) {
    if (!std::string_view(e.text).ends_with(":")) continue;
    for (const auto& locale : kOtherLocales) {
      auto t = text_of(locale, e.key);
      bool colon = t.ends_with(":") || t.ends_with("\uff1a");
      // "FPS:" is the one label that loses its colon, and only in ja-JP and ko-KR. The check is
      // strict, so adding a colon there fails. The key is wrapped in a string_view so that its
      // text is compared and not its address.
      if (std::string_view(e.key) == "settings.fps" && (locale == "ja-JP" || locale == "ko-KR")) {
        EXPECT_FALSE(colon) << locale << " " << e.key;
      } else if (full_width.contains(e.key)) {
        EXPECT_TRUE(t.ends_with("\uff1a")) << locale << " " << e.key << ": " << t;
      } else {
        EXPECT_TRUE(colon) << locale << " " << e.key << ": " << t;
      }
    }
  }
}

// For each term, finds the English texts that hold it as a whole word and requires the same
// spelling in the translations of those keys. No ko-KR gap has an English text with one of these
// words, so a missing text is not expected here.
TEST(CatalogueCompleteness, LatinTermsSurviveTranslation) {
  struct Term {
    std::string_view word;
    // False lets zh-CN translate the term while the other locales must keep it. That is needed for
    // "QR", which zh-CN writes as "二维码".
    bool in_zh;
  } terms[] = {{"RDP", true},    {"Moonlight", true}, {"SDL", true},   {"HDR", true},
               {"WiFi", true},   {"IPv6", true},      {"MAC", true},   {"Mac", true},
               {"KELTA", true},  {"TURN", true},      {"DeepLink", true}, {"Linux", true},
               {"444", true},    {"data", true},      {"success", true},
               {"192.168.1.100:3389", true}, {"QR", false}};
  for (const auto& term : terms) {
    std::size_t carriers = 0;
    for (const auto& e : kEnglish) {
      if (!contains_word(e.text, term.word)) continue;
      // Counts the English texts that were really tested for this term.
      ++carriers;
      for (const auto& locale : kOtherLocales) {
        if (locale == "zh-CN" && !term.in_zh) continue;
        // A plain substring search, looser than the word test used on English, so a translation
        // may join the term to its own letters, as in "QR-код".
        EXPECT_NE(text_of(locale, e.key).find(term.word), std::string_view::npos)
            << locale << " " << e.key << " lost " << term.word << ": " << text_of(locale, e.key);
      }
    }
    // Without this, a term that no longer occurs in the English table would pass with nothing
    // checked.
    EXPECT_GT(carriers, 0u) << term.word << " appears in no English text";
  }
}

// Pins details that the general rules miss, in English as well: the leading check mark with its
// space, "auto" in ASCII quotes at the start, and the numbers with their degree sign.
TEST(CatalogueCompleteness, SymbolsAndQuotedAutoInEveryLocale) {
  for (const auto& locale : kLocales) {
    EXPECT_TRUE(text_of(locale, "qr_login.confirmed").starts_with("\u2713 ")) << locale;
    // The tip opens with the literal setting value, so it must stay untranslated and in straight
    // quotes; typographic quotes fail.
    EXPECT_TRUE(text_of(locale, "settings.rdp_override_tip").starts_with("\"auto\"")) << locale;
    EXPECT_NE(text_of(locale, "monitor.rotation_left").find("90\u00b0"), std::string_view::npos)
        << locale;
    EXPECT_NE(text_of(locale, "monitor.rotation_right").find("90\u00b0"), std::string_view::npos)
        << locale;
    // The waiting time must appear in ASCII digits in each locale; full-width digits or a number
    // written out in words would fail.
    EXPECT_NE(text_of(locale, "vm.power_operation_success").find("10"), std::string_view::npos)
        << locale;
  }
}
