/* size_t and NULL, as names only (see stdint.h beside it). */
#ifndef NLAPI_BUILD_STDDEF_H
#define NLAPI_BUILD_STDDEF_H
typedef unsigned long size_t;
typedef long ptrdiff_t;
#define NULL ((void *)0)
#endif
