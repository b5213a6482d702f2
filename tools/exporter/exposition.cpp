/*
 * Builds Prometheus text in two stages: samples become text the moment they are added, and the
 * HELP and TYPE lines are put before them at rendering. A Labels object holds its set as finished
 * text, which Family::add() copies behind the metric name, so one set can serve many samples.
 * Exposition finds or declares families by name and joins those that have samples. Between scrapes
 * clear_samples() must run, or the samples of the scrape before would be written out again.
 */
#include "exposition.h"

#include <charconv>
#include <cmath>

namespace exporter {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence that starts at text[at], or 0 when
// the bytes there are no valid sequence (a stray continuation byte, a
// truncated sequence, an overlong form, a surrogate, a value past U+10FFFF).
size_t utf8_sequence_length(std::string_view text, size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return 1;
    size_t length;
    uint32_t code;
    uint32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
        // smallest is the first code point that needs this length; a lower code is an overlong
        // form, such as C0 80 for U+0000.
        length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    // Written as a subtraction since at is below the size; the loop below can then read every byte
    // of the sequence.
    if (text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Six more bits per byte: for E2 82 AC the code goes 0x2, 0x82, 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

void append_help(std::string &out, std::string_view help)
{
    for (char c : help) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

template <class Number>
void append_number(std::string &out, Number value)
{
    // Enough for every value, so the result's error code needs no look: a uint64_t takes up to 20
    // digits, a double in its shortest form up to 24 characters.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    out.append(text, result.ptr);
}

const char *type_name(MetricType type)
{
    return type == MetricType::counter ? "counter" : "gauge";
}

} // namespace

void append_label_value(std::string &out, std::string_view value)
{
    for (size_t at = 0; at < value.size();) {
        const size_t length = utf8_sequence_length(value, at);
        if (length == 0) {
            out += replacement_character;
            // Only one byte is given up, so the text after a broken sequence survives: E2 82
            // followed by 'b' gives two replacement characters and then 'b'.
            ++at;
            continue;
        }
        const char c = value[at];
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out.append(value.substr(at, length));
        at += length;
    }
}

Labels::Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> labels)
{
    for (const auto &[name, value] : labels)
        add(name, value);
}

Labels &Labels::add(std::string_view name, std::string_view value)
{
    if (text_.empty()) {
        text_ += '{';
    } else {
        // The closing brace of the set so far becomes the comma: {vrf="red"} grows into
        // {vrf="red",device="eth0"}.
        text_.back() = ',';
    }
    text_.append(name);
    text_ += "=\"";
    append_label_value(text_, value);
    text_ += "\"}";
    return *this;
}

Family::Family(std::string name, std::string help, MetricType type)
    : name_(std::move(name)), help_(std::move(help)), type_(type)
{
}

void Family::begin_sample(const Labels &labels)
{
    samples_ += name_;
    samples_ += labels.text();
    samples_ += ' ';
}

void Family::add(const Labels &labels, uint64_t value)
{
    begin_sample(labels);
    append_number(samples_, value);
    samples_ += '\n';
}

void Family::add(const Labels &labels, double value)
{
    begin_sample(labels);
    // std::to_chars would spell these values nan and inf, not as the format does.
    if (std::isnan(value))
        samples_ += "NaN";
    else if (std::isinf(value))
        samples_ += value > 0 ? "+Inf" : "-Inf";
    else
        append_number(samples_, value);
    samples_ += '\n';
}

size_t Family::rendered_size() const
{
    // The fixed text of the two header lines is 25 bytes for a counter and 23 for a gauge.
    return empty() ? 0 : 2 * name_.size() + help_.size() + 32 + samples_.size();
}

void Family::render(std::string &out) const
{
    out += "# HELP ";
    out += name_;
    out += ' ';
    append_help(out, help_);
    out += "\n# TYPE ";
    out += name_;
    out += ' ';
    out += type_name(type_);
    out += '\n';
    out += samples_;
}

Family &Exposition::family(std::string_view name, std::string_view help, MetricType type)
{
    for (Family &family : families_)
        if (family.name() == name)
            return family;
    return families_.emplace_back(std::string(name), std::string(help), type);
}

void Exposition::clear_samples()
{
    for (Family &family : families_)
        family.clear_samples();
}

size_t Exposition::rendered_size() const
{
    size_t size = 0;
    for (const Family &family : families_)
        size += family.rendered_size();
    return size;
}

void Exposition::render(std::string &out) const
{
    for (const Family &family : families_)
        if (!family.empty())
            family.render(out);
}

std::string Exposition::render() const
{
    std::string out;
    out.reserve(rendered_size());
    render(out);
    return out;
}

} // namespace exporter
