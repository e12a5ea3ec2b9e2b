// The VM list reply read from its whole JSON document: the reference the list task's reader,
// which reads the body as it streams, must agree with (its tests and its fuzz harness).
#pragma once

#include <string>
#include <utility>

#include "kelta/vm/vm_list.hpp"

namespace kelta_testing {

inline kelta_vm::VmListReply read_vm_list_document(const kelta_vm::Json& reply) {
  using namespace kelta_vm;
  const bool ok = reply.is_object() && reply.contains("success") && reply["success"].is_boolean() &&
                  reply["success"].get<bool>() && reply.contains("data");
  if (!ok) {
    if (reply.is_object() && reply.contains("message") && reply["message"].is_string())
      return ListFailure{reply["message"].get<std::string>()};
    return ListFailure{"Failed to get VM list"};
  }
  const Json& data = reply["data"];
  if (!data.is_array()) return MissingDataField{};
  VmRecords list;
  for (const auto& element : data) {
    auto vm = VmInfo::deserialize(element);
    if (!vm) continue;                                  // unreadable entries are left out
    if (vm->template_ && *vm->template_ == 1) continue;  // template machines
    if (vm->status == VmStatus::Unknown) continue;
    list.push_back(std::move(*vm));
  }
  return list;
}

}  // namespace kelta_testing
