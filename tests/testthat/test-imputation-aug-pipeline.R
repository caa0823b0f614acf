# The native route of the augmented estimator gives the records its proven
# influence chunk reads: selection fit -> cell and forcing stages -> the
# link, block and outcome-regression records -> the influence chunk.

test_that("the native selection block fit is the glm fit of the estimator", {
  fx <- pipe_fixture()
  fit <- fx$fit
  expect_length(fit, 1L)
  expect_length(fit[[1]], 11L)
  blk <- fx$est$spec$selection_backend$blocks[[1]]
  expect_equal(c(fit[[1]][[1]], fit[[1]][[2]]), c(blk$alpha, blk$beta), tolerance = 1e-8)
  # The records the selection coordinates' influence reads.
  pipe_expect_relations(list(
    "per-cell working mass m_b" = list(fit[[1]][[3]], blk$m_b),
    "per-cell slope means z_bar" = list(fit[[1]][[4]], blk$z_bar),
    "slope information R'R" = list(crossprod(fit[[1]][[5]]), crossprod(blk$slope_fit$R))),
    tolerance = 1e-10)
  expect_identical(fit[[1]][[9]], sum(fx$panel$U) + 0)
})

test_that("the cell stage's moments give the target records and the q of every unit", {
  fx <- pipe_fixture()
  est <- fx$est
  lk <- est$spec$links[[1]]
  N <- est$core$N
  target <- fx$s1$cell_aug[[1]]
  d_plus <- target$MW_one + target$MD_one
  pipe_expect_relations(list(
    "d_plus = MW_one + MD_one" = list(d_plus, lk$d_plus),
    "T_gl = Yaug_one / d_plus" = list(target$Yaug_one / d_plus, lk$T_gl),
    "lam_T = MW_one / d_plus" = list(target$MW_one / d_plus, lk$lam_T),
    "nu_T = MW_d / d_plus" = list(target$MW_d / d_plus, lk$nu_T),
    "d_bar_plus_or = (MW_d + MD_d) / d_plus" = list((target$MW_d + target$MD_d) / d_plus,
                                                    lk$d_bar_plus_or),
    "sel_T[cell 1 intercept] = Rq_one / d_plus" = list(target$Rq_one / d_plus, lk$sel_T[1])))
  # Control cells: the OR summaries carry the same mass and response sums.
  for (c in 2:3) {
    cell <- fx$s1$cell_aug[[c]]
    acc <- fx$s1$ctrl_acc[[c]]
    pipe_expect_relations(setNames(list(
      list(acc$weight_mass / N, cell$MW_one + cell$MD_one),
      list(acc$sumY / N, cell$Yaug_one)),
      paste("cell", c, c("weight_mass / N = MW_one + MD_one", "sumY / N = Yaug_one"))))
  }
  expect_null(fx$s1$ctrl_acc[[1]])
  # The q cache is the estimator's selection probability, in cohort order.
  core <- est$core
  for (c in 1:3) {
    units <- core$cohort_order[core$cohort_start[c]:core$cohort_end[c]]
    expect_equal(fx$s1$cell_ev_cache[[c]], est$q[units], tolerance = 1e-12,
                 label = paste("cell_ev_cache", c))
  }
})

test_that("the control cells' summaries give the estimator's outcome regression on Y~", {
  fx <- pipe_fixture()
  so <- fx$est$spec$shared_or
  or <- fx$or
  pipe_expect_relations(list(
    "alpha_b" = list(or$alpha, so$blocks[[1]]$alpha),
    "beta_b" = list(or$beta, so$beta),
    "mean_d" = list(or$mean_d, so$blocks[[1]]$mean_d),
    "mass" = list(or$mass, so$blocks[[1]]$mass),
    "centred information R'R" = list(crossprod(or$R), crossprod(so$fit$R))))
})

