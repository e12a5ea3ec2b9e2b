// The binding over libspice-usbredir, behind the small interface the USB worker drives, so
// tests can put a fake backend in its place.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kelta/usbredir/types.hpp"

struct SpiceUsbredirContext;

namespace kelta_usb {

struct UsbredirError {
  enum class Kind { ConnectionFailed, DeviceOperationFailed, InvalidParameter };
  Kind kind;
  std::string text;

  // "Connection failed: {}", "Device operation failed: {}", "Invalid parameter: {}".
  std::string display() const;
  bool operator==(const UsbredirError&) const = default;
};

template <typename T = void>
using UsbResult = std::expected<T, UsbredirError>;

// What the worker needs of a redirection library context. Used from one thread only.
class UsbBackend {
 public:
  virtual ~UsbBackend() = default;
  virtual UsbResult<> connect_uri(std::string_view uri) = 0;
  virtual UsbResult<> connect_file(std::string_view path) = 0;
  virtual UsbResult<> connect_vv_content(std::string_view content) = 0;
  virtual UsbResult<> connect_device(std::string_view id) = 0;
  virtual UsbResult<> disconnect_device(std::string_view id) = 0;
  // True when the library did work and may have more. Never blocks.
  virtual bool iterate() = 0;
  virtual bool is_connected() = 0;
  virtual UsbResult<UsbStatus> get_status() = 0;
  // Called once, after the last iteration and before free.
  virtual void release_context() = 0;
  // The context must not be used afterwards.
  virtual void free() = 0;
  // The one call another thread may make (until free): cuts the waits inside the calls
  // above short, so a shutdown never waits for a server that does not answer.
  virtual void interrupt() {}
};

// One library context. The context is freed only by an explicit free(), never by the
// destructor, so the worker decides when the library's clean-up runs.
class SpiceUsbredir final : public UsbBackend {
 public:
  static UsbResult<std::unique_ptr<SpiceUsbredir>> new_isolated();

  SpiceUsbredir(const SpiceUsbredir&) = delete;
  SpiceUsbredir& operator=(const SpiceUsbredir&) = delete;

  UsbResult<> connect_uri(std::string_view uri) override;
  UsbResult<> connect_file(std::string_view path) override;
  UsbResult<> connect_vv_content(std::string_view content) override;
  UsbResult<> connect_device(std::string_view id) override;
  UsbResult<> disconnect_device(std::string_view id) override;
  bool iterate() override;
  bool is_connected() override;
  UsbResult<UsbStatus> get_status() override;
  void release_context() override;
  void free() override;
  void interrupt() override;

 private:
  explicit SpiceUsbredir(SpiceUsbredirContext* ctx) : ctx_(ctx) {}
  SpiceUsbredirContext* ctx_;
};

}  // namespace kelta_usb
