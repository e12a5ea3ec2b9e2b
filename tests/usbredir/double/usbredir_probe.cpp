// Drives the binding or the USB service through whatever libspice-usbredir is loaded, one
// request per line of standard input, one "PROBE " JSON line per answer on standard output
// (the log goes there too).
//   usbredir-probe binding      requests: new, connect_uri|connect_file|connect_vv_content|
//                               connect_device|disconnect_device <JSON string>, iterate,
//                               is_connected, status, release, free
//   usbredir-probe service <JSON string: spice text> <0|1 auto-connect> [<JSON string: blackusb>]
//                               requests: list, connect <id>, disconnect <id>, sleep <ms>,
//                               shutdown; KELTA_PROBE_SYSFS names the sysfs devices directory
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "kelta/sdk/log/log.hpp"
#include "kelta/usbredir/binding.hpp"
#include "kelta/usbredir/service.hpp"

using nlohmann::json;
using namespace kelta_usb;

namespace {

void answer(const json& j) {
  std::cout << "PROBE " << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

json status_json(const UsbStatus& st) {
  json devices = json::array();
  for (const auto& d : st.devices)
    devices.push_back({{"id", d.id}, {"desc", d.desc}, {"vid", d.vid}, {"pid", d.pid}, {"connected", d.connected}});
  return {{"connected", st.connected}, {"total", st.usb_channels_total},
          {"free", st.usb_channels_free}, {"devices", devices}};
}

json result_json(const std::string& op, const UsbResult<>& r) {
  json j{{"op", op}, {"ok", r.has_value()}};
  if (!r) j["error"] = r.error().display();
  return j;
}

int run_binding() {
  std::unique_ptr<SpiceUsbredir> ctx;
  for (std::string line; std::getline(std::cin, line);) {
    auto space = line.find(' ');
    std::string op = line.substr(0, space);
    std::string arg;
    if (space != std::string::npos) arg = json::parse(line.substr(space + 1)).get<std::string>();
    if (op == "new") {
      auto made = SpiceUsbredir::new_isolated();
      json j{{"op", op}, {"ok", made.has_value()}};
      if (made) ctx = std::move(*made);
      else j["error"] = made.error().display();
      answer(j);
    } else if (op == "connect_uri") {
      answer(result_json(op, ctx->connect_uri(arg)));
    } else if (op == "connect_file") {
      answer(result_json(op, ctx->connect_file(arg)));
    } else if (op == "connect_vv_content") {
      answer(result_json(op, ctx->connect_vv_content(arg)));
    } else if (op == "connect_device") {
      answer(result_json(op, ctx->connect_device(arg)));
    } else if (op == "disconnect_device") {
      answer(result_json(op, ctx->disconnect_device(arg)));
    } else if (op == "iterate") {
      answer({{"op", op}, {"result", ctx->iterate()}});
    } else if (op == "is_connected") {
      answer({{"op", op}, {"result", ctx->is_connected()}});
    } else if (op == "status") {
      auto st = ctx->get_status();
      json j{{"op", op}, {"ok", st.has_value()}};
      if (st) j["status"] = status_json(*st);
      else j["error"] = st.error().display();
      answer(j);
    } else if (op == "release") {
      ctx->release_context();
      answer({{"op", op}});
    } else if (op == "free") {
      ctx->free();
      ctx.reset();
      answer({{"op", op}});
    }
  }
  // The context is freed only explicitly; a script that ends without it still lets go.
  if (ctx) ctx->free();
  return 0;
}

int run_service(int argc, char** argv) {
  if (argc < 4) return 2;
  kelta_log::set_log_level(kelta_log::LogLevel::Debug);
  auto config = SpiceConfig::parse(json::parse(argv[2]).get<std::string>());
  std::optional<std::string> blackusb;
  if (argc > 4) blackusb = json::parse(argv[4]).get<std::string>();
  auto env = UsbWorkerEnvironment::system();
  std::unique_ptr<SysfsUsbTables> tables;
  if (const char* root = std::getenv("KELTA_PROBE_SYSFS")) {
    tables = std::make_unique<SysfsUsbTables>(root);
    env.sysfs = tables.get();
  }
  auto service = UsbService::start(config, std::string(argv[3]) == "1", blackusb, env);
  for (std::string line; std::getline(std::cin, line);) {
    auto space = line.find(' ');
    std::string op = line.substr(0, space);
    std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (op == "list") {
      // As the session's socket server answers a list request.
      service->refresh();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      answer({{"op", op}, {"status", status_json(service->status())}});
    } else if (op == "connect") {
      service->connect_device(arg);
    } else if (op == "disconnect") {
      service->disconnect_device(arg);
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (op == "shutdown") {
      service->shutdown();
      answer({{"op", op}});
    }
  }
  service->shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "binding") return run_binding();
  if (mode == "service") return run_service(argc, argv);
  std::fputs("usage: usbredir-probe binding | service <spice> <0|1> [<blackusb>]\n", stderr);
  return 2;
}
