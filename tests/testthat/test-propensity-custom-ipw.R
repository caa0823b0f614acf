test_that("the custom collector gathers the risk set a direct merge finds", {
  cp <- custom_panel()
  want <- custom_collect_reference(cp)
  for (step in c(1L, 3L, 100L, .Machine$integer.max)) {
    got <- custom_collect(cp, step = step)
    expect_identical(got, want)
  }
  # column names travel only when the design has them
  plain_design <- unname(cp$design)
  got <- custom_collect(cp, design = plain_design)
  expect_null(dimnames(got$Z_use))
  expect_identical(unname(got$Z_use), unname(want$Z_use))
})

test_that("the custom collector answers NULL for a wrong count or a repeat", {
  cp <- custom_panel()
  n <- length(custom_collect_reference(cp)$risk_a_idx)
  expect_null(custom_collect(cp, n = n - 1L))
  expect_null(custom_collect(cp, n = n + 1L))
  # an A-unit posted twice in both slices is matched twice
  dup <- cp
  both <- intersect(cp$at_s, cp$at_t)[1]
  dup$at_s <- sort(c(cp$at_s, both)); dup$at_t <- sort(c(cp$at_t, both))
  dup$post_a_index <- c(1L, 3L, dup$at_s, dup$at_t)
  dup$post_obs_index <- seq_along(dup$post_a_index) + 0L
  dup$y <- rnorm(length(dup$post_a_index))
  dup$bounds <- c(3L, 2L + length(dup$at_s), 3L + length(dup$at_s),
                  length(dup$post_a_index))
  expect_null(custom_collect(dup, n = n + 1L))
  bad <- list(
    bounds_outside = function(x) { x$bounds[4] <- 99L; x },
    bounds_reversed = function(x) { x$bounds[1:2] <- x$bounds[2:1]; x },
    weights_short = function(x) { x$weights <- x$weights[-1]; x },
    outcome_na = function(x) { x$y[] <- NA; x },
    obs_outside = function(x) { x$post_obs_index[] <- 999L; x }
  )
  for (name in names(bad)) {
    expect_null(custom_collect(bad[[name]](cp), n = n), label = name)
  }
  expect_null(native("C_vask_custom_ipw_collect", cp$post_a_index,
                     cp$post_obs_index, cp$bounds, cp$cohorts, cp$weights,
                     cp$design, cp$y, cp$groups, c(10L, n, NA, 2L)))
  expect_null(native("C_vask_custom_ipw_collect", cp$post_a_index,
                     cp$post_obs_index, cp$bounds, cp$cohorts, cp$weights,
                     cp$design, cp$y, cp$groups, c(10, n, 3, 2)))
})

test_that("the custom chunk spreads sparse influence values densely", {
  set.seed(8)
  first <- 5L; F <- 9L
  h <- rnorm(F)
  cohorts <- c(sample.int(3L, F - 1L, replace = TRUE), 7L)  # last: no cohort
  groups <- cbind(c(1L, 2L, 0L), c(2L, 2L, 1L))
  units <- list(c(1L, 6L, 9L, 13L, 20L), c(5L, 8L))
  values <- list(rnorm(5), rnorm(2))
  coefs <- list(runif(6, 0.5, 1.5), runif(6, 0.5, 1.5))
  scales <- c(0.5, 2)
  got <- native("C_vask_custom_ipw_if_chunk", c(first, first + F - 1L), h,
                cohorts, groups, units, values, coefs, scales)
  expect_identical(got, custom_chunk_reference(first, h, cohorts, groups,
                                               units, values, coefs, scales))
  call <- function(units = list(1:3 + 4L, 6L), coefs = list(1:3 + 0, 1:3 + 0),
                   values = list(c(1, 2, 3), 1)) {
    native("C_vask_custom_ipw_if_chunk", c(5L, 7L), c(1, 1, 1), c(1L, 1L, 1L),
           matrix(1L, 1, 2), units, values, coefs, c(1, 1))
  }
  expect_false(is.null(call()))
  expect_null(call(coefs = list(1:4 + 0, 1:3 + 0)))        # not 3C long
  expect_null(call(units = list(c(5L, 5L, 6L), 6L)))       # not increasing
  expect_null(call(values = list(c(1, 2), 1)))             # lengths differ
  expect_null(call(coefs = list(c(1, 0, 1), c(1, 1, 1)))) # b = 0: not finite
})
