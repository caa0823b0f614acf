# The augmented estimator of helper-imputation-aug.R run through the native
# stages: the selection block fitted by C_vask_ia_fit_sel_blocks, the cell
# moments (stage 1) and forcing sums (stage 2) of C_vask_ia_aug_stage456,
# and the influence chunk's records formed from those outputs alone.

pipe_description <- list(has_intercept = TRUE, slope_cols = 2:3)

# The selection block fitted natively on the estimator's augmented core.
pipe_sel_fit <- function(est, panel) {
  native("C_vask_ia_fit_sel_blocks", est$core, panel$data,
         est$spec$selection_backend$cells, list(list(cell_ids = 1:3)),
         pipe_description, c(0, 0, 1e-12, 50))
}

# The backend with the native block fit in place of glm's: coefficients,
# per-cell working masses and slope means, and the slope factor.
pipe_backend <- function(backend, fit) {
  backend$blocks[[1]] <- modifyList(backend$blocks[[1]], list(
    alpha = fit[[1]], beta = fit[[2]], m_b = fit[[3]], z_bar = fit[[4]],
    slope_fit = list(R = fit[[5]], pivot = 1:2)))
  backend
}

pipe_outcome <- function() list(recipe = imp_recipe(TRUE), colmap = 1:4)

pipe_stage <- function(stage, est, panel, selection, forcing = NULL) {
  native("C_vask_ia_aug_stage456", stage, est$core, panel$data, panel$F,
         est$spec$cells, est$spec$groups, selection, pipe_outcome(), 0L, forcing,
         list(do_block_forcing = TRUE))
}

# The shared outcome regression on Y~ from the control cells' square-root
# summaries: least squares on the stacked factors of (1, L x, Y~) has the
# normal equations of the weighted fit over every control unit.
pipe_or_fit <- function(ctrl_acc, ids, N) {
  A <- do.call(rbind, lapply(ctrl_acc[ids], function(r) r$summary$raw$factor))
  coef <- qr.coef(qr(A[, 1:3]), A[, 4])
  G <- crossprod(A)
  mass <- sum(vapply(ctrl_acc[ids], function(r) r$weight_mass, 0))
  # Slope factor of the centred design: the trailing block of the factor of
  # (1, L x), rows signed to a positive diagonal.
  R <- qr.R(qr(A[, 1:3]))[2:3, 2:3]
  R <- sign(diag(R)) * R
  list(alpha = unname(coef[1]), beta = unname(coef[2:3]), mean_d = unname(G[1, 2:3] / G[1, 1]),
       mass = mass / N, R = R)
}

# Stage 2 inputs: the OR block of the control cells, the treatment fit and
# the estimator's link, and a second link that reads the target cohort
# with odds 1 (J = a w), whose control sums are the target-side sums.
pipe_forcing <- function(est, or) {
  lk <- est$spec$links[[1]]
  block <- list(L = lk$L, control_cell_ids = 2:3, kept_or_cols_F = 2:3, beta_or = or$beta,
                alpha_b = or$alpha)
  list(block_specs = list(c(block, list(mean_d_b = or$mean_d))),
       treatments = list(list(coefficients = est$spec$treatments[[1]]$coefficients),
                         list(coefficients = c(0, 0))),
       or_blocks = list(block),
       links = list(lk[c("trt_id", "L", "control_cohort_indices", "control_cell_ids",
                         "or_block_id")],
                    list(trt_id = 2L, L = lk$L, control_cohort_indices = 1L,
                         control_cell_ids = 1L, or_block_id = 1L)),
       treatment_recipe = est$spec$treatment_recipe)
}

