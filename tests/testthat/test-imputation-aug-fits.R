test_that("each block's fit is the selection routine's fit of that block on the same panel", {
  f <- sel_fixture()
  cells <- lapply(1:3, sel_pair_cell)
  blocks <- list(list(cell_ids = c(3L, 1L)), list(cell_ids = 2), list(cell_ids = 1:3))
  description <- list(has_intercept = TRUE, slope_cols = 2L)
  for (flag in c(0, 1)) {
    control <- c(0, flag, 1e-12, 50)
    r <- aug_fits(f, cells, blocks, description, control)
    expect_length(r, 3L)
    expect_identical(lengths(r), c(11L, 7L, 11L))
    for (b in seq_along(blocks)) {
      expect_identical(r[[b]], aug_fit_reference(f, cells, blocks[[b]]$cell_ids,
                                                 description, control))
    }
  }
  # The state with its own cohort_index and rho gives the same fits.
  expect_identical(aug_fits(f, cells, blocks, description, c(0, 1, 1e-12, 50),
                            state = f$state),
                   aug_fits(f, cells, blocks, description, c(0, 1, 1e-12, 50)))
})

test_that("a period block reads date membership with the singleton units", {
  f <- sel_fixture()
  cells <- lapply(1:3, function(c) list(cohort = c, date_spec = list(calendar_index = 4L)))
  description <- list(has_intercept = TRUE, slope_cols = 2L)
  control <- c(1, 0, 1e-12, 50)
  r <- aug_fits(f, cells, list(list(cell_ids = 1:3)), description, control)
  expect_identical(r[[1]], aug_fit_reference(f, cells, 1:3, description, control))
  st <- f$state
  rows <- which(st$U)
  cell <- factor(st$cohort_index[rows])
  X <- cbind(model.matrix(~ 0 + cell), st$Z[rows, 2])
  g <- sel_glm(X, as.double(f$seen[f$row_unit[rows], 4]), st$w[rows])
  expect_equal(c(r[[1]][[1]], r[[1]][[2]]), unname(coef(g)), tolerance = 1e-8)
  # Without the singleton tables a singleton row is never observed: the fit
  # then differs from the one that sees them.
  f1 <- f
  f1$owner$n_singleton_units <- NULL
  expect_false(identical(aug_fits(f1, cells, list(list(cell_ids = 1:3)), description,
                                  control), r))
})

test_that("block fits equal glm with per-cell intercepts and shared slopes", {
  f <- sel_fixture()
  st <- f$state
  tr <- sel_truth(f, 1L, 4L)
  cells <- lapply(1:3, function(c) sel_pair_cell(c, 1L, 4L))
  r <- aug_fits(f, cells, list(list(cell_ids = c(2L, 3L)), list(cell_ids = 1L)),
                list(has_intercept = TRUE, slope_cols = 2L), c(0, 0, 1e-12, 50))
  rows <- which(st$U & st$cohort_index %in% 2:3)
  cell <- factor(st$cohort_index[rows], levels = 2:3)
  X <- cbind(model.matrix(~ 0 + cell), st$Z[rows, 2])
  g <- sel_glm(X, as.double(tr$present[rows]), st$w[rows])
  expect_equal(c(r[[1]][[1]], r[[1]][[2]]), unname(coef(g)), tolerance = 1e-8)
  rows1 <- which(st$U & st$cohort_index == 1)
  g1 <- sel_glm(st$Z[rows1, ], as.double(tr$present[rows1]), st$w[rows1])
  expect_equal(r[[2]][[1]], unname(coef(g1)), tolerance = 1e-8)
  # Slopes without intercepts: one logit on the slope column alone.
  r0 <- aug_fits(f, cells, list(list(cell_ids = c(2L, 3L))),
                 list(has_intercept = FALSE, slope_cols = 1:2), c(0, 0, 1e-12, 50))
  g0 <- sel_glm(st$Z[rows, ], as.double(tr$present[rows]), st$w[rows])
  expect_length(r0[[1]][[1]], 0L)
  expect_equal(r0[[1]][[2]], unname(coef(g0)), tolerance = 1e-8)
})

