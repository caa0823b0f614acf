# Whatever a caller passes in place of any argument, or of any element of an
# index array, the panel fallback routines answer with a value or NULL under
# warn = 2 and leave every argument as it was; the validated payload routine
# returns or refuses with a classed condition.

null_or <- function(check) function(x) is.null(x) || check(x)

scan_args <- function() {
  panel <- sparse_panel(n_units = 12L, n_cal = 3L)
  list(post_a_index = panel$post_a_index,
       bounds = c(panel$bounds[, 1], panel$bounds[, 3]),
       unit_cell = rep(c(1L, 2L, 3L), 4), unit_mass = seq(0.5, 6, by = 0.5),
       cell_remap = c(2L, 1L, 3L), sizes = c(3L, 12L), chunk = 5,
       callback = function() NULL, env = globalenv())
}

occupancy_args <- function() {
  f <- occupancy_fixture(rows = 12L, n_units = 6L, n_cal = 5L)
  list(row_unit = f$row_unit, hist_len = f$hist_len, hist_start = f$hist_start,
       row_label = f$row_label, hist_dates = f$hist_dates,
       ctl = occupancy_ctl(f, callback = function() NULL, env = globalenv()))
}

catalog_args <- function() {
  fx <- catalog_fixture(requests = 5L)
  list(catalog = fx$catalog, controls = fx$controls, requests = fx$requests)
}

test_that("the fallback scans never raise or write, whatever replaces an argument", {
  calls <- list(
    list(routine = "C_vask_match_sorted_double",
         args = list(values = c(2, 5, 4), table = c(1, 2, 5), from = 1, to = 3),
         acceptable = null_or(is.integer)),
    list(routine = "C_vask_pair_support_scan", args = scan_args(),
         acceptable = null_or(is.list)),
    list(routine = "C_vask_occupancy_accumulate", args = occupancy_args(),
         acceptable = null_or(is.list)),
    list(routine = "C_vask_catalog_row_mappings", args = catalog_args(),
         acceptable = null_or(is.list)),
    list(routine = "C_vask_point_payload_budget",
         args = list(x = data.frame(a = c(1, 2), b = c("x", "y")),
                     max_entries = 1e6, max_work = 1e9),
         acceptable = null_or(is.list)),
    list(routine = "C_gmm_cp04_diagnostic_fields",
         args = list(x = list(a = c(1, 2), b = list("x")), fields = c("a", "b"),
                     env = globalenv()),
         acceptable = null_or(is.double)))
  for (call in calls) {
    expect_false(is.null(panel_call(call$routine, call$args)), label = call$routine)
    expect_identical(fallback_sweep(call$routine, call$args, call$acceptable),
                     character(0))
  }
})

test_that("the fallback scans never raise or write, whatever index element is corrupted", {
  n_catalog <- lapply(c(1:5, 7L), function(k) c(1L, k))
  expect_identical(
    fallback_element_sweep("C_vask_pair_support_scan", scan_args(),
                           # (a corrupted K is a request for a K-cell result:
                           # 2^31 - 1 cells are as costly as R's own integer(K))
                           list("post_a_index", "bounds", "unit_cell", "cell_remap"),
                           null_or(is.list)),
    character(0))
  expect_identical(
    fallback_element_sweep("C_vask_occupancy_accumulate", occupancy_args(),
                           list("row_unit", "hist_len", "hist_start", "row_label",
                                "hist_dates"),
                           null_or(is.list)),
    character(0))
  expect_identical(
    fallback_element_sweep("C_vask_catalog_row_mappings", catalog_args(),
                           c(n_catalog, list(c(2L, 1L), c(2L, 2L), c(2L, 3L),
                                             c(3L, 1L), c(3L, 2L), c(3L, 3L), c(3L, 4L))),
                           null_or(is.list)),
    character(0))
})

test_that("the catalog, controls and request records survive hostile elements", {
  old <- options(warn = 2)
  on.exit(options(old))
  pool <- hostile_values()
  base <- catalog_args()
  for (record in names(base)) {
    for (k in seq_along(base[[record]])) {
      for (label in names(pool)) {
        args <- base
        args[[record]][k] <- list(pool[[label]])
        before <- deep_copy(args)
        answer <- tryCatch(panel_call("C_vask_catalog_row_mappings", args),
                           condition = function(c) c)
        expect_true(is.null(answer) || is.list(answer),
                    label = paste(record, k, label))
        expect_identical(args, before)
      }
    }
  }
})

test_that("the identifier tracker never raises, and a refused call leaves the state as it was", {
  old <- options(warn = 2)
  on.exit(options(old))
  pool <- hostile_values()
  valid <- list(
    list(0L, NULL, NULL, 8L, NULL),
    list(1L, "state", c(5, 6), c(1L, 2L), c(5, 6)),
    list(2L, "state", c(5, 6), c(0L, 2L), NULL),
    list(3L, "state", c(5, 6), 2L, NULL),
    list(4L, "state", NULL, 3L, NULL),
    list(5L, NULL, c(3, 1, 2), 3L, TRUE))
  for (args in valid) {
    for (position in 1:5) {
      for (label in names(pool)) {
        st <- tracker(0L, a3 = 8L)
        .Call(vask:::C_vask_num_id_tracker, 1L, st, c(5, 6), c(0L, 2L), NULL)
        call_args <- lapply(args, function(a) if (identical(a, "state")) st else a)
        call_args[position] <- list(pool[[label]])
        op <- call_args[[1]]; state <- call_args[[2]]; values <- call_args[[3]]
        a3 <- call_args[[4]]; a4 <- call_args[[5]]
        if (identical(args[[2]], "state") && position != 2L) state <- st
        before <- deep_copy(list(op, state, values, a3, a4))
        answer <- tryCatch(
          .Call(vask:::C_vask_num_id_tracker, op, state, values, a3, a4),
          condition = function(c) c)
        where <- paste("op", args[[1]], "argument", position, label)
        expect_false(inherits(answer, "condition"), label = where)
        expect_true(is.null(answer) || is.logical(answer) || is.character(answer) ||
                      is.list(answer), label = where)
        if (is.null(answer)) {
          expect_identical(list(op, state, values, a3, a4), before, label = where)
        }
      }
    }
  }
})

test_that("the payload routine returns or refuses with a classed condition", {
  args <- list(x = list(a = 1:3, b = data.frame(z = c(1, 2))), flag = TRUE,
               env = globalenv())
  expect_identical(hostile_argument_sweep("C_gmm_cp08_payload", args, skip = "flag"),
                   character(0))
  # a flag other than TRUE or FALSE goes through R's own `if` and `&&`
  for (label in names(hostile_values())) {
    call_args <- args
    call_args["flag"] <- list(hostile_values()[[label]])
    before <- deep_copy(call_args)
    # (R 4.2 warns about a longer flag in `&&` before it answers)
    answer <- tryCatch(suppressWarnings(cp08_call("C_gmm_cp08_payload", call_args)),
                       error = function(e) e)
    if (inherits(answer, "error")) {
      expect_true(inherits(answer, "vask_gmm_refusal") ||
                    as.character(conditionCall(answer)[[1]]) %in% c("&&", "if"),
                  label = label)
    } else {
      expect_named(answer, c("entries", "char_bytes"))
    }
    expect_identical(call_args, before)
  }
})
