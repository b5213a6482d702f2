// nlapi_freeifaddrs in a process whose freeifaddrs is libnlapi's own, as with
// libnlapi-getifaddrs.so preloaded: this executable defines freeifaddrs the
// way the drop-in does, and the library's free must never reach it (it would
// come straight back into nlapi_freeifaddrs).
#include "nlapi.h"
#include "real_function.h"
#include "testsupport.h"

#include <ifaddrs.h>

namespace {

int interposed_calls = 0;

} // namespace

extern "C" void freeifaddrs(struct ifaddrs *ifa)
{
    ++interposed_calls;
    if (interposed_calls > 1) {
        // A loop: end it with the C library's free so that the test can report it.
        using Fn = void(struct ifaddrs *);
        fake::real<Fn>("freeifaddrs")(ifa);
        return;
    }
    nlapi_freeifaddrs(ifa);
}

TEST(IfaddrsFree, TheLibrarysFreeDoesNotCallAnInterposedFreeifaddrs)
{
    ifaddrs *head = nullptr;
    ASSERT_EQ(nlapi_getifaddrs(&head), 0);
    ASSERT_NE(head, nullptr) << "the sandbox has its loopback";
    nlapi_freeifaddrs(head);
    EXPECT_EQ(interposed_calls, 0);

    // The drop-in's path: freeifaddrs -> nlapi_freeifaddrs, once.
    ASSERT_EQ(nlapi_getifaddrs(&head), 0);
    freeifaddrs(head);
    EXPECT_EQ(interposed_calls, 1);
}

TEST(IfaddrsFree, AnEmptyListFreesLikeTheCLibrarys)
{
    nlapi_freeifaddrs(nullptr);
    EXPECT_EQ(interposed_calls, 0);
}
