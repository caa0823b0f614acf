// The routine table and the library's load entry point.
#include <R_ext/Rdynload.h>

#include "cp08/cp08.h"
#include "cpt/cpt.h"
#include "frame/frame.h"
#include "imputation/imputation.h"
#include "influence/influence.h"
#include "interval/interval.h"
#include "panel/panel.h"
#include "propensity/propensity.h"
#include "reconstruction/reconstruction.h"
#include "regression/regression.h"
#include "sparse/sparse.h"
#include "verify/verify.h"
#include "selection/selection.h"

// Each entry pairs the stringised symbol with its address and its argument count. R checks the
// number of .Call arguments against this count, so it must equal the function's SEXP parameter
// count, as with 9 for C_vask_if_unit_batch_weighted.
#define ROUTINE(name, n) {#name, (DL_FUNC)&name, n}

// The all-null entry ends the table; R_registerRoutines reads entries up to it. Every routine
// listed is reachable only through .Call.
static const R_CallMethodDef call_routines[] = {
    ROUTINE(C_gmm_reconstruction_zero_run, 6),
    ROUTINE(C_gmm_reconstruction_score_pullback, 6),
    ROUTINE(C_gmm_reconstruction_coarse_create, 5),
    ROUTINE(C_gmm_reconstruction_coarse_pullback, 8),
    ROUTINE(C_gmm_legacy_ipw_chunk, 9),
    ROUTINE(C_gmm_pair_operation_create, 9),
    ROUTINE(C_gmm_pair_operation_query, 6),
    ROUTINE(C_gmm_dr_separate_sparse_if, 12),
    ROUTINE(C_gmm_dr_sparse_prepare, 11),
    ROUTINE(C_gmm_dr_sparse_assemble, 7),
    ROUTINE(C_gmm_ipw_raw_observer_collect, 10),
    ROUTINE(C_gmm_or_sparse_if, 11),
    ROUTINE(C_gmm_native_status, 0),
    ROUTINE(C_gmm_test_arithmetic_probe, 5),
    ROUTINE(C_gmm_sexp_aliases, 2),
    ROUTINE(C_gmm_next, 2),
    ROUTINE(C_gmm_iv_dot, 3),
    ROUTINE(C_gmm_iv_norm, 3),
    ROUTINE(C_gmm_iv_mat_residual, 4),
    ROUTINE(C_gmm_iv_eigen_residual, 4),
    ROUTINE(C_gmm_iv_mat_product, 5),
    ROUTINE(C_gmm_ipw_if_chunk, 18),
    ROUTINE(C_gmm_cp08_support_chunk, 12),
    ROUTINE(C_gmm_cp08_pair_rows, 9),
    ROUTINE(C_gmm_cp08_sparse_pair_rows, 6),
    ROUTINE(C_gmm_cp08_fit_pass1, 15),
    ROUTINE(C_gmm_cp08_fit_pass2, 15),
    ROUTINE(C_gmm_cp08_or_if_chunk, 17),
    ROUTINE(C_gmm_separate_complete_if, 12),
    ROUTINE(C_gmm_cp08_dr_if_prepare, 14),
    ROUTINE(C_gmm_cp08_dr_if_assemble, 17),
    ROUTINE(C_gmm_cp08_dr_treatment_batch, 19),
    ROUTINE(C_gmm_if_unit_batch, 10),
    ROUTINE(C_gmm_cp08_payload, 3),
    ROUTINE(C_gmm_cp04_diagnostic_fields, 3),
    ROUTINE(C_vask_match_sorted_double, 4),
    ROUTINE(C_vask_pair_support_scan, 9),
    ROUTINE(C_vask_occupancy_accumulate, 6),
    ROUTINE(C_vask_catalog_row_mappings, 3),
    ROUTINE(C_vask_point_payload_budget, 3),
    ROUTINE(C_vask_num_id_tracker, 5),
    ROUTINE(C_vask_if_unit_batch_weighted, 9),
    ROUTINE(C_vask_wls_compress, 1),
    ROUTINE(C_vask_logit_exact_alias, 1),
    ROUTINE(C_vask_clip_logit, 2),
    ROUTINE(C_vask_cp04_logit_fast, 6),
    ROUTINE(C_vask_center_gram, 6),
    ROUTINE(C_vask_custom_ipw_collect, 9),
    ROUTINE(C_vask_custom_ipw_if_chunk, 8),
    ROUTINE(C_vask_ipw_raw_pair_summary, 5),
    ROUTINE(C_vask_ipw_raw_masks_ops, 7),
    ROUTINE(C_vask_ipw_glm_fit, 4),
    ROUTINE(C_vask_ipw_hessian, 7),
    ROUTINE(C_vask_ipw_raw_if_chunk, 11),
    ROUTINE(C_vask_incomplete_or_supports, 11),
    ROUTINE(C_vask_incomplete_dr_trt_fit, 13),
    ROUTINE(C_vask_fast_seal, 2),
    ROUTINE(C_vask_verify_fast, 5),
    ROUTINE(C_vask_matrix_set_rows, 3),
    ROUTINE(C_vask_retained_cov_gram, 5),
    ROUTINE(C_vask_dr_batch_chol_solve, 4),
    ROUTINE(C_vask_diag_summary, 3),
    ROUTINE(C_vask_sel_ref_lookup, 2),
    ROUTINE(C_vask_sel_ref_slice, 6),
    ROUTINE(C_vask_sel_date_rows, 6),
    ROUTINE(C_vask_sel_fit_block, 6),
    ROUTINE(C_vask_sel_upstream_chunk, 7),
    ROUTINE(C_vask_sel_trt_fit, 9),
    ROUTINE(C_vask_sel_support_collect, 8),
    ROUTINE(C_vask_sel_if_chunk, 9),
    ROUTINE(C_vask_ia_check_design_matrix, 4),
    ROUTINE(C_vask_ia_multiplier_acc_if, 5),
    ROUTINE(C_vask_ia_check_sign_matrix, 1),
    ROUTINE(C_vask_ia_imp_if_chunk, 8),
    ROUTINE(C_vask_ia_cell_replay_build, 8),
    ROUTINE(C_vask_ia_aug_if_chunk, 9),
    ROUTINE(C_vask_ia_imp_stage1, 7),
    ROUTINE(C_vask_ia_imp_stage2_cells, 8),
    ROUTINE(C_vask_ia_imp_stage24_forcing_links, 9),
    ROUTINE(C_vask_ia_aug_stage456, 11),
    ROUTINE(C_vask_ia_fit_sel_blocks, 6),
    ROUTINE(C_vask_cpt_distinct_grid, 1),
    ROUTINE(C_vask_cpt_acc_init, 1),
    ROUTINE(C_vask_cpt_acc_add_piece, 10),
    ROUTINE(C_vask_cpt_acc_add_fast, 10),
    ROUTINE(C_vask_cpt_acc_finalize, 6),
    ROUTINE(C_vask_cpt_batch_cvmb, 3),
    ROUTINE(C_vask_cpt_process_nonzero, 2),
    {nullptr, nullptr, 0}};

