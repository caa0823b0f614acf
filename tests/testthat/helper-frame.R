# Fixtures shared by the frame tests.

# The routine table: name and argument count, in registration order.
routine_table <- c(
  C_gmm_reconstruction_zero_run = 6L,
  C_gmm_reconstruction_score_pullback = 6L,
  C_gmm_reconstruction_coarse_create = 5L,
  C_gmm_reconstruction_coarse_pullback = 8L,
  C_gmm_legacy_ipw_chunk = 9L,
  C_gmm_pair_operation_create = 9L,
  C_gmm_pair_operation_query = 6L,
  C_gmm_dr_separate_sparse_if = 12L,
  C_gmm_dr_sparse_prepare = 11L,
  C_gmm_dr_sparse_assemble = 7L,
  C_gmm_ipw_raw_observer_collect = 10L,
  C_gmm_or_sparse_if = 11L,
  C_gmm_native_status = 0L,
  C_gmm_test_arithmetic_probe = 5L,
  C_gmm_sexp_aliases = 2L,
  C_gmm_next = 2L,
  C_gmm_iv_dot = 3L,
  C_gmm_iv_norm = 3L,
  C_gmm_iv_mat_residual = 4L,
  C_gmm_iv_eigen_residual = 4L,
  C_gmm_iv_mat_product = 5L,
  C_gmm_ipw_if_chunk = 18L,
  C_gmm_cp08_support_chunk = 12L,
  C_gmm_cp08_pair_rows = 9L,
  C_gmm_cp08_sparse_pair_rows = 6L,
  C_gmm_cp08_fit_pass1 = 15L,
  C_gmm_cp08_fit_pass2 = 15L,
  C_gmm_cp08_or_if_chunk = 17L,
  C_gmm_separate_complete_if = 12L,
  C_gmm_cp08_dr_if_prepare = 14L,
  C_gmm_cp08_dr_if_assemble = 17L,
  C_gmm_cp08_dr_treatment_batch = 19L,
  C_gmm_if_unit_batch = 10L,
  C_gmm_cp08_payload = 3L,
  C_gmm_cp04_diagnostic_fields = 3L,
  C_vask_match_sorted_double = 4L,
  C_vask_pair_support_scan = 9L,
  C_vask_occupancy_accumulate = 6L,
  C_vask_catalog_row_mappings = 3L,
  C_vask_point_payload_budget = 3L,
  C_vask_num_id_tracker = 5L,
  C_vask_if_unit_batch_weighted = 9L,
  C_vask_wls_compress = 1L,
  C_vask_logit_exact_alias = 1L,
  C_vask_clip_logit = 2L,
  C_vask_cp04_logit_fast = 6L,
  C_vask_center_gram = 6L,
  C_vask_custom_ipw_collect = 9L,
  C_vask_custom_ipw_if_chunk = 8L,
  C_vask_ipw_raw_pair_summary = 5L,
  C_vask_ipw_raw_masks_ops = 7L,
  C_vask_ipw_glm_fit = 4L,
  C_vask_ipw_hessian = 7L,
  C_vask_ipw_raw_if_chunk = 11L,
  C_vask_incomplete_or_supports = 11L,
  C_vask_incomplete_dr_trt_fit = 13L,
  C_vask_fast_seal = 2L,
  C_vask_verify_fast = 5L,
  C_vask_matrix_set_rows = 3L,
  C_vask_retained_cov_gram = 5L,
  C_vask_dr_batch_chol_solve = 4L,
  C_vask_diag_summary = 3L,
  C_vask_sel_ref_lookup = 2L,
  C_vask_sel_ref_slice = 6L,
  C_vask_sel_date_rows = 6L,
  C_vask_sel_fit_block = 6L,
  C_vask_sel_upstream_chunk = 7L,
  C_vask_sel_trt_fit = 9L,
  C_vask_sel_support_collect = 8L,
  C_vask_sel_if_chunk = 9L,
  C_vask_ia_check_design_matrix = 4L,
  C_vask_ia_multiplier_acc_if = 5L,
  C_vask_ia_check_sign_matrix = 1L,
  C_vask_ia_imp_if_chunk = 8L,
  C_vask_ia_cell_replay_build = 8L,
  C_vask_ia_aug_if_chunk = 9L,
  C_vask_ia_imp_stage1 = 7L,
  C_vask_ia_imp_stage2_cells = 8L,
  C_vask_ia_imp_stage24_forcing_links = 9L,
  C_vask_ia_aug_stage456 = 11L,
  C_vask_ia_fit_sel_blocks = 6L,
  C_vask_cpt_distinct_grid = 1L,
  C_vask_cpt_acc_init = 1L,
  C_vask_cpt_acc_add_piece = 10L,
  C_vask_cpt_acc_add_fast = 10L,
  C_vask_cpt_acc_finalize = 6L,
  C_vask_cpt_batch_cvmb = 3L,
  C_vask_cpt_process_nonzero = 2L
)

# Calls a registered routine by name through its symbol object.
native <- function(name, ...) {
  .Call(get(name, envir = asNamespace("vask")), ...)
}

# The condition a call raises, or NULL when it returns.
caught <- function(expr) {
  tryCatch({
    expr
    NULL
  }, condition = function(e) e)
}

common_classes <- c("vask_gmm_refusal", "vask_gmm_error", "vask_error",
                    "error", "condition")

# Expects `expr` to raise a library condition with exactly this message and
# leading class.
expect_refusal <- function(expr, message, leading) {
  e <- caught(expr)
  expect_false(is.null(e), info = message)
  expect_identical(conditionMessage(e), message)
  chain <- if (identical(leading, "vask_gmm_native_error")) {
    c(leading, "vask_gmm_accuracy_error", common_classes)
  } else {
    c(leading, common_classes)
  }
  expect_identical(class(e), chain, info = message)
  invisible(e)
}

# A small shared object that reaches the package's exported plain functions
# through R_GetCCallable, compiled once per test run.
ccallable_fixture <- local({
  handle <- NULL
  function() {
    if (!is.null(handle)) return(handle)
    src <- test_path("fixtures", "ccallable.c")
    dir <- tempfile("ccallable")
    dir.create(dir)
    file.copy(src, dir)
    r <- file.path(R.home("bin"), "R")
    so <- file.path(dir, paste0("ccallable", .Platform$dynlib.ext))
    owd <- setwd(dir)
    on.exit(setwd(owd))
    out <- suppressWarnings(system2(r, c("CMD", "SHLIB", "ccallable.c"),
                                    stdout = TRUE, stderr = TRUE))
    if (!file.exists(so)) return(NULL)
    handle <<- dyn.load(so)
    handle
  }
})

fixture_call <- function(name, ...) {
  .Call(getNativeSymbolInfo(name, ccallable_fixture()), ...)
}
