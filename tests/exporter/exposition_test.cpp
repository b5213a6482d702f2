// The exporter's exposition writer, request reader and command line, called
// directly: label values that need escaping or are not valid UTF-8, the
// layout of families and samples, numbers, requests read whole or a byte at
// a time, who takes gzip, durations, sizes and the collector flags.
#include "exporter_support.h"
#include "exposition.h"
#include "http_request.h"
#include "options.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using exporter::Exposition;
using exporter::Labels;
using exporter::MetricType;

namespace {

// The writer appends to whatever the string already holds, so starting from an empty one leaves
// just the written form of this value. The quotes that surround a label value are not part of it:
// eth0 comes back as eth0.
std::string label_value(const std::string &raw)
{
    std::string out;
    exporter::append_label_value(out, raw);
    return out;
}

TEST(Exposition, LabelValuesAreEscapedAndValidUtf8)
{
    // U+FFFD, the replacement character, in UTF-8. The table expects one for each rejected byte,
    // not one for each broken sequence: the three bytes E0 80 AF give three of them.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string raw;
        std::string written;
    };
    // In a C++ literal a hex escape takes every hex digit that follows, so the character after one
    // must not be 0-9 or a-f: "\x80z" is two bytes, while "\x80a" would be a single escape too
    // large for a char. The last row shows that a cut sequence does not swallow what follows it:
    // E2 and 82 are replaced and the quote is still escaped, so it cannot end the label value
    // early.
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
    // The raw value is printed through PrintToString because several rows are not valid UTF-8 and
    // could not be read in a failure message as they are.
    for (const Case &c : cases)
        EXPECT_EQ(label_value(c.raw), c.written) << "raw: " << testing::PrintToString(c.raw);
}

// The references that family() returns are used after further families have been declared and
// again after clear_samples(), so a family must stay at its address for as long as the Exposition
// lives.
TEST(Exposition, FamiliesInDeclarationOrderWithSamplesInAddedOrder)
{
    Exposition out;
    auto &bytes = out.family("x_bytes_total", "Bytes, with a \\ and a\nline feed.", MetricType::counter);
    auto &empty = out.family("x_empty", "Never written.", MetricType::gauge);
    auto &up = out.family("x_up", "Up.", MetricType::gauge);
    const Labels eth0{{"vrf", "1"}, {"device", "eth0"}};
    // x_up gets its sample before x_bytes_total does, yet is expected after it below: the order of
    // declaration decides where a family stands, not the order in which samples arrive.
    up.add(eth0, uint64_t{1});
    // The largest 64-bit counter value must come out digit for digit. A double cannot hold
    // 18446744073709551615 and would round it to 18446744073709551616, so integers must not pass
    // through one on their way to the text.
    bytes.add(eth0, std::numeric_limits<uint64_t>::max());
    bytes.add(Labels{{"vrf", "red"}, {"device", "r\"0"}}, uint64_t{0});
    // Declaring a name again yields the family that already exists, with its first help text and
    // type: the 7 is expected as a third sample under the counter, and "a second declaration"
    // appears nowhere. Empty labels are written without braces.
    out.family("x_bytes_total", "a second declaration", MetricType::gauge).add(Labels{}, uint64_t{7});
    (void)empty;
    // x_empty is absent altogether, header lines included, because it has no sample. In the help
    // text the backslash and the line feed are escaped, since a raw line feed would end the
    // comment line; in the label value the quote is escaped too.
    EXPECT_EQ(out.render(), "# HELP x_bytes_total Bytes, with a \\\\ and a\\nline feed.\n"
                            "# TYPE x_bytes_total counter\n"
                            "x_bytes_total{vrf=\"1\",device=\"eth0\"} 18446744073709551615\n"
                            "x_bytes_total{vrf=\"red\",device=\"r\\\"0\"} 0\n"
                            "x_bytes_total 7\n"
                            "# HELP x_up Up.\n"
                            "# TYPE x_up gauge\n"
                            "x_up{vrf=\"1\",device=\"eth0\"} 1\n");
    // Only the samples go; the declarations stay. That is why the text is empty right after, and
    // why adding through the old reference brings back x_up with its help and type but without the
    // value 1 from before.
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
    // 12345678.5 needs nine significant digits; the usual six of a C++ stream would give
    // 1.23457e+07 and lose the value. The last three rows need the exposition format's own
    // spellings, NaN, +Inf and -Inf.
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
        // The text is also read back, so a number must survive the round trip exactly and not
        // merely look right.
        const auto samples = xt::parse_exposition(out.render());
        ASSERT_EQ(samples.size(), 1u);
        // NaN is unequal to itself, so comparing it would fail even when it was read back
        // correctly; its spelling is checked above.
        if (!std::isnan(c.value)) {
            EXPECT_EQ(samples[0].value, c.value);
        }
    }
}