test_that("the forcing stage gives the block forcing and the link's loadings", {
  fx <- pipe_fixture()
  est <- fx$est
  N <- est$core$N
  lk <- est$spec$links[[1]]
  ob <- est$spec$shared_or$blocks[[1]]
  bf <- fx$s2$block_forcing[[1]]
  ctrl <- fx$s2$link_ctrl[[1]]
  tgt <- fx$s2$link_ctrl[[2]]
  C_ol <- ctrl$sum_wm_Z / ctrl$sum_wm
  B_ol <- ctrl$sum_wm_m / ctrl$sum_wm
  forcing <- c("a_force_alpha", "a_force_beta", "j_force_alpha_alpha",
               "j_force_alpha_beta", "j_force_beta_alpha", "j_force_beta_beta")
  pipe_expect_relations(setNames(lapply(forcing, function(e) list(bf[[e]], ob[[e]])), forcing))
  # The block's selection forcing: the control cells' rows of Rq_dtilde_list,
  # in the block coefficient order (cell intercepts, slopes) = ids 4:8.
  rq <- Reduce(`+`, bf$Rq_dtilde_list)
  expect_identical(lk$q_alpha_ids, est$spec$up_map$theta_coords[[1]])
  expect_identical(lk$q_beta_ids, est$spec$up_map$theta_coords[[1]])
  expect_identical(lk$sel_C_ids, est$spec$up_map$theta_coords[[1]])
  pipe_expect_relations(list(
    "q_alpha = sum_J Rq_dtilde_list[[J]][1, ]" = list(rq[1, ], lk$q_alpha),
    "q_beta = sum_J Rq_dtilde_list[[J]][-1, ]" = list(rq[-1, ], lk$q_beta),
    "d_minus = sum_wm / N" = list(ctrl$sum_wm / N, lk$d_minus),
    "sum_wm = sum_k sum_wm_by_k" = list(sum(ctrl$sum_wm_by_k), ctrl$sum_wm),
    "C_ol = sum_wm_Z / sum_wm" = list(C_ol, lk$C_ol),
    "B_ol = sum_wm_m / sum_wm" = list(B_ol, lk$B_ol),
    "d_bar_minus_or = sum_wm_dor / sum_wm" = list(ctrl$sum_wm_dor / ctrl$sum_wm,
                                                  lk$d_bar_minus_or),
    "lam_C_k = lam_C_k / sum_wm" = list(ctrl$lam_C_k / ctrl$sum_wm, lk$lam_C_k),
    "nu_C_k = nu_C_k / sum_wm" = list(lapply(ctrl$nu_C_k, `/`, ctrl$sum_wm), lk$nu_C_k),
    "sel_C = sum_k Rq_o_k / sum_wm" = list(Reduce(`+`, ctrl$Rq_o_k) / ctrl$sum_wm, lk$sel_C),
    "a_coeff_C_k" = list((ctrl$sum_w_odds_Z_by_k - C_ol * ctrl$sum_w_odds_by_k) / ctrl$sum_wm,
                         lk$a_coeff_C_k),
    "a_coeff_Bo_k" = list((ctrl$sum_w_odds_m_by_k - B_ol * ctrl$sum_w_odds_by_k) / ctrl$sum_wm,
                          lk$a_coeff_Bo_k),
    "g_C_gamma" = list((ctrl$sum_wdot_Z_X - C_ol * ctrl$sum_wdot_X) / ctrl$sum_wm,
                       lk$g_C_gamma),
    "g_Bo_gamma" = list((ctrl$sum_wdot_m_X - B_ol * ctrl$sum_wdot_X) / ctrl$sum_wm,
                        lk$g_Bo_gamma)))
  # The target cohort read as a control cohort with odds 1 (J = a w): its
  # sums are the target side's, including d T_gl / d theta (sel_T) whose
  # slope entries no cell record carries.
  pipe_expect_relations(list(
    "target: d_plus = sum_wm / N" = list(tgt$sum_wm / N, lk$d_plus),
    "target: T_gl = sum_wm_Z / sum_wm" = list(tgt$sum_wm_Z / tgt$sum_wm, lk$T_gl),
    "target: B_gl = sum_wm_m / sum_wm" = list(tgt$sum_wm_m / tgt$sum_wm, lk$B_gl),
    "target: B_gl = alpha_b + d_bar_plus_or' beta_b" = list(
      fx$or$alpha + sum(lk$d_bar_plus_or * fx$or$beta), lk$B_gl),
    "target: lam_T = lam_C_k / sum_wm" = list(tgt$lam_C_k / tgt$sum_wm, lk$lam_T),
    "target: nu_T = nu_C_k / sum_wm" = list(tgt$nu_C_k[[1]] / tgt$sum_wm, lk$nu_T),
    "target: sel_T = Rq_o_k / sum_wm" = list(tgt$Rq_o_k[[1]] / tgt$sum_wm, lk$sel_T)))
})

