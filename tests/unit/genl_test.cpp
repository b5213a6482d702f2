// The tunnel queries' generic netlink exchange and family lookup: the
// controller's answers and the texts of each failure, answers passed over
// (other senders, other requests), answers cut at the buffer, and datagrams
// that are not well formed, which fail the exchange instead of ending the
// process as libnetlink's own receive loop does.
#include "fake_genl.h"
#include "genl.h"
#include "testsupport.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using fake_genl::error_answer;
using fake_genl::family_answer;
using fake_genl::genl_message;
using nt::Bytes;
using nt::FakeNetlinkPeer;

constexpr uint32_t kSeq = 7000; // the handle's counter: the next request takes kSeq + 1

// A handle on the fake peer's socket, as rtnl_open_byproto leaves one.
struct FakeHandle {
    // The handle only borrows the peer's descriptor, so the peer must live as long as the handle
    // is used; keeping both in one object ties their lifetimes.
    FakeNetlinkPeer peer;
    // Zeroed, so local.nl_pid is 0 and messages carrying any other port number are not addressed
    // to this handle.
    rtnl_handle handle{};
    FakeHandle()
    {
        handle.fd = peer.fd();
        handle.seq = kSeq;
        // kernel_fd and senders are shared by the whole test program. They are set anew for each
        // handle, so addresses that one test queued and did not use cannot reach the next.
        fake_genl::kernel_fd = peer.fd();
        fake_genl::senders.clear();
    }
    // Runs before the peer member is destroyed, so kernel_fd stops naming the descriptor while it
    // is still the peer's.
    ~FakeHandle() { fake_genl::kernel_fd = -1; }
};

// One row of the lookup table: the datagrams sent back for the single request, the expected return
// value, and the exact text expected on stderr.
struct LookupCase {
    std::string name;
    std::vector<Bytes> answer;
    int result;
    std::string stderr_text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of dumping
// the bytes of the struct.
void PrintTo(const LookupCase &c, std::ostream *out)
{
    *out << c.name;
}

class FamilyLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(FamilyLookup, ResultAndText)
{
    const LookupCase &c = GetParam();
    FakeHandle fake;
    fake.peer.answer({c.answer});
    // Capturing covers the lookup alone, and the whole text is compared, so rows with an empty
    // text also prove that the lookup prints nothing.
    testing::internal::CaptureStderr();
    const int result = genl_family_lookup(&fake.handle, "l2tp");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(result, c.result);

