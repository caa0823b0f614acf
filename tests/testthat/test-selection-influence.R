# The whole selection estimator through the routines on the simulated
# staggered panel with attrition: selection fits, treatment fit, upstream
# and effect influence chunks. An influence column is right when it equals
# N times the derivative of the effect with respect to a unit's weight,
# every fit rerun (central differences).

if_rows <- function(g, n = 24L) { set.seed(11); sort(sample(g, n)) }
relative_gap <- function(a, b) max(abs(a - b)) / max(abs(b))

test_that("single-cell selection: the effect equals glm in R and mode 1 is its influence", {
  f <- sel_fixture()
  base <- sel_run_single_cell(f)
  ref <- sel_reference_estimate(f, selection = "cell")
  tf <- base$tf
  expect_equal(tf[[1]], ref$beta, tolerance = 1e-9)
  expect_equal(tf[[7]], c(ref$mean_t, ref$mean_c, ref$mass_t, ref$mass_c), tolerance = 1e-10)
  expect_identical(tf[[9]], ref$rows)
  spec <- base$spec
  bundle <- list(selection_specs = lapply(1:3, function(c) list(cohort = c, pair = spec$pair)),
                 selections = base$fits, treatment_specs = list(spec),
                 treatments = list(sel_treatment_record(tf)),
                 links = list(list(model = 1L), list(model = 1L)))
  g <- length(f$state$w)
  # Two chunks, the second in decreasing row order, give the rows' values.
  chunks <- list(seq_len(100), rev(101:g))
  IF <- numeric(g)
  for (ch in chunks) {
    out <- native("C_vask_sel_if_chunk", 1L, bundle, base$panel, f$Z_a, NULL,
                  as.double(ch), c(2L, 1L), list(sids = c(1L, 3L), tids = 1L), NULL)
    expect_identical(out[[1]][, 1], out[[1]][, 2])
    expect_identical(out[2:3], list(0L, 0L))
    IF[ch] <- out[[1]][, 1]
  }
  rows <- if_rows(g)
  numeric_if <- sel_numeric_if(function(w) sel_run_single_cell(f, w), f, rows)
  expect_lt(relative_gap(IF[rows], numeric_if), 1e-6)
  expect_equal(mean(IF), 0, tolerance = 1e-10)
})

for (independent in c(FALSE, TRUE)) {
  label <- if (independent) "period" else "pair"
  test_that(paste("block selection (", label, "model): the effect equals glm in R,",
                  "modes 2 and 6 are its influence"), {
    f <- sel_fixture()
    base <- sel_run_blocks(f, independent = independent)
    ref <- sel_reference_estimate(f, selection = paste0(label, "_block"))
    tf <- base$tf
    expect_equal(tf[[1]], ref$beta, tolerance = 1e-8)
    expect_equal(tf[[7]], c(ref$mean_t, ref$mean_c, ref$mass_t, ref$mass_c),
                 tolerance = 1e-9)
    spec <- base$spec
    up_map <- sel_up_map(base$backend)
    ups <- sel_upstream_ids(base$backend, spec$cohorts)
    bundle <- list(selection_backend = base$backend, up_map = up_map,
                   treatment_specs = list(spec),
                   treatments = list(sel_treatment_record(tf, ups)),
                   links = list(list(model = 1L)))
    g <- length(f$state$w)
    ids <- list(uids = seq_len(up_map$D), tids = 1L)
    out <- native("C_vask_sel_if_chunk", 2L, bundle, base$panel, f$Z_a, NULL,
                  seq_len(g), 1L, ids, NULL)
    expect_identical(out[2:3], list(length(base$backend$cells), 1L))
    rows <- if_rows(g)
    numeric_if <- sel_numeric_if(function(w) sel_run_blocks(f, w, independent = independent),
                                 f, rows)
    expect_lt(relative_gap(out[[1]][rows, 1], numeric_if), 1e-6)

    # Stored observation IF and upstream loadings give the same column.
    stored <- list(obs_rows = tf[[9]], psi_obs = tf[[11]], n_risk = length(tf[[9]]),
                   b = sel_loadings(tf), upstream_ids = ups)
    bundle6 <- bundle
    bundle6$treatments <- list(stored)
    out6 <- native("C_vask_sel_if_chunk", 6L, bundle6, base$panel, NULL, NULL,
                   seq_len(g), 1L, ids, NULL)
    expect_equal(out6[[1]], out[[1]], tolerance = 1e-12)
    # A nonzero loading on a coordinate that was not requested is refused.
    expect_null(native("C_vask_sel_if_chunk", 6L, bundle6, base$panel, NULL, NULL,
                       seq_len(g), 1L, list(uids = 1:3, tids = 1L), NULL))
    zero <- stored
    zero$b[!(ups %in% 1:3)] <- 0
    bundle6$treatments <- list(zero)
    expect_false(is.null(native("C_vask_sel_if_chunk", 6L, bundle6, base$panel, NULL,
                                NULL, seq_len(g), 1L, list(uids = 1:3, tids = 1L), NULL)))
  })
}

