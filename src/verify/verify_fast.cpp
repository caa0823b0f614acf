// C_vask_verify_fast: one entry for the identity checks of retained objects
// (modes 1-8) and the fast panel utilities (modes 9-11).
#include "verify/verify.h"

extern "C" SEXP C_vask_verify_fast(SEXP mode, SEXP obj, SEXP value, SEXP q,
                                   SEXP r) {
  // The mark is taken before dispatch and restored after it, so transient allocations made by any
  // mode are released before returning.
  const void *mark = vmaxget();
  int m = 0;
  SEXP result = R_NilValue;
  // An unreadable mode, such as NA, a non-integral value or a non-number, skips dispatch and
  // answers NULL.
  if (as_int_scalar(mode, &m)) {
    switch (m) {
      case 1: result = verify_custom_ipw_plan(obj, value); break;
      case 2: result = verify_point_store(obj, value, q); break;
      case 3: result = verify_cp04_store(obj, value, q, r); break;
      case 4: result = verify_owner_linked(obj, value); break;
      case 5: result = verify_link_views(obj, value); break;
      case 6: result = verify_function_snapshot(obj, value, q); break;
      case 7: result = prune_plain_data(obj); break;
      case 8: result = verify_sealed(obj, value); break;
      case 9: result = match_identical_elements(obj, value); break;
      case 10: result = recode_panel(obj, value, q, r); break;
      case 11: result = layout_postings(obj, value, q, r); break;
      // Modes outside 1 to 11 answer NULL.
      default: break;
    }
  }
  vmaxset(mark);
  return result;
}
