stage1 <- function(panel, cells, recipe = imp_recipe(), colmap = 1:4,
                   chunk = 0L) {
  native("C_vask_ia_imp_stage1", panel$core, panel$data, panel$F,
         list(active_cohorts = 1:3, cell_specs = cells), recipe, colmap, chunk)
}

test_that("stage-1 summaries equal weighted least squares on the cell's rows", {
  panel <- imp_panel()
  cells <- list(imp_cell(3, 1, 2), imp_cell(2, 2, 4, L = 1.5), imp_cell(1, 1, 3))
  for (intercept in c(TRUE, FALSE)) {
    recipe <- imp_recipe(intercept)
    out <- stage1(panel, cells, recipe, chunk = 4L)
    expect_named(out, c("cohort_colmax_F", "cell_supports"))
    for (c in seq_along(cells)) {
      cell <- cells[[c]]
      rows <- imp_cell_rows(panel, cell$cohort_index, cell$pair$s_calendar_index,
                            cell$pair$t_calendar_index)
      X <- imp_cell_design(panel, rows$units, 2:3, cell$L, intercept)
      fit <- lm.wfit(X, rows$dy, rows$w)
      rec <- out$cell_supports[[c]]
      expect_named(rec, c("L", "summary", "weight_mass", "n", "sumZ", "sumY", "colmax"))
      S <- if (intercept) rec$summary$raw$factor else rec$summary$factor
      expect_s3_class(rec$summary,
                      if (intercept) "vask_or_pooled_wls_chunk" else "vask_or_wls_summary")
      q <- ncol(X) + 1
      expect_equal(dim(S), c(min(length(rows$units), q), q))
      G <- crossprod(S)
      expect_equal(G, crossprod(sqrt(rows$w) * cbind(X, rows$dy)),
                   tolerance = 1e-12, ignore_attr = TRUE)
      b <- solve(G[-q, -q], G[-q, q])
      expect_equal(unname(b), unname(fit$coefficients), tolerance = 1e-10)
      expect_equal(G[q, q] - sum(b * G[-q, q]), sum(rows$w * fit$residuals^2),
                   tolerance = 1e-10)
      expect_identical(rec$n, length(rows$units))
      expect_equal(rec$weight_mass, sum(rows$w))
      expect_equal(rec$sumY, sum(rows$w * rows$dy))
      expect_equal(rec$sumZ, unname(colSums(rows$w * panel$F[rows$units, 2:3])))
      expect_equal(rec$colmax, unname(apply(abs(panel$F[rows$units, 2:3]), 2, max)))
    }
    for (j in 1:3) {
      units <- which(panel$cohort == j)
      expect_equal(out$cohort_colmax_F[[j]],
                   unname(apply(abs(panel$F[units, 2:3]), 2, max)))
    }
  }
})

test_that("the pooled record accounts for chunks, constants and anchors", {
  panel <- imp_panel()
  recipe <- list(p = 3L, intercept = TRUE, intercept_index = 1L,
                 slope_index = 2:4, slope_columns = c("x1", "x2", "dummy"))
  whole <- stage1(panel, list(imp_cell(2, 1, 4, L = 2)), recipe)$cell_supports[[1]]
  small <- stage1(panel, list(imp_cell(2, 1, 4, L = 2)), recipe, chunk = 3L)$cell_supports[[1]]
  expect_equal(crossprod(small$summary$raw$factor),
               crossprod(whole$summary$raw$factor), tolerance = 1e-12)
  expect_null(small$summary$raw$columns)
  expect_identical(small$summary$columns, recipe$slope_columns)
  expect_identical(small$summary$constant, c(FALSE, FALSE, TRUE))
  expect_identical(small$summary$anchor[3], 2)
  units <- panel$core$cohort_order[panel$cohort[panel$core$cohort_order] == 2]
  found <- panel$present[units, 1] & panel$present[units, 4]
  chunks <- sum(tapply(found, (seq_along(units) - 1) %/% 3, any))
  acc <- small$summary$accounting
  expect_named(acc, c("input_rows", "augmented_cols", "augmented_rows",
                      "max_chunk_merge_rows", "n_compressions"))
  expect_identical(acc$input_rows, small$n)
  expect_identical(acc$augmented_cols, 5L)
  expect_identical(acc$augmented_rows, 5L)
  expect_identical(acc$n_compressions, as.integer(2 * chunks - 1))
  expect_identical(whole$summary$accounting$n_compressions, 1L)
  expect_lte(acc$max_chunk_merge_rows, 5L + 3L)
})

test_that("a cell named by date values equals the one named by positions", {
  panel <- imp_panel()
  by_value <- list(cohort_index = 3L, L = 1, pair = list(s = 2001, t = 2003))
  a <- stage1(panel, list(by_value))$cell_supports[[1]]
  b <- stage1(panel, list(imp_cell(3, 1, 3)))$cell_supports[[1]]
  expect_identical(a, b)
})