# Every record of the influence chunk that the augmented stages define,
# formed from the native outputs only. The cell records, the treatment fit
# and the structural zeros come from the estimator.
pipe_native_spec <- function(est, backend, s1, or, s2) {
  N <- est$core$N
  spec <- est$spec
  bf <- s2$block_forcing[[1]]
  ctrl <- s2$link_ctrl[[1]]
  tgt <- s2$link_ctrl[[2]]
  target <- s1$cell_aug[[1]]
  d_plus <- target$MW_one + target$MD_one
  T_gl <- target$Yaug_one / d_plus
  d_bar_plus_or <- unname(target$MW_d + target$MD_d) / d_plus
  B_gl <- or$alpha + sum(d_bar_plus_or * or$beta)
  C_ol <- ctrl$sum_wm_Z / ctrl$sum_wm
  B_ol <- ctrl$sum_wm_m / ctrl$sum_wm
  spec$selection_backend <- backend
  ob <- spec$shared_or$blocks[[1]]
  ob[c("alpha", "mass", "mean_d")] <- or[c("alpha", "mass", "mean_d")]
  ob[names(bf)[1:6]] <- bf[1:6]
  spec$shared_or$blocks[[1]] <- ob
  spec$shared_or$beta <- or$beta
  spec$shared_or$fit$R <- or$R
  lk <- spec$links[[1]]
  lk[c("d_plus", "T_gl", "B_gl", "C_ol", "B_ol", "d_bar_plus_or")] <-
    list(d_plus, T_gl, B_gl, C_ol, B_ol, d_bar_plus_or)
  lk$d_minus <- ctrl$sum_wm / N
  lk$d_bar_minus_or <- ctrl$sum_wm_dor / ctrl$sum_wm
  lk$lam_T <- target$MW_one / d_plus
  lk$nu_T <- unname(target$MW_d) / d_plus
  lk$sel_T <- tgt$Rq_o_k[[1]] / tgt$sum_wm
  lk$lam_C_k <- ctrl$lam_C_k / ctrl$sum_wm
  lk$nu_C_k <- lapply(ctrl$nu_C_k, function(v) unname(v) / ctrl$sum_wm)
  lk$sel_C <- Reduce(`+`, ctrl$Rq_o_k) / ctrl$sum_wm
  lk$a_coeff_C_k <- (ctrl$sum_w_odds_Z_by_k - C_ol * ctrl$sum_w_odds_by_k) / ctrl$sum_wm
  lk$a_coeff_Bo_k <- (ctrl$sum_w_odds_m_by_k - B_ol * ctrl$sum_w_odds_by_k) / ctrl$sum_wm
  lk$g_C_gamma <- (ctrl$sum_wdot_Z_X - C_ol * ctrl$sum_wdot_X) / ctrl$sum_wm
  lk$g_Bo_gamma <- (ctrl$sum_wdot_m_X - B_ol * ctrl$sum_wdot_X) / ctrl$sum_wm
  rq <- Reduce(`+`, bf$Rq_dtilde_list)
  lk$q_alpha <- rq[1, ]
  lk$q_beta <- unname(rq[-1, , drop = FALSE])
  spec$links[[1]] <- lk
  spec
}

# The whole native route on the panel of the augmented proof.
pipe_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      panel <- aug_panel(seed = 3, N = 60)
      est <- aug_estimator(panel)
      fit <- pipe_sel_fit(est, panel)
      backend <- pipe_backend(est$spec$selection_backend, fit[[1]])
      selection <- list(sel_fit = backend, q_of_cell = 1:3, used_ctrl = 2:3)
      s1 <- pipe_stage(1L, est, panel, selection)
      or <- pipe_or_fit(s1$ctrl_acc, 2:3, est$core$N)
      s2 <- pipe_stage(2L, est, panel, selection, pipe_forcing(est, or))
      cache <<- list(panel = panel, est = est, fit = fit, backend = backend,
                     selection = selection, s1 = s1, or = or, s2 = s2,
                     spec = pipe_native_spec(est, backend, s1, or, s2))
    }
    cache
  }
})

# Each pair: a record formed from the native outputs, the same record as
# the estimator in R builds it.
pipe_expect_relations <- function(pairs, tolerance = 1e-12) {
  for (name in names(pairs)) {
    expect_equal(unname(unlist(pairs[[name]][[1]])), unname(unlist(pairs[[name]][[2]])),
                 tolerance = tolerance, label = name)
  }
}

pipe_methods <- c("ipw", "reg", "dr")

pipe_close <- function(actual, expected, tol, label = NULL) {
  expect_lt(max(abs(actual - expected)) / max(abs(expected)), tol, label = label)
}
