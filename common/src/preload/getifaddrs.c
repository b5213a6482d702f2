/*
 * libnlapi-getifaddrs.so: the C library's getifaddrs and freeifaddrs
 * replaced by libnlapi's, for programs that cannot be rebuilt:
 *
 *     LD_PRELOAD=libnlapi-getifaddrs.so hostname -I
 *
 * The list has the C library's content and order. nlapi_freeifaddrs frees
 * the list's block itself and never calls freeifaddrs, so the call below
 * does not come back here.
 */
#include <ifaddrs.h>

#include <nlapi.h>

int getifaddrs(struct ifaddrs **ifap)
{
    return nlapi_getifaddrs(ifap);
}

void freeifaddrs(struct ifaddrs *ifa)
{
    nlapi_freeifaddrs(ifa);
}
