// Work that process exit waits for, as long as its own deadline allows: a consumer's close has to
// reach the group coordinator (its leave and final commit) before the process ends, but a close
// that cannot finish must not hold the exit past its bound.
#pragma once

#include <chrono>
#include <cstdint>

namespace qavrel::runtime {

class ExitWait {
 public:
  explicit ExitWait(std::chrono::steady_clock::time_point deadline);
  ~ExitWait();
  ExitWait(const ExitWait&) = delete;
  ExitWait& operator=(const ExitWait&) = delete;

 private:
  uint64_t id_;
};

// Returns once no ExitWait is left, or once the latest deadline among those left has passed.
void wait_for_exit_waits();

// A step of process exit that runs once the runtime has been shut down (nothing of it runs any
// more), before the exit waits for the ExitWaits a last time: clients that were never released
// close there. Steps run in the order they were added.
void add_exit_step(void (*step)());
void run_exit_steps();

}  // namespace qavrel::runtime
