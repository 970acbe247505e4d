#include "platform/linux/imaging/worker_threads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/linux/terminal/terminal.h"

unsigned UsableCores() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    cores = std::min(cores, static_cast<unsigned>(std::max(1, CPU_COUNT(&set))));
  }
  return cores;
}

void RunWithWorkers(unsigned workers, const std::function<void()>& work, const std::function<void()>& own) {
  std::vector<std::thread> threads;
  {
    // NOTE: blocked around the start of the workers, the terminal's signals have no moment at
    // which a worker could take one.
    const TerminalSignalsBlocked blocked;
    try {
      threads.reserve(workers);
      for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
    } catch (...) {
      // Fewer threads than asked for: the work is shared by those that did start.
    }
  }
  own();
  for (std::thread& thread : threads) thread.join();
}
