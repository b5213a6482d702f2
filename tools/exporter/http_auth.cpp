#include "http_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

namespace exporter {
namespace {

// Outcomes kept, and checks that may wait their turn.
constexpr size_t kept_limit = 1024;
constexpr size_t waiting_limit = 16;

// Checked for a user the file does not name, so that an unknown user costs
// the time a known one does and the answer's delay does not tell them
// apart (a cost-10 hash of a password no one sends).
constexpr const char unknown_user_hash[] = "$2b$10$KjxP.0amo6q8T0qwGZwR9uM1a6ytRHMuPwTemLJX7XMdGeXkis9.C";

bool starts_with_ignoring_case(const std::string &text, const char *prefix)
{
    const size_t length = std::strlen(prefix);
    if (text.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

} // namespace

std::optional<Credentials> basic_credentials(const std::string &authorization)
{
    if (!starts_with_ignoring_case(authorization, "basic "))
        return std::nullopt;
    const std::string encoded = authorization.substr(6);
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096)
        return std::nullopt;
    std::string decoded(encoded.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(decoded.data()),
                                  reinterpret_cast<const unsigned char *>(encoded.data()), static_cast<int>(encoded.size()));
    if (n < 0)
        return std::nullopt;
    // The block decoder counts the padding as bytes.
    const size_t padding = encoded.size() - encoded.find_last_not_of('=') - 1;
    if (padding > 2 || static_cast<size_t>(n) < padding)
        return std::nullopt;
    decoded.resize(static_cast<size_t>(n) - padding);
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return Credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

PasswordChecks::PasswordChecks(std::function<void()> wake) : wake_(std::move(wake)), salt_(32, '\0')
{
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt_.data()), static_cast<int>(salt_.size())) != 1)
        throw std::runtime_error("cannot draw random bytes for the password checks");
    thread_ = std::thread(&PasswordChecks::run, this);
}

PasswordChecks::~PasswordChecks()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wanted_.notify_one();
    thread_.join();
}

PasswordChecks::Digest PasswordChecks::digest_of(const std::string &user, const std::string &hash,
                                                 const std::string &password) const
{
    std::string input = salt_;
    for (const std::string *part : {&user, &hash, &password})
        input.append(std::to_string(part->size())).append(":").append(*part);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
    OPENSSL_cleanse(input.data(), input.size());
    return Digest(reinterpret_cast<const char *>(digest), length);
}

PasswordChecks::Verdict PasswordChecks::check(const std::map<std::string, std::string> &users,
                                              const Credentials &credentials, uint64_t ticket)
{
    const auto user = users.find(credentials.user);
    const bool known_user = user != users.end();
    const std::string &hash = known_user ? user->second : std::string(unknown_user_hash);
    Digest digest = digest_of(credentials.user, hash, credentials.password);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto kept = kept_.find(digest); kept != kept_.end())
        return kept->second ? Verdict::allowed : Verdict::refused;
    // The same credentials already waiting: one check answers both.
    for (Job &job : jobs_) {
        if (job.digest == digest) {
            job.tickets.push_back(ticket);
            return Verdict::pending;
        }
    }
    if (jobs_.size() >= waiting_limit)
        return Verdict::busy;
    jobs_.push_back({std::move(digest), hash, credentials.password, known_user, {ticket}});
    wanted_.notify_one();
    return Verdict::pending;
}

std::vector<std::pair<uint64_t, bool>> PasswordChecks::finished()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(finished_, {});
}

uint64_t PasswordChecks::computed() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return computed_;
}

void PasswordChecks::keep(const Digest &digest, bool allowed)
{
    if (kept_.emplace(digest, allowed).second)
        kept_order_.push_back(digest);
    while (kept_.size() > kept_limit) {
        kept_.erase(kept_order_.front());
        kept_order_.pop_front();
    }
}

void PasswordChecks::run()
{
    auto data = std::make_unique<crypt_data>();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wanted_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (stop_)
            return;
        // The first job stays queued while it is checked, so that the same
        // credentials arriving meanwhile join it.
        const std::string hash = jobs_.front().hash;
        std::string password = jobs_.front().password;
        lock.unlock();
        std::memset(data.get(), 0, sizeof(crypt_data));
        const char *computed = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
        const bool matches = computed != nullptr && std::strlen(computed) == hash.size() &&
                             CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
        OPENSSL_cleanse(password.data(), password.size());
        lock.lock();
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        OPENSSL_cleanse(job.password.data(), job.password.size());
        const bool allowed = matches && job.known_user;
        keep(job.digest, allowed);
        ++computed_;
        for (uint64_t ticket : job.tickets)
            finished_.emplace_back(ticket, allowed);
        lock.unlock();
        wake_();
        lock.lock();
    }
}

bool RateLimit::allow(double interval_seconds, unsigned burst, Clock::time_point now)
{
    if (interval_seconds <= 0)
        return true;
    if (tokens_ < 0) {
        tokens_ = burst;
    } else {
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min<double>(burst, tokens_ + elapsed / interval_seconds);
    }
    last_ = now;
    if (tokens_ < 1)
        return false;
    tokens_ -= 1;
    return true;
}

} // namespace exporter