test_that("the influence chunk on the natively formed records is the proven one", {
  fx <- pipe_fixture()
  numeric_if <- aug_numerical_if(fx$panel)
  lk <- fx$spec$links[[1]]
  effects <- c(ipw = lk$T_gl - lk$C_ol, reg = lk$T_gl - lk$B_gl,
               dr = lk$T_gl - lk$B_gl - lk$C_ol + lk$B_ol)
  expect_equal(effects, aug_effects_plain(fx$panel), tolerance = 1e-12)
  for (m in seq_along(pipe_methods)) {
    r_built <- aug_if_native(fx$est, fx$panel, pipe_methods[m])
    from_native <- aug_if_native(fx$est, fx$panel, pipe_methods[m], spec = fx$spec)
    expect_identical(dim(from_native), c(60L, 1L))
    pipe_close(from_native, r_built, 1e-10, label = pipe_methods[m])
    pipe_close(from_native[, 1], numeric_if[, m], 1e-6, label = pipe_methods[m])
  }
})

test_that("no record of the R estimator leaks into the natively formed spec", {
  fx <- pipe_fixture()
  est <- fx$est
  poison <- function(x) if (is.list(x)) lapply(x, poison) else x * NaN
  derived <- c("d_plus", "T_gl", "B_gl", "C_ol", "B_ol", "d_bar_plus_or", "d_minus",
               "d_bar_minus_or", "lam_T", "nu_T", "sel_T", "lam_C_k", "nu_C_k", "sel_C",
               "a_coeff_C_k", "a_coeff_Bo_k", "g_C_gamma", "g_Bo_gamma", "q_alpha", "q_beta")
  est$spec$links[[1]][derived] <- poison(est$spec$links[[1]][derived])
  so <- est$spec$shared_or
  fields <- c("alpha", "mass", "mean_d", "a_force_alpha", "a_force_beta", "j_force_alpha_alpha",
              "j_force_alpha_beta", "j_force_beta_alpha", "j_force_beta_beta")
  so$blocks[[1]][fields] <- poison(so$blocks[[1]][fields])
  so$beta <- poison(so$beta)
  so$fit$R <- poison(so$fit$R)
  est$spec$shared_or <- so
  blk <- est$spec$selection_backend$blocks[[1]]
  est$spec$selection_backend$blocks[[1]] <- modifyList(blk, poison(
    blk[c("alpha", "beta", "m_b", "z_bar", "slope_fit")]))
  expect_identical(pipe_native_spec(est, fx$backend, fx$s1, fx$or, fx$s2), fx$spec)
})

test_that("the replay records carry the estimator's augmented change", {
  fx <- pipe_fixture()
  est <- fx$est
  spec <- c(est$spec[c("cells", "groups")],
            list(selection_backend = fx$backend, q_of_cell = 1:3))
  replay <- native("C_vask_ia_cell_replay_build", spec, est$core, fx$panel$data,
                   fx$panel$F, 1:3, integer(0), 2:3, 7L)
  core <- est$core
  R <- aug_observed(fx$panel, 2, 3)
  for (c in 1:3) {
    rec <- replay$records[[c]]
    units <- core$cohort_order[core$cohort_start[c]:core$cohort_end[c]]
    expect_identical(rec$rows, units[R[units]])
    expect_equal(rec$ytilde, est$ytilde[rec$rows], tolerance = 1e-12,
                 label = paste("ytilde", c))
    expect_equal(rec$q, est$q[rec$rows], tolerance = 1e-12, label = paste("q", c))
  }
})
