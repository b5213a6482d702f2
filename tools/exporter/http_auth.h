// Who may ask: basic authentication against the web configuration's bcrypt
// hashes, and its rate limit.
//
// A bcrypt check takes tens of milliseconds of CPU by design. The checks run
// one at a time on a thread of their own, so that neither the serving
// thread nor a scrape waits on them (the systemd unit's system-call filter
// leaves the thread's priority as it is); each outcome is kept (by a
// digest of user, hash and password, never the password), so that a client
// sending the same credentials again, right or wrong, costs no second
// check; and at most a few checks wait their turn: beyond them a request
// needing a new check is turned away at once (503). A flood of wrong
// passwords thus costs at most one core, and never delays a client whose
// credentials were checked before.
#ifndef NLAPI_EXPORTER_HTTP_AUTH_H
#define NLAPI_EXPORTER_HTTP_AUTH_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace exporter {

// User and password of an "Authorization: Basic ..." value; none when it is
// not one.
struct Credentials {
    std::string user;
    std::string password;
};
std::optional<Credentials> basic_credentials(const std::string &authorization);

class PasswordChecks {
public:
    enum class Verdict {
        allowed,
        refused,
        pending, // being checked: finished() gives the outcome under the ticket
        busy,    // too many checks waiting
    };

    // `wake` is called (on the checking thread) when a check has finished.
    explicit PasswordChecks(std::function<void()> wake);
    ~PasswordChecks();
    PasswordChecks(const PasswordChecks &) = delete;
    PasswordChecks &operator=(const PasswordChecks &) = delete;

    // The credentials against the users and their hashes.
    Verdict check(const std::map<std::string, std::string> &users, const Credentials &credentials, uint64_t ticket);
    // The outcomes of the checks finished since the last call: ticket, allowed.
    std::vector<std::pair<uint64_t, bool>> finished();

    // Checks that were computed (not answered from what was kept).
    uint64_t computed() const;

private:
    using Digest = std::string; // SHA-256 of salt, user, hash and password
    struct Job {
        Digest digest;
        std::string hash;
        std::string password;
        bool known_user;
        std::vector<uint64_t> tickets;
    };
    Digest digest_of(const std::string &user, const std::string &hash, const std::string &password) const;
    void keep(const Digest &digest, bool allowed);
    void run();

    std::function<void()> wake_;
    std::string salt_;

    mutable std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<Job> jobs_; // the first is being checked
    std::unordered_map<Digest, bool> kept_;
    std::list<Digest> kept_order_; // oldest first
    std::vector<std::pair<uint64_t, bool>> finished_;
    uint64_t computed_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// The toolkit's rate limit: a bucket of `burst` requests, one more every
// interval; none (0 s) lets every request through.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    bool allow(double interval_seconds, unsigned burst, Clock::time_point now);

private:
    double tokens_ = -1; // -1: full at the first request
    Clock::time_point last_{};
};

} // namespace exporter

#endif
