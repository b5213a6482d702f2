// nlapi addrs [VRF]: the address list of a VRF, as text and as JSON, matching
// the C library's getifaddrs inside that VRF.
#include "testsupport.h"
#include "tool_runner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sched.h>
#include <unistd.h>

namespace {

// (name, family, address) of every entry the C library lists in a VRF.
std::vector<std::vector<std::string>> libc_entries_in(const std::string &vrf)
{
    std::vector<std::vector<std::string>> out;
    const int target = open(("/run/netns/" + vrf).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread, so the way back is a descriptor of this thread's own
    // namespace, opened before the switch.
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(setns(target, CLONE_NEWNET), 0);
    ifaddrs *head = nullptr;
    // getifaddrs asks the kernel through a socket it opens in the thread's current namespace, so
    // it has to run between the two setns calls. The list it returns is ordinary process memory
    // and can be walked after the return home.
    EXPECT_EQ(getifaddrs(&head), 0);
    EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
    close(target);
    close(home);
    // An entry may have no address at all; a null ifa_addr keeps the family "-", which the JSON
    // test also uses for an entry without a family key.
    for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
        std::string family = "-", address;
        char text[INET6_ADDRSTRLEN] = "";
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
            family = "inet";
            address = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ifa->ifa_addr)->sin_addr, text, sizeof(text));
        } else if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET6) {
            family = "inet6";
            address = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr, text,
                                sizeof(text));
        } else if (ifa->ifa_addr != nullptr) {
            family = "packet";
        }
        // The strings are copied here, so the result outlives freeifaddrs.
        out.push_back({ifa->ifa_name, family, address});
    }
    freeifaddrs(head);
    return out;
}

TEST(ToolAddrs, JsonListsTheVrfsEntriesInOrder)
{
    nt::add_vrf("v2");
    nt::must(nt::in_vrf("v2", "ip link add name va type veth peer name vb"));
    nt::must(nt::in_vrf("v2", "ip addr add 10.0.0.1/24 brd + dev va"));
    // The C library gives a labelled IPv4 address its label as the name, so this entry is found as
    // va:1 and not va. No brd is given, and /20 becomes the netmask 255.255.240.0.
    nt::must(nt::in_vrf("v2", "ip addr add 10.0.1.1/20 dev va label va:1"));
    nt::must(nt::in_vrf("v2", "ip link add name p0 type veth peer name p1"));
    nt::must(nt::in_vrf("v2", "ip addr add 10.5.0.1 peer 10.5.0.2 dev p0"));
    const nlohmann::json listed = nt::nlapi_json("-j addrs --vrf v2");
    const auto expected = libc_entries_in("v2");
    // The loop indexes both lists by position, so a difference in length has to end the test here.
    ASSERT_EQ(listed.size(), expected.size()) << listed.dump();
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i]["ifname"], expected[i][0]);
        EXPECT_EQ(listed[i].value("family", "-"), expected[i][1]);
        // Packet entries are compared by name and family only, since libc_entries_in leaves their
        // address empty.
        if (expected[i][1] == "inet" || expected[i][1] == "inet6") {
            EXPECT_EQ(listed[i]["address"], expected[i][2]);
        }
    }
    const auto labelled = std::find_if(listed.begin(), listed.end(),
                                       [](const nlohmann::json &e) { return e["ifname"] == "va:1"; });
    ASSERT_TRUE(labelled != listed.end()) << listed.dump();
    EXPECT_EQ((*labelled)["netmask"], "255.255.240.0");
    // va is never set up, so UP is absent from its flags.
    EXPECT_EQ((*labelled)["flags"], nlohmann::json::array({"BROADCAST", "MULTICAST"}));
    EXPECT_FALSE(labelled->contains("broadcast")) << labelled->dump();
    const auto brd = std::find_if(listed.begin(), listed.end(),
                                  [](const nlohmann::json &e) { return e.value("address", "") == "10.0.0.1"; });
    ASSERT_TRUE(brd != listed.end()) << listed.dump();
    EXPECT_EQ((*brd)["broadcast"], "10.0.0.255");
}

TEST(ToolAddrs, TextLinesForTheDefaultVrf)
{
    nt::must("ip tuntap add dev tun0 mode tun && ip link set tun0 up && ip addr add 10.9.0.1 peer 10.9.0.2 dev tun0");
    const std::string out = nt::nlapi_must("addrs");
    EXPECT_THAT(out, testing::HasSubstr("lo packet 00:00:00:00:00:00 broadcast 00:00:00:00:00:00 <UP,LOOPBACK,"));
    // No broadcast where the kernel gave none (the list repeats the address there).
    EXPECT_THAT(out, testing::HasSubstr("lo inet 127.0.0.1 netmask 255.0.0.0 <UP,LOOPBACK,"));
    EXPECT_THAT(out, testing::HasSubstr("tun0 inet 10.9.0.1 netmask 255.255.255.255 peer 10.9.0.2 <UP,POINTOPOINT,"));
}

TEST(ToolAddrs, UnknownVrfFails)
{
    const nt::Output out = nt::nlapi("addrs --vrf nope");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "nlapi: cannot enter VRF nope: no such VRF (/var/run/netns/nope does not exist)\n");
    // Two positional arguments are a usage error with status 2, apart from the 1 of a VRF that
    // cannot be entered.
    EXPECT_EQ(nt::nlapi("addrs a b").status, 2);
}

} // namespace
