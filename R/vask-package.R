# The R side of the native core: the routines are reached as vask:::C_<name>.

.onLoad <- function(libname, pkgname) {
  # Promises already known to be forced, remembered by the native promise
  # helpers (512 direct-mapped slots). Bound as a plain value, not a lazy-load
  # promise, so the native side can read it without forcing anything.
  assign(".vask_legacy_forced_promises", vector("list", 512L),
         envir = topenv(environment()))
}
