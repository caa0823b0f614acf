// The routine table and the library's load entry point.
#include <R_ext/Rdynload.h>

#include "cp08/cp08.h"
#include "frame/frame.h"
#include "imputation/imputation.h"
#include "influence/influence.h"
#include "interval/interval.h"
#include "propensity/propensity.h"
#include "reconstruction/reconstruction.h"
#include "selection/selection.h"

#define ROUTINE(name, n) {#name, (DL_FUNC)&name, n}

static const R_CallMethodDef call_routines[] = {
    ROUTINE(C_gmm_reconstruction_zero_run, 6),
    ROUTINE(C_gmm_reconstruction_score_pullback, 6),
    ROUTINE(C_gmm_reconstruction_coarse_create, 5),
    ROUTINE(C_gmm_reconstruction_coarse_pullback, 8),
    ROUTINE(C_gmm_legacy_ipw_chunk, 9),
    ROUTINE(C_gmm_pair_operation_create, 9),
    ROUTINE(C_gmm_pair_operation_query, 6),
    ROUTINE(C_gmm_native_status, 0),
    ROUTINE(C_gmm_test_arithmetic_probe, 5),
    ROUTINE(C_gmm_sexp_aliases, 2),
    ROUTINE(C_gmm_next, 2),
    ROUTINE(C_gmm_iv_dot, 3),
    ROUTINE(C_gmm_iv_norm, 3),
    ROUTINE(C_gmm_iv_mat_residual, 4),
    ROUTINE(C_gmm_iv_eigen_residual, 4),
    ROUTINE(C_gmm_iv_mat_product, 5),
    ROUTINE(C_gmm_cp08_support_chunk, 12),
    ROUTINE(C_gmm_cp08_pair_rows, 9),
    ROUTINE(C_gmm_cp08_sparse_pair_rows, 6),
    ROUTINE(C_gmm_cp08_fit_pass1, 15),
    ROUTINE(C_gmm_cp08_fit_pass2, 15),
    ROUTINE(C_gmm_cp08_or_if_chunk, 17),
    ROUTINE(C_gmm_if_unit_batch, 10),
    ROUTINE(C_vask_if_unit_batch_weighted, 9),
    ROUTINE(C_vask_logit_exact_alias, 1),
    ROUTINE(C_vask_clip_logit, 2),
    ROUTINE(C_vask_cp04_logit_fast, 6),
    ROUTINE(C_vask_custom_ipw_collect, 9),
    ROUTINE(C_vask_custom_ipw_if_chunk, 8),
    ROUTINE(C_vask_ipw_glm_fit, 4),
    ROUTINE(C_vask_ipw_hessian, 7),
    ROUTINE(C_vask_matrix_set_rows, 3),
    ROUTINE(C_vask_retained_cov_gram, 5),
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
    ROUTINE(C_vask_ia_imp_stage1, 7),
    ROUTINE(C_vask_ia_imp_stage2_cells, 8),
    ROUTINE(C_vask_ia_imp_stage24_forcing_links, 9),
    {nullptr, nullptr, 0}};

extern "C" void R_init_vask(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  // Plain functions other compiled code reaches through R_GetCCallable.
  R_RegisterCCallable("vask", "vask_pair_operation_arithmetic",
                      (DL_FUNC)&vask_pair_operation_arithmetic);
  R_RegisterCCallable("vask", "vask_pair_operation_error",
                      (DL_FUNC)&vask_pair_operation_error);
  R_RegisterCCallable("vask", "vask_pair_operation_cap",
                      (DL_FUNC)&vask_pair_operation_cap);
  R_RegisterCCallable("vask", "vask_pair_operation_search",
                      (DL_FUNC)&vask_pair_operation_search);
  R_RegisterCCallable("vask", "vask_reconstruction_zero_hit",
                      (DL_FUNC)&vask_reconstruction_zero_hit);
  R_RegisterCCallable("vask", "vask_reconstruction_materialized",
                      (DL_FUNC)&vask_reconstruction_materialized);
  R_RegisterCCallable("vask", "vask_legacy_binding_cache",
                      (DL_FUNC)&vask_legacy_binding_cache);
  R_RegisterCCallable("vask", "vask_legacy_promise_value",
                      (DL_FUNC)&vask_legacy_promise_value);
}
