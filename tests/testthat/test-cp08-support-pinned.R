# The support chunk pinned bit for bit on the paths the shared pins leave
# open: every data failure (status, partial augmented rows and counts), the
# order in which failures of different rows and passes are reported, the
# refusal met in the intercept pass, and unusual weights in both precisions.
# Pair rows, which walk the rows the same way group by group, are pinned on
# their failing groups (partial differences, counts, group and position),
# and the OR influence chunk on its support checks: failures of each pass,
# supports sharing gather cells, and a support differenced at one date.

support_pin_cases <- function() {
  small <- cp08_fixture()
  large <- cp08_fixture(n_units = 600L, n_dates = 6L, seed = 1919L)
  n_large <- length(large$cohort_order)
  support <- function(p, ctl = c(1L, 12L, 1L), dates = c(1L, 3L),
                      long_double = FALSE) {
    c("C_gmm_cp08_support_chunk",
      unname(c(p[c("y", "date_start", "post_a_index", "post_obs_index",
                   "cohort_order", "a_index", "w", "Z_a")],
               list(as.integer(ctl), as.integer(dates), long_double, NULL))))
  }
  # Frame row at chunk position i, its A-unit's slot at date d, and the
  # observation behind that slot.
  row <- function(p, i) p$cohort_order[i]
  slot <- function(p, i, d) cp08_slot(p, row(p, i), d)
  obs <- function(p, i, d) p$post_obs_index[slot(p, i, d)]
  edited <- function(p, f) f(p)
  no_posting <- function(p, i, d) {
    p$post_a_index[slot(p, i, d)] <- 0L
    p
  }
  outcome <- function(p, i, d, value) {
    p$y[obs(p, i, d)] <- value
    p
  }
  overflow <- function(p, i) outcome(outcome(p, i, 1L, -1e308), i, 3L, 1e308)
  intercept <- function(p, i, value) {
    p$Z_a[p$a_index[row(p, i)], 1] <- value
    p
  }
  weights <- function(p, i, values) {
    p$w[row(p, i)] <- values
    p
  }
  unit <- function(p, i, value) {
    p$a_index[row(p, i)] <- value
    p
  }
  # The design cut by its last row, the A-unit of that row moved to the frame
  # row at chunk position i (every other row keeps a design row).
  design_cut <- function(p, i) {
    last <- nrow(p$Z_a)
    holder <- which(p$a_index == last)
    p$a_index[holder] <- p$a_index[row(p, i)]
    p$a_index[row(p, i)] <- last
    p$Z_a <- p$Z_a[-last, , drop = FALSE]
    p
  }
  # computed, since a literal -0 may be pooled with the constant 0
  negative_zero <- -.Machine$double.xmin * .Machine$double.xmin
  list(
    na_unit = support(unit(small, 5L, NA_integer_)),
    zero_unit = support(unit(small, 5L, 0L)),
    negative_unit = support(unit(small, 5L, -3L)),
    missing_t = support(no_posting(small, 7L, 3L)),
    missing_s_first_row = support(no_posting(small, 1L, 1L)),
    missing_last_row = support(no_posting(small, 12L, 3L)),
    calendar_gap = support(edited(small, function(p) {
      p$date_start[3] <- NA_integer_
      p
    })),
    slot_beyond_postings = support(edited(small, function(p) {
      p$date_start[3] <- length(p$post_a_index) - 2L
      p
    })),
    slot_before_postings = support(edited(small, function(p) {
      p$date_start[1] <- -20L
      p
    })),
    lookup_after_read = support(no_posting(outcome(small, 2L, 1L, NA), 9L, 3L)),
    na_observation = support(edited(small, function(p) {
      p$post_obs_index[slot(p, 6L, 3L)] <- NA_integer_
      p
    })),
    observation_zero = support(edited(small, function(p) {
      p$post_obs_index[slot(p, 6L, 1L)] <- 0L
      p
    })),
    observation_beyond_y = support(edited(small, function(p) {
      p$post_obs_index[slot(p, 6L, 1L)] <- length(p$y) + 1L
      p
    })),
    nan_outcome = support(outcome(small, 4L, 3L, NaN)),
    infinite_outcome = support(outcome(small, 4L, 1L, -Inf), long_double = TRUE),
    both_infinite = support(outcome(outcome(small, 4L, 1L, Inf), 4L, 3L, Inf)),
    read_after_overflow = support(outcome(overflow(small, 2L), 10L, 3L, NA)),
    overflow = support(overflow(small, 8L)),
    overflow_extended = support(overflow(small, 8L), long_double = TRUE),
    overflow_after_intercept = support(overflow(intercept(small, 3L, 0), 11L)),
    intercept_zero = support(intercept(small, 9L, 0)),
    intercept_nan = support(intercept(small, 9L, NaN), long_double = TRUE),
    intercept_na = support(intercept(small, 9L, NA)),
    intercept_below_one = support(intercept(small, 12L, 1 - 2^-53)),
    design_rows = support(design_cut(small, 6L)),
    design_rows_after_intercept = support(intercept(design_cut(small, 6L), 2L, 2)),
    design_rows_after_missing = support(no_posting(design_cut(small, 6L), 10L, 1L)),
    weights_odd = support(weights(small, 1:4, c(-1, 0, negative_zero, Inf))),
    weights_odd_extended = support(weights(small, 1:4, c(-1, 0, negative_zero, Inf)),
                                   long_double = TRUE),
    weights_nan = support(weights(small, 3L, NaN), long_double = TRUE),
    weights_huge = support(weights(small, 1:3, c(1e308, 1e308, -1e308))),
    weights_huge_extended = support(weights(small, 1:3, c(1e308, 1e308, -1e308)),
                                    long_double = TRUE),
    weights_cancel_extended = support(weights(small, 1:3, c(1, 2^-60, -1)),
                                      c(1L, 3L, 1L), long_double = TRUE),
    weights_overflow_extended = support(weights(small, 1:3, c(1e308, 1e308, 1)),
                                        c(1L, 3L, 1L), long_double = TRUE),
    single_row = support(small, c(7L, 7L, 1L), c(4L, 2L)),
    same_date = support(small, c(2L, 11L, 1L), c(3L, 3L), TRUE),
    repeated_rows = support(edited(small, function(p) {
      p$cohort_order <- rep(p$cohort_order[1:4], 3)
      p
    })),
    large_tail = support(large, c(n_large - 100L, n_large, 1L), c(6L, 1L)),
    large_failing_late = support(outcome(large, n_large - 1L, 4L, Inf),
                                 c(1L, n_large, 1L), c(2L, 4L))
  )
}

