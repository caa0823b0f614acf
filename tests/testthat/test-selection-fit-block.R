test_that("a pair cell fit equals glm on the cohort's weighted presence", {
  f <- sel_fixture()
  st <- f$state
  tr <- sel_truth(f, 2L, 4L)
  for (mode in 2:3) {
    block <- list(has_intercept = TRUE, slope_cols = 2L)
    r <- native("C_vask_sel_fit_block", sel_panel(f), sel_pair_cell(2L), NULL,
                block, NULL, c(mode, 0, 1e-12, 50))
    rows <- which(st$cohort_index == 2 & st$U)
    g <- sel_glm(st$Z[rows, ], as.double(tr$present[rows]), st$w[rows])
    expect_equal(r[[1]], unname(coef(g)), tolerance = 1e-9)
    mu <- plogis(drop(st$Z[rows, ] %*% r[[1]]))
    W <- mu * (1 - mu) * st$w[rows]
    H <- crossprod(st$Z[rows, ], W * st$Z[rows, ]) / st$N
    expect_equal(r[[2]], chol(H), tolerance = 1e-12)
    expect_equal(r[[4]], sum(tr$present[rows] * st$w[rows]) / (st$mass_U[2] * st$N))
    expect_equal(r[[5]], r[[4]] / st$a[2])
    expect_equal(r[[6]], sum(W) / st$N, tolerance = 1e-12)
    if (mode == 2) {
      expect_equal(r[[7]], matrix(sum(W * st$Z[rows, 2]) / sum(W), 1, 1))
    } else {
      expect_identical(r[[7]], numeric(0))
    }
  }
  no_icpt <- native("C_vask_sel_fit_block", sel_panel(f), sel_pair_cell(2L), NULL,
                    list(has_intercept = FALSE, slope_cols = 2L), NULL, c(2, 0, 1e-12, 50))
  expect_identical(dim(no_icpt[[7]]), c(1L, 0L))
})

test_that("a block fit equals glm with one intercept per cell and shared slopes", {
  f <- sel_fixture()
  st <- f$state
  tr <- sel_truth(f, 2L, 4L)
  cells <- lapply(1:3, sel_pair_cell)
  r <- native("C_vask_sel_fit_block", sel_panel(f), cells, c(3L, 1L),
              list(has_intercept = TRUE, slope_cols = 2L), NULL, c(1, 0, 1e-12, 50))
  expect_length(r, 11L)
  rows <- which(st$U & st$cohort_index %in% c(3, 1))
  cell <- factor(st$cohort_index[rows], levels = c(3, 1))
  X <- cbind(model.matrix(~ 0 + cell), st$Z[rows, 2])
  g <- sel_glm(X, as.double(tr$present[rows]), st$w[rows])
  expect_equal(c(r[[1]], r[[2]]), unname(coef(g)), tolerance = 1e-9)
  eta <- drop(X %*% c(r[[1]], r[[2]]))
  W <- plogis(eta) * (1 - plogis(eta)) * st$w[rows]
  SW <- tapply(W, cell, sum)
  xbar <- tapply(W * st$Z[rows, 2], cell, sum) / SW
  expect_equal(r[[3]], as.vector(SW) / st$N, tolerance = 1e-12)
  expect_equal(r[[4]], matrix(as.vector(xbar), 2, 1), tolerance = 1e-12)
  centred <- (st$Z[rows, 2] - xbar[cell]) * sqrt(W)
  expect_equal(abs(r[[5]][1, 1]), sqrt(sum(centred^2)), tolerance = 1e-12)
  observed <- tapply(tr$present[rows] * st$w[rows], cell, sum)
  expect_equal(r[[6]], as.vector(observed) / (st$mass_U[c(3, 1)] * st$N))
  expect_equal(r[[7]], r[[6]] / st$a[c(3, 1)])
  expect_identical(r[[9]], as.double(length(rows)))
  expect_identical(r[[10]], 1e-12)
  expect_equal(r[[11]], abs(r[[5]][1, 1]) * 1e-12)
})