test_that("upstream coordinates: rate and block coefficient columns are their influence", {
  f <- sel_fixture()
  spec <- sel_block_spec(f)
  up_map <- sel_up_map(spec)
  g <- length(f$state$w)
  coords <- c(2L, 7L, 1L, 4L, 5L, 6L, 3L)
  out <- native("C_vask_sel_upstream_chunk", spec, up_map, sel_panel(f), NULL,
                seq_len(g), coords, NULL)
  expect_identical(out[2:3], list(3L, 1L))
  coordinates <- function(w) {
    f$state$w <- w
    f$state <- sel_state_stats(f$state)
    b <- sel_block_spec(f)$blocks[[1]]
    c(f$state$a, b$alpha, b$beta)[coords]
  }
  rows <- if_rows(g, 16L)
  h <- 1e-5
  numeric_if <- t(vapply(rows, function(r) {
    up <- f$state$w; up[r] <- up[r] * (1 + h)
    down <- f$state$w; down[r] <- down[r] * (1 - h)
    f$state$N * (coordinates(up) - coordinates(down)) / (2 * h)
  }, numeric(length(coords))))
  for (k in seq_along(coords))
    expect_lt(relative_gap(out[[1]][rows, k], numeric_if[, k]), 1e-6)
  # An active record picks positions and destinations itself.
  active <- list(active_blocks = 1L, keep = list(c(4L, 1L)), destination = list(c(1L, 2L)),
                 active_cells = list(1, 2))
  act <- native("C_vask_sel_upstream_chunk", spec, up_map, sel_panel(f), NULL,
                seq_len(g), c(0L, 0L), active)
  expect_equal(act[[1]], out[[1]][, c(2L, 4L)] * c(1, 1))
  expect_identical(act[2:3], list(2L, 1L))
  # A repeated coordinate fills only its later column.
  rep_out <- native("C_vask_sel_upstream_chunk", spec, up_map, sel_panel(f), NULL,
                    1:10, c(5L, 5L), NULL)
  expect_identical(rep_out[[1]][, 1], numeric(10))
  expect_identical(rep_out[[1]][, 2], out[[1]][1:10, 5])
})

test_that("a zero_col block is counted and leaves its columns zero; U FALSE rows get nothing", {
  f <- sel_fixture()
  spec <- sel_block_spec(f)
  spec$blocks[[1]]$branch <- "zero_col"
  out <- native("C_vask_sel_upstream_chunk", spec, sel_up_map(spec), sel_panel(f),
                NULL, 1:20, 4:7, NULL)
  expect_identical(out[[1]], matrix(0, 20, 4))
  expect_identical(out[2:3], list(3L, 1L))
  spec <- sel_block_spec(f)
  off <- which(!f$state$U)
  out <- native("C_vask_sel_upstream_chunk", spec, sel_up_map(spec), sel_panel(f),
                NULL, off, 1:7, NULL)
  expect_identical(out[[1]], matrix(0, length(off), 7))
})

