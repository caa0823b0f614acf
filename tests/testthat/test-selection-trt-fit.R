test_that("the outcome-adjusted treatment fit reports adjusted means and design means", {
  f <- sel_fixture()
  base <- sel_run_blocks(f)
  or_record <- list(L = 1.5, alpha = 0.2, has_icpt = TRUE, beta = 0.3)
  tf3 <- native("C_vask_sel_trt_fit", 3L, base$panel, base$spec, base$backend, NULL,
                NULL, or_record, list(Z_a = f$Z_a, or_idx = 2L), c(1e-14, 100))
  tf2 <- base$tf
  expect_identical(tf3[1:3], tf2[1:3])
  st <- f$state
  rows <- tf2[[9]]
  m <- tf2[[10]][, 3]
  D <- as.double(st$cohort_index[rows] == 1)
  eta <- drop(f$Z_a[st$a_index[rows], ] %*% tf2[[1]])
  a <- D * m; b <- (1 - D) * m * exp(eta)
  dy <- sel_truth(f, 2L, 4L)$dy[rows]
  Lx <- 1.5 * f$Z_a[st$a_index[rows], 2]
  e <- dy - (Lx * 0.3 + 0.2)
  adj_t <- sum(a * e) / sum(a); adj_c <- sum(b * e) / sum(b)
  raw_t <- sum(a * dy) / sum(a); raw_c <- sum(b * dy) / sum(b)
  dbar <- c(sum(a * Lx) / sum(a), sum(b * Lx) / sum(b))
  expect_equal(tf3[[7]], c(adj_t, adj_c, sum(a) / st$N, sum(b) / st$N, adj_t, adj_c,
                           adj_t - adj_c, raw_t, raw_c, raw_t - raw_c, adj_t,
                           raw_t - raw_c - (dbar[1] - dbar[2]) * 0.3), tolerance = 1e-12)
  expect_equal(tf3[[12]], dbar[1]); expect_equal(tf3[[13]], dbar[2])
  expect_equal(tf3[[14]], dbar[1] - dbar[2])
  expect_null(tf2[[12]])
  clip <- tf2[[8]]
  expect_named(clip, c("eps", "p_min", "p_max", "p_clip_max", "p_n", "p_capped",
                       "p_capped_ctrl", "q_min", "q_max", "q_floor_min", "q_n",
                       "q_floored", "w_max"))
  expect_identical(clip$q_min, min(tf2[[10]][, 2]))
  expect_identical(clip$w_max, max(m))
  expect_identical(clip$p_n, as.double(length(rows)))
  # or_idx outside the design, or a beta of the wrong length, is refused.
  bad <- list(list(Z_a = f$Z_a, or_idx = 4L), list(Z_a = f$Z_a, or_idx = c(1L, 2L)),
              list(Z_a = f$Z_a))
  for (design in bad) {
    expect_null(native("C_vask_sel_trt_fit", 3L, base$panel, base$spec, base$backend,
                       NULL, NULL, or_record, design, c(1e-14, 100)))
  }
})

test_that("observer channels carry 1/q and the period scores of each observed row", {
  f <- sel_fixture()
  base <- sel_run_blocks(f, independent = TRUE)
  channels <- list(D = 12L, pair_channels = list(c(9L, 1L, 2L), c(10L, 3L, 4L),
                                                 c(11L, 5L, 6L)))
  ch <- native("C_vask_sel_trt_fit", 4L, base$panel, base$spec, base$backend, channels,
               NULL, NULL, NULL, NULL)
  tf <- base$tf
  expect_identical(ch[[1]], tf[[9]])
  expect_identical(ch[[3]], tf[[10]][, 3])
  expect_identical(ch[[5]], tf[[10]][, 2])
  expect_identical(ch[[7]], c(1L, 2L, 5L, 6L, 9L, 11L))
  M <- ch[[4]]
  treated <- ch[[2]] == 1L
  expect_equal(M[treated, 5], 1 / ch[[5]][treated])
  expect_identical(M[treated, 6], numeric(sum(treated)))
  expect_true(all(M[, 1:4] <= 0))
  bad <- list(list(D = 10L, pair_channels = channels$pair_channels),
              list(D = 12L, pair_channels = list(1L, 2L, 3L)),
              list(D = -1L, pair_channels = channels$pair_channels))
  for (rec in bad) {
    expect_null(native("C_vask_sel_trt_fit", 4L, base$panel, base$spec, base$backend,
                       rec, NULL, NULL, NULL, NULL))
  }
})

