/* va_list, as a name only (see stdint.h beside it). */
#ifndef NLAPI_BUILD_STDARG_H
#define NLAPI_BUILD_STDARG_H
typedef void *va_list;
#endif
