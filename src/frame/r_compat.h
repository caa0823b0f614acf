// Closure accessors under the names newer R releases use; R 4.2 only has
// the older macros.
#ifndef VASK_R_COMPAT_H
#define VASK_R_COMPAT_H

#include <Rversion.h>

#if R_VERSION < R_Version(4, 5, 0)
#define R_ClosureBody(x) BODY(x)
#define R_ClosureFormals(x) FORMALS(x)
#define R_ClosureEnv(x) CLOENV(x)
#endif

#endif
