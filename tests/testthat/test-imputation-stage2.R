# Fits of three cells over the fixture panel: cohort 3 (control) at two
# pairs, cohort 1 (target); one slope group per cohort role.
stage2_setup <- function(intercept = TRUE) {
  panel <- imp_panel()
  cells <- list(imp_cell(3, 1, 2), imp_cell(3, 2, 4, L = 2), imp_cell(1, 2, 3))
  fits <- list(
    list(alpha = 0.25, kept_cols_F = c(2L, 3L), beta = c(0.5, -1), keep = 1:2),
    list(alpha = -0.5, kept_cols_F = 3L, beta = 0.75, keep = 2L),
    list(alpha = 1, kept_cols_F = integer(0), beta = numeric(0), keep = integer(0)))
  list(panel = panel, cells = cells, fits = fits, recipe = imp_recipe(intercept))
}

stage2 <- function(s, control = c(1L, 2L), chunk = 5L) {
  native("C_vask_ia_imp_stage2_cells", s$panel$core, s$panel$F,
         list(cell_specs = s$cells), s$recipe, 1:4, chunk, s$fits, control)
}

imputed <- function(panel, units, fit, L) {
  drop(L * panel$F[units, fit$kept_cols_F, drop = FALSE] %*% fit$beta) + fit$alpha
}

test_that("stage-2 moments are the weighted sums of the imputed change over the cohort", {
  s <- stage2_setup()
  out <- stage2(s)
  expect_named(out, c("moments", "ctrl_cell_or_acc"))
  N <- s$panel$core$N
  for (c in seq_along(s$cells)) {
    j <- s$cells[[c]]$cohort_index
    L <- s$cells[[c]]$L
    units <- which(s$panel$cohort == j)
    v <- s$panel$w[units] * s$panel$core$a[j]
    m <- imputed(s$panel, units, s$fits[[c]], L)
    X <- s$panel$F[units, 2:3]
    mo <- out$moments[[c]]
    expect_named(mo, c("M_one", "Y_one", "M_z", "Y_z", "M_d_kept"))
    expect_equal(mo$M_one, sum(v) / N)
    expect_equal(mo$Y_one, sum(v * m) / N)
    expect_equal(mo$M_z, colSums(v * X) / N)
    expect_equal(mo$Y_z, colSums(v * m * X) / N)
    expect_equal(unname(mo$M_d_kept), unname(colSums(v * X) / N * L)[s$fits[[c]]$keep])
    if (length(s$fits[[c]]$keep))
      expect_identical(names(mo$M_d_kept), c("x1", "x2")[s$fits[[c]]$keep])
  }
  expect_length(out$moments[[3]]$M_d_kept, 0)
  expect_null(out$ctrl_cell_or_acc[[3]])
})

test_that("control cells carry the summary of the imputed change, as lm.wfit sees it", {
  for (intercept in c(TRUE, FALSE)) {
    s <- stage2_setup(intercept)
    out <- stage2(s)
    for (c in 1:2) {
      L <- s$cells[[c]]$L
      units <- s$panel$core$cohort_order[s$panel$cohort[s$panel$core$cohort_order] == 3]
      v <- s$panel$w[units] * s$panel$core$a[3]
      m <- imputed(s$panel, units, s$fits[[c]], L)
      X <- imp_cell_design(s$panel, units, 2:3, L, intercept)
      rec <- out$ctrl_cell_or_acc[[c]]
      S <- if (intercept) rec$summary$raw$factor else rec$summary$factor
      expect_equal(crossprod(S), crossprod(sqrt(v) * cbind(X, m)),
                   tolerance = 1e-12, ignore_attr = TRUE)
      G <- crossprod(S)
      q <- ncol(G)
      expect_equal(unname(solve(G[-q, -q], G[-q, q])),
                   unname(lm.wfit(X, m, v)$coefficients), tolerance = 1e-8)
      expect_equal(rec$weight_mass, sum(v))
    }
  }
  s <- stage2_setup()
  none <- stage2(s, control = NULL)
  expect_true(all(vapply(none$ctrl_cell_or_acc, is.null, TRUE)))
})

