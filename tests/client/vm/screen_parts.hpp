// The VM screen's parts in its tests, before a case replaces its own (the test context), and
// its list as the task holds it.
#pragma once

#include <utility>
#include <vector>

#include "kelta/testing/test_context.hpp"
#include "kelta/vm/vm_view.hpp"

namespace kelta_vm_test {

inline kelta_vm::VmView::Parts test_screen_parts() {
  kelta_vm::VmView::Parts parts;
  parts.context = kelta_testing::test_context();
  return parts;
}

inline kelta_vm::VmRecords records(std::vector<kelta_api::VmInfo> list) {
  kelta_vm::VmRecords out;
  for (auto& vm : list) out.push_back(std::move(vm));
  return out;
}

}  // namespace kelta_vm_test