    // One request to the controller: CTRL_CMD_GETFAMILY, version 0, the name with its NUL.
    const std::vector<Bytes> requests = fake.peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const fake_genl::Request req = fake_genl::parse_request(requests[0]);
    EXPECT_EQ(req.header.nlmsg_len, requests[0].size());
    // 16 bytes of netlink header, 4 of generic netlink header and 12 of attribute: a 4-byte
    // attribute header and the 5 bytes of the name with its NUL make 9, padded to 12.
    EXPECT_EQ(req.header.nlmsg_len, 32u);
    EXPECT_EQ(req.header.nlmsg_type, GENL_ID_CTRL);
    EXPECT_EQ(req.header.nlmsg_flags, NLM_F_REQUEST);
    EXPECT_EQ(req.header.nlmsg_seq, kSeq + 1);
    EXPECT_EQ(req.genl.cmd, CTRL_CMD_GETFAMILY);
    EXPECT_EQ(req.genl.version, 0);
    EXPECT_EQ(req.attrs, nt::attr(CTRL_ATTR_FAMILY_NAME, fake_genl::text_payload("l2tp")));
    // The counter moves by exactly one per lookup, whether it succeeds or fails.
    EXPECT_EQ(fake.handle.seq, kSeq + 1);
    EXPECT_TRUE(nt::take_log().empty());
}

// The sequence number is that of the first request on a fresh handle, so the exchange accepts the
// message and the lookup's own checks decide the result.
Bytes controller(uint8_t cmd, std::initializer_list<Bytes> attrs)
{
    return genl_message(GENL_ID_CTRL, cmd, attrs, kSeq + 1);
}

// A bare 16-byte netlink header. Taking off the 20 bytes that both headers need leaves the -4 in
// the expected text.
Bytes header_only(uint16_t type)
{
    return nt::message(type, 0, {}, kSeq + 1);
}

// A failed exchange gives -2 and two lines of text, the exchange's and the lookup's; an answer the
// lookup rejects gives -1 and one line. The acknowledgement is 36 bytes: a 16-byte header, a
// 4-byte error code and the 16-byte header it answers. A family id of one byte cannot hold the
// 16-bit number and counts as missing. The lambda turns case names into test names, so they must
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Answers, FamilyLookup,
    testing::Values(
        LookupCase{"Family", {family_answer(0x1d, kSeq + 1)}, 0x1d, ""},
        LookupCase{"HighestFamilyNumber", {family_answer(0xffff, kSeq + 1)}, 0xffff, ""},
        LookupCase{"KernelError",
                   {error_answer(ENOENT, kSeq + 1)},
                   -2,
                   "RTNETLINK answers: No such file or directory\nError talking to the kernel\n"},
        LookupCase{"NotAControllerMessage",
                   {genl_message(0x1d, CTRL_CMD_NEWFAMILY, {}, kSeq + 1)},
                   -1,
                   "Not a controller message, nlmsg_len=20 nlmsg_type=0x1d\n"},
        LookupCase{"Acknowledgement",
                   {error_answer(0, kSeq + 1)},
                   -1,
                   "Not a controller message, nlmsg_len=36 nlmsg_type=0x2\n"},
        LookupCase{"NoGenericNetlinkHeader", {header_only(GENL_ID_CTRL)}, -1, "wrong controller message len -4\n"},
        LookupCase{"UnknownCommand",
                   {controller(CTRL_CMD_DELFAMILY, {nt::attr(CTRL_ATTR_FAMILY_ID, nt::bytes_of(uint16_t{30}))})},
                   -1,
                   "Unknown controller command 2\n"},
        LookupCase{"NoFamilyId",
                   {controller(CTRL_CMD_NEWFAMILY, {nt::attr(CTRL_ATTR_FAMILY_NAME, fake_genl::text_payload("l2tp"))})},
                   -1,
                   "Missing family id TLV\n"},
        LookupCase{"FamilyIdTooShort",
                   {controller(CTRL_CMD_NEWFAMILY, {nt::attr(CTRL_ATTR_FAMILY_ID, Bytes{30})})},
                   -1,
                   "Missing family id TLV\n"}),
    [](const testing::TestParamInfo<LookupCase> &case_info) { return case_info.param.name; });

// An answer of 200 bytes, seq as given.
Bytes long_answer(uint32_t seq)
{
    // 16 + 4 bytes of headers, 4 of attribute header and 176 of payload make 200; 176 is a
    // multiple of four, so no padding is added.
    return genl_message(0x1d, 1, {nt::attr(1, Bytes(176, 0x42))}, seq);
}

TEST(GenlTalk, PassesOverOtherSendersAndOtherRequests)
{
    FakeHandle fake;
    const Bytes answer = genl_message(0x1d, 1, {nt::attr(1, nt::bytes_of(uint32_t{99}))}, kSeq + 1);
    Bytes other_port = answer;
    // Only the port number differs from the real answer. The sequence number still matches, so a
    // check of that alone would accept this copy.
    reinterpret_cast<nlmsghdr *>(other_port.data())->nlmsg_pid = 4321;
    // Each datagram would be the answer but for its sender; then one that
    // answers an earlier request, one from another port, and finally the
    // answer behind an earlier request's answer in one datagram.
    fake.peer.answer({{answer, answer, genl_message(0x1d, 1, {}, kSeq), other_port,
                       nt::concat({genl_message(0x1d, 1, {}, kSeq), answer})}});
    // The addresses are used up in order: the first datagram seems to come from port 777, the
    // second arrives without an address, and the rest keep the real sender.
    fake_genl::senders = {777, fake_genl::no_address};
    GenlRequest<64> req(0x1d, NLM_F_REQUEST, 1, 1);
    alignas(nlmsghdr) unsigned char buf[256];
    // The result is the length of the answer alone, 16 + 4 + 8 = 28 bytes, without the 20-byte
    // message in front of it in the last datagram.
    EXPECT_EQ(genl_talk(&fake.handle, req.header(), buf, sizeof(buf)), static_cast<int>(answer.size()));
    EXPECT_EQ(Bytes(buf, buf + answer.size()), answer);
    EXPECT_TRUE(fake_genl::senders.empty());
    // Passing over a datagram means reading on, not sending the request again.
    ASSERT_EQ(fake.peer.requests().size(), 1u);
    // The exchange writes the sequence number into the caller's own request.
    EXPECT_EQ(req.header()->nlmsg_seq, kSeq + 1);
}

