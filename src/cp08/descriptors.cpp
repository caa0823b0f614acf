// Readers and range checks of the support, block and link descriptors of
// the chunked influence kernels.
#include "cp08/cp08.h"

#include <climits>

// Returns raw pointers into `sup` and `sup_par`, so the descriptor stays usable only while the
// caller keeps both vectors alive. `sup` must be an integer matrix with three rows. `sup_par` must
// then be a double matrix with three rows and as many columns as `sup`, so that column k of each
// describes the same support.
SupportDescriptor read_support_descriptor(const char *routine, SEXP sup,
                                          SEXP sup_par) {
  const MatrixShape shape =
      check_typed_matrix(0, sup, INTSXP, routine, "sup", 3, 0);
  check_typed_matrix(0, sup_par, REALSXP, routine, "sup_par", 3, shape.cols);
  SupportDescriptor out;
  out.sup = INTEGER(sup);
  out.par = REAL(sup_par);
  out.count = shape.cols;
  return out;
}

// The checks run in a fixed order: frame, then postings, then supports. A malformed frame
// therefore raises before the postings are examined. The reader is filled by the first two calls;
// only the support descriptor is returned.
SupportDescriptor read_gather_chunk(const char *routine, PanelReader *reader,
                                    SEXP y, SEXP date_start, SEXP post_a_index,
                                    SEXP post_obs_index, SEXP rows,
                                    SEXP cohort_index, SEXP a_index, SEXP w,
                                    SEXP dates, SEXP sup, SEXP sup_par) {
  read_frame(routine, reader, rows, cohort_index, a_index, w);
  read_postings(routine, reader, y, date_start, post_a_index, post_obs_index,
                dates);
  return read_support_descriptor(routine, sup, sup_par);
}

void check_support_ranges(const char *routine, const SupportDescriptor *sup,
                          int gather_count) {
  // Supports are checked one at a time, and the first bad one raises. For example, with
  // gather_count 3, a column (5, 2, 4) is refused for its gather column 4, before its cohort is
  // looked at.
  for (int j = 0; j < sup->count; ++j) {
    const int *column = sup->sup + 3 * (int64_t)j;
    // Elements 1 and 2 of a column are the 1-based gather columns of s and t. With gather_count <=
    // 0 only the cohort is checked.
    if (gather_count > 0) {
      for (int e = 1; e <= 2; ++e) {
        if (column[e] == NA_INTEGER || column[e] < 1 ||
            column[e] > gather_count)
          raise_malformed(0, routine,
                          "support gather columns outside the dates");
      }
    }
    if (column[0] == NA_INTEGER)
      raise_malformed(0, routine, "support cohort is NA");
  }
}

// Every field is cleared first, so the fields of the form not chosen stay null or zero.
// check_block_supports and the kernels use `ragged` to choose between the two forms.
BlockDescriptor read_block_descriptor(const char *routine, SEXP blk) {
  BlockDescriptor out;
  out.count = 0;
  out.ragged = false;
  out.support = nullptr;
  out.offsets = nullptr;
  out.positions = nullptr;
  out.forcing = nullptr;
  out.incidence_count = 0;
  out.forcing_vector = R_NilValue;
  if (TYPEOF(blk) == VECSXP) {
    if (XLENGTH(blk) != 3)
      raise_malformed(0, routine,
                      "ragged block descriptor must have three fields");
    SEXP offsets = VECTOR_ELT(blk, 0);
    SEXP positions = VECTOR_ELT(blk, 1);
    SEXP forcing = VECTOR_ELT(blk, 2);
    const R_xlen_t n_off =
        check_typed_vector(0, offsets, INTSXP, routine, "block offsets");
    const R_xlen_t n_inc = check_typed_vector(0, positions, INTSXP, routine,
                                              "block support positions");
    const R_xlen_t n_forcing =
        check_typed_vector(0, forcing, REALSXP, routine, "block forcing");
    // At least two offsets means at least one block. Capping n_inc at INT_MAX - 1 keeps the last
    // offset, n_inc + 1, inside an int. Forcing needs one value per incidence.
    if (n_off < 2 || n_off > INT_MAX || n_inc == 0 ||
        n_inc > (R_xlen_t)INT_MAX - 1 || n_forcing != n_inc)
      raise_malformed(0, routine,
                      "ragged block dimensions are empty or inconsistent");
    const int *offset = INTEGER(offsets);
    for (R_xlen_t b = 0; b < n_off; ++b) {
      if (offset[b] == NA_INTEGER || offset[b] < 1 ||
          (R_xlen_t)offset[b] > n_inc + 1)
        raise_malformed(0, routine, "block offsets outside incidence");
    }
    // The offsets are 1-based starts, with the last offset one past the end. For example, offsets
    // (1, 3, 4) with n_inc 3 give block 1 incidences 1..2 and block 2 incidence 3.
    if (offset[0] != 1 || (R_xlen_t)offset[n_off - 1] != n_inc + 1)
      raise_malformed(0, routine,
                      "ragged block offsets do not cover their incidence");
    // Strict increase gives each block at least one incidence, so no span is empty or reversed.
    for (R_xlen_t b = 1; b < n_off; ++b) {
      if (offset[b] <= offset[b - 1])
        raise_malformed(0, routine,
                        "empty or reversed local control support span");
    }
    const double *force = REAL(forcing);
    for (R_xlen_t m = 0; m < n_inc; ++m) {
      if (!R_FINITE(force[m]))
        raise_malformed(0, routine, "nonfinite local intercept forcing");
    }
    // The ragged positions are not range-checked here; check_block_supports does that against n_s.
    out.count = (int)(n_off - 1);
    out.ragged = true;
    out.offsets = offset;
    out.positions = INTEGER(positions);
    out.forcing = force;
    out.incidence_count = (int)n_inc;
    out.forcing_vector = forcing;
    return out;
  }
  // In the integer form there is one control support per block, and there must be at least one
  // block.
  const R_xlen_t n_b = check_typed_vector(0, blk, INTSXP, routine, "blk");
  if (n_b > INT_MAX) raise_malformed(0, routine, "too many requested blocks");
  if (n_b == 0) raise_malformed(0, routine, "no requested block");
  out.count = (int)n_b;
  out.support = INTEGER(blk);
  return out;
}

