// Short-lived worker threads for one encoding job.
#pragma once

#include <functional>

// How many threads this process can run at once: the hardware threads, fewer when the process is
// bound to some of them.
unsigned UsableCores();

// Runs work on up to `workers` threads of their own while the calling thread runs own, and joins
// them all before returning. The workers block the signals whose handlers give the terminal back,
// so those handlers run on the calling thread. Fewer workers run when the system cannot start them
// all, so own must be able to finish the job alone. Neither function may throw.
void RunWithWorkers(unsigned workers, const std::function<void()>& work, const std::function<void()>& own);
