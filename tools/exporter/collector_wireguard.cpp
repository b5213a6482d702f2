// The peers of every WireGuard interface of every VRF: the latest handshake
// and the bytes received from and sent to each, by the peer's public key.
// Only public keys leave the library (it reads neither private nor
// preshared keys).
#include "collector.h"
#include "base64.h"
#include "vrfs.h"

#include <nlapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace exporter {
namespace {

bool is_wireguard(const Scrape::Link &link)
{
    return link.kind == "wireguard";
}

// A device record and the peer list the query hands over with it.
struct Device {
    Device() { std::memset(&dev, 0, sizeof(dev)); }
    ~Device() { nlapi_wg_device_free(&dev); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    nlapi_wg_device dev;
};

class WireguardCollector : public VrfCollector {
protected:
    void begin(Exposition &out) override
    {
        handshake_ = &out.family("nlapi_wireguard_latest_handshake_seconds",
                                 "Unix time of the peer's latest handshake; 0: none yet.", MetricType::gauge);
        received_ = &out.family("nlapi_wireguard_received_bytes_total", "Bytes received from the peer.",
                                MetricType::counter);
        sent_ = &out.family("nlapi_wireguard_sent_bytes_total", "Bytes sent to the peer.", MetricType::counter);
    }

    // Every device of the VRF is read before anything is added: a VRF whose
    // devices cannot all be read adds nothing.
    VrfRead collect_vrf(const std::string &vrf, Scrape &scrape) override
    {
        // Known from the scrape's link list: a VRF without WireGuard
        // interfaces is not entered.
        std::vector<std::string> names;
        const bool known = scrape.links(vrf) != nullptr;
        if (known && links_of_kind(scrape, vrf, is_wireguard, names) && names.empty())
            return VrfRead::done();
        std::vector<std::unique_ptr<Device>> devices;
        std::string why;
        const bool entered = in_vrf(
            vrf,
            [&] {
                if (!known && !links_of_kind(scrape, vrf, is_wireguard, names)) {
                    why = with_library_reason("cannot dump its links");
                    return;
                }
                for (const std::string &name : names) {
                    auto device = std::make_unique<Device>();
                    if (nlapi_wireguard_get_iface(name.c_str(), &device->dev) != 0) {
                        why = with_library_reason("cannot read WireGuard interface " + name);
                        return;
                    }
                    devices.push_back(std::move(device));
                }
            },
            why);
        if (!entered || !why.empty())
            return VrfRead::vrf_failed(why);
        for (const auto &device : devices) {
            const std::string name(device->dev.ifname, strnlen(device->dev.ifname, sizeof(device->dev.ifname)));
            for (const nlapi_wg_peer *peer = device->dev.first_peer; peer != nullptr; peer = peer->next_peer) {
                const Labels labels{{"vrf", vrf},
                                    {"device", name},
                                    {"public_key", tools::base64(peer->public_key, sizeof(peer->public_key))}};
                handshake_->add(labels, static_cast<uint64_t>(std::max<int64_t>(peer->last_handshake_time.tv_sec, 0)));
                received_->add(labels, peer->rx_bytes);
                sent_->add(labels, peer->tx_bytes);
            }
        }
        return VrfRead::done();
    }

private:
    Family *handshake_ = nullptr;
    Family *received_ = nullptr;
    Family *sent_ = nullptr;
};

CollectorRegistrar registrar{{"wireguard", "WireGuard peers: latest handshake and bytes each way", true, {},
                              [](const CollectorOptions &) { return std::make_unique<WireguardCollector>(); }}};

} // namespace
} // namespace exporter
