#include "kelta/vm/vm_list.hpp"

#include <algorithm>
#include <cmath>

#include "kelta/client/pictures.hpp"
#include "kelta/gui/widgets.hpp"
#include "kelta/i18n/translate.hpp"
#include "kelta/sdk/api/client.hpp"
#include "kelta/sdk/api/slot.hpp"
#include "kelta/sdk/log/log.hpp"
#include "kelta/sdk/system/punycode.hpp"
#include "kelta/sdk/util/util.hpp"

namespace kelta_vm {

using kelta_log::LogLevel;

std::string_view action_word(VmAction action) {
  switch (action) {
    case VmAction::Start: return "start";
    case VmAction::Stop: return "stop";
    case VmAction::Shutdown: return "shutdown";
    case VmAction::Reboot: return "reboot";
    case VmAction::Reset: return "reset";
    case VmAction::Resume: return "resume";
    case VmAction::ConnectFreeRdp: return "freerdp";
    case VmAction::ConnectSpice: return "spice";
    case VmAction::ConnectMoonlight: return "moonlight";
    case VmAction::ConnectBlast: return "blast";
    case VmAction::ConnectPcoip: return "pcoip";
    case VmAction::ConnectKelta: return "kelta";
    case VmAction::ManageSnapshots: return "";
  }
  return "";
}

namespace {

// Events of the reply's parser, read as the whole document reads: a reply that is no object,
// or without "success" true and a "data" member, fails with its "message" string (or "Failed
// to get VM list"); the reply's own members count by their last value; each "data" entry is
// built alone (a key given twice keeps its first position and its last value, as in a
// document) and read when it ends.
class ListReader {
 public:
  using Sax = nlohmann::json_sax<Json>;

