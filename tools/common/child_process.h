// Starting a child process with its standard streams set.
#ifndef NLAPI_TOOLS_CHILD_PROCESS_H
#define NLAPI_TOOLS_CHILD_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace tools {

// Where a child's standard input, output and error go: a descriptor of the
// parent's, or /dev/null (-1).
struct ChildStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts words[0] (looked up on PATH unless it holds a '/') with the words as
// its arguments and the streams so; its pid, or -1 when it cannot be started.
pid_t spawn_process(const std::vector<std::string> &words, ChildStreams streams);

} // namespace tools

#endif
