// The VM screen's parts in its tests, before a case replaces its own: the test context.
#pragma once

#include "kelta/testing/test_context.hpp"
#include "kelta/vm/vm_view.hpp"

namespace kelta_vm_test {

inline kelta_vm::VmView::Parts test_screen_parts() {
  kelta_vm::VmView::Parts parts;
  parts.context = kelta_testing::test_context();
  return parts;
}

}  // namespace kelta_vm_test
