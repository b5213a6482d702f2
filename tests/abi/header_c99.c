/* The public header compiles as C99: this file is built with -std=c99 -pedantic. */
#include "nlapi.h"

/* Declared first because no header does, giving the external definition a prototype. */
int nlapi_header_c99_check(void);

int nlapi_header_c99_check(void)
{
    nlapi_cache cache;
    nlapi_nliface handle;
    return nlapi_cache_init(&cache) + nlapi_nliface_init(&handle, 0, "lo", "1", &cache);
}

int nlapi_header_c99_monitor(void);

int nlapi_header_c99_monitor(void)
{
    nlapi_monitor *monitor = NULL;
    nlapi_event events[4];
    nlapi_monitor_stats stats;
    unsigned count = 0;
    if (nlapi_monitor_open(&monitor, NLAPI_MONITOR_ALL, NULL, 0) != 0)
        return -1;
    const int rc = nlapi_monitor_read(monitor, events, 4, &count) + nlapi_monitor_get_stats(monitor, &stats);
    nlapi_monitor_close(monitor);
    return rc + (int)events[0].data.link.mtu + nlapi_monitor_fd(NULL);
}

/* The monitor's records as a C compiler lays them out: their sizes are kept for good, and the
 * fields a caller built against an older header reads stay where they were. */
#define NLAPI_C99_LAYOUT(name, holds) typedef char nlapi_layout_##name[(holds) ? 1 : -1]
NLAPI_C99_LAYOUT(event_size, sizeof(nlapi_event) == 512);
NLAPI_C99_LAYOUT(event_data, offsetof(nlapi_event, data) == 40 && sizeof(((nlapi_event *)0)->data) == 472);
NLAPI_C99_LAYOUT(link_operstate, offsetof(nlapi_event_link, operstate) == 48);
NLAPI_C99_LAYOUT(link_alias, offsetof(nlapi_event_link, alias) == 88 && sizeof(nlapi_event_link) == 344);
NLAPI_C99_LAYOUT(addr_size, sizeof(nlapi_event_addr) == 136);
NLAPI_C99_LAYOUT(neigh_size, sizeof(nlapi_event_neigh) == 76);
NLAPI_C99_LAYOUT(failure_size, sizeof(nlapi_event_failure) == 132);
NLAPI_C99_LAYOUT(stats_size, sizeof(nlapi_monitor_stats) == 64 && offsetof(nlapi_monitor_stats, not_followed) == 32);
