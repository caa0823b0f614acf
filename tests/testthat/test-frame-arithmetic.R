conforming <- list(rounding = 0L, tiny = 2^-1074, sum_a = 1,
                   sum_b = 1 + 2^-51, fma_residual = 0)

probe <- function(...) {
  args <- modifyList(conforming, list(...))
  do.call(native, c("C_gmm_test_arithmetic_probe", unname(args)))
}

test_that("the probe accepts a conforming environment", {
  expect_true(probe())
  # A negative rounding code, NA included, stands for round to nearest.
  expect_true(probe(rounding = -5L))
  expect_true(probe(rounding = NA_integer_))
})

test_that("each probe test fails with its own message", {
  cases <- list(
    list(list(rounding = 1L),
         "Unsupported floating-point rounding mode: FE_TONEAREST is required."),
    list(list(tiny = 2^-1073),
         "Gradual underflow check failed (FTZ/DAZ or subnormal flushing detected)."),
    list(list(tiny = 0),
         "Gradual underflow check failed (FTZ/DAZ or subnormal flushing detected)."),
    list(list(tiny = NaN),
         "Gradual underflow check failed (FTZ/DAZ or subnormal flushing detected)."),
    list(list(sum_a = 1 + 2^-52),
         "Round-to-nearest ties-to-even (RNTE) addition/subtraction probe failed."),
    list(list(sum_b = 1 + 2^-52),
         "Round-to-nearest ties-to-even (RNTE) addition/subtraction probe failed."),
    list(list(fma_residual = 2^-104),
         "Unwanted FMA contraction or non-RNTE multiplication detected."),
    list(list(fma_residual = NaN),
         "Unwanted FMA contraction or non-RNTE multiplication detected.")
  )
  for (case in cases) {
    expect_refusal(do.call(probe, case[[1]]), case[[2]], "vask_gmm_native_error")
  }
})

test_that("probe arguments of the wrong type or length are refused", {
  cases <- list(
    list(rounding = 0), list(tiny = 1L), list(sum_a = c(1, 1)),
    list(sum_b = "1"), list(fma_residual = NULL), list(rounding = integer())
  )
  for (case in cases) {
    args <- conforming
    args[names(case)] <- list(case[[1]])
    expect_refusal(do.call(native, c("C_gmm_test_arithmetic_probe", unname(args))),
                   "Invalid probe arguments.", "vask_gmm_control_error")
  }
  # Attributes and classes are not looked at.
  expect_true(probe(tiny = structure(2^-1074, class = "anything")))
})

test_that("directed steps give the IEEE neighbours", {
  big <- .Machine$double.xmax
  cases <- list(
    list(0, TRUE, 2^-1074), list(0, FALSE, -2^-1074),
    list(-0, TRUE, 2^-1074), list(1, TRUE, 1 + 2^-52),
    list(1, FALSE, 1 - 2^-53), list(-1, TRUE, -1 + 2^-53),
    list(Inf, FALSE, big), list(-Inf, TRUE, -big),
    list(Inf, TRUE, Inf), list(-Inf, FALSE, -Inf),
    list(big, TRUE, Inf), list(2^-1074, FALSE, 0)
  )
  for (case in cases) {
    expect_identical(native("C_gmm_next", case[[1]], case[[2]]), case[[3]],
                     info = paste(case[[1]], case[[2]]))
  }
  expect_identical(native("C_gmm_next", 0, TRUE), 4.9406564584124654e-324)
})

test_that("directed steps refuse what is not one plain double and a direction", {
  endpoint <- "Invalid interval endpoint."
  direction <- "Invalid interval direction."
  cases <- list(
    list(NA_real_, TRUE, endpoint), list(NaN, TRUE, endpoint),
    list(1L, TRUE, endpoint), list(c(1, 2), TRUE, endpoint),
    list(numeric(), TRUE, endpoint), list(matrix(1), TRUE, endpoint),
    list(structure(1, class = "x"), TRUE, endpoint), list(NULL, TRUE, endpoint),
    list(1, NA, direction), list(1, 1L, direction), list(1, c(TRUE, FALSE), direction),
    list(1, matrix(TRUE), direction), list(1, NULL, direction),
    # The endpoint is checked before the direction, NA before the type of up.
    list(NA_real_, 1L, direction), list("1", NA, endpoint)
  )
  for (case in cases) {
    expect_refusal(native("C_gmm_next", case[[1]], case[[2]]), case[[3]],
                   "vask_gmm_accuracy_error")
  }
})

test_that("aliases are the same non-NULL object, not equal contents", {
  x <- c(1, 2, 3)
  y <- c(1, 2, 3)
  expect_true(native("C_gmm_sexp_aliases", x, x))
  expect_false(native("C_gmm_sexp_aliases", x, y))
  expect_false(native("C_gmm_sexp_aliases", NULL, NULL))
  e <- new.env()
  expect_true(native("C_gmm_sexp_aliases", e, e))
})

test_that("the native status lists the verified backend", {
  status <- native("C_gmm_native_status")
  expect_identical(status, list(
    backend = "native_c_ieee754_binary64",
    c_registration = TRUE,
    force_symbols = TRUE,
    fallback_permitted = FALSE,
    flt_radix = 2L,
    dbl_mant_dig = 53L,
    rounding_mode = "FE_TONEAREST",
    gradual_underflow_verified = TRUE,
    volatile_fp_stores = TRUE,
    compiled_hotspots = c("C_gmm_iv_dot", "C_gmm_iv_norm", "C_gmm_iv_mat_residual",
                          "C_gmm_iv_eigen_residual", "C_gmm_iv_mat_product")
  ))
})

test_that("the exported arithmetic check answers 1 in a conforming environment", {
  skip_if(is.null(ccallable_fixture()), "no compiler for the C fixture")
  expect_identical(fixture_call("fixture_arithmetic"), 1L)
})
