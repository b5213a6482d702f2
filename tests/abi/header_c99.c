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
    /* nlapi.h is the only include, so it must itself bring in NULL for this to compile. */
    nlapi_monitor *monitor = NULL;
    nlapi_event events[4];
    nlapi_monitor_stats stats;
    unsigned count = 0;
    if (nlapi_monitor_open(&monitor, NLAPI_MONITOR_ALL, NULL, 0) != 0)
        return -1;
    /* A declaration after a statement is valid from C99 on. */
    const int rc = nlapi_monitor_read(monitor, events, 4, &count) + nlapi_monitor_get_stats(monitor, &stats);
    nlapi_monitor_close(monitor);
    return rc + (int)events[0].data.link.mtu + nlapi_monitor_fd(NULL);
}