test_that("stage 2 answers NULL for unusable or out-of-range input", {
  s <- stage2_setup()
  bad_fit <- function(...) { f <- s$fits; f[[1]][names(list(...))] <- list(...); f }
  call <- function(core = s$panel$core, F = s$panel$F, cells = list(cell_specs = s$cells),
                   recipe = s$recipe, colmap = 1:4, chunk = 5L, fits = s$fits,
                   control = 1:2)
    native("C_vask_ia_imp_stage2_cells", core, F, cells, recipe, colmap, chunk,
           fits, control)
  expect_false(is.null(call()))
  cases <- list(
    "kept column beyond F" = list(fits = bad_fit(kept_cols_F = c(2L, 9L))),
    "keep beyond the recipe" = list(fits = bad_fit(keep = c(1L, 3L))),
    "beta and columns differ" = list(fits = bad_fit(beta = 1)),
    "non-finite beta" = list(fits = bad_fit(beta = c(NaN, 1))),
    "cell cohort out of range" = list(cells = list(cell_specs = list(imp_cell(4, 1, 2), s$cells[[2]], s$cells[[3]]))),
    "fits not parallel" = list(fits = s$fits[1:2]),
    "column map beyond F" = list(colmap = c(1, 2, 9, 4)),
    "61 slopes" = list(recipe = modifyList(s$recipe, list(p = 61L))),
    "zero weight in a control cell" = list(core = modifyList(s$panel$core, list(w = replace(s$panel$w, 3, 0)))),
    "cohort range beyond cohort_order" = list(core = modifyList(s$panel$core, list(cohort_start = c(1L, 15L, 0L))))
  )
  for (name in names(cases)) expect_null(do.call(call, cases[[name]]), label = name)
})

forcing_setup <- function(intercept = TRUE) {
  s <- stage2_setup(intercept)
  p <- s$panel
  cells <- list(
    list(group_id = 1L, cohort_index = 3L, alpha = 0.25, M_one = 0.3, M_d_kept = c(0.1, 0.2)),
    list(group_id = 2L, cohort_index = 2L, alpha = -0.5, M_one = 0.4, M_d_kept = 0.7))
  groups <- list(
    list(p = 2L, kept_cols_F = c(2L, 3L), beta = c(0.5, -1), kept_columns = c("x1", "x2")),
    list(p = 1L, kept_cols_F = 3L, beta = 0.75, kept_columns = "x2"))
  or_blocks <- list(list(L = 1.5, control_cell_ids = c(1L, 2L),
                         kept_or_cols_F = 2L, beta_or = 0.4, alpha_b = 0.1))
  block_specs <- list(list(kept_or_cols_F = 2L, beta_or = 0.4, alpha_b = 0.1,
                           mean_d_b = 0.05, kept_or_names = "x1"))
  links <- list(list(trt_id = 1L, L = 1.5, control_cohort_indices = c(3L, 2L),
                     control_cell_ids = c(1L, 2L), or_block_id = 1L))
  trt_fits <- list(list(coefficients = c(-0.2, 0.8)))
  list(panel = p, cells = cells, groups = groups,
       stage = list(or_blocks = or_blocks, links = links),
       recipe = list(intercept = intercept),
       trt_recipe = list(p = 2L, index = c(1L, 2L)),
       control = list(block_specs = block_specs, trt_fits = trt_fits,
                      do_block_forcing = TRUE))
}

forcing <- function(f, chunk = 4L) {
  native("C_vask_ia_imp_stage24_forcing_links", f$panel$core, f$panel$F,
         f$stage, f$recipe, f$trt_recipe, chunk, f$cells, f$groups, f$control)
}

test_that("block forcing moments are the cohort sums of the table", {
  for (intercept in c(TRUE, FALSE)) {
    f <- forcing_setup(intercept)
    out <- forcing(f)
    p <- f$panel
    N <- p$core$N
    bf <- out$block_forcing[[1]]
    expect_named(bf, c("a_force_alpha", "a_force_beta", "j_force_alpha_alpha",
                       "j_force_alpha_beta", "j_force_beta_alpha", "j_force_beta_beta"))
    Lb <- 1.5
    for (J in 1:2) {
      cell <- f$cells[[J]]; grp <- f$groups[[cell$group_id]]
      units <- which(p$cohort == cell$cohort_index)
      w <- p$w[units]; v <- w * p$core$a[cell$cohort_index]
      x <- Lb * p$F[units, grp$kept_cols_F, drop = FALSE]
      m <- drop(x %*% grp$beta) + cell$alpha
      o <- Lb * p$F[units, 2] * 0.4 + (if (intercept) 0.1 else 0)
      z <- Lb * p$F[units, 2] - (if (intercept) 0.05 else 0)
      r <- m - o
      expect_equal(bf$a_force_alpha[J], sum(w * r) / N)
      expect_equal(bf$a_force_beta[1, J], sum(w * r * z) / N)
      expect_equal(bf$j_force_alpha_alpha[J], if (intercept) cell$M_one else 0)
      expect_identical(bf$j_force_alpha_beta[[J]], cell$M_d_kept)
      expect_equal(bf$j_force_beta_alpha[1, J], if (intercept) sum(v * z) / N else 0)
      expect_equal(bf$j_force_beta_beta[[J]], matrix(colSums(v * z * x) / N, 1,
                   dimnames = list("x1", grp$kept_columns)))
    }
  }
  f <- forcing_setup()
  f$control$do_block_forcing <- FALSE
  out <- forcing(f)
  expect_null(out$block_forcing)
  expect_length(out$link_ctrl, 1)
})

