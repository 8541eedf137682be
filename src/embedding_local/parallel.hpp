// A process-wide set of worker threads for splitting one vector scan across the
// cores. parallel_for runs fn(0..n-1) on the workers and the calling thread and
// returns when every index is done; calls from several threads are served one
// after the other. Workers start on first use and live until the process ends.
#pragma once

#include <cstddef>
#include <functional>

namespace sv::embedding_local {

// Number of threads a parallel_for uses, the caller included.
size_t parallel_width();
void parallel_for(size_t n, const std::function<void(size_t)>& fn);
// As parallel_for, and fn(i, slot) is told which thread runs i: a slot below
// parallel_width(), whose calls within one parallel_for run one after another.
void parallel_for_slots(size_t n, const std::function<void(size_t, size_t)>& fn);

}  // namespace sv::embedding_local
