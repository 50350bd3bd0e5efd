#pragma once
// This process's memory as the system counts it (Linux /proc/self), for tests and benchmarks
// that bound what a burst of work costs.

namespace pylo::testing {

// Starts the peak of the resident memory again from the current use; false when the system
// does not allow it (the peak then counts from the process's start).
bool reset_peak_memory();
// The resident memory now, and its peak since the start or the last reset, in KiB; -1 when
// unknown.
long resident_kib();
long peak_resident_kib();

} // namespace pylo::testing
