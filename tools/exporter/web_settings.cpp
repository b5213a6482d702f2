#include "web_settings.h"

#include "log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace exporter {
namespace {

std::string directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string where(const std::string &path, int line)
{
    return "web configuration " + (line > 0 ? path + ":" + std::to_string(line) : path);
}

// The file's text, of a regular file only, so that a directory or a device
// named by mistake is not taken for an empty file; a large one is cut at
// one byte past what the reader takes, for it to refuse.
std::string text_of(const std::string &path)
{
    const auto cannot_read = [](int error) { return WebConfigError(0, std::string("cannot read it: ") + std::strerror(error)); };
    FdOwner fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st{};
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        throw cannot_read(errno);
    if (!S_ISREG(st.st_mode))
        throw cannot_read(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw cannot_read(errno);
        if (n == 0 || text.size() > web_config_text_limit)
            return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

WebConfigFile::WebConfigFile(std::string path) : path_(std::move(path))
{
    WebConfig config;
    settings_ = load(config);
    tls_ = config.tls.enabled;
}

WebConfigFile::Stamp WebConfigFile::stamp_of(const std::string &path)
{
    Stamp stamp;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        stamp.error = errno;
        return stamp;
    }
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    stamp.changed_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
    return stamp;
}

std::vector<WebConfigFile::Stamp> WebConfigFile::stamps() const
{
    std::vector<Stamp> stamps;
    for (const std::string &file : files_)
        stamps.push_back(stamp_of(file));
    return stamps;
}

std::shared_ptr<const WebSettings> WebConfigFile::load(WebConfig &config)
{
    // Stamped before reading: a change while reading is seen next time.
    files_ = {path_};
    stamps_ = stamps();
    try {
        config = parse_web_config(text_of(path_), directory_of(path_));
        for (const Sourced *file : {&config.tls.cert_file, &config.tls.key_file, &config.tls.client_ca_file})
            if (file->given())
                files_.push_back(file->value);
        stamps_ = stamps();
        auto settings = std::make_shared<WebSettings>();
        if (config.tls.enabled)
            settings->tls = std::make_shared<const TlsContext>(config.tls);
        settings->headers = config.headers;
        settings->users = config.users;
        settings->rate_limit_interval_seconds = config.rate_limit_interval_seconds;
        settings->rate_limit_burst = config.rate_limit_burst;
        return settings;
    } catch (const WebConfigError &e) {
        throw std::runtime_error(where(path_, e.line()) + ": " + e.what());
    }
}

std::shared_ptr<const WebSettings> WebConfigFile::current()
{
    if (stamps() == stamps_)
        return settings_;
    try {
        WebConfig config;
        std::shared_ptr<const WebSettings> settings = load(config);
        // The listener speaks TLS or not from the start: a change of that
        // would leave every client unable to connect.
        if (config.tls.enabled != tls_)
            throw std::runtime_error(where(path_, 0) + ": TLS cannot be turned " + (tls_ ? "off" : "on") +
                                     " while the exporter runs (restart it)");
        settings_ = std::move(settings);
        log_message(LogLevel::info, where(path_, 0) + " read again");
    } catch (const std::exception &e) {
        log_message(LogLevel::warn, std::string(e.what()) + "; keeping the last good one");
    }
    return settings_;
}

} // namespace exporter
