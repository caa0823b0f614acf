test_that("the legacy chunk equals the step-by-step computation in R", {
  L <- legacy_fixture()
  for (chunk in list(plain(1:12), c(12L, 3L, 5L, 1L), as.double(c(2, 9, 4)))) {
    got <- legacy_call(L, chunk = chunk)
    expect_identical(got, legacy_reference(L, chunk, 1L, 1:2))
  }
  # no present rows: the treatment score and first two direct columns vanish
  none <- L
  none$pair <- function(rows, pair, want_dy) {
    if (want_dy) list(dy = rep(NA_real_, length(rows)))
    else list(S = numeric(length(rows)))
  }
  expect_identical(legacy_call(none, pair = none$pair),
                   legacy_reference(none, plain(1:12), 1L, 1:2))
})

test_that("a treatment left out of the request keeps a NULL slot", {
  L <- legacy_fixture()
  L$fits$treatment_specs[[2]] <- L$fits$treatment_specs[[1]]
  L$fits$treatments[[2]] <- L$fits$treatments[[1]]
  got <- legacy_call(L, trt = 2L)
  expect_null(got[[1]])
  expect_identical(got[[2]], legacy_reference(L, plain(1:12), 2L, 1:2)[[2]])
})

test_that("the legacy chunk answers NULL for unusable records and results", {
  L <- legacy_fixture()
  edit <- function(change) change(L)
  cases <- list(
    means_order = edit(function(x) {
      names(x$fits$treatments[[1]]$means) <- c("M", "T", "dp", "dm"); x
    }),
    means_attribute = edit(function(x) {
      attr(x$fits$treatments[[1]]$means, "extra") <- 1; x
    }),
    U_na = edit(function(x) { x$bundle$state$U[3] <- NA; x }),
    cross_shape = edit(function(x) {
      x$fits$treatments[[1]]$cross <- x$fits$treatments[[1]]$cross[, -1]; x
    }),
    present_without_unit = edit(function(x) {
      x$pair <- function(rows, pair, want_dy) {
        if (want_dy) list(dy = numeric(length(rows)))
        else list(S = rep(1, length(rows)))
      }
      x
    }),
    prediction_length = edit(function(x) {
      x$functions$cp04_predict_selection <- function(...) 0.5; x
    }),
    solve_shape = edit(function(x) {
      x$functions$cp04_solve <- function(H_chol, M) t(M); x
    }),
    logit_missing = edit(function(x) {
      x$functions$ipw_logit_values <- function(X, b) list(prob = 1); x
    })
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_null(legacy_call(x, pair = x$pair, functions = x$functions),
                label = name)
  }
  expect_null(legacy_call(L, budget = 0))
  expect_null(legacy_call(L, chunk = c(1, 2.5)))
  expect_null(legacy_call(L, chunk = c(1L, 13L)))
  expect_null(legacy_call(L, chunk = structure(1:2, foo = 1)))
  expect_null(legacy_call(L, trt = 2L))
  expect_null(legacy_call(L, sel = 3L))
  expect_null(legacy_call(L, sel = 1L))   # the treatment needs selection 2
})

test_that("errors of the R functions propagate unchanged", {
  L <- legacy_fixture()
  L$functions$cp04_finite <- function(x, label) stop("refused: ", label)
  expect_error(legacy_call(L), "refused: treatment replay")
  L <- legacy_fixture()
  L$functions$ipw_clip_floor <- function(prob) prob * 0
  expect_error(legacy_call(L), "nonfinite treatment replay|nonfinite complete frame IF")
})