test_that("the support collection gathers the weighted rows and factors the centred slopes", {
  f <- sel_fixture()
  base <- sel_run_blocks(f)
  design <- list(Z_a = f$Z_a, slope_idx = c(1L, 2L, 3L), icpt_flag = TRUE,
                 icpt_col = 1L, L_val = 2)
  support <- list(cohort = 3L, pair = base$spec$pair, selection_id = 3L)
  out <- native("C_vask_sel_support_collect", 2L, base$panel, support, base$backend,
                NULL, 64L, NULL, design)
  st <- f$state
  tf <- base$tf
  keep <- st$cohort_index[tf[[9]]] == 3
  rows <- tf[[9]][keep]
  w <- tf[[10]][keep, 3]
  expect_identical(out[[2]], rows)
  expect_identical(out[[1]], st$a_index[rows])
  expect_identical(out[[3]], seq_along(st$w) %in% rows)
  expect_equal(out[[4]], w)
  dy <- sel_truth(f, 2L, 4L)$dy[rows]
  expect_equal(out[[5]], dy)
  expect_equal(out[[6]], c(length(rows), sum(w), sum(w * dy), length(rows), st$N))
  X <- 2 * f$Z_a[st$a_index[rows], 2:3]
  Xc <- sqrt(w) * sweep(X, 2, colSums(w * X) / sum(w))
  fit <- out[[7]]
  expect_equal(crossprod(fit$R), crossprod(Xc[, fit$pivot]), tolerance = 1e-12)
  expect_identical(names(out[[8]]), c("eps", "q_min", "q_max", "q_floor_min", "q_n",
                                      "q_floored", "w_max"))
  # Without selection models (mode 3) the rows keep their state weights.
  plain <- native("C_vask_sel_support_collect", 3L, base$panel, support, NULL, NULL,
                  64L, NULL, design)
  expect_identical(plain[[2]], rows)
  expect_identical(plain[[4]], st$w[rows])
  refused <- list(
    slope_outside = list(2L, support, modifyList(design, list(slope_idx = 4L)), 64L),
    chunk_zero = list(2L, support, design, 0L),
    chunk_fraction = list(2L, support, design, 2.5),
    cohort_outside = list(2L, modifyList(support, list(cohort = 4L)), design, 64L),
    pair_cohort_outside = list(2L, modifyList(support, list(selection_id = 9L)), design, 64L),
    mode_four = list(4L, support, design, 64L),
    L_nan = list(2L, support, modifyList(design, list(L_val = NaN)), 64L)
  )
  for (case in names(refused)) {
    a <- refused[[case]]
    expect_null(native("C_vask_sel_support_collect", a[[1]], base$panel, a[[2]],
                       base$backend, NULL, a[[4]], NULL, a[[3]]), label = case)
  }
})