test_that("stage 1 answers NULL for unusable or out-of-range input", {
  panel <- imp_panel()
  good <- list(core = panel$core, data = panel$data, F = panel$F,
               cells = list(active_cohorts = 1:3, cell_specs = list(imp_cell(3, 1, 2))),
               recipe = imp_recipe(), colmap = 1:4, chunk = 0L)
  edit <- function(...) {
    out <- good
    l <- list(...)
    out[names(l)] <- l
    out
  }
  core_with <- function(...) modifyList(panel$core, list(...))
  no_common <- panel$data
  no_common$postings$date_count[2] <- 0L
  bad_range <- panel$data
  bad_range$postings$date_end[2] <- 10^6
  bad_obs <- panel$data
  bad_obs$postings$post_obs_index[1] <- 10^6L
  cases <- list(
    "61 slope columns" = edit(recipe = modifyList(imp_recipe(), list(p = 61L))),
    "column map beyond F" = edit(colmap = c(1, 2, 9, 4)),
    "slope index beyond the map" = edit(recipe = modifyList(imp_recipe(), list(slope_index = c(2L, 7L)))),
    "intercept column not 1" = edit(colmap = c(2, 2, 3, 4)),
    "cohort range beyond cohort_order" = edit(core = core_with(cohort_end = c(14L, 27L, 99L))),
    "cohort_order beyond N" = edit(core = core_with(cohort_order = c(99L, panel$core$cohort_order[-1]))),
    "active cohort out of range" = edit(cells = list(active_cohorts = 4L, cell_specs = list())),
    "cell cohort out of range" = edit(cells = list(cell_specs = list(imp_cell(0, 1, 2)))),
    "unresolved pair" = edit(cells = list(cell_specs = list(list(cohort_index = 1L, L = 1, pair = list(s = 1999, t = 2001))))),
    "no common unit" = edit(data = no_common),
    "posting range beyond postings" = edit(data = bad_range),
    "observation index beyond y" = edit(data = bad_obs),
    "F rows differ from N" = edit(F = panel$F[-1, ]),
    "F not double" = edit(F = matrix(1L, 40, 4)),
    "zero weight" = edit(core = core_with(w = replace(panel$w, imp_cell_rows(panel, 3, 1, 2)$units[2], 0))),
    "core not a list" = edit(core = 1)
  )
  for (name in names(cases)) {
    a <- cases[[name]]
    expect_null(native("C_vask_ia_imp_stage1", a$core, a$data, a$F, a$cells,
                       a$recipe, a$colmap, a$chunk), label = name)
  }
  expect_false(is.null(do.call(native, c("C_vask_ia_imp_stage1", unname(good)))))
})

test_that("the design check reports non-finite designs and mismatches", {
  Z <- matrix(c(1, 2, 3, 4, 5, 6), 3)
  ref <- matrix(c(9, 1, 2, 3, 4, 5, 6), 7, 2)
  ref[, 1] <- c(0, 1, 2, 3, 0, 0, 0)
  ref[, 2] <- c(0, 4, 5, 6, 0, 0, 0)
  chk <- function(...) native("C_vask_ia_check_design_matrix", ...)
  expect_identical(chk(Z, ref, 2:4, 1:2), 0L)
  expect_identical(chk(Z, ref, c(2L, 0L, -1L), 1:2), 0L)
  expect_identical(chk(Z, ref, c(2L, 3L, 3L), 1:2), 2L)
  expect_identical(chk(Z, ref, c(2L, 3L, 9L), 1:2), 2L)
  expect_identical(chk(Z, ref, 2:4, c(1L, 3L)), 2L)
  expect_identical(chk(Z, ref, 2:4, c(2L, 1L)), 2L)
  expect_identical(chk(Z, NULL, NULL, NULL), 0L)
  expect_identical(chk(replace(Z, 2, NaN), "anything", 1, 2), 1L)
  expect_null(chk(Z, ref, 2:4, 1L))
  expect_null(chk(Z, ref, c(2, 3, 4), 1:2))
  expect_null(chk(structure(Z, class = "foo"), NULL, NULL, NULL))
  expect_null(chk(1:6, NULL, NULL, NULL))
})

test_that("the sign check accepts exactly the matrices of signs", {
  sgn <- function(x) native("C_vask_ia_check_sign_matrix", x)
  expect_true(sgn(c(1L, -1L, 1L)))
  expect_true(sgn(matrix(c(1, -1, -1, 1), 2)))
  expect_true(sgn(numeric(0)))
  expect_false(sgn(c(1, 0)))
  expect_false(sgn(c(1, NA)))
  expect_false(sgn(c(1, NaN)))
  expect_false(sgn(c(TRUE, TRUE)))
  expect_false(sgn("1"))
})

test_that("stage 1 and the checks never raise on hostile arguments", {
  panel <- imp_panel()
  args <- list(panel$core, panel$data, panel$F,
               list(active_cohorts = 1:3, cell_specs = list(imp_cell(3, 1, 2))),
               imp_recipe(), 1:4, 0L)
  before <- args
  for (i in seq_along(args)) {
    for (v in hostile_values()) {
      a <- args
      a[i] <- list(v)
      expect_null(caught(do.call(native, c("C_vask_ia_imp_stage1", a))))
    }
  }
  expect_identical(args, before)
  for (v in hostile_values()) {
    expect_null(caught(native("C_vask_ia_check_sign_matrix", v)))
    expect_null(caught(native("C_vask_ia_check_design_matrix", v, v, v, v)))
  }
})
