// The examples of GUIDE.md, each run as its reader would run it: the set-up
// shown beside it, the program (compiled from the guide by the build), the
// checks shown after it. What the program prints must be the output the
// guide shows, and what it writes to the system log the guide's log lines
// (none, when the guide shows none).
#include "testsupport.h"
#include "tunnel_setup.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kExamples = NLAPI_GUIDE_EXAMPLES;

// The file's contents; false when there is no such file.
bool read_file(const std::string &path, std::string &text)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream contents;
    contents << in.rdbuf();
    text = contents.str();
    return true;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> example_names()
{
    std::string names;
    if (!read_file(kExamples + "/examples.txt", names))
        return {};
    return lines_of(names);
}

// Every "<name(1234):" as "<name(PID):": the process id of a check report,
// in a log line or wherever a program prints its reason.
std::string without_pid(std::string text)
{
    for (size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
        const size_t name = text.find_last_of("< \n", open);
        const size_t close = text.find_first_not_of("0123456789", open + 1);
        if (name != std::string::npos && text[name] == '<' && name + 1 < open && close != std::string::npos &&
            close > open + 1 && text.compare(close, 2, "):") == 0)
            text.replace(open + 1, close - open - 1, "PID");
    }
    return text;
}

// The environment, with LeakSanitizer's check at exit off (under the
// sanitizers): it needs descriptors that a starved program does not have.
// The environment with one more option for a sanitizer runtime (NAME is its
// variable, ASAN_OPTIONS or TSAN_OPTIONS); a later option overrides an earlier one.
void add_sanitizer_option(std::vector<std::string> &env, const std::string &name, const std::string &option)
{
    const std::string prefix = name + "=";
    std::string options;
    for (auto entry = env.begin(); entry != env.end(); ++entry)
        if (entry->rfind(prefix, 0) == 0) {
            options = entry->substr(prefix.size()) + ":";
            env.erase(entry);
            break;
        }
    env.push_back(prefix + options + option);
}

// The environment of a starved program: no leak check (a failing example
// exits without freeing), and no ThreadSanitizer reports. A starved program
// can neither open a report file (the runtime then ends it with its own exit
// status) nor read its own libraries to symbolise a report, so the known
// reports of the C library that the pass suppresses by function name would
// come out unsuppressed. The same threads run whole in the example's normal
// run, and the library's failing calls from several threads in its own tests,
// both under the pass.
std::vector<std::string> environment_for_starved()
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    add_sanitizer_option(env, "ASAN_OPTIONS", "detect_leaks=0");
    add_sanitizer_option(env, "TSAN_OPTIONS", "log_path=stderr:report_bugs=0");
    return env;
}

// Runs a program as on a machine without a system log (/dev/log hidden in a
// mount namespace of its own) and short of descriptors: it starts with only
// standard input, output and error, and may hold `descriptors` in all (a C
// program 4: one more, the loader needs it, so the library's first descriptor
// cannot be opened; a Python one the few its interpreter needs to start and
// import the binding, far fewer than the library's calls then need).
nt::Output run_starved(const std::string &program, const std::vector<std::string> &more_env, rlim_t descriptors)
{
    const std::string out_path = "/run/guide-example.out";
    const std::string err_path = "/run/guide-example.err";
    std::vector<std::string> env = environment_for_starved();
    for (const std::string &entry : more_env)
        if (entry.rfind("ASAN_OPTIONS=", 0) != 0) // the starved run's own options stand
            env.push_back(entry);
    std::vector<char *> envp;
    for (const std::string &entry : env)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        // Between fork and exec only system calls: the test has other threads.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const rlimit starved = {descriptors, descriptors};
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0 ||
            close_range(3, ~0U, 0) != 0 || setrlimit(RLIMIT_NOFILE, &starved) != 0)
            _exit(125);
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return {-1, "", "cannot run " + program};
    nt::Output result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), "", ""};
    read_file(out_path, result.out);
    read_file(err_path, result.err);
    return result;
}

std::string priority_name(int priority)
{
    static const char *const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return priority >= 0 && priority < 8 ? names[priority] : "?";
}

// The kernel features an example's needs= names.
void require(const std::string &feature)
{
    if (feature == "l2tp") {
        NLAPI_REQUIRE_L2TP();
    } else if (feature == "wireguard") {
        NLAPI_REQUIRE_WIREGUARD();
    } else if (feature == "vlan_bridge") {
        NLAPI_REQUIRE_VLAN_BRIDGE();
    } else if (feature == "bond") {
        NLAPI_REQUIRE_BOND();
    } else {
        NLAPI_REQUIRE_KERNEL(nt::kernel_has_link_kind(feature), "link kind " + feature);
    }
}

