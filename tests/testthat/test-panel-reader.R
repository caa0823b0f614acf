# The cached cell lookups of the panel reader, observed through the OR
# influence chunk: one chunk row of cohort 1 (support 1 over gather dates
# 2 and 4), so the first support check makes exactly the lookups and reads
# of that row's two cells.
reader_call <- function(p, rows = or_row_one(p)) {
  args <- hostile_or_args(p)
  args$rows <- as.integer(rows)
  cp08_call("C_gmm_cp08_or_if_chunk", args)
}
or_row_one <- function(p) which(p$cohort_index == 1L)[1]

test_that("unusable A-indices, date starts and slots are missing postings, each cell counted once", {
  base <- cp08_fixture()
  r <- or_row_one(base)
  slot4 <- cp08_slot(base, r, 4L)
  cases <- list(
    list(name = "NA date start", edit = function(p) { p$date_start[2] <- NA_integer_; p }),
    list(name = "date start near the integer maximum",
         edit = function(p) { p$date_start[4] <- .Machine$integer.max - 1L; p }),
    list(name = "negative date start", edit = function(p) { p$date_start[2] <- -5L; p }),
    list(name = "NA A-index", edit = function(p) { p$a_index[r] <- NA_integer_; p }),
    list(name = "zero A-index", edit = function(p) { p$a_index[r] <- 0L; p }),
    list(name = "A-index near the integer maximum",
         edit = function(p) { p$a_index[r] <- .Machine$integer.max; p }),
    list(name = "another unit in the slot", edit = function(p) { p$post_a_index[slot4] <- 99L; p }),
    list(name = "NA unit in the slot", edit = function(p) { p$post_a_index[slot4] <- NA_integer_; p }))
  for (case in cases) {
    out <- reader_call(case$edit(base))
    # both cells are looked up although one is enough to fail; nothing read
    expect_identical(out$status, c(1L, 1L, 1L, 1L), label = case$name)
    expect_identical(out$counts, c(2, 0, 3, 2), label = case$name)
  }
})

test_that("unreadable observations are non-finite outcomes after both reads", {
  base <- cp08_fixture()
  r <- or_row_one(base)
  for (obs in list(NA_integer_, 0L, -3L, length(base$y) + 1L,
                   .Machine$integer.max)) {
    p <- base
    p$post_obs_index[cp08_slot(p, r, 4L)] <- obs
    out <- reader_call(p)
    expect_identical(out$status, c(2L, 1L, 1L, 1L), label = format(obs))
    expect_identical(out$counts, c(2, 2, 3, 2), label = format(obs))
  }
})

test_that("a chunk row given twice is two cells with the same outcomes", {
  p <- cp08_fixture()
  r <- or_row_one(p)
  once <- reader_call(p, r)
  twice <- reader_call(p, c(r, r))
  expect_identical(twice$status, integer(4))
  expect_identical(twice$counts, c(4, 4, 3, 4))
  expect_identical(twice$phi[1, ], once$phi[1, ])
  expect_identical(twice$phi[2, ], once$phi[1, ])
})
