/* The public header compiles as C99: this file is built with -std=c99 -pedantic. */
#include "nlapi.h"

int nlapi_header_c99_check(void);

int nlapi_header_c99_check(void)
{
    nlapi_cache cache;
    nlapi_nliface handle;
    return nlapi_cache_init(&cache) + nlapi_nliface_init(&handle, 0, "lo", "1", &cache);
}