// What the reader makes of a request does not depend on how its bytes
// arrive: whole, or one at a time (the reader then refuses at the first
// byte no request can hold, without waiting for the line's end).
TEST(RequestParser, SameResultWholeOrByteByByte)
{
    using State = exporter::RequestParser::State;
    struct Case {
        std::string bytes;
        State state;
        unsigned status; // when failed
        std::string path;
        bool keep_alive;
        bool has_body;
    };
    const std::string cl26(26, '9');
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", State::done, 0, "/metrics", true, false},
        {"GET /metrics?x=%00 HTTP/1.1\r\nHost: a\r\n\r\n", State::done, 0, "/metrics", true, false},
        {"GET /a%2Fb%41 HTTP/1.0\n\n", State::done, 0, "/a/bA", false, false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", State::done, 0, "/", true, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, close\r\n\r\n", State::done, 0, "/", false, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", State::done, 0, "/", true, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n", State::done, 0, "/", false, true},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", State::done, 0, "/", false, true},
        {"GET HTTP://host:1/m HTTP/1.1\r\nHost: a\r\n\r\n", State::done, 0, "/m", true, false},
        {"\r\nGET / HTTP/1.0\r\n\r\n", State::done, 0, "/", false, false},
        {"GET / HTTP/1.1\r\nHost: [::1]:9847\r\n\r\n", State::done, 0, "/", true, false},
        {"GET / HTTP/1.5\r\nHost: a\r\n\r\n", State::done, 0, "/", true, false},
        // The same length twice is one length.
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", State::done, 0, "/",
         false, true},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n", State::done, 0, "/", false,
         true},
        {"GET /metrics%00 HTTP/1.1\r\n\r\n", State::failed, 400, "", false, false},
        {"GET /%0 HTTP/1.1\r\n\r\n", State::failed, 400, "", false, false},
        {std::string("\x00\x01\x02", 3), State::failed, 400, "", false, false},
        {std::string("GET / HTTP/1.1\r\nX: \x7f\r\n\r\n"), State::failed, 400, "", false, false},
        {"GET host/m HTTP/1.1\r\n\r\n", State::failed, 400, "", false, false},
        {"GET / HTTP/1.1 \r\n\r\n", State::failed, 400, "", false, false},
        {"GET / HTTP/3.0\r\n\r\n", State::failed, 505, "", false, false},
        {"GET / HTTP/0.9\r\n\r\n", State::failed, 505, "", false, false},
        {"GET / HTTP/0.5\r\n\r\n", State::failed, 505, "", false, false},
        {"GET / HTTP/1.1\r\nX : y\r\n\r\n", State::failed, 400, "", false, false},
        {"GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n", State::failed, 414, "", false, false},
        {"GET / HTTP/1.1\r\nX: " + std::string(200, 'a') + "\r\n\r\n", State::failed, 431, "", false, false},
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n", State::reading, 0, "", false, false},
        // A carriage return inside a line, the line otherwise whole and good.
        {"GET / HTTP/1.1\r\nHost: a\r\nX: y\rZ: w\r\n\r\n", State::failed, 400, "", false, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\rc\r\n\r\n", State::failed, 400, "", false, false},
        {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", State::failed, 400, "", false, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", State::failed, 400, "", false, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", State::failed, 400, "",
         false, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: " + cl26 + "\r\n\r\n", State::failed, 400, "", false, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n", State::failed, 400, "", false,
         false},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", State::failed, 400,
         "", false, false},
        {"GET / HTTP/1.1\r\n\r\n", State::failed, 400, "", false, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", State::failed, 400, "", false, false},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", State::failed, 400, "", false, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic eDp5\r\nAuthorization: Basic eDp5\r\n\r\n",
         State::failed, 400, "", false, false},
        {"GET http://x?/metrics HTTP/1.1\r\nHost: x\r\n\r\n", State::failed, 400, "", false, false},
        {"GET http://x HTTP/1.1\r\nHost: x\r\n\r\n", State::failed, 400, "", false, false},
        {"GET http://u@x/metrics HTTP/1.1\r\nHost: x\r\n\r\n", State::failed, 400, "", false, false},
        {"\r\n\r\nGET / HTTP/1.0\r\n\r\n", State::failed, 400, "", false, false},
    };
    constexpr size_t limit = 128;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 60));
        exporter::RequestParser whole(limit);
        whole.advance(c.bytes);
        exporter::RequestParser bytewise(limit);
        std::string received;
        size_t fed = 0;
        for (char byte : c.bytes) {
            received += byte;
            ++fed;
            if (bytewise.advance(received) != State::reading)
                break;
        }
        for (const exporter::RequestParser *parser : {&whole, &bytewise}) {
            EXPECT_EQ(parser->state(), c.state);
            if (c.state == State::failed) {
                EXPECT_EQ(parser->status(), c.status);
            } else if (c.state == State::done) {
                EXPECT_EQ(parser->request().path, c.path);
                EXPECT_EQ(parser->request().keep_alive, c.keep_alive);
                EXPECT_EQ(parser->request().has_body, c.has_body);
                EXPECT_EQ(parser->consumed(), c.bytes.size());
            }
        }
        if (c.bytes[0] == '\0') {
            EXPECT_EQ(fed, 1u) << "refused only after more bytes";
        }
    }
}