// What a Python example runs with: the build's binding and, under AddressSanitizer, the runtime
// the interpreter lacks (its leak check off: CPython never frees part of what it allocates).
std::vector<std::string> python_environment()
{
#ifdef NLAPI_GUIDE_PYTHONPATH
    std::vector<std::string> env{std::string("PYTHONPATH=") + NLAPI_GUIDE_PYTHONPATH};
    const std::string asan_runtime = NLAPI_GUIDE_ASAN_RUNTIME;
    if (!asan_runtime.empty()) {
        env.push_back("LD_PRELOAD=" + asan_runtime);
        const char *options = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? std::string(options) + ":" : "") +
                      "detect_leaks=0");
    }
    return env;
#else
    return {};
#endif
}

class GuideExample : public testing::TestWithParam<std::string> {
protected:
    std::string path(const std::string &suffix) const { return kExamples + "/" + GetParam() + suffix; }

    bool is_python() const
    {
        std::string text;
        return read_file(path(".py"), text);
    }

    // The program the example is: its compiled C, or its Python script.
    std::string program() const { return is_python() ? path(".py") : path(""); }

    void skip_python_without_binding() const
    {
#ifndef NLAPI_GUIDE_PYTHONPATH
        if (is_python())
            GTEST_SKIP() << "the Python examples do not run in this build (no binding, or ThreadSanitizer)";
#endif
    }

    // Its environment beyond the test's own (none for a C example).
    std::vector<std::string> environment() const { return is_python() ? python_environment() : std::vector<std::string>{}; }

    // The command line that runs it.
    std::string command() const
    {
        std::string line;
        for (const std::string &entry : environment())
            line += "'" + entry + "' ";
        return (line.empty() ? "" : "env " + line) + program();
    }

    // Runs a shell block of the example (setup or check), if it has one.
    void run_block(const std::string &suffix) const
    {
        std::string text;
        if (read_file(path(suffix), text))
            nt::must("sh -e " + path(suffix));
    }

    // The kernel features the example needs, then its set-up: false when the
    // test was skipped or failed on the way.
    bool set_up()
    {
        skip_python_without_binding();
        if (IsSkipped())
            return false;
        std::string needs;
        EXPECT_TRUE(read_file(path(".needs"), needs));
        for (const std::string &feature : lines_of(needs)) {
            require(feature);
            if (IsSkipped() || HasFailure())
                return false;
        }
        run_block(".setup");
        return !IsSkipped() && !HasFailure();
    }
};

TEST_P(GuideExample, RunsAsTheGuideShows)
{
    if (!set_up())
        return;

    nt::clear_log();
    const nt::Output result = nt::run(command());
    const std::vector<nt::LogRecord> log = nt::take_log();
    ASSERT_EQ(result.status, 0) << "standard output:\n" << result.out << "standard error:\n" << result.err;

    std::string expected;
    if (read_file(path(".output"), expected)) {
        EXPECT_EQ(without_pid(result.out), without_pid(expected));
    }
    std::vector<std::string> logged;
    for (const nt::LogRecord &record : log)
        logged.push_back(priority_name(record.priority) + " " + without_pid(record.text));
    std::vector<std::string> expected_log;
    std::string syslog;
    if (read_file(path(".syslog"), syslog)) {
        for (const std::string &line : lines_of(syslog))
            expected_log.push_back(without_pid(line));
    }
    EXPECT_EQ(logged, expected_log) << "what the example wrote to the system log";

    run_block(".check");
}

// A daemon's program built from the guide, failed by the library on a machine
// without a system log, says why instead of exiting 1 with nothing to say.
// After its set-up the example runs starved: the first descriptor the library
// opens for it cannot be had. It must fail and print, after its name, the
// reason it read (or errno's text).
TEST_P(GuideExample, FailingItSaysWhy)
{
    if (!set_up())
        return;
    nt::clear_log();
    // Python 3.11 starts and imports the binding with 6.
    const nt::Output result = run_starved(program(), environment(), is_python() ? 8 : 4);
    EXPECT_THAT(nt::take_log(), testing::IsEmpty()) << "the program reached the system log";
    EXPECT_EQ(result.status, 1) << "standard output:\n" << result.out << "standard error:\n" << result.err;
    const std::string prefix = GetParam() + ": ";
    std::vector<std::string> said;
    for (const std::string &line : lines_of(result.err))
        if (line.rfind(prefix, 0) == 0)
            said.push_back(line.substr(prefix.size()));
    ASSERT_FALSE(said.empty()) << "no line of the program's own on standard error:\n" << result.err;
    for (const std::string &reason : said)
        EXPECT_THAT(reason, testing::Not(testing::AnyOf("", "Success"))) << "a reason that says nothing";
}

INSTANTIATE_TEST_SUITE_P(Guide, GuideExample, testing::ValuesIn(example_names()),
                         [](const testing::TestParamInfo<std::string> &param_info) { return param_info.param; });

} // namespace
