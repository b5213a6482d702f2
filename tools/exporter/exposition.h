// Prometheus's text exposition format (version 0.0.4): metric families with
// their HELP and TYPE lines, samples with label sets, label values escaped
// and made valid UTF-8.
#ifndef NLAPI_EXPORTER_EXPOSITION_H
#define NLAPI_EXPORTER_EXPOSITION_H

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace exporter {

inline constexpr const char exposition_content_type[] = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { counter, gauge };

// Appends a label value as the format wants it between its quotes: backslash,
// double quote and line feed escaped, every byte that is not part of a valid
// UTF-8 sequence replaced by U+FFFD (interface aliases and VRF names are
// arbitrary bytes; Prometheus refuses a scrape with invalid UTF-8).
void append_label_value(std::string &out, std::string_view value);

// A label set in its text form, `{vrf="red",device="eth0"}`, built once and
// used for every sample of the same object.
class Labels {
public:
    Labels() = default;
    Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> labels);
    // Label names are the program's own constants ([a-zA-Z_][a-zA-Z0-9_]*).
    Labels &add(std::string_view name, std::string_view value);
    void clear() { text_.clear(); }
    // "" for no label, otherwise the braces and their contents.
    std::string_view text() const { return text_; }

private:
    std::string text_;
};

// One metric family: its samples in the order they were added.
class Family {
public:
    Family(std::string name, std::string help, MetricType type);
    void add(const Labels &labels, uint64_t value);
    void add(const Labels &labels, double value);
    const std::string &name() const { return name_; }
    bool empty() const { return samples_.empty(); }
    void clear_samples() { samples_.clear(); }
    // The HELP and TYPE lines, then the samples; rendered_size() is at least
    // the length of that text.
    void render(std::string &out) const;
    size_t rendered_size() const;

private:
    void begin_sample(const Labels &labels);
    std::string name_;
    std::string help_;
    MetricType type_;
    std::string samples_;
};

// The families of one scrape, written out in the order they were first
// declared. Families keep their buffers from one scrape to the next.
class Exposition {
public:
    // The family of that name, declared now or by an earlier call (the help
    // and type of the first declaration stand).
    Family &family(std::string_view name, std::string_view help, MetricType type);
    // Drops every sample; the families stay declared.
    void clear_samples();
    // The exposition text; families without samples are left out.
    std::string render() const;
    // The same, appended; rendered_size() is at least its length.
    void render(std::string &out) const;
    size_t rendered_size() const;

private:
    std::deque<Family> families_; // stable addresses for the references handed out
};

} // namespace exporter

#endif