test_that("support chunks give exactly their pinned results on failing and unusual inputs", {
  pins <- c(
na_unit = "2e18238e93e629d6149b24724849fd1d",
    zero_unit = "2e18238e93e629d6149b24724849fd1d",
    negative_unit = "2e18238e93e629d6149b24724849fd1d",
    missing_t = "0d76cf4ca45a218a61adb5861c14fdd9",
    missing_s_first_row = "c46221125b357fda54129c342d9b195a",
    missing_last_row = "55987ad87840b7e77c73709016f90ba3",
    calendar_gap = "425e237fd7f7761862649adaa0cd3152",
    slot_beyond_postings = "425e237fd7f7761862649adaa0cd3152",
    slot_before_postings = "c46221125b357fda54129c342d9b195a",
    lookup_after_read = "c4f671e139ce87ad3dc8a5b104030935",
    na_observation = "2a822b71d58b615089be04136d9bec8f",
    observation_zero = "2a822b71d58b615089be04136d9bec8f",
    observation_beyond_y = "2a822b71d58b615089be04136d9bec8f",
    nan_outcome = "eab7f53dc5708a14daf883692bbec8fe",
    infinite_outcome = "eab7f53dc5708a14daf883692bbec8fe",
    both_infinite = "eab7f53dc5708a14daf883692bbec8fe",
    read_after_overflow = "214ae61f311f7c5efb31e876b4a55428",
    overflow = "8b1a1e9f0e63917a2835ad160f914bb2",
    overflow_extended = "8b1a1e9f0e63917a2835ad160f914bb2",
    overflow_after_intercept = "5f4f1bd45718d1a8b1cc12d88ed0e150",
    intercept_zero = "6560115fa6c86f32035bc235b37805ac",
    intercept_nan = "6560115fa6c86f32035bc235b37805ac",
    intercept_na = "6560115fa6c86f32035bc235b37805ac",
    intercept_below_one = "db6b4268afff238b41d4d31cdca8fc28",
    design_rows = "3ecfb3c109457c8b1e0bf43417ffc699",
    design_rows_after_intercept = "f43d0e2a5314e4717a75a1c0a357f8d1",
    design_rows_after_missing = "95adff44e59786b36953271f5899fb29",
    weights_odd = "a8435788058e70aedd7030a1c13ad53e",
    weights_odd_extended = "a8435788058e70aedd7030a1c13ad53e",
    weights_nan = "c030f32fcb17e38ed53f1cec1bd5fa45",
    weights_huge = "28d1757167fc20fc546c3852293efa01",
    weights_huge_extended = "2911f1c7bb1f1d7987abd607a8eeeef2",
    weights_cancel_extended = "86d28b431c5edb6b84b4f9a83aa21c94",
    weights_overflow_extended = "dc74b07033234d835eed5cdbecf71161",
    single_row = "1c83d1c4b49c52daedb4f112e0987b0c",
    same_date = "64bd681a45e25b9da2698723678756ff",
    repeated_rows = "aa940a0428bc0f2ec65f09bc22df64c1",
    large_tail = "3c22e8a6be4be99cd2dc45c40e22b80e",
    large_failing_late = "ef889a2677022620e28b6db592f9f1f8"
  )
  expect_pinned(support_pin_cases(), pins)
})

