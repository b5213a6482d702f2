// The exporter's exposition writer and command line, called directly: label
// values that need escaping or are not valid UTF-8, the layout of families
// and samples, numbers, durations and the collector flags.
#include "exporter_support.h"
#include "exposition.h"
#include "options.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using exporter::Exposition;
using exporter::Labels;
using exporter::MetricType;

namespace {

std::string label_value(const std::string &raw)
{
    std::string out;
    exporter::append_label_value(out, raw);
    return out;
}

TEST(Exposition, LabelValuesAreEscapedAndValidUtf8)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string raw;
        std::string written;
    };
    const Case cases[] = {
        {"eth0", "eth0"},
        {"to \"blue\"", "to \\\"blue\\\""},
        {"C:\\path", "C:\\\\path"},
        {"two\nlines", "two\\nlines"},
        {"tab\tand\rreturn", "tab\tand\rreturn"},                       // only \, " and line feed are escaped
        {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"}, // valid: kept
        {"a\x80z", "a" + fffd + "z"},                                   // a lone continuation byte
        {"a\xC3", "a" + fffd},                                          // a sequence cut short at the end
        {"a\xC3z", "a" + fffd + "z"},                                   // a sequence cut short by an ASCII byte
        {"\xC0\xAF", fffd + fffd},                                      // an overlong "/"
        {"\xE0\x80\xAF", fffd + fffd + fffd},                           // an overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},                           // a UTF-16 surrogate
        {"\xED\xBF\xBF", fffd + fffd + fffd},                           // U+DFFF, the last surrogate
        {"\xED\x9F\xBF \xEE\x80\x80", "\xED\x9F\xBF \xEE\x80\x80"},      // U+D7FF and U+E000 around them: kept
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                        // U+10FFFF, the last code point: kept
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},                // past U+10FFFF
        {"\xFF\xFE", fffd + fffd},                                      // bytes that never start a sequence
        {"\xE2\x82\"", fffd + fffd + "\\\""},                          // a cut sequence before a quote
    };
    for (const Case &c : cases)
        EXPECT_EQ(label_value(c.raw), c.written) << "raw: " << testing::PrintToString(c.raw);
}

TEST(Exposition, FamiliesInDeclarationOrderWithSamplesInAddedOrder)
{
    Exposition out;
    auto &bytes = out.family("x_bytes_total", "Bytes, with a \\ and a\nline feed.", MetricType::counter);
    auto &empty = out.family("x_empty", "Never written.", MetricType::gauge);
    auto &up = out.family("x_up", "Up.", MetricType::gauge);
    const Labels eth0{{"vrf", "1"}, {"device", "eth0"}};
    up.add(eth0, uint64_t{1});
    bytes.add(eth0, std::numeric_limits<uint64_t>::max());
    bytes.add(Labels{{"vrf", "red"}, {"device", "r\"0"}}, uint64_t{0});
    out.family("x_bytes_total", "a second declaration", MetricType::gauge).add(Labels{}, uint64_t{7});
    (void)empty;
    EXPECT_EQ(out.render(), "# HELP x_bytes_total Bytes, with a \\\\ and a\\nline feed.\n"
                            "# TYPE x_bytes_total counter\n"
                            "x_bytes_total{vrf=\"1\",device=\"eth0\"} 18446744073709551615\n"
                            "x_bytes_total{vrf=\"red\",device=\"r\\\"0\"} 0\n"
                            "x_bytes_total 7\n"
                            "# HELP x_up Up.\n"
                            "# TYPE x_up gauge\n"
                            "x_up{vrf=\"1\",device=\"eth0\"} 1\n");
    out.clear_samples();
    EXPECT_EQ(out.render(), "");
    up.add(Labels{}, uint64_t{0});
    EXPECT_EQ(out.render(), "# HELP x_up Up.\n# TYPE x_up gauge\nx_up 0\n");
}