test_that("treatment fits refuse unusable specs, controls and observer counts", {
  f <- sel_fixture()
  base <- sel_run_blocks(f)
  call <- function(spec = base$spec, control = c(1e-14, 100), mode = 2L,
                   design = list(Z_a = f$Z_a))
    native("C_vask_sel_trt_fit", mode, base$panel, spec, base$backend, NULL, NULL,
           NULL, design, control)
  expect_false(is.null(call()))
  edit <- function(field, value) { s <- base$spec; s[[field]] <- value; s }
  refused <- list(
    observers_short = list(spec = edit("n_observers", base$spec$n_observers - 1L)),
    cohort_outside = list(spec = edit("cohorts", c(1L, 4L))),
    ids_short = list(spec = edit("selection_ids", 1L)),
    pair_cohort_outside = list(spec = edit("selection_ids", c(1L, 7L))),
    max_iter_nan = list(control = c(1e-14, NaN)),
    max_iter_fraction = list(control = c(1e-14, 2.5)),
    max_iter_huge = list(control = c(1e-14, 2^31)),
    tol_negative = list(control = c(-1, 100)),
    mode_nan = list(mode = NaN),
    mode_fraction = list(mode = 1.5),
    trt_idx_outside = list(design = list(Z_a = f$Z_a, trt_idx = 4L)),
    no_design = list(design = list())
  )
  for (case in names(refused)) expect_null(do.call(call, refused[[case]]), label = case)
})

test_that("a recipe restating the state gives the same treatment fit and influence", {
  f <- sel_fixture()
  base <- sel_run_blocks(f)
  st <- f$state
  rec <- sel_recipe(f)
  # The recipe's x design is static: one row per state row.
  rec$designs$x <- list(kind = "static", static = f$Z_a[pmax(st$a_index, 1L), ])
  keyed <- base$backend
  keyed$cells <- lapply(keyed$cells, function(cell) c(cell, list(reference = 1L)))
  keyed$pair_cohorts <- lapply(keyed$pair_cohorts, function(pc) c(pc, list(reference = 1L)))
  keyed$block_specs <- list(list(reference = 1L))
  spec <- base$spec
  spec$reference <- 1L
  tf <- native("C_vask_sel_trt_fit", 2L, base$panel, spec, keyed, NULL, rec, NULL,
               list(), c(1e-14, 100))
  expect_equal(tf[1:11], base$tf[1:11], tolerance = 1e-13)
  ups <- sel_upstream_ids(base$backend, spec$cohorts)
  bundle <- function(backend, spec, tf)
    list(selection_backend = backend, up_map = sel_up_map(backend),
         treatment_specs = list(spec), treatments = list(sel_treatment_record(tf, ups)),
         links = list(list(model = 1L)))
  rows <- seq_along(st$w)
  up_map <- sel_up_map(keyed)
  up_map$rates_ref <- c(1L, 1L, 1L)
  b_keyed <- bundle(keyed, spec, tf)
  b_keyed$up_map <- up_map
  plain <- native("C_vask_sel_if_chunk", 2L, bundle(base$backend, base$spec, base$tf),
                  base$panel, f$Z_a, NULL, rows, 1L, list(uids = 1:7, tids = 1L), NULL)
  with_recipe <- native("C_vask_sel_if_chunk", 2L, b_keyed, base$panel, NULL, rec, rows,
                        1L, list(uids = 1:7, tids = 1L), NULL)
  expect_equal(with_recipe[[1]], plain[[1]], tolerance = 1e-12)
})

test_that("the support collection with single-cell fits weights rows as the treatment fit does", {
  f <- sel_fixture()
  run <- sel_run_single_cell(f)
  support <- list(cohort = 3L, pair = run$spec$pair, selection_id = 3L)
  out <- native("C_vask_sel_support_collect", 1L, run$panel, support, run$fits, NULL,
                16L, NULL, list(Z_a = f$Z_a, slope_idx = 2L))
  keep <- f$state$cohort_index[run$tf[[9]]] == 3
  expect_identical(out[[2]], run$tf[[9]][keep])
  expect_equal(out[[4]], run$tf[[10]][keep, 3], tolerance = 1e-15)
  expect_null(native("C_vask_sel_support_collect", 1L, run$panel, support, NULL, NULL,
                     16L, NULL, list(Z_a = f$Z_a, slope_idx = 2L)))
})