pair_rows_pin_cases <- function() {
  p <- cp08_fixture(n_units = 60L, n_dates = 6L, seed = 4242L)
  holed <- cp08_fixture(n_units = 60L, n_dates = 6L, seed = 4242L, missing = 9L)
  rows <- seq(2L, 60L, by = 2L)
  pair <- function(p, rows, dates = c(2L, 5L), chunk = 8L) {
    list("C_gmm_cp08_pair_rows", p$y, p$date_start, p$post_a_index,
         p$post_obs_index, as.integer(rows), p$a_index, as.integer(dates),
         as.integer(chunk), NULL)
  }
  edited <- function(p, f) f(p)
  list(
    whole = pair(p, rows),
    one_group = pair(p, rows, chunk = 100L),
    single_rows = pair(p, rows, c(6L, 1L), chunk = 1L),
    holed = pair(holed, seq_len(60L), chunk = 5L),
    lookup_after_read = pair(edited(p, function(p) {
      p$post_obs_index[cp08_slot(p, 18L, 5L)] <- NA_integer_
      p$post_a_index[cp08_slot(p, 22L, 2L)] <- 0L
      p
    }), rows),
    read_failure = pair(edited(p, function(p) {
      p$y[p$post_obs_index[cp08_slot(p, 34L, 2L)]] <- NaN
      p
    }), rows),
    read_after_overflow = pair(edited(p, function(p) {
      p$y[p$post_obs_index[cp08_slot(p, 42L, 2L)]] <- -1e308
      p$y[p$post_obs_index[cp08_slot(p, 42L, 5L)]] <- 1e308
      p$y[p$post_obs_index[cp08_slot(p, 46L, 5L)]] <- Inf
      p
    }), rows),
    overflow = pair(edited(p, function(p) {
      p$y[p$post_obs_index[cp08_slot(p, 50L, 2L)]] <- -1e308
      p$y[p$post_obs_index[cp08_slot(p, 50L, 5L)]] <- 1e308
      p
    }), rows),
    na_unit = pair(edited(p, function(p) {
      p$a_index[26L] <- NA_integer_
      p
    }), rows),
    calendar_gap = pair(edited(p, function(p) {
      p$date_start[5L] <- NA_integer_
      p
    }), rows)
  )
}

test_that("pair rows give exactly their pinned results on failing groups", {
  pins <- c(
whole = "3658c7393930d032f67a2144adc0e196",
    one_group = "3658c7393930d032f67a2144adc0e196",
    single_rows = "7bae5e5cb1c761854050700decd43ec0",
    holed = "d618948acb800618ca674951bc91165a",
    lookup_after_read = "89c1869de761e8a244b946096f92149a",
    read_failure = "45da785cb4059dc6a6e21f550a651197",
    read_after_overflow = "eba66ce3033d335adc035c4d153a855d",
    overflow = "cc980eb64aecc0d85ae17d807877c26d",
    na_unit = "80f7f0306c3869ecb5f8359acde6a224",
    calendar_gap = "48815f4e451e9d5c63edca063befb027"
  )
  expect_pinned(pair_rows_pin_cases(), pins)
})

