# Pass 2 of the validated unit batch, refusals included, pinned bit for bit on
# seeded batches of several shapes: any change to how it computes must leave
# every digest as it is.

unit_batch_pin_cases <- function() {
  set.seed(191)
  batch <- function(B, J) {
    psi <- matrix(rnorm(B * J, sd = 10^sample(-3:3, 1)), B, J)
    w <- round(runif(B, 0, 3), 3)
    w[seq(1L, B, by = 4L)] <- 0
    list(psi = psi, w = w, flags = rep(FALSE, B),
         mean = colMeans(psi) + rnorm(J, sd = 1e-3))
  }
  pass2 <- function(b, S = matrix(0, ncol(b$psi), ncol(b$psi)),
                    counts = c(0, nrow(b$psi) + 2, 3, 9.5), flags = b$flags) {
    list(2L, b$psi, b$w, flags, counts, NULL, NULL, b$mean, S, 1e9)
  }
  tiny <- batch(1L, 1L)
  small <- batch(7L, 3L)
  wide <- batch(500L, 12L)
  lopsided <- round(crossprod(matrix(rnorm(144), 12, 12)), 10)
  lopsided[2, 7] <- lopsided[2, 7] + 1e-9  # no longer symmetric
  named <- matrix(0, 3, 3, dimnames = list(c("a", "b", "c"), c("a", "b", "c")))
  signed <- matrix(c(0, -0, 0, 0), 2, 2)
  near_max <- batch(3L, 2L)
  near_max$psi[2, 1] <- 1e155
  flagged <- small
  flagged$flags[5] <- TRUE
  list(
    tiny = pass2(tiny),
    small = pass2(small),
    wide = pass2(wide),
    wide_running = pass2(wide, S = round(crossprod(matrix(rnorm(144), 12, 12)), 10)),
    wide_lopsided = pass2(wide, S = lopsided),
    named = pass2(small, S = named),
    signed_zeros = pass2(batch(4L, 2L), S = signed),
    overflow = pass2(near_max),
    flagged = pass2(flagged, flags = flagged$flags),
    count_exceeded = pass2(small, counts = c(5, 10, 3, 9.5)),
    nonfinite_row = {
      b <- small
      b$psi[4, 2] <- Inf
      pass2(b)
    }
  )
}

test_that("pass 2 of the unit batch gives exactly its pinned result or refusal", {
  pins <- c(
    tiny = "ac5f6b8c54d5c3cfcad4a7cc41f47781",
    small = "0a7e10e8b2d526fec03720bbcbf2294e",
    wide = "ac321bd742efc057c50baea9e27e47e9",
    wide_running = "1e9f7f1b0a7d7cb8c433e9c798c1e0cf",
    wide_lopsided = "ec9d08fcd3820a47a5ddc7c2f6e2b857",
    named = "f75e54e28615de012007569c19aadca4",
    signed_zeros = "7affd36f6ab3b1e37d6adf1488b3dd57",
    overflow = "71bd8a0ab59411e5f0eb144e58e9a5b3",
    flagged = "c6cb6ca772c15c0021b4512ba299aff6",
    count_exceeded = "b4b3b9d5d752d04d6ecd9c4cd76a97c3",
    nonfinite_row = "8957b05abf23c4b9dda3e3ac7fd26232"
  )
  cases <- lapply(unit_batch_pin_cases(), function(args) c("C_gmm_if_unit_batch", args))
  expect_pinned(cases, pins)
})
