// The session's USB service as kelta-connect sees it: what the IPC server asks of it (a
// refresh, the device list, connect and disconnect requests) and the slot through which the
// session driver and the IPC server's threads share it.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelta_usb {
struct UsbWorkerEnvironment;  // kelta/usbredir/service.hpp, which the IPC server's users do without
}

namespace kelta_connect {

// One redirectable device, as the line protocol lists it.
struct UsbDeviceInfo {
  std::string id;
  std::string desc;
  bool connected = false;
  bool operator==(const UsbDeviceInfo&) const = default;
};

// The running USB service of a session. Every call returns at once; connect and disconnect
// only queue the request, whose outcome shows in a later device list.
class SessionUsbService {
 public:
  virtual ~SessionUsbService() = default;
  // Asks the worker for a fresh device list.
  virtual void refresh() = 0;
  // The devices of the latest published status.
  virtual std::vector<UsbDeviceInfo> devices() const = 0;
  virtual void connect_device(std::string_view id) = 0;
  virtual void disconnect_device(std::string_view id) = 0;
};

// The session's optional USB service behind a mutex. Shared (by reference count) between the
// session driver and the IPC client threads; whoever lets go last destroys the service.
struct UsbServiceSlot {
  std::mutex mutex;
  std::shared_ptr<SessionUsbService> service;
};

// What a session record asks of its USB service.
struct UsbServiceRequest {
  // The SPICE description: a SPICE URI, a ".vv" description or its Base64, or a ".vv" file's path.
  std::string_view spice_vv;
  bool auto_connect = false;
  std::optional<std::string> blackusb;
};

// Starts the USB service the request asks for; the connection is made on the service's
// worker, so this returns at once. `tag` is the caller's log tag; `environment` is what the
// worker drives. The error says the worker thread could not start.
std::expected<std::shared_ptr<SessionUsbService>, std::string> start_usb_service(
    const UsbServiceRequest& request, std::string_view tag, kelta_usb::UsbWorkerEnvironment environment);

}  // namespace kelta_connect
