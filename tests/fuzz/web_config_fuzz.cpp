// libFuzzer target for the web configuration reader: any text is read into
// the configuration or refused with a reason (and a line within the text).
//
// Input: the file's text.
#include "fuzz_support.h"
#include "web_config.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        const exporter::WebConfig config = exporter::parse_web_config(text, "/etc/nlapi");
        for (const auto &[name, value] : config.headers)
            fuzz::touch(value.data(), value.size());
        for (const auto &[user, hash] : config.users)
            fuzz::touch(hash.data(), hash.size());
        for (const exporter::Sourced *file : {&config.tls.cert_file, &config.tls.key_file, &config.tls.client_ca_file})
            if (file->given() && file->value.front() != '/')
                std::abort(); // names are made absolute
    } catch (const exporter::WebConfigError &e) {
        const std::string reason = e.what();
        const long lines = std::count(text.begin(), text.end(), '\n') + 1;
        if (reason.empty() || e.line() < 0 || e.line() > lines + 1)
            std::abort();
    }
    return 0;
}
