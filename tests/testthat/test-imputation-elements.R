# Hostile entries written into the index arrays of the records: every call
# must return (a result or NULL) without raising and without reading outside
# a vector, and leave its arguments untouched.
# Paths mix names and positions ("groups", 2, "fit"): numbers index lists.
get_in <- function(x, path) {
  for (p in path) x <- x[[if (grepl("^[0-9]+$", p)) as.integer(p) else p]]
  x
}
set_in <- function(x, path, value) {
  if (length(path) == 0) return(value)
  p <- path[1]
  key <- if (grepl("^[0-9]+$", p)) as.integer(p) else p
  x[[key]] <- set_in(x[[key]], path[-1], value)
  x
}

sweep_elements <- function(call, records, paths) {
  before <- records
  for (path in paths) {
    x <- get_in(records, path)
    n <- length(x)
    for (at in unique(c(1L, (n + 1L) %/% 2L, n))) {
      for (v in hostile_indices(n)) {
        y <- x
        y[at] <- v
        r <- set_in(records, path, y)
        expect_null(caught(call(r)), label = paste(paste(path, collapse = "$"), at, v))
      }
    }
  }
  expect_identical(records, before)
}

test_that("stage 1 survives hostile index entries", {
  panel <- imp_panel()
  records <- list(core = panel$core, data = panel$data, recipe = imp_recipe(),
                  colmap = 1:4,
                  cells = list(active_cohorts = 1:3,
                               cell_specs = list(imp_cell(3, 1, 2), imp_cell(1, 2, 4))))
  call <- function(r) native("C_vask_ia_imp_stage1", r$core, r$data, panel$F, r$cells,
                             r$recipe, r$colmap, 3L)
  sweep_elements(call, records, list(
    c("core", "cohort_order"), c("core", "cohort_start"), c("core", "cohort_end"),
    c("core", "a_index"), c("data", "postings", "date_start"),
    c("data", "postings", "date_end"), c("data", "postings", "date_count"),
    c("data", "postings", "post_a_index"), c("data", "postings", "post_obs_index"),
    "colmap", c("recipe", "slope_index"), c("cells", "active_cohorts")))
})

test_that("the influence chunk survives hostile index entries", {
  panel <- imp_panel(seed = 3, N = 60)
  est <- imp_estimator(panel)
  records <- list(core = est$core, data = panel$data, spec = est$spec, rows = 1:60,
                  ids = list(cids = 1:3, gids = 1:2, bids = 1L, tids = 1L))
  call <- function(r) native("C_vask_ia_imp_if_chunk", r$spec, r$core, r$data, panel$F,
                             r$rows, 1L, r$ids, "plain")
  sweep_elements(call, records, list(
    c("core", "cohort_index"), c("core", "a_index"), "rows",
    c("data", "postings", "date_start"), c("data", "postings", "date_end"),
    c("data", "postings", "post_a_index"), c("data", "postings", "post_obs_index"),
    c("ids", "cids"), c("ids", "gids"), c("ids", "tids"),
    c("spec", "groups", 1, "kept_cols_F"), c("spec", "groups", 2, "cell_ids"),
    c("spec", "groups", 2, "fit", "pivot"), c("spec", "shared_or", "kept_cols_F"),
    c("spec", "shared_or", "blocks", 1, "control_cell_ids"),
    c("spec", "treatments", 1, "all_cohort_indices"),
    c("spec", "treatment_recipe", "index"),
    c("spec", "links", 1, "control_cohort_indices"),
    c("spec", "links", 1, "control_cell_ids")))
})

test_that("stage 2 and forcing survive hostile index entries", {
  panel <- imp_panel()
  cells <- list(imp_cell(3, 1, 2), imp_cell(2, 2, 4, L = 2))
  fits <- list(list(alpha = 0.25, kept_cols_F = 2:3, beta = c(0.5, -1), keep = 1:2),
               list(alpha = -0.5, kept_cols_F = 3L, beta = 0.75, keep = 2L))
  records <- list(core = panel$core, fits = fits, control = 1:2)
  call <- function(r) native("C_vask_ia_imp_stage2_cells", r$core, panel$F,
                             list(cell_specs = cells), imp_recipe(), 1:4, 3L, r$fits,
                             r$control)
  sweep_elements(call, records, list(
    c("core", "cohort_order"), c("core", "cohort_start"), c("core", "cohort_end"),
    c("fits", 1, "kept_cols_F"), c("fits", 2, "keep"), "control"))
})