TEST(Exposition, GaugeValuesAsPrometheusReadsThem)
{
    struct Case {
        double value;
        std::string written;
    };
    const Case cases[] = {
        {0.25, "0.25"},
        {1e-06, "1e-06"},
        {12345678.5, "12345678.5"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const Case &c : cases) {
        Exposition out;
        out.family("g", "G.", MetricType::gauge).add(Labels{}, c.value);
        EXPECT_EQ(out.render(), "# HELP g G.\n# TYPE g gauge\ng " + c.written + "\n");
        const auto samples = xt::parse_exposition(out.render());
        ASSERT_EQ(samples.size(), 1u);
        if (!std::isnan(c.value)) {
            EXPECT_EQ(samples[0].value, c.value);
        }
    }
}

TEST(Options, Durations)
{
    struct Case {
        const char *text;
        unsigned seconds;
    };
    const Case cases[] = {
        {"10", 10}, {"10s", 10}, {"1500ms", 2}, {"1ms", 1},  {"2m", 120}, {"1h", 3600},
        {"0", 0},   {"0s", 0},   {"", 0},       {"s", 0},    {"1.5s", 0}, {"-1s", 0},
        {"10x", 0}, {"ms", 0},   {" 1s", 0},    {"99999999999999s", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(exporter::parse_duration_seconds(c.text), c.seconds) << "'" << c.text << "'";
}

struct Parsed {
    exporter::CommandLine result;
    exporter::Settings settings;
    std::vector<std::string> collectors;
};

Parsed parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "nlapi-exporter");
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    Parsed parsed;
    parsed.result = exporter::parse_command_line(static_cast<int>(argv.size()), argv.data(), parsed.settings);
    for (const exporter::CollectorInfo *collector : exporter::enabled_collectors(parsed.settings))
        parsed.collectors.push_back(collector->name);
    return parsed;
}

TEST(Options, DefaultsAndValuesInBothForms)
{
    const Parsed defaults = parse({});
    ASSERT_EQ(defaults.result, exporter::CommandLine::run);
    EXPECT_EQ(defaults.settings.listen_address, "127.0.0.1:9847");
    EXPECT_EQ(defaults.settings.max_connections, 64u);
    EXPECT_EQ(defaults.settings.connection_timeout_seconds, 10u);
    EXPECT_EQ(defaults.settings.log_level, exporter::LogLevel::info);
    EXPECT_THAT(defaults.collectors, testing::IsSupersetOf({"interfaces", "neighbours", "zones"}));

    const Parsed given = parse({"--web.listen-address=[::1]:9999", "--web.max-connections", "8",
                                "--web.connection-timeout=2m", "--log.level", "debug"});
    ASSERT_EQ(given.result, exporter::CommandLine::run);
    EXPECT_EQ(given.settings.listen_address, "[::1]:9999");
    EXPECT_EQ(given.settings.max_connections, 8u);
    EXPECT_EQ(given.settings.connection_timeout_seconds, 120u);
    EXPECT_EQ(given.settings.log_level, exporter::LogLevel::debug);
}

TEST(Options, CollectorFlags)
{
    EXPECT_THAT(parse({"--no-collector.zones"}).collectors, testing::Not(testing::Contains("zones")));
    EXPECT_THAT(parse({"--no-collector.zones"}).collectors, testing::Contains("interfaces"));
    EXPECT_THAT(parse({"--collector.disable-defaults", "--collector.neighbours"}).collectors,
                testing::ElementsAre("neighbours"));
    EXPECT_THAT(parse({"--collector.disable-defaults"}).collectors, testing::IsEmpty());
    // The last word on a collector counts.
    EXPECT_THAT(parse({"--no-collector.zones", "--collector.zones"}).collectors, testing::Contains("zones"));
}

TEST(Options, MistakesAreRefused)
{
    for (const std::vector<std::string> &words : std::vector<std::vector<std::string>>{
             {"--no-such-flag"},
             {"--collector.nosuch"},
             {"--no-collector.nosuch"},
             {"--web.listen-address"},
             {"--web.max-connections=0"},
             {"--web.max-connections=many"},
             {"--web.connection-timeout=0s"},
             {"--web.connection-timeout=soon"},
             {"--log.level=loud"},
             {"metrics"},
         }) {
        EXPECT_EQ(parse(words).result, exporter::CommandLine::exit_failure) << testing::PrintToString(words);
    }
}

} // namespace
