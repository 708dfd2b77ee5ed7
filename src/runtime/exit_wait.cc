/*
 * Keeps a process-wide, mutex-guarded table with one deadline per live ExitWait; destroying one
 * erases its entry and wakes wait_for_exit_waits to look again.
 */
#include "runtime/exit_wait.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace qavrel::runtime {

namespace {

struct Waits {
  std::mutex mutex;
  std::condition_variable ended;
  uint64_t next_id = 1;
  // Keyed by id, so waits with equal deadlines stay separate entries.
  std::map<uint64_t, std::chrono::steady_clock::time_point> deadlines;
  std::vector<void (*)()> steps;
};

// Never destroyed: the exit handler and closes running on detached threads use it while static
// objects are being torn down.
Waits& waits() {
  static Waits* const w = new Waits;
  return *w;
}

}  // namespace

ExitWait::ExitWait(std::chrono::steady_clock::time_point deadline) {
  Waits& w = waits();
  std::lock_guard lock(w.mutex);
  id_ = w.next_id++;
  w.deadlines.emplace(id_, deadline);
}

ExitWait::~ExitWait() {
  Waits& w = waits();
  {
    std::lock_guard lock(w.mutex);
    w.deadlines.erase(id_);
  }
  w.ended.notify_all();
}

void wait_for_exit_waits() {
  Waits& w = waits();
  std::unique_lock lock(w.mutex);
  for (;;) {
    if (w.deadlines.empty()) return;
    // Recomputed on each pass, as waits come and go while the lock is released: with deadlines at
    // 2 s and 5 s, the 5 s one ending early shortens the bound to 2 s.
    const auto latest =
        std::max_element(w.deadlines.begin(), w.deadlines.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; })->second;
    if (std::chrono::steady_clock::now() >= latest) return;
    w.ended.wait_until(lock, latest);
  }
}

void add_exit_step(void (*step)()) {
  Waits& w = waits();
  std::lock_guard lock(w.mutex);
  if (std::find(w.steps.begin(), w.steps.end(), step) == w.steps.end()) w.steps.push_back(step);
}

void run_exit_steps() {
  std::vector<void (*)()> steps;
  {
    Waits& w = waits();
    std::lock_guard lock(w.mutex);
    // Copied so that steps run unlocked: one that creates an ExitWait takes this same
    // non-recursive mutex.
    steps = w.steps;
  }
  for (auto step : steps) step();
}

}  // namespace qavrel::runtime