or_if_support_pin_cases <- function() {
  small <- cp08_fixture()
  large <- cp08_fixture(n_units = 600L, n_dates = 6L, seed = 1919L)
  or_if <- function(args) c("C_gmm_cp08_or_if_chunk", unname(args))
  # Chunk row i's posting (gather date d) and outcome edits.
  slot <- function(p, i, d) cp08_slot(p, i, d)
  edited <- function(args, f) f(args)
  base <- hostile_or_args(small)
  big <- hostile_or_args(large)
  big$rows <- seq(2L, length(large$a_index), by = 2L)
  big_row <- function(k) big$rows[k]
  # The supports' gather dates are c(2, 4, 5): support 1 (cohort 1) and
  # support 2 (cohort 3) difference dates 2 and 4, support 3 (cohort 2)
  # dates 2 and 5.
  list(
    missing_second_support = or_if(edited(base, function(a) {
      a$post_a_index[slot(small, which(small$cohort_index == 3L)[2], 4L)] <- 0L
      a
    })),
    lookup_after_read = or_if(edited(base, function(a) {
      rows1 <- which(small$cohort_index == 1L)
      a$y[a$post_obs_index[slot(small, rows1[1], 2L)]] <- NA
      a$post_a_index[slot(small, rows1[3], 4L)] <- 0L
      a
    })),
    read_after_overflow = or_if(edited(base, function(a) {
      rows2 <- which(small$cohort_index == 2L)
      a$y[a$post_obs_index[slot(small, rows2[1], 2L)]] <- -1e308
      a$y[a$post_obs_index[slot(small, rows2[1], 5L)]] <- 1e308
      a$y[a$post_obs_index[slot(small, rows2[2], 5L)]] <- Inf
      a
    })),
    overflow = or_if(edited(base, function(a) {
      rows3 <- which(small$cohort_index == 3L)
      a$y[a$post_obs_index[slot(small, rows3[3], 2L)]] <- -1e308
      a$y[a$post_obs_index[slot(small, rows3[3], 4L)]] <- 1e308
      a
    })),
    shared_cells = or_if(edited(base, function(a) {
      a$sup <- cbind(a$sup, c(1L, 1L, 3L), c(3L, 2L, 3L))
      a$sup_par <- cbind(a$sup_par, c(0.3, 2, 1), c(0, 1, 2))
      a$lnk <- cbind(a$lnk, c(4L, 1L), c(5L, 1L))
      a$lnk_par <- cbind(a$lnk_par, c(0.1, 3, 0.2), c(-0.1, 2, 0))
      a
    })),
    shared_cells_failing = or_if(edited(base, function(a) {
      a$sup <- cbind(a$sup, c(1L, 1L, 3L))
      a$sup_par <- cbind(a$sup_par, c(0.3, 2, 1))
      a$post_obs_index[slot(small, which(small$cohort_index == 1L)[2], 5L)] <- NA
      a
    })),
    one_date = or_if(edited(base, function(a) {
      a$sup[, 3] <- c(2L, 3L, 3L)
      a
    })),
    one_date_failing = or_if(edited(base, function(a) {
      a$sup[, 3] <- c(2L, 3L, 3L)
      a$y[a$post_obs_index[slot(small, which(small$cohort_index == 2L)[1], 5L)]] <- NaN
      a
    })),
    empty_cohort = or_if(edited(base, function(a) {
      a$sup[1, 2] <- 7L
      a
    })),
    large_failing_late = or_if(edited(big, function(a) {
      rows3 <- which(large$cohort_index[big$rows] == 3L)
      a$post_obs_index[slot(large, big_row(rows3[length(rows3) - 1L]), 4L)] <- NA
      a
    })),
    large_missing_early = or_if(edited(big, function(a) {
      rows1 <- which(large$cohort_index[big$rows] == 1L)
      a$post_a_index[slot(large, big_row(rows1[2]), 2L)] <- 0L
      a
    }))
  )
}

test_that("OR influence chunks give exactly their pinned results on their support checks", {
  pins <- c(
missing_second_support = "8868fcf5ec279b63c7c1a14488d86f71",
    lookup_after_read = "5af9cb6f962ec6a57d1a399f473763c5",
    read_after_overflow = "90fa5aafa1a61b2f93c8d3f3f3c6fe9f",
    overflow = "870ab46436236a50b3e60d1b4532a663",
    shared_cells = "0ee962ac4fe7843f507df51e6d4e0286",
    shared_cells_failing = "d61313f77e76c737cfc0e7b25a797a2f",
    one_date = "b43fd3deb0be5ba22d34edcd1d515fac",
    one_date_failing = "cc2f388561f63215420f42e44ebe771e",
    empty_cohort = "cc25c3f63d3807e08022ac0a679bb98c",
    large_failing_late = "e6f551d2cb56edd8c462edc03997dcac",
    large_missing_early = "8410517fcb85f2459277f7381bab47b2"
  )
  expect_pinned(or_if_support_pin_cases(), pins)
})
