// The systemd unit as `cmake --install` puts it beside the binary: it starts
// the installed binary, names the installed man page and README as its
// documentation, systemd's own checker accepts every line of it, its
// hardening keeps systemd's exposure score low, and it grants the two
// capabilities that ExporterVrfs.TheUnitsCapabilitiesAreEnoughAndNeeded
// shows to be enough and needed.
#include "exporter_support.h"

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

constexpr const char prefix[] = "/run/nlapi-install";

std::string unit_line(const std::string &unit, const std::string &key)
{
    std::istringstream lines(unit);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return "";
}

TEST(ExporterUnit, InstalledBesideTheBinaryAndAcceptedBySystemd)
{
    nt::must(std::string("cmake --install ") + NLAPI_BUILD_DIR + " --prefix " + prefix + " >/dev/null");
    const std::string binary = std::string(prefix) + "/bin/nlapi-exporter";
    const std::string unit_path = std::string(prefix) + "/lib/systemd/system/nlapi-exporter.service";
    struct stat st;
    ASSERT_EQ(stat(binary.c_str(), &st), 0) << binary;
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    std::ifstream in(unit_path);
    ASSERT_TRUE(in) << unit_path;
    std::stringstream text;
    text << in.rdbuf();
    const std::string unit = text.str();

    EXPECT_EQ(unit_line(unit, "ExecStart"), binary + " $NLAPI_EXPORTER_OPTS");
    const std::string readme = std::string(prefix) + "/share/doc/nlapi-exporter/README.md";
    EXPECT_EQ(unit_line(unit, "Documentation"), "man:nlapi-exporter(8) file://" + readme);
    for (const std::string &installed :
         {readme, std::string(prefix) + "/share/nlapi-exporter/nlapi-exporter.rules.yml",
          std::string(prefix) + "/share/man/man8/nlapi-exporter.8"})
        EXPECT_EQ(stat(installed.c_str(), &st), 0) << installed;
    EXPECT_EQ(unit_line(unit, "CapabilityBoundingSet"), "CAP_SYS_ADMIN CAP_NET_ADMIN");
    EXPECT_EQ(unit_line(unit, "AmbientCapabilities"), "CAP_SYS_ADMIN CAP_NET_ADMIN");

    // Unknown or misspelt settings are warnings: any output is a fault. The
    // checker also opens the man page the unit names.
    const nt::Output verified =
        nt::run("MANPATH=" + std::string(prefix) + "/share/man systemd-analyze verify " + unit_path);
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.out + verified.err, "");

    const nt::Output security = nt::run("systemd-analyze security --offline=yes " + unit_path);
    const std::string marker = "Overall exposure level for nlapi-exporter.service: ";
    const size_t at = security.out.find(marker);
    ASSERT_NE(at, std::string::npos) << security.out << security.err;
    const double exposure = std::stod(security.out.substr(at + marker.size()));
    // 10 is an unconfined service; the unit's own needs (setns, netlink,
    // listening sockets) cost about 2.
    EXPECT_LE(exposure, 2.5) << security.out;
    nt::run(std::string("rm -rf ") + prefix);
}

} // namespace
