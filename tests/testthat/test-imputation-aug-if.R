aug_if_fixture <- imp_memo(function() {
  panel <- aug_panel(seed = 3, N = 60)
  list(panel = panel, est = aug_estimator(panel), numeric_if = aug_numerical_if(panel))
})

aug_close <- function(actual, expected, tol, label = NULL) {
  expect_lt(max(abs(actual - expected)) / max(abs(expected)), tol, label = label)
}

methods3 <- c("ipw", "reg", "dr")

test_that("the augmented estimator's records give the effects of plain refits", {
  fx <- aug_if_fixture()
  expect_equal(fx$est$effects, aug_effects_plain(fx$panel), tolerance = 1e-10)
  # The selection weighting matters: the effects differ from the imputation ones.
  expect_gt(min(abs(fx$est$effects - imp_estimator(fx$panel)$effects)), 1e-3)
})

test_that("each method's augmented influence equals the derivative of its effect", {
  fx <- aug_if_fixture()
  for (m in seq_along(methods3)) {
    phi <- aug_if_native(fx$est, fx$panel, methods3[m])
    expect_identical(dimnames(phi), list(NULL, "g1_t3_aug"))
    expect_identical(dim(phi), c(60L, 1L))
    aug_close(phi[, 1], fx$numeric_if[, m], 1e-6, label = methods3[m])
  }
})

test_that("chunks of units and the core scope give the same augmented rows", {
  fx <- aug_if_fixture()
  rows <- c(29L, 3L, 60L, 1L, 22L, 4L)
  for (m in methods3) {
    whole <- aug_if_native(fx$est, fx$panel, m)
    part <- aug_if_native(fx$est, fx$panel, m, rows = rows)
    expect_equal(part, whole[rows, , drop = FALSE], tolerance = 1e-12)
    core <- aug_if_native(fx$est, fx$panel, m, rows = rows, scope = "core")
    expect_identical(core, fx$est$core$lambda * part)
  }
})

test_that("the compact reconstruction adjoint carries the link's whole imputation-fit loading", {
  fx <- aug_if_fixture()
  for (m in methods3) {
    plain <- aug_if_native(fx$est, fx$panel, m)
    spec <- fx$est$spec
    spec$links[[1]]$adjoint_T <- TRUE
    spec$links[[1]]$adjoint_C <- TRUE
    adjoint <- aug_if_native(fx$est, fx$panel, m, spec = spec,
                             reconstruction = aug_adjoint(fx$est, m))
    aug_close(adjoint, plain, 1e-12, label = m)
    # Zero net loadings leave only the terms outside the imputation fits.
    none <- aug_adjoint(fx$est, m)
    none$tilde_lambda[] <- 0
    none$tilde_nu <- list(NULL, NULL)
    stripped <- aug_if_native(fx$est, fx$panel, m, spec = spec, reconstruction = none)
    expect_gt(max(abs(stripped - plain)), 1e-3)
  }
})

test_that("one OR block under separate pooling has the augmented influence of the pooled fit", {
  fx <- aug_if_fixture()
  est <- fx$est
  so <- est$spec$shared_or
  est$spec$shared_or <- list(
    outcome_pooling = "separate", blocks = so$blocks, slope_cols_F = c(3L, 2L),
    outcome_groups = list(groups = list(list(keep = c(2L, 1L), beta = so$beta, fit = so$fit)),
                          block_map = list(group_id = 1L)))
  for (m in methods3)
    expect_equal(aug_if_native(est, fx$panel, m), aug_if_native(fx$est, fx$panel, m),
                 tolerance = 1e-12, label = m)
})

test_that("a coordinate requested twice and unused coordinates leave the influence unchanged", {
  fx <- aug_if_fixture()
  plain <- aug_if_native(fx$est, fx$panel, "dr")
  ids <- aug_ids()
  ids$uids <- c(1:3, 6L, 4:8)
  expect_identical(aug_if_native(fx$est, fx$panel, "dr", ids = ids), plain)
})

test_that("the imputation chunk is the augmented chunk without selection terms", {
  fx <- aug_if_fixture()
  # Every unit's selection probability read as 1 and no selection loadings:
  # the augmented change is the observed change, and the control loadings
  # are zero for the observed units.
  spec <- fx$est$spec
  spec$q_of_cell <- c(0L, NA, 0L)
  link <- spec$links[[1]]
  for (e in c("sel_T", "sel_C", "q_alpha", "q_beta")) link[[e]] <- NULL
  for (e in c("sel_T_ids", "sel_C_ids", "q_alpha_ids", "q_beta_ids")) link[[e]] <- NULL
  spec$links[[1]] <- link
  ids <- aug_ids()
  ids$uids <- NULL
  phi <- aug_if_native(fx$est, fx$panel, "ipw", spec = spec, ids = ids)
  # Same link read by the imputation chunk, with the loadings in its names.
  imp <- spec
  imp$links[[1]] <- c(link, list(d_bar_plus_j = link$nu_T, m_minus_k = link$lam_C_k,
                                 d_bar_minus_j_k = link$nu_C_k))
  imp$links[[1]]$lam_T <- NULL
  R <- aug_observed(fx$panel, 2, 3)
  target_observed <- fx$panel$cohort == 1 & R
  ref <- native("C_vask_ia_imp_if_chunk", modifyList(imp, list(est_method = "ipw")),
                fx$est$core, fx$panel$data, fx$panel$F, 1:60, 1L, ids, "plain")
  # The two differ only through the direct terms of observed units and the
  # target cell loading lam_T.
  same <- !R
  expect_equal(phi[same, 1], ref[same, 1], tolerance = 1e-10)
  expect_false(isTRUE(all.equal(phi[target_observed, 1], ref[target_observed, 1])))
})

