/* A C program built against an installed libnlapi: sets the loopback's MTU
 * through a handle and reads it back through the interface record. */
#include <nlapi.h>

#include <ifaddrs.h>
#include <stdio.h>

int main(void)
{
    nlapi_cache cache;
    nlapi_nliface lo;
    nlapi_iface record;
    int status = 0;
    if (nlapi_cache_init(&cache) != 0)
        return 10;
    if (nlapi_nliface_init(&lo, 0, "lo", "1", &cache) != 0 || nlapi_nliface_is_exist(&lo) != 1)
        status = 11;
    else if (nlapi_interface_set_mtu(&lo, 1400) != 0)
        status = 12;
    else if (nlapi_get_interface_by_name("lo", &record) != 0)
        status = 13;
    else
        printf("c: lo index %d mtu %u\n", lo.ifindex, record.mtu);
    nlapi_cache_clear(&cache);
    return status;
}
