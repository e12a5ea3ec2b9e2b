// A sysfs USB devices directory built by a test: device entries with their id and name
// files, interface entries ("1-1:1.0") with their class.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kelta/testing/support.hpp"

namespace kelta_usb_test {

class SysfsFixture {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }

  // A device entry; the ids are written as sysfs writes them (four lower-case digits).
  void device(const std::string& name, std::uint16_t vid, std::uint16_t pid,
              std::optional<std::string> manufacturer = std::nullopt,
              std::optional<std::string> product = std::nullopt) {
    auto d = root() / name;
    std::filesystem::create_directories(d);
    kelta_testing::write_file(d / "idVendor", fmt::format("{:04x}\n", vid));
    kelta_testing::write_file(d / "idProduct", fmt::format("{:04x}\n", pid));
    if (manufacturer) kelta_testing::write_file(d / "manufacturer", *manufacturer + "\n");
    if (product) kelta_testing::write_file(d / "product", *product + "\n");
  }

  // An interface entry of a device entry, e.g. interface("1-1", "1.0", "03").
  void interface(const std::string& device, const std::string& suffix,
                 const std::string& class_text) {
    auto d = root() / (device + ":" + suffix);
    std::filesystem::create_directories(d);
    kelta_testing::write_file(d / "bInterfaceClass", class_text + "\n");
  }

  void file(const std::string& relative, const std::string& content) {
    auto p = root() / relative;
    std::filesystem::create_directories(p.parent_path());
    kelta_testing::write_file(p, content);
  }

 private:
  kelta_testing::TempDir dir_;
};

}  // namespace kelta_usb_test