test_that("a block without slopes fits each cell's logit of its weighted response mean", {
  f <- sel_fixture()
  st <- f$state
  tr <- sel_truth(f, 1L, 3L)
  cells <- lapply(1:3, function(c) sel_pair_cell(c, 1L, 3L))
  r <- native("C_vask_sel_fit_block", sel_panel(f), cells, 1:3,
              list(has_intercept = TRUE, slope_cols = integer(0)), NULL,
              c(1, 0, 1e-12, 50))
  share <- sapply(1:3, function(c) {
    k <- st$U & st$cohort_index == c
    sum(tr$present[k] * st$w[k]) / sum(st$w[k])
  })
  expect_equal(r[[1]], qlogis(share), tolerance = 1e-10)
  expect_identical(dim(r[[5]]), c(0L, 0L))
  expect_identical(r[[11]], 0)
})

test_that("a period block reads date membership, singleton units included", {
  f <- sel_fixture()
  st <- f$state
  cells <- lapply(1:3, function(c) list(cohort = c, date_spec = list(calendar_index = 4L)))
  r <- native("C_vask_sel_fit_block", sel_panel(f), cells, 1:3,
              list(has_intercept = TRUE, slope_cols = 2L), NULL, c(1, 1, 1e-12, 50))
  rows <- which(st$U)
  cell <- factor(st$cohort_index[rows])
  X <- cbind(model.matrix(~ 0 + cell), st$Z[rows, 2])
  g <- sel_glm(X, as.double(f$seen[f$row_unit[rows], 4]), st$w[rows])
  expect_equal(c(r[[1]], r[[2]]), unname(coef(g)), tolerance = 1e-9)
})

test_that("the reported tolerance is tol / 1000 clamped to [1e-12, 1e-7]", {
  f <- sel_fixture()
  cells <- lapply(1:3, sel_pair_cell)
  tol_of <- function(tol) native("C_vask_sel_fit_block", sel_panel(f), cells, 1:3,
                                 list(has_intercept = TRUE, slope_cols = 2L), NULL,
                                 c(1, 0, tol, 200))[[10]]
  expect_identical(tol_of(1e-8), 1e-8 / 1000)
  expect_identical(tol_of(1), 1e-7)
  expect_identical(tol_of(1e-10), 1e-12)
})

test_that("unusable controls, cells, slope columns and separated data return NULL", {
  f <- sel_fixture()
  st <- f$state
  P <- sel_panel(f)
  cells <- lapply(1:3, sel_pair_cell)
  block <- list(has_intercept = TRUE, slope_cols = 2L)
  call <- function(cells = lapply(1:3, sel_pair_cell), ids = 1:3, blk = block,
                   control = c(1, 0, 1e-10, 50), panel = P)
    native("C_vask_sel_fit_block", panel, cells, ids, blk, NULL, control)
  expect_false(is.null(call()))
  sep <- f
  tr <- sel_truth(f, 2L, 4L)
  sep$state$Z[, 2] <- ifelse(tr$present, 1, 0)  # positive exactly where observed
  both <- f
  both$state$Z <- cbind(1, st$Z[, 2], st$Z[, 2])
  all_seen <- f$owner
  refused <- list(
    mode_nan = list(control = c(NaN, 0, 1e-10, 50)),
    mode_fraction = list(control = c(1.5, 0, 1e-10, 50)),
    mode_four = list(control = c(4, 0, 1e-10, 50)),
    max_iter_inf = list(control = c(1, 0, 1e-10, Inf)),
    max_iter_huge = list(control = c(1, 0, 1e-10, 2^31)),
    max_iter_fraction = list(control = c(1, 0, 1e-10, 2.5)),
    max_iter_zero = list(control = c(1, 0, 1e-10, 0)),
    tol_zero = list(control = c(1, 0, 0, 50)),
    single_nan = list(control = c(1, NaN, 1e-10, 50)),
    list_mode_nan = list(control = list(NaN, 0L, 1e-10, 50L)),
    short_control = list(control = c(1, 0, 1e-10)),
    cell_id_outside = list(ids = c(1L, 4L)),
    cell_id_na = list(ids = c(1L, NA)),
    double_ids = list(ids = c(1, 2)),
    slope_outside = list(blk = list(has_intercept = TRUE, slope_cols = 3L)),
    slope_zero = list(blk = list(has_intercept = TRUE, slope_cols = 0L)),
    no_columns = list(blk = list(has_intercept = FALSE, slope_cols = integer(0))),
    cohort_outside = list(cells = list(sel_pair_cell(4L)), ids = 1L),
    pair_na = list(cells = list(sel_pair_cell(1L, NA_integer_, 4L)), ids = 1L),
    one_sided_cell = list(cells = list(sel_pair_cell(1L, 1L, 99L)), ids = 1L),
    separation = list(panel = sel_panel(sep)),
    duplicated_slope = list(panel = sel_panel(both),
                            blk = list(has_intercept = TRUE, slope_cols = 2:3)),
    one_iteration = list(control = c(1, 0, 1e-14, 1))
  )
  for (case in names(refused)) {
    expect_null(do.call(call, refused[[case]]), label = case)
  }
  # Cell mode: the slope columns whose means mode 2 reports lie in 1..p.
  cell_call <- function(blk, mode = 2)
    native("C_vask_sel_fit_block", P, sel_pair_cell(1L), NULL, blk, NULL,
           c(mode, 0, 1e-10, 50))
  expect_null(cell_call(list(has_intercept = TRUE, slope_cols = 3L)))
  expect_null(cell_call(list(has_intercept = TRUE, slope_cols = c(2L, NA))))
  expect_false(is.null(cell_call(list(has_intercept = TRUE, slope_cols = 3L), 3)))
})