TEST(GenlTalk, CutsTheAnswerAtTheBuffer)
{
    FakeHandle fake;
    fake.peer.answer({{long_answer(kSeq + 1)}});
    GenlRequest<64> req(0x1d, NLM_F_REQUEST, 1, 1);
    alignas(nlmsghdr) unsigned char buf[128];
    // The buffer is twice the size the call is told about, so the upper 64 bytes show any write
    // past the limit.
    std::memset(buf, 0xee, sizeof(buf));
    // The result counts the bytes stored, not the 200 sent. A caller notices the cut by comparing
    // it with nlmsg_len, which is left as it came.
    EXPECT_EQ(genl_talk(&fake.handle, req.header(), buf, 64), 64);
    EXPECT_EQ(reinterpret_cast<const nlmsghdr *>(buf)->nlmsg_len, 200u) << "the header says what the kernel had";
    for (size_t i = 64; i < sizeof(buf); ++i)
        ASSERT_EQ(buf[i], 0xee) << "written past the buffer at " << i;
}

TEST(GenlTalk, AnsweringAcknowledgementIsTheAnswer)
{
    FakeHandle fake;
    fake.peer.answer({{error_answer(0, kSeq + 1)}});
    GenlRequest<64> req(0x1d, NLM_F_REQUEST, 1, 1);
    alignas(nlmsghdr) unsigned char buf[128];
    // An error message with code 0 is handed over like any other answer, with its full length of
    // 36; only a nonzero code makes the exchange fail.
    EXPECT_EQ(genl_talk(&fake.handle, req.header(), buf, sizeof(buf)), 36);
    EXPECT_EQ(reinterpret_cast<const nlmsghdr *>(buf)->nlmsg_type, NLMSG_ERROR);
}

// One row of the failure table: the datagrams that arrive, the errno the exchange must leave, and
// its exact text on stderr.
struct FailureCase {
    std::string name;
    std::vector<Bytes> datagrams;
    int error;
    std::string stderr_text;
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class GenlTalkFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(GenlTalkFailure, FailsWithItsText)
{
    const FailureCase &c = GetParam();
    FakeHandle fake;
    fake.peer.answer({c.datagrams});
    GenlRequest<64> req(0x1d, NLM_F_REQUEST, 1, 1);
    alignas(nlmsghdr) unsigned char buf[128];
    testing::internal::CaptureStderr();
    // Cleared first, so that a value left by an earlier call cannot pass for the one the exchange
    // must set.
    errno = 0;
    const int result = genl_talk(&fake.handle, req.header(), buf, sizeof(buf));
    // Saved at once, because fetching the captured text does file work that may change errno.
    const int error = errno;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, c.error);
}

// A datagram of the kernel's whose message claims more than the datagram holds.
Bytes claiming(uint32_t len, uint32_t seq)
{
    // The datagram really holds 20 bytes; only the length field is altered, upwards or downwards.
    Bytes bytes = genl_message(0x1d, 1, {}, seq);
    reinterpret_cast<nlmsghdr *>(bytes.data())->nlmsg_len = len;
    return bytes;
}

Bytes truncated_error(uint32_t seq)
{
    // The header is consistent with the 20 bytes sent, so the length check passes. What is missing
    // is the echoed request header behind the error code, and the failure is therefore EBADMSG and
    // not the ENOENT inside.
    nlmsghdr header{NLMSG_HDRLEN + 4, NLMSG_ERROR, 0, seq, 0};
    return nt::concat({nt::bytes_of(header), nt::bytes_of(int32_t{-ENOENT})});
}

