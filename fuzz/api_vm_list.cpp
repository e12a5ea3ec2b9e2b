// The VM list reply as the list screen reads it, then each entry as a card.
#include <variant>

#include "harness.hpp"
#include "kelta/sdk/api_client.hpp"
#include "kelta/vm/vm_list.hpp"

KELTA_FUZZ_ENTRY {
  auto reply = kelta_api::parse_reply_body(std::string(kelta_fuzz::text_of(data, size)));
  if (!reply) return 0;
  auto read = kelta_vm::read_vm_list_reply(*reply);
  if (auto* list = std::get_if<std::vector<kelta_api::VmInfo>>(&read)) {
    auto cards = kelta_vm::vm_cards_from_list(*list);
    kelta_fuzz::require(cards.size() <= list->size());
  }
  return 0;
}
