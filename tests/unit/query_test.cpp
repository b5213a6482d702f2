// Failure paths of the interface queries that the kernel will not produce on
// demand: a socket that cannot connect, a failed or interrupted link dump, a
// link cache that comes back empty or missing.
#include "interpose.h"
#include "nlapi.h"
#include "testsupport.h"

#include <netlink/addr.h>
#include <netlink/errno.h>
#include <netlink/route/link.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <syslog.h>

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

class Query : public testing::Test {
protected:
    void SetUp() override
    {
        nt::clear_log();
        fake::reset();
        ifaces_->count = 0;
        probe_ = std::make_unique<nt::CallProbe>();
    }
    void TearDown() override { fake::reset(); }

    std::unique_ptr<nlapi_ifaces> ifaces_ = std::make_unique<nlapi_ifaces>();
    nlapi_iface record_{};
    std::unique_ptr<nt::CallProbe> probe_;
};

void script_link_cache(int rc)
{
    fake::link_cache_script = [rc](struct nl_sock *, int, struct nl_cache **out) {
        *out = nullptr;
        return rc;
    };
}

void script_empty_link_cache()
{
    fake::link_cache_script = [](struct nl_sock *, int family, struct nl_cache **out) {
        return fake::real_link_alloc_cache(nullptr, family, out);
    };
}

TEST_F(Query, NoRouteSocket)
{
    fake::nl_connect_result = -NLE_FAILURE;
    EXPECT_EQ(nlapi_get_interface_by_name("lo", &record_), -1);
    EXPECT_EQ(nlapi_get_interfaces(ifaces_.get()), -1);
    probe_->expect_unchanged();
    EXPECT_EQ(fake::link_cache_calls, 0);
    const auto connect_line = nt::debug("<nlapi_route_connect> Could not connect to netlink socket");
    EXPECT_THAT(nt::take_log(), ElementsAre(connect_line, nt::report("nlapi_get_interface_by_name", 353, "PTR_IS_NULL: sock"),
                                            connect_line, nt::report("nlapi_get_interfaces", 228, "PTR_IS_NULL: sock")));
}

// By name: one dump, no retry; the listing goes through the retrying wrapper.
TEST_F(Query, AFailedDumpIsNotRetriedByName)
{
    script_link_cache(-NLE_DUMP_INTR);
    EXPECT_EQ(nlapi_get_interface_by_name("lo", &record_), -1);
    EXPECT_EQ(fake::link_cache_calls, 1);
    EXPECT_EQ(fake::usleep_calls, 0);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_get_interface_by_name> Couldn't get interfaces cache (link)")));

    fake::reset();
    script_link_cache(-NLE_DUMP_INTR);
    EXPECT_EQ(nlapi_get_interfaces(ifaces_.get()), -1);
    EXPECT_EQ(fake::link_cache_calls, 100);
    probe_->expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_link_alloc_cache> Couldn't get interfaces cache (link)")));
}

TEST_F(Query, ADumpWithoutACache)
{
    script_link_cache(0);
    EXPECT_EQ(nlapi_get_interface_by_name("lo", &record_), -1);
    EXPECT_EQ(nlapi_get_interfaces(ifaces_.get()), -1);
    probe_->expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("nlapi_get_interface_by_name", 362, "PTR_IS_NULL: link_cache"),
                                            nt::report("nlapi_link_alloc_cache", 89, "PTR_IS_NULL: *link_cache"),
                                            nt::debug("<nlapi_link_alloc_cache> Unable to allocate netlink cache")));
}

// fill_link_data has no result: a null link or record is refused with a log line.
TEST_F(Query, FillLinkDataRefusesNullPointers)
{
    struct rtnl_link *link = rtnl_link_alloc();
    ASSERT_NE(link, nullptr);
    rtnl_link_set_name(link, "x0");
    record_.ifindex = 77;
    fill_link_data(nullptr, &record_);
    fill_link_data(link, nullptr);
    EXPECT_EQ(record_.ifindex, 77);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<fill_link_data> null link"), nt::debug("<fill_link_data> null iface")));
    fill_link_data(link, &record_);
    EXPECT_STREQ(record_.name, "x0");
    rtnl_link_put(link);
    probe_->expect_unchanged();
}

// The record's link-layer address text is nl_addr2str's, cut to the field
// and always terminated, byte for byte (the bytes after its end untouched
// too), whether the listing writes a plain address itself or leaves it to
// nl_addr2str: every family libnl gives a link's address, every length up to
// beyond what the field holds, and prefix lengths other than the whole
// address. An IPv6 text does not fit the field: nl_addr2str given the field
// itself would leave it unwritten (and read past it for a prefix).
TEST_F(Query, LinkLayerAddressTextIsNlAddr2strs)
{
    struct Shape {
        int family;
        unsigned int len;
    };
    std::vector<Shape> shapes = {{AF_INET, 4}, {AF_INET6, 16}};
    for (int family : {AF_UNSPEC, AF_LLC, AF_PACKET})
        for (unsigned int len : {1u, 2u, 5u, 6u, 8u, 9u, 10u, 20u, 32u})
            shapes.push_back({family, len});
    unsigned char bytes[32];
    for (unsigned int i = 0; i < sizeof(bytes); ++i)
        bytes[i] = static_cast<unsigned char>(0x0b + 37 * i); // every hex digit, both halves
    struct rtnl_link *link = rtnl_link_alloc();
    ASSERT_NE(link, nullptr);
    rtnl_link_set_name(link, "e0");
    for (const Shape &shape : shapes) {
        for (int prefix : {-1, 0, 7}) {
            struct nl_addr *addr = nl_addr_build(shape.family, bytes, shape.len);
            ASSERT_NE(addr, nullptr);
            if (prefix >= 0)
                nl_addr_set_prefixlen(addr, prefix);
            char whole[256];
            nl_addr2str(addr, whole, sizeof(whole));
            const size_t kept = std::min(std::strlen(whole), sizeof(record_.mac) - 1);
            char expected[sizeof(record_.mac)];
            std::memset(expected, 'Z', sizeof(expected));
            std::memcpy(expected, whole, kept);
            expected[kept] = '\0';
            rtnl_link_set_addr(link, addr);
            nl_addr_put(addr);
            std::memset(record_.mac, 'Z', sizeof(record_.mac));
            fill_link_data(link, &record_);
            EXPECT_EQ(std::string(record_.mac, sizeof(record_.mac)), std::string(expected, sizeof(expected)))
                << "family " << shape.family << ", " << shape.len << " bytes, prefix " << prefix;
        }
    }
    rtnl_link_put(link);
    probe_->expect_unchanged();
}

// An empty link cache is a failure of both, silently; nothing is appended.
TEST_F(Query, AnEmptyLinkCache)
{
    script_empty_link_cache();
    record_.ifindex = 77;
    EXPECT_EQ(nlapi_get_interface_by_name("lo", &record_), -1);
    EXPECT_EQ(record_.ifindex, 77);
    EXPECT_EQ(nlapi_get_interfaces(ifaces_.get()), -1);
    EXPECT_EQ(ifaces_->count, 0);
    probe_->expect_unchanged();
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

} // namespace
