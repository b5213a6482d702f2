// What a test's stand-in for a library or C library function (defined in the
// test executable, so that the library's calls reach it first) uses to call
// the real one.
#ifndef NLAPI_TEST_REAL_FUNCTION_H
#define NLAPI_TEST_REAL_FUNCTION_H

#include <dlfcn.h>

namespace fake {

// The next definition of `name` after the executable's own:
//   static Fn *fn = fake::real<Fn>("send");
template <class Fn>
Fn *real(const char *name)
{
    return reinterpret_cast<Fn *>(dlsym(RTLD_NEXT, name));
}

} // namespace fake

#endif
