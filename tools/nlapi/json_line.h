// One JSON object appended to a line of text, key by key, without building
// a JSON value first: what `nlapi -j monitor` writes for every event. The
// text is what nlohmann::json would print for the same object (names that
// are not UTF-8 keep it valid JSON, as cli::print_json does).
#ifndef NLAPI_TOOL_JSON_LINE_H
#define NLAPI_TOOL_JSON_LINE_H

#include "ip_words.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace cli {

// A JSON string: `text` quoted and escaped.
void append_json_string(std::string &out, std::string_view text);

class JsonLine {
public:
    explicit JsonLine(std::string &out) : out_(out) { out_ += '{'; }
    JsonLine(const JsonLine &) = delete;
    JsonLine &operator=(const JsonLine &) = delete;

    JsonLine &string(const char *key, std::string_view value)
    {
        name(key);
        append_json_string(out_, value);
        return *this;
    }
    template <typename Integer>
    JsonLine &number(const char *key, Integer value)
    {
        static_assert(std::is_integral_v<Integer>);
        name(key);
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof(digits), value);
        out_.append(digits, result.ptr);
        return *this;
    }
    JsonLine &boolean(const char *key, bool value)
    {
        name(key);
        out_ += value ? "true" : "false";
        return *this;
    }
    JsonLine &strings(const char *key, const Words &words);
    // Ends the object.
    void close() { out_ += '}'; }

private:
    void name(const char *key);

    std::string &out_;
    bool first_ = true;
};

} // namespace cli

#endif
