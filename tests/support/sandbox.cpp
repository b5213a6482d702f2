// nlapi-sandbox COMMAND [ARGS]: runs COMMAND in a private network namespace
// and a private mount namespace, so that nothing it does reaches the host's
// interfaces or files:
//   - /run is a fresh tmpfs (so /var/run/netns/ holds only the VRFs the
//     command makes with `ip netns add`);
//   - /dev is a fresh tmpfs with the device nodes tests need and room for a
//     /dev/log socket that the test reads syslog back from;
//   - /sys is remounted so that /sys/class/net shows the private namespace;
//   - the loopback interface is up.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "nlapi-sandbox: %s: %s\n", what, std::strerror(errno));
    std::exit(125);
}

void must(int rc, const char *what)
{
    if (rc != 0)
        die(what);
}

void bind_node(const std::string &host_dev, const char *name)
{
    const std::string from = host_dev + "/" + name;
    const std::string to = std::string("/dev/") + name;
    struct stat st;
    if (stat(from.c_str(), &st) != 0)
        return; // not on this machine: tests that need it say so
    if (S_ISDIR(st.st_mode)) {
        mkdir(to.c_str(), 0755);
    } else {
        int fd = open(to.c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0)
            die(to.c_str());
        close(fd);
    }
    must(mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr), to.c_str());
}

void private_dev()
{
    const std::string host_dev = "/run/nlapi-host-dev";
    must(mkdir(host_dev.c_str(), 0700), "mkdir host dev");
    must(mount("/dev", host_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "bind /dev");
    must(mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755"), "tmpfs /dev");
    mkdir("/dev/net", 0755);
    for (const char *node : {"null", "zero", "full", "random", "urandom", "tty", "ptmx", "net/tun", "pts", "kvm"})
        bind_node(host_dev, node);
    mkdir("/dev/shm", 01777);
    must(mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, nullptr), "tmpfs /dev/shm");
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
    must(umount2(host_dev.c_str(), MNT_DETACH), "umount host dev");
    rmdir(host_dev.c_str());
}

void loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    struct ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    must(ioctl(fd, SIOCGIFFLAGS, &ifr), "SIOCGIFFLAGS lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    must(ioctl(fd, SIOCSIFFLAGS, &ifr), "SIOCSIFFLAGS lo");
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: nlapi-sandbox COMMAND [ARGS]\n");
        return 2;
    }
    must(unshare(CLONE_NEWNET | CLONE_NEWNS), "unshare");
    must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
    must(mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), "tmpfs /run");
    must(mkdir("/run/netns", 0755), "mkdir /run/netns");
    private_dev();
    umount2("/sys", MNT_DETACH);
    must(mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), "sysfs");
    loopback_up();
    setenv("NLAPI_SANDBOX", "1", 1);
    execvp(argv[1], argv + 1);
    die(argv[1]);
}