// gzip is taken where Accept-Encoding names it (or "*") with a quality
// above 0, its own entry ruling over "*"; Prometheus sends "gzip".
TEST(RequestParser, AcceptEncodingTakesGzip)
{
    struct Case {
        const char *value;
        bool gzip;
    };
    const Case cases[] = {
        {"gzip", true},           {"GZip", true},         {"x-gzip", true},          {"deflate, gzip;q=0.5", true},
        {"*", true},              {"br;q=1, *;q=0.1", true}, {"gzip;q=0", false},    {"gzip;q=0.000", false},
        {"*, gzip;q=0", false},   {"gzip;q=0, *", false}, {"identity", false},       {"", false},
        {"gzipx", false},         {"deflate", false},     {"gzip;q=x", false},       {"*;q=0", false},
        {"gzip ; q=0.8", true},   {"gzip;level=1", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(exporter::accepts_gzip(c.value), c.gzip) << "'" << c.value << "'";
    // Several headers make one list.
    exporter::RequestParser parser(1024);
    parser.advance("GET / HTTP/1.1\r\nHost: a\r\nAccept-Encoding: br\r\nAccept-Encoding: gzip\r\n\r\n");
    ASSERT_EQ(parser.state(), exporter::RequestParser::State::done);
    EXPECT_TRUE(parser.request().accepts_gzip);
}

TEST(Options, Sizes)
{
    struct Case {
        const char *text;
        size_t bytes;
    };
    const Case cases[] = {
        {"1", 1},           {"4096", 4096},          {"512KiB", 512 * 1024}, {"32MiB", 32u << 20},
        {"1GiB", 1u << 30}, {"2KB", 2000},           {"3MB", 3'000'000},     {"10B", 10},
        {"0", 0},           {"", 0},                 {"MiB", 0},             {"1.5MiB", 0},
        {"-1", 0},          {"1 MiB", 0},            {"1mib", 0},            {"99999999999GiB", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(exporter::parse_size_bytes(c.text), c.bytes) << "'" << c.text << "'";
}

TEST(Options, Durations)
{
    struct Case {
        const char *text;
        unsigned seconds;
    };
    // A bare number means seconds, and fractions of a second are rounded up: 1500ms gives 2 and
    // 1ms gives 1, so a short but real duration never turns into 0. Zero is also the answer for
    // text that is no duration and for a number too large for the result, so a caller cannot tell
    // "0s" from "10x".
    const Case cases[] = {
        {"10", 10}, {"10s", 10}, {"1500ms", 2}, {"1ms", 1},  {"2m", 120}, {"1h", 3600},
        {"0", 0},   {"0s", 0},   {"", 0},       {"s", 0},    {"1.5s", 0}, {"-1s", 0},
        {"10x", 0}, {"ms", 0},   {" 1s", 0},    {"99999999999999s", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(exporter::parse_duration_seconds(c.text), c.seconds) << "'" << c.text << "'";
}

// What one command line led to: the parser's verdict, the settings it filled in, and the names of
// the collectors those settings enable, in the order enabled_collectors() lists them.
struct Parsed {
    exporter::CommandLine result;
    exporter::Settings settings;
    std::vector<std::string> collectors;
};

// Takes the words by value because argv needs writable strings. The program name goes in before
// any pointer is taken, since inserting may move the strings and leave earlier pointers dangling.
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
    EXPECT_EQ(defaults.settings.max_connections, 512u);
    EXPECT_EQ(defaults.settings.connection_timeout_seconds, 10u);
    EXPECT_EQ(defaults.settings.log_level, exporter::LogLevel::info);
    EXPECT_EQ(defaults.settings.max_unread_bytes, 32u << 20);
    EXPECT_EQ(defaults.settings.web_config_file, "");
    EXPECT_THAT(defaults.collectors, testing::IsSupersetOf({"interfaces", "neighbours", "zones"}));

    const Parsed given = parse({"--web.listen-address=[::1]:9999", "--web.max-connections", "8",
                                "--web.connection-timeout=2m", "--log.level", "debug", "--web.max-unread-bytes=1MiB",
                                "--web.config.file", "/etc/web.yml"});
    ASSERT_EQ(given.result, exporter::CommandLine::run);
    EXPECT_EQ(given.settings.listen_address, "[::1]:9999");
    EXPECT_EQ(given.settings.max_connections, 8u);
    EXPECT_EQ(given.settings.connection_timeout_seconds, 120u);
    EXPECT_EQ(given.settings.log_level, exporter::LogLevel::debug);
    EXPECT_EQ(given.settings.max_unread_bytes, 1u << 20);
    EXPECT_EQ(given.settings.web_config_file, "/etc/web.yml");
}

TEST(Options, CollectorFlags)
{
    EXPECT_THAT(parse({"--no-collector.zones"}).collectors, testing::Not(testing::Contains("zones")));
    EXPECT_THAT(parse({"--no-collector.zones"}).collectors, testing::Contains("interfaces"));
    // ElementsAre wants exactly this list, so a default collector that survived the disabling flag
    // would fail here.
    EXPECT_THAT(parse({"--collector.disable-defaults", "--collector.neighbours"}).collectors,
                testing::ElementsAre("neighbours"));
    EXPECT_THAT(parse({"--collector.disable-defaults"}).collectors, testing::IsEmpty());
    // The last word on a collector counts.
    EXPECT_THAT(parse({"--no-collector.zones", "--collector.zones"}).collectors, testing::Contains("zones"));
}

TEST(Options, ListenAddressesWithAPortInRange)
{
    // Both ends of the port range, an empty host, a bracketed IPv6 address whose own colons must
    // not be taken for the port's, and a host name. The setting keeps the text as it was given.
    for (const std::string address : {":1", ":65535", "127.0.0.1:9847", "[::1]:9847", "router1.example.net:80"}) {
        const auto parsed = parse({"--web.listen-address=" + address});
        EXPECT_EQ(parsed.result, exporter::CommandLine::run) << address;
        EXPECT_EQ(parsed.settings.listen_address, address);
    }
}

TEST(Options, MistakesAreRefused)
{
    for (const std::vector<std::string> &words : std::vector<std::vector<std::string>>{
             {"--no-such-flag"},
             {"--collector.nosuch"},
             {"--no-collector.nosuch"},
             {"--web.listen-address"},
             // Ports outside 1..65535 are refused, not taken modulo 65536.
             {"--web.listen-address=:70000"},
             {"--web.listen-address=127.0.0.1:65536"},
             {"--web.listen-address=:0"},
             {"--web.listen-address=[::1]:99999999999"},
             {"--web.listen-address=:-1"},
             {"--web.listen-address=:+80"},
             {"--web.listen-address=:http"},
             {"--web.listen-address=127.0.0.1:"},
             {"--web.listen-address=127.0.0.1"},
             {"--web.max-connections=0"},
             {"--web.max-connections=many"},
             {"--web.connection-timeout=0s"},
             {"--web.connection-timeout=soon"},
             {"--log.level=loud"},
             {"--web.max-unread-bytes=0"},
             {"--web.max-unread-bytes=lots"},
             {"--web.config.file="},
             {"metrics"},
         }) {
        EXPECT_EQ(parse(words).result, exporter::CommandLine::exit_failure) << testing::PrintToString(words);
    }
}

} // namespace
