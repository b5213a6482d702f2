// Security zones: the named interface groups of /etc/iproute2/group and the
// interfaces of each, in the current namespace or in every namespace.
#include "check.h"
#include "last_error.h"
#include "nl_owner.h"
#include "nlapi.h"
#include "walk.h"
#include "zones_internal.h"

#include "c_ext/c_ext.h"

#include <netlink/cache.h>
#include <netlink/route/link.h>
#include <netlink/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <syslog.h>

namespace {

constexpr const char group_file[] = "/etc/iproute2/group";
constexpr int line_size = 512;

struct FileClose {
    void operator()(FILE *file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileClose>;

const char *skip_blanks(const char *text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    return text;
}

bool is_skipped_line(const char *text)
{
    return *text == '#' || *text == '\n' || *text == '\0';
}

// A group line: "0x"-prefixed numbers are hexadecimal, others decimal, each
// followed by the zone name and optionally a comment.
bool parse_group_line(const char *text, uint32_t *group, char (&name)[64])
{
    unsigned number = 0;
    for (const char *format : {"0x%x %63s\n", "0x%x %63s #", "%u %63s\n", "%u %63s #"})
        if (std::sscanf(text, format, &number, name) == 2) {
            *group = number;
            return true;
        }
    return false;
}

void add_zone(nlapi_zones *zones, uint32_t group, const char *name)
{
    if (zones->count >= NLAPI_ZONES_SIZE)
        return;
    nlapi_zone &zone = zones->zone[zones->count];
    zone.group = group;
    strlcpy(zone.name, name, sizeof(zone.name));
    ++zones->count;
}

struct GroupCount {
    uint32_t group;
    int count;
};

void count_group_member(struct nl_object *link_obj, void *arg)
{
    auto *members = static_cast<GroupCount *>(arg);
    if (rtnl_link_get_name(reinterpret_cast<struct rtnl_link *>(link_obj)) != nullptr &&
        rtnl_link_get_group(reinterpret_cast<struct rtnl_link *>(link_obj)) == members->group)
        ++members->count;
}

} // namespace

int nlapi_get_zones(nlapi_zones *zones) noexcept
{
    if (check_ptr_is_null(__func__, 23, "zones", zones))
        return -1;
    File file(std::fopen(group_file, "re"));
    if (!file)
        return 0;
    zones->count = 0;
    char line[line_size];
    while (std::fgets(line, sizeof(line), file.get()) != nullptr) {
        const char *text = skip_blanks(line);
        if (is_skipped_line(text))
            continue;
        uint32_t group = 0;
        char name[64] = {};
        if (!parse_group_line(text, &group, name)) {
            log_add(LOG_DEBUG, "<%s> File %s is corrupted at %s\n", __func__, group_file, text);
            return -1;
        }
        add_zone(zones, group, name);
    }
    return 0;
}

// Reads the group file on the record's first use.
int nlapi_zones_initialize(nlapi_zones *zones) noexcept
{
    if (zones->initialized)
        return 0;
    if (nlapi_get_zones(zones) != 0) {
        log_add(LOG_DEBUG, "<%s> Failed to get security zones mapping", __func__);
        return -1;
    }
    zones->initialized = 1;
    return 0;
}

void link_check_zone_affinity_cb(struct nl_object *link_obj, void *arg) noexcept
{
    if (check_ptr_is_null(__func__, 79, "link_obj", link_obj) || check_ptr_is_null(__func__, 80, "arg", arg))
        return;
    auto *link = reinterpret_cast<struct rtnl_link *>(link_obj);
    const char *link_name = rtnl_link_get_name(link);
    if (check_ptr_is_null(__func__, 84, "link_name", link_name))
        return;
    auto *zone = static_cast<nlapi_zone *>(arg);
    if (rtnl_link_get_group(link) != zone->group)
        return;
    // A full zone takes no further name; the walk that filled it says so once.
    if (zone->count < 0 || zone->count >= NLAPI_ZONE_IFACES_SIZE)
        return;
    std::strncpy(zone->ifaces[zone->count], link_name, sizeof(zone->ifaces[zone->count]));
    ++zone->count;
}

namespace {

// The current namespace's interfaces of one zone; matching interfaces that a
// full zone could not take are counted and logged in one line.
void fill_zone(const char *func, struct nl_cache *link_cache, nlapi_zone &zone)
{
    const int before = zone.count;
    nl_cache_foreach(link_cache, link_check_zone_affinity_cb, &zone);
    if (zone.count < NLAPI_ZONE_IFACES_SIZE) {
        last_error_carry_on();
        return;
    }
    GroupCount members{zone.group, 0};
    nl_cache_foreach(link_cache, count_group_member, &members);
    const int refused = members.count - (zone.count - before);
    if (refused > 0)
        log_add(LOG_DEBUG, "<%s> zone '%s' is full (%d interfaces): %d more not listed", func,
                zone.name, NLAPI_ZONE_IFACES_SIZE, refused);
    last_error_carry_on(); // links passed over and a full zone are no failure of the query
}

} // namespace

extern "C" {

int nlapi_get_zones_composition_all(nlapi_zones *zones) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 118, "zones", zones))
        return -1;
    if (nlapi_zones_initialize(zones) != 0) {
        log_add(LOG_DEBUG, "<%s> Failed to init security zones info", __func__);
        return -1;
    }
    // The caller's count of an initialised record indexes the zones.
    if (zones->count < 0 || zones->count > NLAPI_ZONES_SIZE) {
        log_add(LOG_DEBUG, "<%s> nlapi zones count = '%d' (max '%d')", __func__, zones->count, NLAPI_ZONES_SIZE);
        return -1;
    }
    // Released in this order: link cache, then socket.
    nl::Socket sock;
    struct nl_sock *raw_sock = nullptr;
    nlapi_route_connect(&raw_sock);
    sock.reset(raw_sock);
    if (check_ptr_is_null(__func__, 133, "sock", sock.get()))
        return -1;
    nl::Cache link_cache;
    if (nl::fill(link_cache, [&](struct nl_cache **c) { return nlapi_link_alloc_cache(sock.get(), c); }) != 0)
        return -1;
    for (int i = 0; i < zones->count; ++i)
        fill_zone(__func__, link_cache.get(), zones->zone[i]);
    return zones->count;
}

int nlapi_get_zones_composition_from_all_namespaces(nlapi_zones *zones) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 159, "zones", zones))
        return -1;
    const auto zone_count = [zones] { return zones->count; };
    return walk::all_namespaces_walk(
        __func__, [zones](const char *) { return nlapi_get_zones_composition_all(zones); }, [] { return false; }, zone_count,
        zone_count);
}

} // extern "C"