// The form of a message is checked before its sequence number: the 900-byte claim belongs to an
// earlier request and still fails the exchange. In AnswerCutBehindAnother, 20 + 200 bytes exceed
// the 128-byte buffer, and the cut message is an error there, while an answer that starts its
// datagram is returned cut.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, GenlTalkFailure,
    testing::Values(
        FailureCase{"KernelError", {error_answer(ENODEV, kSeq + 1)}, ENODEV, "RTNETLINK answers: No such device\n"},
        FailureCase{"MessageLongerThanItsDatagram", {claiming(1000, kSeq + 1)}, EBADMSG,
                    "!!!malformed message: len=1000\n"},
        FailureCase{"MessageShorterThanItsHeader", {claiming(8, kSeq + 1)}, EBADMSG, "!!!malformed message: len=8\n"},
        FailureCase{"MalformedBehindAnotherAnswer", {nt::concat({genl_message(0x1d, 1, {}, kSeq), claiming(900, kSeq)})},
                    EBADMSG, "!!!malformed message: len=900\n"},
        FailureCase{"Remnant", {nt::concat({genl_message(0x1d, 1, {}, kSeq), Bytes(8, 0)})}, EBADMSG,
                    "!!!Remnant of size 8\n"},
        FailureCase{"ErrorAnswerTruncated", {truncated_error(kSeq + 1)}, EBADMSG, "ERROR truncated\n"},
        FailureCase{"AnswerCutBehindAnother", {nt::concat({genl_message(0x1d, 1, {}, kSeq), long_answer(kSeq + 1)})},
                    EMSGSIZE, "Message truncated\n"},
        FailureCase{"EmptyDatagram", {Bytes{}}, ENODATA, "EOF on netlink\n"}),
    [](const testing::TestParamInfo<FailureCase> &case_info) { return case_info.param.name; });

// Another process's netlink socket may send to the handle's port; such a
// datagram is no answer, however malformed. libnetlink's receive loop ends
// the process on it (the case for an exchange of the library's own).
void send_stray_datagram(const rtnl_handle &target)
{
    rtnl_handle other;
    ASSERT_EQ(rtnl_open_byproto(&other, 0, NETLINK_GENERIC), 0);
    // It carries the number the target's next request will take, so only the sender tells it apart
    // from an answer.
    const Bytes stray = claiming(1000, target.seq + 1);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    // The target must already be open, since opening it fills in the port number used here.
    to.nl_pid = target.local.nl_pid;
    ASSERT_EQ(sendto(other.fd, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(stray.size()));
    rtnl_close(&other);
}

TEST(GenlTalk, AStrayDatagramFromAnotherSocketNeitherAnswersNorEndsTheProcess)
{
    rtnl_handle handle;
    ASSERT_EQ(rtnl_open_byproto(&handle, 0, NETLINK_GENERIC), 0);
    // Sent before the lookup, so it waits in the queue ahead of the kernel's answer and has to be
    // read first.
    send_stray_datagram(handle);
    testing::internal::CaptureStderr();
    // The controller's own family has the fixed number GENL_ID_CTRL, so the real kernel can answer
    // without any further module.
    EXPECT_EQ(genl_family_lookup(&handle, "nlctrl"), GENL_ID_CTRL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    rtnl_close(&handle);
}

TEST(GenlTalk, LibnetlinksOwnLookupEndsTheProcessOnAStrayDatagram)
{
    // The block runs in a child process, so the exit ends only the child. If the library returned,
    // or the socket could not be opened, the child would leave with code 0 and the test would
    // fail.
    EXPECT_EXIT(
        {
            rtnl_handle handle;
            if (rtnl_open_byproto(&handle, 0, NETLINK_GENERIC) == 0) {
                send_stray_datagram(handle);
                genl_resolve_family(&handle, "nlctrl");
            }
            std::exit(0);
        },
        testing::ExitedWithCode(1), "malformed message: len=1000");
}

} // namespace
