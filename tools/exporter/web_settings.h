// The web configuration file as the HTTP server serves by it: read at start
// (a file that does not read stops the exporter, saying where and why), and
// read again whenever it, or a certificate, key or CA file it names, has
// changed, as the toolkit's servers pick a changed file up at the next
// connection. A file that then does not read is logged once, with its line
// and reason, and the last good reading stays in force.
#ifndef NLAPI_EXPORTER_WEB_SETTINGS_H
#define NLAPI_EXPORTER_WEB_SETTINGS_H

#include "http_tls.h"
#include "web_config.h"

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace exporter {

// One good reading of the file.
struct WebSettings {
    std::shared_ptr<const TlsContext> tls; // null: plain HTTP
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> users; // name, bcrypt hash; none: no authentication
    double rate_limit_interval_seconds = 0;
    unsigned rate_limit_burst = 0;
};

class WebConfigFile {
public:
    // Throws std::runtime_error ("PATH:LINE: reason") when the file does not read.
    explicit WebConfigFile(std::string path);

    // The settings in force, after reading the file again if it changed.
    std::shared_ptr<const WebSettings> current();

private:
    // What a file's stat() says (or the error it gives), to see a change.
    struct Stamp {
        int error = 0;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modified_ns = 0, changed_ns = 0;
        bool operator==(const Stamp &) const = default;
    };
    static Stamp stamp_of(const std::string &path);
    std::vector<Stamp> stamps() const;
    // Reads the file and what it names; throws std::runtime_error.
    std::shared_ptr<const WebSettings> load(WebConfig &config);

    std::string path_;
    std::vector<std::string> files_; // the file, then those it names
    std::vector<Stamp> stamps_;      // of the last reading, good or not
    std::shared_ptr<const WebSettings> settings_;
    bool tls_;
};

} // namespace exporter

#endif
