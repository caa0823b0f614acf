# Fit pass 1, the support chunk and the OR influence chunk, pinned bit for
# bit (statuses, counts and refusals included) on fixture panels of several
# sizes: any change to how they compute must leave every digest as it is.

cp08_pin_cases <- function() {
  small <- cp08_fixture()
  large <- cp08_fixture(n_units = 600L, n_dates = 6L, seed = 1919L)
  holed <- cp08_fixture(n_units = 600L, n_dates = 6L, seed = 1919L, missing = 40L)
  fit1 <- function(p, ...) c("C_gmm_cp08_fit_pass1", unname(fit1_setup(p, ...)$args))
  support <- function(p, ctl, dates, long_double = FALSE) {
    c("C_gmm_cp08_support_chunk",
      unname(c(p[c("y", "date_start", "post_a_index", "post_obs_index",
                   "cohort_order", "a_index", "w", "Z_a")],
               list(ctl, dates, long_double, NULL))))
  }
  or_if <- function(args) c("C_gmm_cp08_or_if_chunk", unname(args))
  edited <- function(p, f) f(p)
  row8 <- small$cohort_order[8]
  huge <- edited(small, function(p) {
    p$Z_a[p$a_index[p$cohort_order[c(1L, 2L, 10L)]], 3] <- 1e200
    p
  })
  # Support 1 (dates 2 and 3) with outcome differences of `size` on every
  # row: 1e200 overflows a plain sum of squares but not the running norm,
  # 1e308 overflows the running norm itself a few rows in.
  far_apart <- function(size) {
    edited(small, function(p) {
      for (row in p$cohort_order[p$cohort_first[1]:p$cohort_last[1]]) {
        p$y[p$post_obs_index[cp08_slot(p, row, 2L)]] <- 0
        p$y[p$post_obs_index[cp08_slot(p, row, 3L)]] <- size
      }
      p
    })
  }
  large_or <- hostile_or_args(large)
  large_or$rows <- seq(1L, length(large$a_index), by = 3L)
  list(
    fit1_small = fit1(small),
    fit1_small_extended = fit1(small, long_double = TRUE),
    fit1_small_no_slope = fit1(small, cols = integer(0), chunk_rows = 100L),
    fit1_large = fit1(large, chunk_rows = 37L),
    fit1_large_extended = fit1(large, chunk_rows = 1000L, long_double = TRUE),
    fit1_holed = fit1(holed, chunk_rows = 37L),
    fit1_validator = fit1(huge, validator = function(k) NULL),
    fit1_far_apart = fit1(far_apart(1e200), chunk_rows = 100L),
    fit1_norm_overflow = fit1(far_apart(1e308), chunk_rows = 100L),
    fit1_norm_overflow_chunked = fit1(far_apart(1e308), chunk_rows = 2L),
    fit1_missing = fit1(edited(small, function(p) {
      p$post_a_index[cp08_slot(p, row8, 4L)] <- 0L
      p
    })),
    fit1_bad_intercept = fit1(edited(small, function(p) {
      p$Z_a[p$a_index[row8], 1] <- 2
      p
    })),
    fit1_infinite_weight = fit1(edited(small, function(p) {
      p$w[row8] <- Inf
      p
    })),
    fit1_design_rows = fit1(edited(small, function(p) {
      p$Z_a <- p$Z_a[1:3, ]
      p
    })),
    support_small = support(small, c(1L, 4L, 1L), c(1L, 3L)),
    support_small_extended = support(small, c(1L, 4L, 1L), c(2L, 5L), TRUE),
    support_large = support(large, c(1L, length(large$cohort_order), 1L), c(2L, 6L)),
    support_large_middle = support(large, c(150L, 420L, 1L), c(1L, 4L), TRUE),
    support_holed = support(holed, c(1L, length(holed$cohort_order), 1L), c(2L, 6L)),
    support_missing = support(edited(small, function(p) {
      p$post_a_index[cp08_slot(p, p$cohort_order[3], 3L)] <- 0L
      p
    }), c(1L, 12L, 1L), c(1L, 3L)),
    or_if_small = or_if(hostile_or_args(small)),
    or_if_slope = or_if(hostile_or_args(small, slope = TRUE)),
    or_if_ragged = or_if(hostile_or_args(small, slope = TRUE, ragged = TRUE)),
    or_if_large = or_if(large_or),
    or_if_holed = or_if(c(hostile_or_args(holed)[1:4], large_or[-(1:4)])),
    or_if_missing = or_if(edited(hostile_or_args(small), function(a) {
      a$post_obs_index[cp08_slot(small, 5L, 4L)] <- NA_integer_
      a
    }))
  )
}

test_that("fit pass 1, support chunks and OR influence chunks give exactly their pinned results", {
  pins <- c(
    fit1_small = "88325b7ebeea65a98a3f11ff93d1d7db",
    fit1_small_extended = "6c2151b504b55bab1d76c94e75b6c0d4",
    fit1_small_no_slope = "9c1eca35a53effc53891d783c57170c8",
    fit1_large = "f300bf4621070cfc77eb0d70d4fdd50e",
    fit1_large_extended = "08fed262c16fc67d48b9811cd0a9cd45",
    fit1_holed = "21a7883415366949b573b8dbe126c611",
    fit1_validator = "b35e3b44f7d0092ba3c052f86b306453",
    fit1_far_apart = "590699777435bde32a0b0361b0f72251",
    fit1_norm_overflow = "05404d48e59b6b1d7529a4f805f13b47",
    fit1_norm_overflow_chunked = "695f4608f9b65217d859866d7b5c5cf0",
    fit1_missing = "9f354d6252206e58bf6a20406155c1d2",
    fit1_bad_intercept = "fc095ceacc2a0c9413ac9afa9b5afa6f",
    fit1_infinite_weight = "130298cac61171e41a04592085a3151d",
    fit1_design_rows = "758c46fb1a07613a7004c7ad93b466ee",
    support_small = "aea3eacc625a58d02c8f574b88d7ca37",
    support_small_extended = "c982e8bcfdfcad65d4fe96b1a503f8f6",
    support_large = "20b0b03627965ecde4a90f3016c02ea5",
    support_large_middle = "3c86ab99fdefbdb2e1d186e78915afd6",
    support_holed = "57d4f1820e5977ab1fdd7985ad292c0e",
    support_missing = "5eff8a3459d6c160cb8cc2bb8e666321",
    or_if_small = "66f33e4d231392a260428c8fe0e548d9",
    or_if_slope = "75298f242ea33af7e37f13db01f4e0ab",
    or_if_ragged = "1753dc1dd1a4090ad17116829fded573",
    or_if_large = "057eef12e4516ee376a51352991dfb4a",
    or_if_holed = "a13576b11955833e4cd1cdeb200e9a98",
    or_if_missing = "8e4b9cd395069d4ec9ccaa89cce28971"
  )
  expect_pinned(cp08_pin_cases(), pins)
})
