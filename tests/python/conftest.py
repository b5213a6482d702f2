"""What the Python binding's tests share.

Every test function runs as a process of its own inside nlapi-sandbox (a private network and
mount namespace with a fresh /run and /dev, see tests/CMakeLists.txt): what it makes is gone after
it, and /var/run/netns/ holds only its VRFs. NLAPI_BUILD names the build tree (the nlapi tool),
PYTHONPATH its python/ folder (the binding).
"""
import json
import os
import socket
import subprocess

import pytest

BUILD = os.environ.get("NLAPI_BUILD", "")
TOOL = os.path.join(BUILD, "tools", "nlapi", "nlapi")

# What a test may need that a machine's kernel may lack, and how to find out (in a throw-away
# namespace). The VM tier runs the tests that need them on a kernel that has them all.
FEATURES = {
    "vlan": "ip link add nlapi_probe type veth peer name nlapi_peer && "
            "ip link add link nlapi_probe name nlapi_probe.1 type vlan id 1",
    "wireguard": "ip link add nlapi_probe type wireguard",
    "l2tp": "ip l2tp show tunnel",
    "bond": "ip link add nlapi_probe type bond && ip link add nlapi_dummy type dummy",
    "vlan_bridge": "ip link add nlapi_dummy type dummy && ip link add nlapi_probe type bridge vlan_filtering 1",
}


def sh(script):
    """Runs a shell script (-e): its standard output; a failure fails the test."""
    done = subprocess.run(["sh", "-ec", script], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(f"{script!r} failed: {done.stderr}")
    return done.stdout


def ip_json(arguments, vrf="1"):
    """ip's JSON answer, in a VRF."""
    where = "" if vrf == "1" else f"-n {vrf} "
    return json.loads(sh(f"ip {where}-j {arguments}") or "[]")


def tool_json(arguments, status=0):
    """The nlapi tool's JSON answer, its exit status the one given (1: a VRF could not be read)."""
    done = subprocess.run(f"{TOOL} -j {arguments}", shell=True, capture_output=True, text=True)
    if done.returncode != status:
        pytest.fail(f"nlapi -j {arguments} exited with {done.returncode}: {done.stderr}")
    return json.loads(done.stdout)


def kernel_can(script):
    return subprocess.run(["unshare", "-n", "sh", "-ec", script], capture_output=True).returncode == 0


def needs(*features):
    """Marks a test that needs kernel features: skipped, loudly, when the kernel lacks one, and a
    failure in the VM tier (NLAPI_NO_SKIPS=1), which must have them all."""
    return pytest.mark.needs(*features)


@pytest.fixture(autouse=True)
def _kernel_features(request):
    for mark in request.node.iter_markers("needs"):
        for feature in mark.args:
            if not kernel_can(FEATURES[feature]):
                if os.environ.get("NLAPI_NO_SKIPS") == "1":
                    pytest.fail(f"the kernel lacks {feature}, which this tier must have")
                pytest.skip(f"SKIPPED: the running kernel lacks {feature} (the VM tier runs this test)")


def pytest_configure(config):
    config.addinivalue_line("markers", "needs(features): kernel features the test needs")


class Syslog:
    """The system log as the sandbox's /dev/log receives it: (priority, message) pairs, the
    message without syslog's header."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        self.sock.setblocking(False)
        self.lines = []

    def read(self):
        """Everything received so far."""
        while True:
            try:
                datagram = self.sock.recv(65536).decode("utf-8", "replace")
            except BlockingIOError:
                return self.lines
            priority, _, rest = datagram[1:].partition(">")
            # "Mon DD HH:MM:SS ident[pid]: message"
            message = rest[16:].split(": ", 1)[1] if ": " in rest[16:] else rest[16:]
            self.lines.append((int(priority) & 7, message))


@pytest.fixture
def syslog():
    """The sandbox's system log, bound before the library's first line (it connects on its first)."""
    log = Syslog()
    yield log
    log.sock.close()


def thread_namespace():
    """The network namespace of the calling thread."""
    return os.stat("/proc/thread-self/ns/net").st_ino


def open_descriptors():
    return sorted(int(fd) for fd in os.listdir("/proc/self/fd"))