test_that("selection routines never raise and leave their arguments unchanged", {
  f <- sel_fixture()
  P <- sel_panel(f)
  valid <- list(
    C_vask_sel_fit_block = list(panel = P, cells = lapply(1:3, sel_pair_cell),
                                cell_ids = 1:3,
                                block = list(has_intercept = TRUE, slope_cols = 2L),
                                recipe = NULL, control = c(1, 0, 1e-10, 50)),
    C_vask_sel_ref_lookup = list(x = c(3, 5), table = c(1, 3, 5)),
    C_vask_sel_ref_slice = list(mode = 2L, index = 3L, bounds = c(100, 10),
                                keys = c(101, 103), values = matrix(1:4 + 0, 2),
                                cols = 1L),
    C_vask_sel_date_rows = list(rows = 1:5, a_index = f$state$a_index,
                                post_a_index = f$owner$postings$post_a_index,
                                range = c(1L, 10L), singletons = NULL, date = 1L)
  )
  for (routine in names(valid)) {
    expect_identical(sel_hostile_sweep(routine, valid[[routine]]), character(0))
  }
})

test_that("a recipe restating the state gives the state's fits, and bad recipes are refused", {
  f <- sel_fixture()
  P <- sel_panel(f)
  rec <- sel_recipe(f)
  cells <- lapply(1:3, function(c) sel_pair_cell(c, reference = 1L))
  blk <- list(has_intercept = TRUE, slope_cols = 2L)
  plain <- native("C_vask_sel_fit_block", P, cells, 1:3, blk, NULL, c(1, 0, 1e-12, 50))
  keyed <- native("C_vask_sel_fit_block", P, cells, 1:3, blk, rec, c(1, 0, 1e-12, 50))
  expect_identical(keyed, plain)
  cell_plain <- native("C_vask_sel_fit_block", P, cells[[2]], NULL, NULL, NULL, c(3, 0, 1e-12, 50))
  cell_keyed <- native("C_vask_sel_fit_block", P, cells[[2]], NULL, NULL, rec, c(3, 0, 1e-12, 50))
  expect_identical(cell_keyed, cell_plain)
  edit <- function(x, path, value) { x[[path]] <- value; x }
  bad <- list(
    N_zero = edit(rec, "N", 0),
    short_weight_index = edit(rec, c("recipes", "weight_index"), numeric(0)),
    weight_lengths = edit(rec, "w", rec$w[-1]),
    no_role = edit(rec, "role_slot", c(t = "sel")),
    role_missing = edit(rec, "role_slot", c(s = "nothing")),
    dated_keys_short = edit(rec, c("designs", "sel", "keys"), rec$designs$sel$keys[-1]),
    static_not_matrix = edit(rec, c("designs", "x", "static"), 1:3),
    key_absent = edit(rec, "weight_keys", rec$weight_keys + 0.5),
    slot_na = edit(rec, c("recipes", "design_index"), NA_integer_),
    stats_missing = edit(rec, "stats", NULL)
  )
  for (case in names(bad)) {
    expect_null(native("C_vask_sel_fit_block", P, cells, 1:3, blk, bad[[case]],
                       c(1, 0, 1e-12, 50)), label = case)
  }
  # A reference outside the recipe's slots is refused, not used as an index.
  far <- lapply(1:3, function(c) sel_pair_cell(c, reference = 2L))
  expect_null(native("C_vask_sel_fit_block", P, far, 1:3, blk, rec, c(1, 0, 1e-12, 50)))
})
