#include "kelta/connect/usb_service.hpp"

#include "kelta/sdk/log/log.hpp"
#include "kelta/usbredir/service.hpp"

namespace kelta_connect {

using kelta_log::LogLevel;

namespace {

// The session's view of the USB-redirection service; the last holder's release shuts the
// service down (its worker is stopped and joined).
class RedirectionService final : public SessionUsbService {
 public:
  explicit RedirectionService(std::shared_ptr<kelta_usb::UsbService> service)
      : service_(std::move(service)) {}

  void refresh() override { service_->refresh(); }

  std::vector<UsbDeviceInfo> devices() const override {
    std::vector<UsbDeviceInfo> out;
    for (auto& d : service_->status().devices)
      out.push_back({std::move(d.id), std::move(d.desc), d.connected});
    return out;
  }

  void connect_device(std::string_view id) override { service_->connect_device(id); }
  void disconnect_device(std::string_view id) override { service_->disconnect_device(id); }

 private:
  std::shared_ptr<kelta_usb::UsbService> service_;
};

}  // namespace

std::expected<std::shared_ptr<SessionUsbService>, std::string> start_usb_service(
    const UsbServiceRequest& request, std::string_view tag, kelta_usb::UsbWorkerEnvironment environment) {
  auto config = kelta_usb::SpiceConfig::parse(request.spice_vv);
  // The kind alone: the text can carry the SPICE password.
  kelta_log::log_fmt(LogLevel::Info, tag, "Starting SPICE USB service: {}", config.kind_name());
  auto service = kelta_usb::UsbService::start(std::move(config), request.auto_connect, request.blackusb,
                                              std::move(environment));
  if (!service) return std::unexpected(std::string("failed to spawn SPICE worker thread"));
  return std::make_shared<RedirectionService>(std::move(service));
}

}  // namespace kelta_connect
