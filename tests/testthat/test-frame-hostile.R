# Whatever a caller passes, the frame routines answer with a value or a
# library condition; R itself never sees anything worse.

hostile_values <- list(
  NULL, list(), new.env(), "a", NA, NA_integer_, NA_real_, NaN, Inf, -Inf,
  -1L, 0L, .Machine$integer.max, 2^31, 1e308, numeric(0), integer(0),
  logical(0), 1:3, factor("a"), data.frame(a = 1), quote(x), sum, matrix(1),
  c(TRUE, FALSE), 2^-1074
)

test_that("frame routines answer every argument with a value or a refusal", {
  valid <- list(
    C_gmm_test_arithmetic_probe = list(0L, 2^-1074, 1, 1 + 2^-51, 0),
    C_gmm_next = list(1, TRUE),
    C_gmm_sexp_aliases = list(1, 1)
  )
  for (routine in names(valid)) {
    args <- valid[[routine]]
    for (k in seq_along(args)) {
      for (value in hostile_values) {
        mutated <- args
        mutated[k] <- list(value)
        e <- caught(do.call(native, c(routine, mutated), quote = TRUE))
        if (!is.null(e)) {
          expect_s3_class(e, "vask_gmm_refusal")
        }
      }
    }
  }
})