// R looks up R_init_ followed by the shared library's name when it loads the library, so this name
// must match the library built for vask.
extern "C" void R_init_vask(DllInfo *dll) {
  // The null arguments leave the .C, .Fortran and .External tables empty.
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  // With dynamic symbols off, a name missing from the table cannot be found by string lookup, so a
  // new entry point must be added to the table.
  R_useDynamicSymbols(dll, FALSE);
  // R code must then refer to these routines through their registered symbol objects rather than
  // by character name.
  R_forceSymbols(dll, TRUE);
  // Plain functions other compiled code reaches through R_GetCCallable.
  R_RegisterCCallable("vask", "vask_pair_operation_arithmetic",
                      (DL_FUNC)&vask_pair_operation_arithmetic);
  // Other code passes the package name "vask" and this string to R_GetCCallable, and must cast the
  // DL_FUNC it gets back to the function's real signature.
  R_RegisterCCallable("vask", "vask_pair_operation_error",
                      (DL_FUNC)&vask_pair_operation_error);
  R_RegisterCCallable("vask", "vask_pair_operation_cap",
                      (DL_FUNC)&vask_pair_operation_cap);
  R_RegisterCCallable("vask", "vask_pair_operation_search",
                      (DL_FUNC)&vask_pair_operation_search);
  // Changing either string breaks every caller that looks the function up under the old key.
  R_RegisterCCallable("vask", "vask_reconstruction_zero_hit",
                      (DL_FUNC)&vask_reconstruction_zero_hit);
  R_RegisterCCallable("vask", "vask_reconstruction_materialized",
                      (DL_FUNC)&vask_reconstruction_materialized);
  R_RegisterCCallable("vask", "vask_legacy_binding_cache",
                      (DL_FUNC)&vask_legacy_binding_cache);
  R_RegisterCCallable("vask", "vask_legacy_promise_value",
                      (DL_FUNC)&vask_legacy_promise_value);
}
