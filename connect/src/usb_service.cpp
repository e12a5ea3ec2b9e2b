#include "kelta/connect/usb_service.hpp"

#include "kelta/sdk/log.hpp"

namespace kelta_connect {

using kelta_log::LogLevel;

std::shared_ptr<SessionUsbService> start_usb_service(std::string_view /*spice_vv*/,
                                                     bool /*usb_auto_connect*/,
                                                     const std::optional<std::string>& /*blackusb*/,
                                                     std::string_view tag) {
  // This build carries no USB-redirection backend yet. The description is not logged: it can
  // hold the SPICE password.
  kelta_log::log_message(LogLevel::Warn, tag,
                         "USB redirection is not available in this build, the session runs "
                         "without a USB service");
  return nullptr;
}

}  // namespace kelta_connect
