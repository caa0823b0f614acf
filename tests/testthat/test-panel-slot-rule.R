# The balanced posting slot rule: the posting of A-unit a at date d sits at
# date_start[d] + a - 1 and counts only when it names a. Observed through
# the pair-row kernel, which applies the rule directly.
slot_status <- function(p, rows = 1:3, dates = c(2L, 4L)) {
  cp08_call("C_gmm_cp08_pair_rows", list(
    p$y, p$date_start, p$post_a_index, p$post_obs_index, as.integer(rows),
    p$a_index, as.integer(dates), 100L, NULL))
}

test_that("an NA date start means no posting at that date, counted as one lookup", {
  p <- cp08_fixture()
  p$date_start[4] <- NA_integer_
  r <- slot_status(p, rows = 1L)
  expect_identical(r$status, c(1L, 2L, 1L, 1L))
  expect_identical(r$counts, c(2, 0))
})

test_that("a unit missing from a date block is not found in another unit's slot", {
  p <- cp08_fixture()
  # drop unit 3's posting at date 2: the block shifts and unit 3's slot now
  # holds unit 4
  slot <- p$date_start[2] + 2L
  p$post_a_index <- p$post_a_index[-slot]
  p$post_obs_index <- p$post_obs_index[-slot]
  p$date_start[3:5] <- p$date_start[3:5] - 1L
  ok <- which(p$a_index %in% c(1L, 2L))
  r <- slot_status(p, rows = ok)
  expect_identical(r$status, integer(4))
  expect_identical(r$dy, cp08_ref_dy(p, ok, 2, 4))
  bad <- which(p$a_index == 3L)
  expect_identical(slot_status(p, rows = bad)$status, c(1L, 2L, 1L, 1L))
})

test_that("unreadable observations are non-finite outcomes, never errors", {
  p <- cp08_fixture()
  for (obs in list(NA_integer_, 0L, length(p$y) + 1L, -5L)) {
    q <- p
    q$post_obs_index[cp08_slot(q, 1L, 4L)] <- obs
    expect_identical(slot_status(q, rows = 1L)$status, c(2L, 2L, 1L, 1L))
  }
})

test_that("slots outside the postings are missing postings", {
  p <- cp08_fixture()
  for (start in c(-3L, 0L, length(p$post_a_index), .Machine$integer.max)) {
    q <- p
    q$date_start[2] <- start
    r <- slot_status(q, rows = 1L)
    expect_identical(r$status[1], 1L)
  }
})
