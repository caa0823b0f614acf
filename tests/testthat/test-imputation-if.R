if_fixture <- imp_memo(function() {
  panel <- imp_panel(seed = 3, N = 60)
  list(panel = panel, est = imp_estimator(panel), numeric_if = imp_numerical_if(panel))
})

expect_close <- function(actual, expected, tol = 1e-6, label = NULL) {
  expect_lt(max(abs(actual - expected)) / max(abs(expected)), tol, label = label)
}

test_that("each method's influence equals the numerical derivative of its effect", {
  fx <- if_fixture()
  for (m in 1:3) {
    method <- c("ipw", "reg", "dr")[m]
    phi <- imp_if_native(fx$est, fx$panel, method)
    expect_identical(dimnames(phi), list(NULL, "g1_t3"))
    expect_identical(dim(phi), c(60L, 1L))
    expect_close(phi[, 1], fx$numeric_if[, m], label = method)
  }
})

test_that("chunks of units and the core scope give the same influence rows", {
  fx <- if_fixture()
  whole <- imp_if_native(fx$est, fx$panel, "dr")
  rows <- c(7L, 3L, 60L, 1L, 22L)
  part <- imp_if_native(fx$est, fx$panel, "dr", rows = rows)
  expect_equal(part, whole[rows, , drop = FALSE], tolerance = 1e-12)
  core <- imp_if_native(fx$est, fx$panel, "dr", rows = rows, scope = "core")
  expect_equal(core, fx$est$core$lambda * part)
})

test_that("identical treatment models give identical columns", {
  fx <- if_fixture()
  spec <- fx$est$spec
  spec$treatments <- rep(spec$treatments, 2)
  spec$links <- list(spec$links[[1]], modifyList(spec$links[[1]], list(link_id = "twin", trt_id = 2L)))
  phi <- native("C_vask_ia_imp_if_chunk", spec, fx$est$core, fx$panel$data, fx$panel$F,
                1:60, 1:2, list(cids = 1:3, gids = 1:2, bids = 1L, tids = 1:2), "plain")
  expect_identical(unname(phi[, 1]), unname(phi[, 2]))
  expect_identical(colnames(phi), c("g1_t3", "twin"))
})

test_that("a cell whose dates lack postings contributes a zero column", {
  fx <- if_fixture()
  data <- fx$panel$data
  data$postings$date_count[3] <- 0L
  spec <- fx$est$spec
  spec$est_method <- "reg"
  spec$shared_or <- NULL
  spec$treatments <- NULL
  # Only the target cell, whose influence is zero: what remains is the
  # sampling term of the target cohort.
  phi <- native("C_vask_ia_imp_if_chunk", spec, fx$est$core, data, fx$panel$F,
                1:60, 1L, list(cids = 1L), "plain")
  target <- fx$panel$cohort == 1
  expect_identical(phi[!target, 1], rep(0, sum(!target)))
})

test_that("the influence chunk answers NULL for out-of-range rows, links and ids", {
  fx <- if_fixture()
  ok <- list(spec = fx$est$spec, core = fx$est$core, data = fx$panel$data,
             F = fx$panel$F, rows = 1:60, link_cols = 1L,
             ids = list(cids = 1:3, gids = 1:2, bids = 1L, tids = 1L), scope = "plain")
  expect_false(is.null(do.call(native, c("C_vask_ia_imp_if_chunk", unname(ok)))))
  spec_with <- function(f) { s <- fx$est$spec; f(s) }
  cases <- list(
    "row beyond N" = list(rows = c(1L, 61L)),
    "row zero" = list(rows = c(0L, 2L)),
    "row NA" = list(rows = c(NA, 2L)),
    "rows not integer" = list(rows = c(1, 2)),
    "link beyond links" = list(link_cols = 2L),
    "cell id beyond cells" = list(ids = list(cids = 4L)),
    "group id beyond groups" = list(ids = list(gids = 3L)),
    "block id beyond blocks" = list(ids = list(cids = 1:3, gids = 1:2, bids = 2L, tids = 1L)),
    "treatment id beyond treatments" = list(ids = list(cids = 1:3, gids = 1:2, bids = 1L, tids = 2L)),
    "group column beyond F" = list(spec = spec_with(function(s) { s$groups[[1]]$kept_cols_F <- c(2L, 9L); s })),
    "pivot beyond p" = list(spec = spec_with(function(s) { s$groups[[2]]$fit$pivot <- c(1L, 3L); s })),
    "zero factor diagonal" = list(spec = spec_with(function(s) { s$groups[[2]]$fit$R[1] <- 0; s })),
    "link block without influence" = list(ids = list(cids = 1:3, gids = 1:2, tids = 1L)),
    "control cohort out of range" = list(spec = spec_with(function(s) { s$links[[1]]$control_cohort_indices <- c(2L, 4L); s })),
    "257 treatment columns" = list(spec = spec_with(function(s) { s$treatment_recipe$p <- 257L; s })),
    "F rows differ from N" = list(F = fx$panel$F[-1, ])
  )
  for (name in names(cases)) {
    a <- ok
    a[names(cases[[name]])] <- cases[[name]]
    expect_null(do.call(native, c("C_vask_ia_imp_if_chunk", unname(a))), label = name)
  }
})