aug_ok_args <- function(fx) {
  list(spec = modifyList(fx$est$spec, list(est_method = "dr")), core = fx$est$core,
       data = fx$panel$data, F = fx$panel$F, rows = 1:60, link_cols = 1L,
       ids = aug_ids(), scope = "plain", reconstruction = NULL)
}

test_that("the augmented chunk answers NULL for missing evaluations, coordinates and records", {
  fx <- aug_if_fixture()
  ok <- aug_ok_args(fx)
  expect_false(is.null(do.call(native, c("C_vask_ia_aug_if_chunk", unname(ok)))))
  with_spec <- function(f) f(ok$spec)
  with_link <- function(f) with_spec(function(s) { s$links[[1]] <- f(s$links[[1]]); s })
  ids_with <- function(...) modifyList(aug_ids(), list(...))
  adj_spec <- with_link(function(l) { l$adjoint_T <- TRUE; l })
  rec <- aug_adjoint(fx$est, "dr")
  cases <- list(
    "target cell not evaluated" = list(ids = ids_with(zids = 2:3)),
    "no evaluated cells" = list(ids = ids_with(zids = NULL)),
    "control cell not evaluated" = list(ids = ids_with(zids = 1:2)),
    "evaluated cell beyond cells" = list(ids = ids_with(zids = c(1:3, 4L))),
    "selection loading not computed" = list(ids = ids_with(uids = 4:7)),
    "coordinate beyond D" = list(ids = ids_with(uids = c(4:8, 9L))),
    "coordinate NA" = list(ids = ids_with(uids = c(4:8, NA))),
    "no selection backend" = list(spec = with_spec(function(s) { s$selection_backend <- NULL; s })),
    "selection cell beyond backend cells" = list(spec = with_spec(function(s) { s$q_of_cell <- c(1L, 2L, 4L); s })),
    "negative selection cell" = list(spec = with_spec(function(s) { s$q_of_cell <- c(1L, -2L, 3L); s })),
    "selection cells shorter than cells" = list(spec = with_spec(function(s) { s$q_of_cell <- 1:2; s })),
    "lam_T missing" = list(spec = with_link(function(l) { l$lam_T <- NULL; l })),
    "nu_T of the wrong length" = list(spec = with_link(function(l) { l$nu_T <- 1; l })),
    "lam_C_k of the wrong length" = list(spec = with_link(function(l) { l$lam_C_k <- 1; l })),
    "sel_T of the wrong length" = list(spec = with_link(function(l) { l$sel_T <- l$sel_T[-1]; l })),
    "q_beta of the wrong size" = list(spec = with_link(function(l) { l$q_beta <- l$q_beta[1, ]; l })),
    "non-finite q_alpha" = list(spec = with_link(function(l) { l$q_alpha[2] <- NaN; l })),
    "adjoint without a reconstruction" = list(spec = adj_spec),
    "reconstruction of another kind" = list(spec = adj_spec, reconstruction = modifyList(rec, list(kind = "x"))),
    "tilde_lambda of the wrong length" = list(spec = adj_spec, reconstruction = modifyList(rec, list(tilde_lambda = 1:2 + 0))),
    "tilde_nu element of the wrong length" = list(spec = adj_spec, reconstruction = within(rec, tilde_nu[[1]] <- 1)),
    "tilde_nu shorter than groups" = list(spec = adj_spec, reconstruction = within(rec, tilde_nu <- tilde_nu[1])),
    "core without U" = list(core = modifyList(ok$core, list(U = NULL))),
    "core without mass_U" = list(core = modifyList(ok$core, list(mass_U = NULL))),
    "row beyond N" = list(rows = c(1L, 61L)),
    "rows not integer" = list(rows = c(1, 2))
  )
  for (name in names(cases)) {
    a <- ok
    a[names(cases[[name]])] <- cases[[name]]
    expect_null(do.call(native, c("C_vask_ia_aug_if_chunk", unname(a))), label = name)
  }
})

test_that("the augmented chunk never raises and modifies no argument", {
  fx <- aug_if_fixture()
  args <- aug_ok_args(fx)
  args$reconstruction <- aug_adjoint(fx$est, "dr")
  before <- args
  for (i in seq_along(args)) for (v in hostile_values()) {
    a <- args
    a[i] <- list(v)
    expect_null(caught(do.call(native, c("C_vask_ia_aug_if_chunk", unname(a)))))
    expect_identical(args, before)
  }
  # Hostile values inside the records read only by the augmented chunk.
  for (e in c("sel_T_ids", "sel_T", "q_beta", "lam_C_k", "nu_C_k", "adjoint_T")) {
    for (v in hostile_values()) {
      a <- args
      a$spec$links[[1]][e] <- list(v)
      expect_null(caught(do.call(native, c("C_vask_ia_aug_if_chunk", unname(a)))))
    }
  }
  for (e in c("q_of_cell", "up_map", "selection_backend")) {
    for (v in hostile_values()) {
      a <- args
      a$spec[e] <- list(v)
      expect_null(caught(do.call(native, c("C_vask_ia_aug_if_chunk", unname(a)))))
    }
  }
  for (e in c("U", "Z", "mass_U")) {
    for (v in hostile_values()) {
      a <- args
      a$core[e] <- list(v)
      expect_null(caught(do.call(native, c("C_vask_ia_aug_if_chunk", unname(a)))))
    }
  }
  expect_identical(args, before)
})
