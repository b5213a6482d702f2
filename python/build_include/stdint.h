/* The fixed-width integer types, as names only: the binding's builder reads the
 * library's header through these (cffi knows the real types). */
#ifndef NLAPI_BUILD_STDINT_H
#define NLAPI_BUILD_STDINT_H
typedef signed char int8_t;
typedef short int16_t;
typedef int int32_t;
typedef long int64_t;
typedef unsigned char uint8_t;
typedef unsigned short uint16_t;
typedef unsigned int uint32_t;
typedef unsigned long uint64_t;
typedef long intptr_t;
typedef unsigned long uintptr_t;
#endif
