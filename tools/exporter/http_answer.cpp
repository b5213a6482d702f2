#include "http_answer.h"

#include <map>

namespace exporter {
namespace {

constexpr const char landing_page_text[] = "<!DOCTYPE html>\n"
                                           "<html><head><title>nlapi exporter</title></head>\n"
                                           "<body><h1>nlapi exporter</h1>\n"
                                           "<p>The network state of every VRF, for Prometheus.</p>\n"
                                           "<p><a href=\"/metrics\">Metrics</a></p>\n"
                                           "</body></html>\n";

struct Status {
    unsigned code;
    const char *phrase;
};
constexpr Status statuses[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {414, "URI Too Long"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

} // namespace

const char *reason_phrase(unsigned status)
{
    for (const Status &entry : statuses)
        if (entry.code == status)
            return entry.phrase;
    return "Error";
}

Answer error_answer(unsigned status)
{
    // One text per status, shared by every answer that gives it.
    static const auto bodies = [] {
        std::map<unsigned, std::shared_ptr<const std::string>> texts;
        for (const Status &entry : statuses)
            texts[entry.code] = std::make_shared<const std::string>(std::string(entry.phrase) + "\n");
        return texts;
    }();
    Answer answer;
    answer.status = status;
    const auto found = bodies.find(status);
    answer.body = found != bodies.end() ? found->second : std::make_shared<const std::string>("Error\n");
    answer.allow = status == 405;
    answer.authenticate = status == 401;
    answer.retry_later = status == 503;
    return answer;
}

Answer landing_page()
{
    static const auto text = std::make_shared<const std::string>(landing_page_text);
    Answer answer;
    answer.content_type = "text/html; charset=utf-8";
    answer.body = text;
    return answer;
}

std::string answer_head(const Answer &answer, const std::vector<std::pair<std::string, std::string>> &extra_headers,
                        ConnectionHeader connection)
{
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
    head += std::string("Content-Type: ") + answer.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(answer.body ? answer.body->size() : 0) + "\r\n";
    if (answer.gzip)
        head += "Content-Encoding: gzip\r\n";
    if (answer.varies)
        head += "Vary: Accept-Encoding\r\n";
    if (answer.allow)
        head += "Allow: GET, HEAD\r\n";
    if (answer.authenticate)
        head += "WWW-Authenticate: Basic\r\n";
    if (answer.retry_later)
        head += "Retry-After: 1\r\n";
    for (const auto &[name, value] : extra_headers)
        head += name + ": " + value + "\r\n";
    if (connection == ConnectionHeader::close)
        head += "Connection: close\r\n";
    else if (connection == ConnectionHeader::keep_alive)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

} // namespace exporter
