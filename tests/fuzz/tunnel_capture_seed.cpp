// Captures the kernel's answers to a tunnel query of the current namespace
// as a seed for l2tp_reply_fuzz or wg_reply_fuzz: every datagram the query
// receives is recorded on its way in, and the family's answers are written
// in the target's input format. Keys other than public ones are zeroed
// before anything is written.
//
//   tunnel_capture_seed l2tp IFNAME FILE
//   tunnel_capture_seed wg IFNAME FILE
#include "nlapi.h"

#include <netlink/attr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
std::vector<Bytes> received;

bool is_answer(const Bytes &datagram)
{
    nlmsghdr header;
    if (datagram.size() < sizeof(header))
        return false;
    std::memcpy(&header, datagram.data(), sizeof(header));
    return header.nlmsg_type != GENL_ID_CTRL && header.nlmsg_type != NLMSG_ERROR &&
           header.nlmsg_type != NLMSG_DONE;
}

void zero_payload(nlattr *attr)
{
    std::memset(nla_data(attr), 0, static_cast<size_t>(nla_len(attr)));
}

// Zeroes the device's private key and every peer's preshared key.
void blank_secrets(Bytes &answer)
{
    auto *first = reinterpret_cast<nlattr *>(answer.data() + NLMSG_LENGTH(GENL_HDRLEN));
    int rem = static_cast<int>(answer.size() - NLMSG_LENGTH(GENL_HDRLEN));
    for (nlattr *attr = first; nla_ok(attr, rem); attr = nla_next(attr, &rem)) {
        if (nla_type(attr) == WGDEVICE_A_PRIVATE_KEY)
            zero_payload(attr);
        if (nla_type(attr) != WGDEVICE_A_PEERS)
            continue;
        int peers_rem = nla_len(attr);
        for (auto *peer = static_cast<nlattr *>(nla_data(attr)); nla_ok(peer, peers_rem);
             peer = nla_next(peer, &peers_rem)) {
            int peer_rem = nla_len(peer);
            for (auto *field = static_cast<nlattr *>(nla_data(peer)); nla_ok(field, peer_rem);
                 field = nla_next(field, &peer_rem))
                if (nla_type(field) == WGPEER_A_PRESHARED_KEY)
                    zero_payload(field);
        }
    }
}

int write_seed(const char *path, const std::vector<Bytes> &records, bool wireguard)
{
    FILE *out = std::fopen(path, "wb");
    if (out == nullptr)
        return 1;
    for (const Bytes &record : records) {
        if (wireguard) {
            std::fputc(0, out); // no allocation fails
        } else {
            std::fputc(static_cast<int>(record.size() & 0xff), out);
            std::fputc(static_cast<int>(record.size() >> 8), out);
        }
        std::fwrite(record.data(), 1, record.size(), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

} // namespace

extern "C" ssize_t recvmsg(int fd, struct msghdr *msg, int flags)
{
    using Fn = ssize_t(int, struct msghdr *, int);
    static Fn *real = reinterpret_cast<Fn *>(dlsym(RTLD_NEXT, "recvmsg"));
    const ssize_t n = real(fd, msg, flags);
    if (n > 0 && msg->msg_iovlen == 1) {
        const auto *bytes = static_cast<const unsigned char *>(msg->msg_iov[0].iov_base);
        received.emplace_back(bytes, bytes + std::min<size_t>(static_cast<size_t>(n), msg->msg_iov[0].iov_len));
    }
    return n;
}

int main(int argc, char **argv)
{
    if (argc != 4 || (std::string(argv[1]) != "l2tp" && std::string(argv[1]) != "wg")) {
        std::fprintf(stderr, "usage: %s l2tp|wg IFNAME SEED-FILE\n", argv[0]);
        return 2;
    }
    const bool wireguard = std::string(argv[1]) == "wg";
    int rc;
    if (wireguard) {
        nlapi_wg_device dev;
        rc = nlapi_wireguard_get_iface(argv[2], &dev);
        if (rc == 0)
            nlapi_wg_device_free(&dev);
    } else {
        network_ip_address local, peer;
        rc = nlapi_l2tp_query_iface(argv[2], &local, &peer);
    }
    if (rc != 0)
        return 1;
    // Each answer as the query's parser gets it: the first message of its datagram.
    std::vector<Bytes> answers;
    for (Bytes &datagram : received) {
        if (!is_answer(datagram))
            continue;
        nlmsghdr header;
        std::memcpy(&header, datagram.data(), sizeof(header));
        datagram.resize(std::min<size_t>(datagram.size(), header.nlmsg_len));
        answers.push_back(datagram);
    }
    if (wireguard && !answers.empty()) {
        answers.resize(1);
        blank_secrets(answers[0]);
    }
    return answers.empty() ? 1 : write_seed(argv[3], answers, wireguard);
}