test_that("the influence chunk never raises on hostile arguments", {
  fx <- if_fixture()
  args <- list(fx$est$spec, fx$est$core, fx$panel$data, fx$panel$F, 1:60, 1L,
               list(cids = 1:3, gids = 1:2, bids = 1L, tids = 1L), "plain")
  before <- args
  for (i in seq_along(args)) for (v in hostile_values()) {
    a <- args
    a[i] <- list(v)
    expect_null(caught(do.call(native, c("C_vask_ia_imp_if_chunk", a))))
  }
  expect_identical(args, before)
})

test_that("the effects built from the native stages equal the independent estimator", {
  fx <- if_fixture()
  panel <- fx$panel
  L <- 1.5
  recipe <- imp_recipe(TRUE)
  cells <- list(imp_cell(1, 2, 3, L), imp_cell(2, 2, 3, L), imp_cell(3, 2, 3, L))
  core <- fx$est$core
  s1 <- native("C_vask_ia_imp_stage1", core, panel$data, panel$F,
               list(active_cohorts = 1:3, cell_specs = cells), recipe, 1:4, 7L)
  G <- lapply(s1$cell_supports, function(r) crossprod(r$summary$raw$factor))
  # Group slopes from the within-cell centred cross-products, cell intercepts.
  centred <- function(g) g[2:3, 2:3] - tcrossprod(g[2:3, 1]) / g[1, 1]
  cross_y <- function(g) g[2:3, 4] - g[2:3, 1] * g[1, 4] / g[1, 1]
  beta <- list(solve(centred(G[[1]]), cross_y(G[[1]])),
               solve(centred(G[[2]]) + centred(G[[3]]), cross_y(G[[2]]) + cross_y(G[[3]])))
  group_of <- c(1, 2, 2)
  alpha <- sapply(1:3, function(c) (G[[c]][1, 4] - sum(G[[c]][1, 2:3] * beta[[group_of[c]]])) / G[[c]][1, 1])
  fits <- lapply(1:3, function(c) list(alpha = alpha[c], kept_cols_F = 2:3,
                                       beta = beta[[group_of[c]]], keep = 1:2))
  s2 <- native("C_vask_ia_imp_stage2_cells", core, panel$F, list(cell_specs = cells),
               recipe, 1:4, 7L, fits, 2:3)
  mo <- s2$moments
  T_gl <- mo[[1]]$Y_one / mo[[1]]$M_one
  Gb <- Reduce(`+`, lapply(s2$ctrl_cell_or_acc[2:3], function(r) crossprod(r$summary$raw$factor)))
  ob <- solve(Gb[1:3, 1:3], Gb[1:3, 4])
  B_gl <- ob[1] + sum(L * mo[[1]]$M_z * ob[2:3]) / mo[[1]]$M_one
  stage_cells <- lapply(1:3, function(c) list(group_id = group_of[c], cohort_index = c,
                                              alpha = alpha[c], M_one = mo[[c]]$M_one,
                                              M_d_kept = mo[[c]]$M_d_kept))
  groups <- lapply(1:2, function(g) list(p = 2L, kept_cols_F = 2:3, beta = beta[[g]],
                                         kept_columns = c("x1", "x2")))
  link <- list(trt_id = 1L, L = L, control_cohort_indices = 2:3, control_cell_ids = 2:3,
               or_block_id = 1L)
  s24 <- native("C_vask_ia_imp_stage24_forcing_links", core, panel$F,
                list(or_blocks = list(list(kept_or_cols_F = 2:3, beta_or = unname(ob[2:3]),
                                           alpha_b = unname(ob[1]))),
                     links = list(link)),
                list(intercept = TRUE), list(p = 2L, index = 1:2), 7L, stage_cells, groups,
                list(trt_fits = list(list(coefficients = fx$est$spec$treatments[[1]]$coefficients))))
  lc <- s24$link_ctrl[[1]]
  C_ol <- lc$sum_wm_j / lc$sum_wm
  B_ol <- lc$sum_wm_m / lc$sum_wm
  native_effects <- c(ipw = T_gl - C_ol, reg = unname(T_gl - B_gl),
                      dr = unname(T_gl - B_gl - C_ol + B_ol))
  expect_equal(native_effects, fx$est$effects, tolerance = 1e-10)
})

test_that("one block under separate pooling has the influence of the pooled fit", {
  fx <- if_fixture()
  pooled <- imp_if_native(fx$est, fx$panel, "dr")
  est <- fx$est
  so <- est$spec$shared_or
  est$spec$shared_or <- list(
    outcome_pooling = "separate", blocks = so$blocks, slope_cols_F = c(3L, 2L),
    outcome_groups = list(groups = list(list(keep = c(2L, 1L), beta = so$beta, fit = so$fit)),
                          block_map = list(group_id = 1L)))
  separate <- imp_if_native(est, fx$panel, "dr")
  expect_equal(separate, pooled, tolerance = 1e-12)
  # A score mean is subtracted from the block's direct intercept score,
  # which "reg" carries with the opposite sign.
  reg <- imp_if_native(est, fx$panel, "reg")
  est$spec$shared_or$blocks[[1]]$score_mean_alpha <- 0.1
  shifted <- imp_if_native(est, fx$panel, "reg")
  expect_equal(shifted - reg, matrix(0.1 / so$blocks[[1]]$mass, 60, 1,
                                     dimnames = list(NULL, "g1_t3")), tolerance = 1e-9)
})