  // `body_size`: the reply's length, which bounds how many entries it can hold.
  explicit ListReader(std::size_t body_size) : body_size_(body_size) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool b) { return value(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return value(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return value(Json(n)); }
  bool number_float(Json::number_float_t n, const std::string&) { return value(Json(n)); }
  bool string(std::string& s) { return value(Json(std::move(s))); }
  bool binary(Json::binary_t& b) { return value(Json(std::move(b))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (building()) {
      entry_key_ = std::move(k);
    } else if (depth_ == 1) {
      member_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  VmListReply outcome() {
    if (!top_is_object_) return ListFailure{"Failed to get VM list"};
    if (success_ != true || !data_seen_) {
      if (message_) return ListFailure{std::move(*message_)};
      return ListFailure{"Failed to get VM list"};
    }
    if (!data_is_array_) return MissingDataField{};
    return std::move(list_);
  }

 private:
  bool building() const { return !stack_.empty(); }

  // Where a value of the entry being built goes: the entry itself or its open container.
  Json* place(Json v) {
    if (stack_.empty()) {
      entry_ = std::move(v);
      return &entry_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[entry_key_];
    slot = std::move(v);
    return &slot;
  }

  // A value at the depth it was met: the top, one of the reply's members, a "data" entry.
  bool value(Json v) {
    if (building()) {
      place(std::move(v));
      return true;
    }
    if (depth_ == 1) member_value(v);
    return true;  // scalar entries and values elsewhere read as nothing
  }

  bool open(Json container) {
    if (building()) {
      stack_.push_back(place(std::move(container)));
    } else if (depth_ == 0) {
      top_is_object_ = container.is_object();
    } else if (depth_ == 1) {
      member_value(container);
    } else if (depth_ == 2 && in_data_ && container.is_object()) {
      stack_.push_back(place(std::move(container)));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (building()) {
      stack_.pop_back();
      if (stack_.empty()) take_entry();
    }
    if (depth_ == 1) in_data_ = false;
    return true;
  }

  void member_value(const Json& v) {
    if (!top_is_object_) return;
    if (member_ == "success") {
      success_ = v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt;
    } else if (member_ == "message") {
      message_ = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    } else if (member_ == "data") {
      // The last "data" counts, as a document keeps it.
      data_seen_ = true;
      data_is_array_ = v.is_array();
      in_data_ = data_is_array_;
      list_.clear();
      // The first chunk has room for every entry the body can hold, up to the cap: a long
      // body of other texts reserves no more than that. Past it the list grows by chunks
      // that leave the records read where they are.
      if (in_data_) list_.reserve(std::min(body_size_ / smallest_entry, reserved_entries_at_most));
    }
  }

  void take_entry() {
    auto vm = VmInfo::deserialize(entry_);
    entry_ = Json();
    if (!vm) return;                                    // unreadable entries are left out
    if (vm->template_ && *vm->template_ == 1) return;  // template machines
    if (vm->status == VmStatus::Unknown) return;
    list_.push_back(std::move(*vm));
  }

  // No entry that is read is shorter: {"vmid":"","vmname":"","status":"paused"} and a comma.
  static constexpr std::size_t smallest_entry = 42;
  static constexpr std::size_t reserved_entries_at_most = 16384;

  std::size_t body_size_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  std::string member_;
  std::optional<bool> success_;
  std::optional<std::string> message_;
  bool data_seen_ = false, data_is_array_ = false, in_data_ = false;
  VmRecords list_;
  Json entry_;
  std::string entry_key_;
  std::vector<Json*> stack_;
};

}  // namespace

VmListReply read_vm_list_body(const std::string& text) {
  // The client's own checks before parsing: no byte-order mark, a bounded depth.
  if (text.starts_with("\xEF\xBB\xBF") || !kelta_util::json_depth_within(text)) return ListFailure{text};
  ListReader reader(text.size());
  if (!Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true))
    return ListFailure{text};
  return reader.outcome();
}

asio::awaitable<void> fetch_vm_list(std::shared_ptr<VmListShared> state, kelta_api::ApiClientSlot& api,
                                    std::function<void()> repaint) {
  // The screen may sleep for seconds between frames: whatever the outcome, show it now
  // (after the result is stored and the lock released).
  struct RepaintWhenDone {
    std::function<void()> repaint;
    ~RepaintWhenDone() {
      if (repaint) repaint();
    }
  } repaint_when_done{std::move(repaint)};
  std::string failure;
  auto client = kelta_api::get_api_client(api);
  if (!client) {
    failure = client.error();
  } else {
    auto reply = co_await client->get_text(std::string(vm_list_path));
    if (!reply) {
      failure = reply.error();
    } else {
      auto outcome = read_vm_list_body(*reply);
      // Fetched again every minute: a large list's text and parse do not stay as heap.
      const std::size_t size = reply->size();
      std::string().swap(*reply);
      kelta_api::release_reply_memory(size);
      if (auto* list = std::get_if<VmRecords>(&outcome)) {
        state->succeed(VmListShared::prepare(std::move(*list)));
        co_return;
      }
      if (std::holds_alternative<MissingDataField>(outcome)) {
        state->fail_missing_data(kelta_i18n::tr("vm.missing_data_field"));
        co_return;
      }
      failure = std::get<ListFailure>(outcome).text;
    }
  }
  state->fail(failure);
}

bool VmListShared::try_begin() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || loading_) return false;
  loading_ = true;
  error_.clear();
  return true;
}

void VmListShared::succeed(Taken list) {
  std::lock_guard lock(mutex_);
  loading_ = false;
  vms_ = std::move(list.vms);
  cards_ = std::move(list.cards);
  glyphs_ = std::move(list.glyphs);
  list_updated_ = true;
  logged_failure_.reset();
}

void VmListShared::fail_missing_data(std::string shown) {
  std::lock_guard lock(mutex_);
  error_ = std::move(shown);
  loading_ = false;
}

void VmListShared::fail(const std::string& failure) {
  std::lock_guard lock(mutex_);
  loading_ = false;
  const std::pair<std::size_t, std::size_t> key{std::hash<std::string>{}(failure), failure.size()};
  if (logged_failure_ == key) {
    kelta_log::log_fmt(LogLevel::Error, tag, "Failed to get VM list: the same failure again ({} times in a row)",
                       ++failure_repeats_ + 1);
  } else {
    kelta_log::log_fmt(LogLevel::Error, tag, "Failed to get VM list: {}", failure);
    logged_failure_ = key;
    failure_repeats_ = 0;
  }
  if (kelta_api::is_unauthorized(failure)) unauthorized_ = true;
  error_ = fmt::format("{}: {}", kelta_i18n::tr("vm.get_vm_list_failed"), failure);
}

bool VmListShared::loading() const {
  std::lock_guard lock(mutex_);
  return loading_;
}

bool VmListShared::holds_list() const {
  std::lock_guard lock(mutex_);
  return list_updated_ || !vms_.empty() || !cards_.empty();
}

VmListShared::Update VmListShared::take_update() {
  std::lock_guard lock(mutex_);
  Update u;
  u.unauthorized = std::exchange(unauthorized_, false);
  u.loading = loading_;
  if (!error_.empty()) u.error = std::exchange(error_, std::string());
  if (list_updated_) {
    list_updated_ = false;
    u.list = Taken{std::exchange(vms_, {}), std::exchange(cards_, {}), std::exchange(glyphs_, {})};
  }
  return u;
}

namespace {

std::optional<kelta_gui::TextureHandle> upload_linux_icon() {
  return kelta_client::load_resource_texture(kelta_client::ResourceId::Linux, "vm_linux_icon");
}

}  // namespace

const std::string& VmCard::shown_name() {
  if (!shown_name_) shown_name_ = kelta_gui::bounded_shown_text(kelta_system::host_to_unicode(info->vmname));
  return *shown_name_;
}

namespace {

// One of each character of the texts, in UTF-8; invalid bytes are left for the drawing to
// replace.
std::string distinct_characters(const VmRecords& list) {
  bool ascii[128] = {};
  std::vector<std::string_view> wide;
  auto scan = [&](std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        ascii[b] = true;
        ++i;
        continue;
      }
      const std::size_t len = std::min<std::size_t>(b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1, text.size() - i);
      wide.push_back(text.substr(i, len));
      i += len;
    }
  };
  for (const auto& vm : list) {
    scan(vm.vmid);
    scan(vm.vmname);
  }
  std::sort(wide.begin(), wide.end());
  wide.erase(std::unique(wide.begin(), wide.end()), wide.end());
  std::string out;
  for (int c = 0x20; c < 0x80; ++c)
    if (ascii[c]) out += static_cast<char>(c);
  for (auto w : wide) out += w;
  return out;
}

}  // namespace

VmListShared::Taken VmListShared::prepare(VmRecords list) {
  auto cards = vm_cards_from_list(list);
  std::string glyphs = distinct_characters(list);
  return Taken{std::move(list), std::move(cards), std::move(glyphs)};
}

std::vector<VmCard> vm_cards_from_list(const VmRecords& list) {
  std::vector<VmCard> cards;
  cards.reserve(list.size());
  for (const auto& vm : list) cards.emplace_back(vm);
  return cards;
}

void load_missing_icons(std::vector<VmCard>& cards) {
  std::optional<kelta_gui::TextureHandle> shared;
  bool tried = false;
  for (auto& card : cards) {
    if (card.icon) continue;
    if (!tried) {
      shared = upload_linux_icon();
      tried = true;
    }
    if (!shared) return;  // failed upload: tried again next frame
    card.icon = shared;
  }
}

void decode_card_icon_ahead() {
  static constexpr kelta_client::ResourceId icon[] = {kelta_client::ResourceId::Linux};
  kelta_client::predecode_resources(icon);
}

void give_card_icons(std::vector<VmCard>& cards, std::optional<kelta_gui::TextureHandle>& icon) {
  if (!icon) icon = upload_linux_icon();
  if (!icon) return;  // failed upload: tried again next frame
  for (auto& card : cards)
    if (!card.icon) card.icon = icon;
}

std::string vm_status_label(VmStatus status) {
  switch (status) {
    case VmStatus::Running: return kelta_i18n::tr("vm.status_running");
    case VmStatus::Stopped: return kelta_i18n::tr("vm.status_stopped");
    case VmStatus::Suspended:
    case VmStatus::Paused: return kelta_i18n::tr("vm.status_paused");
    case VmStatus::Unknown: break;
  }
  return kelta_i18n::tr("vm.status_unknown");
}

ImU32 vm_status_color(VmStatus status) {
  switch (status) {
    case VmStatus::Running: return IM_COL32(34, 197, 94, 255);
    case VmStatus::Stopped: return IM_COL32(156, 163, 175, 255);
    case VmStatus::Suspended:
    case VmStatus::Paused: return IM_COL32(249, 115, 22, 255);
    case VmStatus::Unknown: break;
  }
  return IM_COL32(239, 68, 68, 255);
}

int grid_columns(float content_width) {
  // c cards take a gap before each and one after the last: card_gap + c * (card_width + card_gap).
  float c = std::floor((content_width - card_gap) / (card_width + card_gap));
  return c > 0 ? static_cast<int>(c) : 0;
}

ImVec2 card_position(ImVec2 content_min, std::size_t index, int columns) {
  if (columns <= 0) return content_min;
  auto col = static_cast<float>(index % static_cast<std::size_t>(columns));
  auto row = static_cast<float>(index / static_cast<std::size_t>(columns));
  return ImVec2(content_min.x + card_gap + col * (card_width + card_gap),
                content_min.y + row * (card_height + card_gap));
}

float grid_height(std::size_t cards, int columns) {
  if (columns <= 0 || cards == 0) return 0.0f;
  const std::size_t rows = (cards + static_cast<std::size_t>(columns) - 1) / static_cast<std::size_t>(columns);
  return static_cast<float>(rows) * (card_height + card_gap);
}

CardText card_text(const VmInfo& vm, std::string_view shown_name, float width) {
  CardText out;
  out.name = kelta_gui::ui::fit_line(shown_name, width, 16.0f);
  const auto& pool = vm.pool;
  // The closing parenthesis stays when the pool's name is cut before it.
  if (pool && pool->poolname) out.pool = kelta_gui::ui::fit_line("(" + *pool->poolname, width, 12.0f, {.end = ")"});
  return out;
}

std::optional<VmAction> primary_click_action(
    const VmInfo& vm, const std::function<std::string()>& configured_connecttype) {
  switch (vm.status) {
    case VmStatus::Stopped:
    case VmStatus::Unknown: return VmAction::Start;
    case VmStatus::Suspended:
    case VmStatus::Paused: return VmAction::Resume;
    case VmStatus::Running: break;
  }
  if (!vm.pool) return std::nullopt;
  std::string type = vm.pool->connecttype.value_or("");
  if (type == "all") type = configured_connecttype();
  if (type == "kelta") return VmAction::ConnectKelta;
  if (type == "spice") return VmAction::ConnectSpice;
  if (type == "blast") return VmAction::ConnectBlast;
  if (type == "pcoip") return VmAction::ConnectPcoip;
  if (type == "moonlight") return VmAction::ConnectMoonlight;
  return VmAction::ConnectFreeRdp;
}

Rect content_rect(ImVec2 pos, ImVec2 size) {
  float m = 0.2f * std::min(size.x, size.y);
  float px = std::min(std::max((size.x - 250.0f) / 2.0f, 0.0f), m);
  float py = std::min(std::max((size.y - 280.0f) / 2.0f, 0.0f), m);
  return Rect{ImVec2(pos.x + px, pos.y + py + 80.0f), ImVec2(pos.x + size.x - px, pos.y + size.y - py)};
}

UserLabel fit_user_label(std::string_view label) {
  for (float size : {14.0f, 13.0f, 12.0f, 11.0f, 10.0f})
    if (kelta_gui::ui::text_width_at(label, size) <= user_label_max_width) return UserLabel{std::string(label), size};
  return UserLabel{kelta_gui::ui::fit_line(label, user_label_max_width, 10.0f, {.mark = "..."}), 10.0f};
}

}  // namespace kelta_vm
