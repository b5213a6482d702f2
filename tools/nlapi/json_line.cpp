// JSON objects written key by key.
#include "json_line.h"

#include <nlohmann/json.hpp>

namespace cli {

void append_json_string(std::string &out, std::string_view text)
{
    // Names are plain printable ASCII nearly always: those go as they are;
    // the others are escaped (and invalid UTF-8 replaced) by nlohmann::json.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
            out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

void JsonLine::name(const char *key)
{
    if (!first_)
        out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
}

JsonLine &JsonLine::strings(const char *key, const Words &words)
{
    name(key);
    out_ += '[';
    for (const char *const *word = words.begin(); word != words.end(); ++word) {
        if (word != words.begin())
            out_ += ',';
        append_json_string(out_, *word);
    }
    out_ += ']';
    return *this;
}

} // namespace cli
