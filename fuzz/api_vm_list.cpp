// The VM list reply as the list task reads it, straight from the body, which must read
// exactly as the whole document does; then each entry as a card.
#include <variant>

#include "harness.hpp"
#include "kelta/sdk/api/client.hpp"
#include "kelta/testing/vm_list_document.hpp"
#include "kelta/vm/vm_list.hpp"

namespace {

bool same(const kelta_vm::VmListReply& a, const kelta_vm::VmListReply& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<kelta_vm::ListFailure>(&a)) return x->text == std::get<kelta_vm::ListFailure>(b).text;
  if (auto* x = std::get_if<kelta_vm::VmRecords>(&a)) return *x == std::get<kelta_vm::VmRecords>(b);
  return true;
}

}  // namespace

KELTA_FUZZ_ENTRY {
  const std::string text(kelta_fuzz::text_of(data, size));
  auto straight = kelta_vm::read_vm_list_body(text);
  auto reply = kelta_api::parse_reply_body(text);
  if (!reply) {
    // Not one JSON value: the body itself is the failure, as the client's parsing gives it.
    auto* failure = std::get_if<kelta_vm::ListFailure>(&straight);
    kelta_fuzz::require(failure && failure->text == reply.error());
    return 0;
  }
  auto read = kelta_testing::read_vm_list_document(*reply);
  kelta_fuzz::require(same(straight, read));
  if (auto* list = std::get_if<kelta_vm::VmRecords>(&read)) {
    auto cards = kelta_vm::vm_cards_from_list(*list);
    kelta_fuzz::require(cards.size() <= list->size());
  }
  return 0;
}
