test_that("a refusal carries message, NULL call and an empty diagnostics list", {
  e <- expect_refusal(native("C_gmm_next", NA_real_, TRUE),
                      "Invalid interval endpoint.", "vask_gmm_accuracy_error")
  expect_identical(names(unclass(e)), c("message", "call", "diagnostics"))
  expect_null(conditionCall(e))
  expect_identical(e$diagnostics, list())
})

test_that("native-environment failures carry the accuracy class as well", {
  e <- expect_refusal(native("C_gmm_test_arithmetic_probe", 1L, 2^-1074, 1,
                             1 + 2^-51, 0),
                      "Unsupported floating-point rounding mode: FE_TONEAREST is required.",
                      "vask_gmm_native_error")
  expect_length(class(e), 7)
  expect_true(inherits(e, "vask_gmm_accuracy_error"))
})

test_that("the exported raiser passes message and leading class unchanged", {
  skip_if(is.null(ccallable_fixture()), "no compiler for the C fixture")
  cases <- list(
    list("Pair operation refused.", "vask_gmm_bound_error"),
    list("Environment broke.", "vask_gmm_native_error"),
    list("Something else.", "vask_custom_error")
  )
  for (case in cases) {
    e <- expect_refusal(fixture_call("fixture_raise", case[[1]], case[[2]]),
                        case[[1]], case[[2]])
    expect_length(class(e), if (case[[2]] == "vask_gmm_native_error") 7 else 6)
  }
})

test_that("a handler for vask_gmm_refusal catches every library condition", {
  got <- tryCatch(native("C_gmm_test_arithmetic_probe", 1, 1, 1, 1, 1),
                  vask_gmm_refusal = function(e) class(e)[1])
  expect_identical(got, "vask_gmm_control_error")
  got <- tryCatch(native("C_gmm_next", 1L, TRUE),
                  vask_gmm_bound_error = function(e) "bound",
                  vask_gmm_accuracy_error = function(e) "accuracy")
  expect_identical(got, "accuracy")
})