test_that("unusable controls, blocks, columns and separated data return NULL", {
  f <- sel_fixture()
  st <- f$state
  tr <- sel_truth(f, 2L, 4L)
  sep <- aug_fit_state(f)
  sep$Z[, 2] <- ifelse(tr$present, 1, 0)  # positive exactly where observed
  wide <- aug_fit_state(f)
  wide$Z <- cbind(st$Z, matrix(rnorm(length(st$w) * 127), length(st$w)))
  cells <- lapply(1:3, sel_pair_cell)
  good <- list(cells = cells, blocks = list(list(cell_ids = 1:3), list(cell_ids = 2L)),
               description = list(has_intercept = TRUE, slope_cols = 2L),
               control = c(0, 0, 1e-10, 50), state = aug_fit_state(f))
  expect_length(do.call(aug_fits, c(list(f), good)), 2L)
  edit <- function(...) {
    changed <- good
    changed[names(list(...))] <- list(...)
    changed
  }
  cases <- list(
    control_short = edit(control = c(0, 0, 1e-10)),
    control_list = edit(control = list(0, 0, 1e-10, 50)),
    control_integer = edit(control = c(0L, 0L, 1L, 50L)),
    single_nan = edit(control = c(NaN, 0, 1e-10, 50)),
    flag_fraction = edit(control = c(0, 0.5, 1e-10, 50)),
    flag_inf = edit(control = c(0, Inf, 1e-10, 50)),
    tol_zero = edit(control = c(0, 0, 0, 50)),
    tol_nan = edit(control = c(0, 0, NaN, 50)),
    tol_inf = edit(control = c(0, 0, Inf, 50)),
    max_iter_zero = edit(control = c(0, 0, 1e-10, 0)),
    max_iter_huge = edit(control = c(0, 0, 1e-10, 2^31)),
    max_iter_fraction = edit(control = c(0, 0, 1e-10, 2.5)),
    one_iteration = edit(control = c(0, 0, 1e-14, 1)),
    cell_id_zero = edit(blocks = list(list(cell_ids = c(0L, 1L)))),
    cell_id_beyond = edit(blocks = list(list(cell_ids = c(1L, 4L)))),
    cell_id_single_beyond = edit(blocks = list(list(cell_ids = 4L))),
    cell_id_na = edit(blocks = list(list(cell_ids = c(1L, NA)))),
    cell_id_fraction = edit(blocks = list(list(cell_ids = c(1, 2.5)))),
    cell_ids_empty = edit(blocks = list(list(cell_ids = integer(0)))),
    cell_ids_missing = edit(blocks = list(list(cells = 1:2))),
    block_not_list = edit(blocks = list(1:3)),
    blocks_not_list = edit(blocks = 1:3),
    slope_beyond_Z = edit(description = list(has_intercept = TRUE, slope_cols = 3L)),
    slope_double = edit(description = list(has_intercept = TRUE, slope_cols = 2)),
    no_columns = edit(description = list(has_intercept = FALSE, slope_cols = integer(0))),
    slopes_129 = edit(description = list(has_intercept = TRUE, slope_cols = rep(2L, 129))),
    Z_129_columns = edit(state = wide),
    separation = edit(state = sep),
    duplicated_slope = edit(description = list(has_intercept = TRUE, slope_cols = c(2L, 2L))),
    one_sided_cell = edit(cells = list(sel_pair_cell(1L, 1L, 99L), sel_pair_cell(2L)),
                          blocks = list(list(cell_ids = 1:2)))
  )
  for (case in names(cases)) {
    expect_null(do.call(aug_fits, c(list(f), cases[[case]])), label = case)
  }
  # A late block's failure refuses the whole call.
  expect_null(do.call(aug_fits, c(list(f), edit(blocks = list(list(cell_ids = 1:3),
                                                          list(cell_ids = 4L))))))
  # 128 slope columns of a 128-column Z are within the limit (and then fail
  # only numerically, on the duplicated column).
  wide$Z <- wide$Z[, 1:128]
  expect_null(do.call(aug_fits, c(list(f), edit(state = wide,
                                                description = list(has_intercept = TRUE,
                                                                   slope_cols = 2:128)))))
  expect_length(do.call(aug_fits, c(list(f), edit(state = wide,
                                                 blocks = list(list(cell_ids = 1:3))))), 1L)
})

test_that("the block fits never raise and leave their arguments unchanged", {
  f <- sel_fixture()
  args <- list(state = aug_fit_state(f), data = f$owner,
               cells = lapply(1:3, sel_pair_cell),
               blocks = list(list(cell_ids = 1:3), list(cell_ids = 2L)),
               description = list(has_intercept = TRUE, slope_cols = 2L),
               control = c(0, 1, 1e-10, 50))
  expect_identical(sel_hostile_sweep("C_vask_ia_fit_sel_blocks", args), character(0))
  for (name in c("state", "data")) {
    for (element in names(args[[name]])) {
      for (value in hostile_values()) {
        call_args <- args
        call_args[[name]][element] <- list(value)
        before <- call_args
        outcome <- tryCatch({
          do.call(native, c(list("C_vask_ia_fit_sel_blocks"), unname(call_args)))
          "returned"
        }, condition = function(c) conditionMessage(c))
        expect_identical(outcome, "returned", label = paste(name, element))
        expect_identical(call_args, before)
      }
    }
  }
})
