#include "kelta/sdk/util/work_ahead.hpp"

#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "kelta/sdk/util/thread_start.hpp"

namespace kelta_util {

namespace {

// The workers of work ahead that have not ended. Never destroyed: a worker ends after the
// program's last line that could wait for it.
struct Workers {
  struct Worker {
    std::stop_source stop;
    std::thread thread;
  };
  std::mutex mutex;
  bool settling = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, Worker> running;
};

Workers& workers() {
  static auto* w = new Workers;
  return *w;
}

}  // namespace

namespace detail {

std::expected<void, std::string> start_work_ahead(std::string_view what, std::stop_source stop,
                                                  std::function<void()> body) {
  auto& w = workers();
  std::lock_guard lock(w.mutex);
  if (w.settling) return std::unexpected(std::string("the program is ending"));
  const std::uint64_t id = w.next++;
  // Started under the lock, which the worker takes only at its end: it finds its entry filled.
  auto thread = start_thread(what, [id, body = std::move(body)]() mutable {
    body();
    body = nullptr;  // what the work holds goes before it counts as ended
    auto& w = workers();
    std::lock_guard lock(w.mutex);
    if (w.settling) return;  // settle_work_ahead joins it
    auto entry = w.running.find(id);
    entry->second.thread.detach();  // ended on its own: nobody waits for it
    w.running.erase(entry);
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  w.running.emplace(id, Workers::Worker{std::move(stop), std::move(*thread)});
  return {};
}

}  // namespace detail

void settle_work_ahead() {
  auto& w = workers();
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(w.mutex);
    w.settling = true;
    // Every one asked first, so that they all wind down at once.
    for (auto& [id, worker] : w.running) worker.stop.request_stop();
    for (auto& [id, worker] : w.running) ending.push_back(std::move(worker.thread));
    w.running.clear();
  }
  for (auto& thread : ending)
    if (thread.joinable()) thread.join();
}

}  // namespace kelta_util