void check_block_supports(const char *routine, const BlockDescriptor *blk,
                          int n_s) {
  // In the ragged form every incidence is checked, not just one support per block.
  const int *support = blk->ragged ? blk->positions : blk->support;
  const int n = blk->ragged ? blk->incidence_count : blk->count;
  for (int m = 0; m < n; ++m) {
    if (support[m] == NA_INTEGER || support[m] < 1 || support[m] > n_s)
      raise_malformed(0, routine,
                      "block control supports outside the requested supports");
  }
}

LinkDescriptor read_link_descriptor(const char *routine, SEXP lnk,
                                    SEXP lnk_par) {
  const MatrixShape shape =
      check_typed_matrix(0, lnk, INTSXP, routine, "lnk", 2, 0);
  check_typed_matrix(0, lnk_par, REALSXP, routine, "lnk_par", 3, shape.cols);
  LinkDescriptor out;
  out.lnk = INTEGER(lnk);
  out.par = REAL(lnk_par);
  out.count = shape.cols;
  return out;
}

void check_link_ranges(const char *routine, const LinkDescriptor *lnk, int n_s,
                       int n_b) {
  for (int l = 0; l < lnk->count; ++l) {
    // Column l of the 2 x L matrix starts at 2 * l: the target support comes first, then the
    // block.
    const int support = lnk->lnk[2 * (int64_t)l];
    const int block = lnk->lnk[2 * (int64_t)l + 1];
    if (support == NA_INTEGER || support < 1 || support > n_s)
      raise_malformed(0, routine, "link supports outside the requested supports");
    if (block == NA_INTEGER || block < 1 || block > n_b)
      raise_malformed(0, routine, "link blocks outside the requested blocks");
  }
}

ModelDescriptor read_model_descriptor(const char *routine, SEXP mdl) {
  const MatrixShape shape =
      check_typed_matrix(0, mdl, INTSXP, routine, "mdl", 0, 0);
  // An even row count of at least 4 gives m >= 1. For example, 6 rows give m = 6 / 2 - 1 = 2.
  if (shape.rows < 4 || shape.rows % 2 != 0)
    raise_malformed(0, routine, "model descriptors must be (2 + 2 m) x nt");
  ModelDescriptor out;
  out.mdl = INTEGER(mdl);
  out.rows = shape.rows;
  out.m = shape.rows / 2 - 1;
  out.count = shape.cols;
  return out;
}

// Unlike check_support_ranges, the gather check is not skipped here. With gather_count <= 0 every
// model is refused. The first model with a bad entry raises.
void check_model_ranges(const char *routine, const ModelDescriptor *md,
                        int gather_count, int n_s, const char *gather_detail,
                        bool check_cohorts) {
  for (int k = 0; k < md->count; ++k) {
    const int *column = model_column(*md, k);
    for (int e = 0; e < 2; ++e) {
      if (column[e] == NA_INTEGER || column[e] < 1 || column[e] > gather_count)
        raise_malformed(0, routine, gather_detail);
    }
    for (int j = 0; j < md->m; ++j) {
      // Supports are 1-based positions among the requested supports, not cohort codes.
      const int k_j = column[2 + j];
      if (k_j == NA_INTEGER || k_j < 1 || k_j > n_s)
        raise_malformed(0, routine,
                        "model supports outside the requested supports");
    }
    if (!check_cohorts) continue;
    for (int j = 0; j < md->m; ++j) {
      // The m cohorts follow the m supports, at rows 2 + m through 1 + 2m.
      if (column[2 + md->m + j] == NA_INTEGER)
        raise_malformed(0, routine, "model cohort is NA");
    }
  }
}