test_that("doubly robust with a separate outcome regression: the effect equals R and mode 3 is its influence", {
  f <- sel_fixture()
  run <- sel_run_dr(f)
  # Independent computation: block selection glm, weighted lm outcome
  # regression on the controls, weighted treatment glm, adjusted means.
  st <- f$state
  tr <- sel_truth(f, 2L, 4L)
  k <- st$U
  X <- cbind(outer(st$cohort_index[k], 1:3, "=="), st$Z[k, 2]) + 0
  q <- numeric(length(k)); q[k] <- plogis(drop(X %*% coef(sel_glm(X, as.double(tr$present[k]), st$w[k]))))
  ord <- st$cohort_order
  rows <- ord[k[ord] & st$cohort_index[ord] %in% c(1, 3) & tr$present[ord]]
  m <- st$a[st$cohort_index[rows]] * st$w[rows] / (q[rows] * st$rho[rows])
  D <- as.double(st$cohort_index[rows] == 1)
  z <- 1.5 * st$Z[rows, 2]
  or <- lm(tr$dy[rows] ~ z, weights = m, subset = D == 0)
  e <- tr$dy[rows] - drop(cbind(1, z) %*% coef(or))
  g <- sel_glm(f$Z_a[st$a_index[rows], ], D, m)
  odds <- exp(drop(f$Z_a[st$a_index[rows], ] %*% coef(g)))
  a <- D * m; b <- (1 - D) * m * odds
  expect_equal(run$effect, sum(a * e) / sum(a) - sum(b * e) / sum(b), tolerance = 1e-9)
  expect_equal(run$tf[[7]][12], run$effect, tolerance = 1e-12)

  g_rows <- length(st$w)
  rows <- if_rows(g_rows)
  numeric_if <- sel_numeric_if(function(w) sel_run_dr(f, w), f, rows)
  separate <- sel_dr_bundle(run)
  ids <- list(sids = 1:2, tids = 1L, gids = 1L, beta_gids = 1L, uids = 1:7)
  # The same regression as one shared slope vector.
  regression <- run$group$regressions[[1]]
  shared <- separate
  shared$shared <- list(p = 1L, keep = 1L, beta = run$group$beta,
                        slope_fit = run$group$slope_fit, control_support_ids = 2L,
                        channels = regression$channel_ids,
                        forcing_beta = regression$forcing_beta)
  shared$regressions <- list(regression[c("L", "alpha", "mean_d")])
  shared$treatment_specs <- list(c(run$spec, list(regression = 1L)))
  pooled <- shared
  pooled$treatment_specs <- separate$treatment_specs
  pooled$outcome_pooling <- "pooled"
  pooled$selections <- list()
  split <- separate
  split$outcome_pooling <- "separate"
  split$selections <- list()
  cases <- list(list(3L, separate), list(4L, shared), list(5L, split), list(5L, pooled))
  for (case in cases) {
    out <- native("C_vask_sel_if_chunk", case[[1]], case[[2]], run$panel, f$Z_a, NULL,
                  seq_len(g_rows), 1L, ids, NULL)
    expect_identical(out[2:3], list(3L, 1L))
    expect_lt(relative_gap(out[[1]][rows, 1], numeric_if), 1e-6)
  }
})

test_that("doubly robust without selection models: support rate columns give the influence", {
  f <- sel_fixture()
  run <- sel_run_dr_rates(f)
  g_rows <- length(f$state$w)
  out <- native("C_vask_sel_if_chunk", 3L, run$bundle, sel_panel(f), f$Z_a, NULL,
                seq_len(g_rows), 1L, list(sids = 1:2, tids = 1L, gids = 1L), NULL)
  expect_identical(out[2:3], list(0L, 0L))
  rows <- if_rows(g_rows)
  numeric_if <- sel_numeric_if(function(w) sel_run_dr_rates(f, w), f, rows)
  expect_lt(relative_gap(out[[1]][rows, 1], numeric_if), 1e-6)
})