test_that("link control sums follow the capped odds of the treatment fit", {
  f <- forcing_setup()
  p <- f$panel
  out <- forcing(f)$link_ctrl[[1]]
  expect_named(out, c("sum_wm", "sum_wm_j", "sum_wm_m", "sum_wm_dor", "sum_wm_by_k",
                      "sum_wm_dimp_by_k", "sum_w_odds_j_by_k", "sum_w_odds_by_k",
                      "sum_w_odds_m_by_k", "sum_wdot_j_X", "sum_wdot_X", "sum_wdot_m_X"))
  L <- 1.5
  tot <- list(J = 0, Jm = 0, Jb = 0, dor = 0, dj = 0, dX = 0, dm = 0)
  for (pos in 1:2) {
    k <- c(3L, 2L)[pos]; cell <- f$cells[[pos]]; grp <- f$groups[[cell$group_id]]
    units <- which(p$cohort == k)
    w <- p$w[units]
    X <- p$F[units, 1:2]
    eta <- drop(X %*% c(-0.2, 0.8))
    odds <- exp(eta)
    J <- p$core$a[k] * w * odds
    m <- drop(L * p$F[units, grp$kept_cols_F, drop = FALSE] %*% grp$beta) + cell$alpha
    b <- L * p$F[units, 2] * 0.4 + 0.1
    expect_equal(out$sum_wm_by_k[pos], sum(J))
    expect_equal(out$sum_wm_dimp_by_k[[pos]],
                 unname(colSums(J * L * p$F[units, grp$kept_cols_F, drop = FALSE])))
    expect_equal(out$sum_w_odds_j_by_k[pos], sum(m * odds * w))
    expect_equal(out$sum_w_odds_by_k[pos], sum(odds * w))
    expect_equal(out$sum_w_odds_m_by_k[pos], sum(b * odds * w))
    tot$J <- tot$J + sum(J); tot$Jm <- tot$Jm + sum(J * m); tot$Jb <- tot$Jb + sum(J * b)
    tot$dor <- tot$dor + sum(J * L * p$F[units, 2])
    tot$dj <- tot$dj + colSums(m * J * X); tot$dX <- tot$dX + colSums(J * X)
    tot$dm <- tot$dm + colSums(J * b * X)
  }
  expect_equal(out$sum_wm, tot$J)
  expect_equal(out$sum_wm_j, tot$Jm)
  expect_equal(out$sum_wm_m, tot$Jb)
  expect_equal(out$sum_wm_dor, tot$dor)
  expect_equal(out$sum_wdot_j_X, unname(tot$dj))
  expect_equal(out$sum_wdot_X, unname(tot$dX))
  expect_equal(out$sum_wdot_m_X, unname(tot$dm))
  # Chunking changes nothing but rounding.
  expect_equal(forcing(f, 0L), forcing(f, 4L), tolerance = 1e-13)
})

test_that("forcing answers NULL for out-of-range ids and columns", {
  f <- forcing_setup()
  expect_false(is.null(forcing(f)))
  mutate <- list(
    "control cell id out of range" = function(f) { f$stage$or_blocks[[1]]$control_cell_ids <- c(1L, 3L); f },
    "group id out of range" = function(f) { f$cells[[2]]$group_id <- 5L; f },
    "OR column beyond F" = function(f) { f$control$block_specs[[1]]$kept_or_cols_F <- 9L; f },
    "treatment column beyond F" = function(f) { f$trt_recipe$index <- c(1L, 0L); f },
    "treatment id out of range" = function(f) { f$stage$links[[1]]$trt_id <- 2L; f },
    "control cohort out of range" = function(f) { f$stage$links[[1]]$control_cohort_indices <- c(3L, 4L); f },
    "61 treatment columns" = function(f) { f$trt_recipe$p <- 61L; f },
    "coefficients of the wrong length" = function(f) { f$control$trt_fits[[1]]$coefficients <- 1; f }
  )
  for (name in names(mutate)) expect_null(forcing(mutate[[name]](f)), label = name)
})

test_that("stage 2 and forcing never raise on hostile arguments", {
  s <- stage2_setup()
  f <- forcing_setup()
  sweep <- function(routine, args) {
    before <- args
    for (i in seq_along(args)) for (v in hostile_values()) {
      a <- args
      a[i] <- list(v)
      expect_null(caught(do.call(native, c(routine, a))))
    }
    expect_identical(args, before)
  }
  sweep("C_vask_ia_imp_stage2_cells",
        list(s$panel$core, s$panel$F, list(cell_specs = s$cells), s$recipe, 1:4,
             5L, s$fits, 1:2))
  sweep("C_vask_ia_imp_stage24_forcing_links",
        list(f$panel$core, f$panel$F, f$stage, f$recipe, f$trt_recipe, 4L,
             f$cells, f$groups, f$control))
})
