// What every benchmark program uses: counting heap allocations, running
// set-up commands, doing something inside a VRF, and a main that refuses to
// run outside the sandbox.
//
// Naming: a benchmark is called "GROUP/ENTRY"; bench/run prints every entry's
// median calls per second as a ratio to the group's "floor" entry (the same
// work done by the simplest hand-written code), and the counter
// "allocs_per_call" when the entry reports it.
#ifndef NLAPI_BENCHSUPPORT_H
#define NLAPI_BENCHSUPPORT_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace nb {

// Heap allocations (malloc, calloc, realloc, aligned forms, hence operator
// new) made by the process so far.
uint64_t heap_allocations();

// Runs a /bin/sh command line; exits the program when it fails.
void must(const std::string &command);

// Runs fn with the calling thread inside the VRF's network namespace, then
// brings the thread back (tools::VrfScope; "1" is the default namespace: fn
// runs in place). Exits the program when either fails.
void in_vrf(const std::string &vrf, const std::function<void()> &fn);

// One GET /metrics on a connection made beforehand (fd, which is closed):
// the seconds from sending the request to the end of the answer (the server
// closes the connection), and the answer's size.
double timed_scrape(int fd, size_t &bytes);

// Sets the counters every entry reports: calls per second and heap
// allocations per call over the timed loop.
void report_calls(benchmark::State &state, uint64_t allocations_before, uint64_t allocations_after);

// The benchmark program's main: checks the sandbox, runs set_up, runs the
// benchmarks.
int run_benchmarks(int argc, char **argv, const std::function<void()> &set_up);

// The descriptors the process has open now.
int open_descriptors();

} // namespace nb

#endif
