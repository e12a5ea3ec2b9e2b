// The registration dialog's state and its two tasks on the request run time: the domain-list
// fetch that fills the dialog's drop-down, and the application itself.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelta/gui/message_box.hpp"
#include "kelta/login/registration_model.hpp"
#include "kelta/sdk/api/slot.hpp"

namespace kelta_login {

// What the dialog's domain-list tasks fill, behind `mutex`.
struct DomainListState {
  std::mutex mutex;
  std::vector<std::string> domains;
  std::string error;
  bool loading = false;
};

// A frame's copy of the domain list.
struct DomainListSnapshot {
  std::vector<std::string> domains;
  bool loading = false;
  std::string error;
};

// Posts the application with the client `slot` holds; the outcome arrives as a box in
// `boxes`' queue, then `repaint` is asked for. Request run time.
asio::awaitable<void> register_request(kelta_api::ApiClientSlot& slot, RegisterRequest request,
                                       kelta_gui::MessageBoxManager boxes, std::function<void()> repaint);

// Fetches the list into `state` with the client `slot` holds. Request run time.
asio::awaitable<void> fetch_domain_list(kelta_api::ApiClientSlot& slot, std::shared_ptr<DomainListState> state,
                                        std::function<void()> repaint);

// The dialog between frames; GUI thread only. The login flow opens and submits it.
class RegistrationFlow {
 public:
  bool is_open() const { return open_; }
  RegistrationForm& form() { return form_; }
  const RegistrationForm& form() const { return form_; }
  // The domain list as the tasks left it.
  DomainListSnapshot domains() const;
  // The record the domain-list task reports through.
  const std::shared_ptr<DomainListState>& domain_record() const { return domain_list_; }

  // A fresh dialog for the mode; in MAC mode with the address `mac` filled in ("none": the
  // fields stay as they were). True when the domain list is to be fetched (outside MAC
  // mode), which is then marked as loading.
  bool open(bool mac_mode, std::string_view mac);
  void close() { open_ = false; }

 private:
  RegistrationForm form_;
  std::shared_ptr<DomainListState> domain_list_ = std::make_shared<DomainListState>();
  bool open_ = false;
};

}  // namespace kelta_login
