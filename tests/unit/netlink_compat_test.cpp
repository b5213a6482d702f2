// The libnetlink calls in the form the library exports: rtnl_talk copying the
// first answer into the caller's buffer, and the typed link dump requests.
#include "netlink_compat.h"
#include "testsupport.h"

#include <cstring>

namespace {

// The two headers and the attribute room lie back to back, so the struct goes out as one message
// and can also take the answer in place.
struct GenlRequest {
    struct nlmsghdr n;
    struct genlmsghdr g;
    char buf[256];
};

void family_request(GenlRequest &req, const char *family)
{
    std::memset(&req, 0, sizeof(req));
    // Counts the headers only, 16 + 4 = 20 bytes; addattrstrz appends at this length and raises
    // it, so it must be set first.
    req.n.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN);
    req.n.nlmsg_flags = NLM_F_REQUEST;
    req.n.nlmsg_type = GENL_ID_CTRL;
    req.g.cmd = CTRL_CMD_GETFAMILY;
    req.g.version = 1;
    addattrstrz(&req.n, sizeof(req), CTRL_ATTR_FAMILY_NAME, family);
}

TEST(NetlinkCompat, TalkCopiesTheFirstAnswerCutToTheBuffer)
{
    struct rtnl_handle rth;
    ASSERT_EQ(rtnl_open_byproto(&rth, 0, NETLINK_GENERIC), 0);
    GenlRequest req;
    family_request(req, "nlctrl");

    // 64 bytes are offered to rtnl_talk; the 16 behind them keep the 0xaa fill and show any write
    // past the limit.
    alignas(struct nlmsghdr) unsigned char answer[64 + 16];
    std::memset(answer, 0xaa, sizeof(answer));
    ASSERT_EQ(rtnl_talk(&rth, &req.n, reinterpret_cast<struct nlmsghdr *>(answer), 64), 0);
    const auto *reply = reinterpret_cast<const struct nlmsghdr *>(answer);
    EXPECT_EQ(reply->nlmsg_type, GENL_ID_CTRL);
    // The header keeps the reply's full length even when the copy is cut, so nlmsg_len must not be
    // used to walk this buffer.
    EXPECT_GT(reply->nlmsg_len, 64u) << "the family reply is longer than the buffer";
    EXPECT_EQ(reply->nlmsg_seq, req.n.nlmsg_seq);
    for (size_t i = 64; i < sizeof(answer); ++i)
        ASSERT_EQ(answer[i], 0xaa) << "written past the buffer at " << i;

    // The answer may overwrite the request itself, as the family lookup does.
    family_request(req, "nlctrl");
    ASSERT_EQ(rtnl_talk(&rth, &req.n, &req.n, sizeof(req)), 0);
    EXPECT_EQ(req.n.nlmsg_type, GENL_ID_CTRL);
    EXPECT_EQ(genl_resolve_family(&rth, "nlctrl"), GENL_ID_CTRL);

    // A kernel error reply is a failure.
    family_request(req, "no-such-family");
    // The earlier in-place answer replaced the request, which is why it was built anew before this
    // call.
    EXPECT_LT(rtnl_talk(&rth, &req.n, &req.n, sizeof(req)), 0);
    rtnl_close(&rth);
}

int count_link(struct nlmsghdr *n, void *arg)
{
    // Other message types are not counted, and returning 0 lets the dump go on.
    if (n->nlmsg_type == RTM_NEWLINK)
        ++*static_cast<int *>(arg);
    return 0;
}

TEST(NetlinkCompat, WilddumpRequestsDumpEveryLink)
{
    nt::add_veth("a0", "1", "b0", "1");
    // Taken after the veth pair exists, so the count includes it.
    const size_t expected = nt::json("ip -j link show").size();
    struct rtnl_handle rth;
    ASSERT_EQ(rtnl_open(&rth, 0), 0);
    for (bool filtered : {false, true}) {
        const int sent = filtered ? rtnl_wilddump_req_filter(&rth, AF_UNSPEC, RTM_GETLINK, RTEXT_FILTER_VF)
                                  : rtnl_wilddump_request(&rth, AF_UNSPEC, RTM_GETLINK);
        ASSERT_GT(sent, 0);
        int links = 0;
        // Reads the dump to its end, leaving the shared handle free for the second request.
        ASSERT_EQ(rtnl_dump_filter_nc(&rth, count_link, &links, 0), 0);
        EXPECT_EQ(static_cast<size_t>(links), expected) << filtered;
    }
    rtnl_close(&rth);
}

} // namespace
