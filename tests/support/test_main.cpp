// The tests' main: refuses to run outside the sandbox (nothing may reach the
// host's interfaces) and starts reading syslog back before any test runs.
#include "testsupport.h"

#include <cstdio>
#include <cstdlib>

namespace nt {
void start_syslog_capture();
}

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    const char *sandbox = std::getenv("NLAPI_SANDBOX");
    if (sandbox == nullptr || std::string(sandbox) != "1") {
        std::fprintf(stderr, "%s: run the tests through nlapi-sandbox (ctest does)\n", argv[0]);
        return 2;
    }
    nt::start_syslog_capture();
    return RUN_ALL_TESTS();
}
