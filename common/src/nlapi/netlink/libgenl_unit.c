/* iproute2's lib/libgenl.c, compiled as part of libnlapi. */
#include "iproute2_rename.h"

#include <linux/genetlink.h>
#include "libgenl.c"
