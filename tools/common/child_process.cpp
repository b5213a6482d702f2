/*
 * Builds the argument list and the stream redirections for one child, then hands both to
 * posix_spawnp with the parent's environment.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace tools {

pid_t spawn_process(const std::vector<std::string> &words, ChildStreams streams)
{
    if (words.empty())
        return -1;
    // argv needs writable char pointers, so they point into this copy, which must outlive the
    // spawn call.
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (std::string &word : copy)
        argv.push_back(word.data());
    // The spawn call finds the end of argv by this null.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int targets[] = {streams.in, streams.out, streams.err};
    for (int stream = 0; stream < 3; ++stream) {
        if (targets[stream] >= 0)
            posix_spawn_file_actions_adddup2(&actions, targets[stream], stream);
        else
            posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawnp returns an error number, not -1, so nonzero means failure.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace tools
