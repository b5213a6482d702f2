/*
 * Collects the names of the network namespaces under /var/run/netns/ and puts them in natural
 * order behind the default VRF. The comparison walks both names together, taking two runs of
 * digits as numbers and other characters one at a time.
 */
#include "vrf_list.h"

#include <helpers/kovr_helpers.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <memory>

namespace tools {
namespace {

struct DirCloser {
    void operator()(DIR *dir) const noexcept { closedir(dir); }
};

bool is_digit(char c)
{
    // isdigit() is undefined for negative values, which a plain char can hold.
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The end of the run of digits that starts at i.
size_t digits_end(const std::string &text, size_t i)
{
    while (i < text.size() && is_digit(text[i]))
        ++i;
    return i;
}

// The first significant digit of the run [i, end): leading zeros do not count.
size_t significant_start(const std::string &text, size_t i, size_t end)
{
    // The last digit always stays, so "000" is compared as "0".
    while (i + 1 < end && text[i] == '0')
        ++i;
    return i;
}

} // namespace

bool natural_less(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            const size_t ei = digits_end(a, i), ej = digits_end(b, j);
            const size_t si = significant_start(a, i, ei), sj = significant_start(b, j, ej);
            // A longer run of significant digits is the larger number.
            if (ei - si != ej - sj)
                return ei - si < ej - sj;
            const int order = a.compare(si, ei - si, b, sj, ej - sj);
            if (order != 0)
                return order < 0;
            // Equal values with different leading zeros still need an order: "eth1" comes before
            // "eth01".
            if (ei - i != ej - j)
                return ei - i < ej - j;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One name is used up here; a name that is the other's beginning comes first.
    return a.size() - i < b.size() - j;
}

std::vector<std::string> vrf_list()
{
    std::vector<std::string> named;
    if (std::unique_ptr<DIR, DirCloser> dir{opendir("/var/run/netns/")}) {
        while (const dirent *entry = readdir(dir.get()))
            if (entry->d_type == DT_REG && lh_netns_is_default(entry->d_name) == 0)
                named.emplace_back(entry->d_name);
    }
    std::sort(named.begin(), named.end(), natural_less);
    // Added after the sort, since a name such as "0" would sort before it.
    named.insert(named.begin(), "1");
    return named;
}

} // namespace tools
