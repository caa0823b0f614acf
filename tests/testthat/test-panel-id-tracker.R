# The identifier tracker: inserts and checks by bit pattern, a state that
# means the same on every platform, and refusal of tampered states.

test_that("a new state holds capacity x 8 bytes, a power-of-two slot table and the meta", {
  for (case in list(c(1, 16), c(8, 16), c(9, 32), c(100, 256))) {
    st <- tracker(0L, a3 = case[1])
    expect_identical(st, list(raw(8 * case[1]), integer(case[2]),
                              c(as.integer(case[1]), 0L)))
  }
  for (capacity in list(0L, -1L, NA_integer_, 2.5, 2^28 + 1, "4", NULL, c(2L, 3L))) {
    expect_null(tracker(0L, a3 = capacity), label = format(capacity))
  }
})

test_that("inserts report duplicates by bit pattern, as duplicated() does on bit texts", {
  set.seed(12)
  values <- c(sample(c(-3:3, 0.5, -0, 0, 2^53, -2^60), 60, replace = TRUE))
  st <- tracker(0L, a3 = 80L)
  present <- logical(0)
  for (batch in split(seq_along(values), rep(1:6, each = 10))) {
    present <- c(present, .Call(vask:::C_vask_num_id_tracker, 1L, st, values[batch],
                                c(batch[1] - 1L, 10L), NULL))
  }
  expect_identical(present, duplicated(bit_text(values)))
  expect_identical(st[[3]], c(80L, 1L))
  expect_true(.Call(vask:::C_vask_num_id_tracker, 3L, st, values, 60L, NULL))
  expect_true(.Call(vask:::C_vask_num_id_tracker, 2L, st, values[21:30], c(20L, 10L),
                    values[21:30]))
})

test_that("1L then 1.0 is a duplicate, 0 then -0 is not", {
  st <- tracker(0L, a3 = 4L)
  expect_identical(.Call(vask:::C_vask_num_id_tracker, 1L, st, 1L, c(0L, 1L), NULL), FALSE)
  expect_identical(.Call(vask:::C_vask_num_id_tracker, 1L, st, 1, c(1L, 1L), NULL), TRUE)
  expect_identical(st[[3]], c(4L, 1L))
  st <- tracker(0L, a3 = 4L)
  expect_identical(.Call(vask:::C_vask_num_id_tracker, 1L, st, c(0, -0), c(0L, 2L), 1 * c(0, -0)),
                   c(FALSE, FALSE))
  expect_identical(st[[3]], c(4L, 0L))
})

test_that("stored values are little-endian bit patterns in SplitMix64 slots", {
  values <- c(3, -1.5, 2^40, 0.1, -0, 7L)
  st <- tracker(0L, a3 = 6L)
  .Call(vask:::C_vask_num_id_tracker, 1L, st, values, c(0L, 6L), NULL)
  expect_identical(st[[1]], writeBin(as.double(values), raw(), endian = "little"))
  expect_identical(st[[2]], slot_table_reference(values, 16L))
  # a state made by hand from the same rules is accepted as it is
  made <- list(writeBin(as.double(values), raw(), endian = "little"),
               slot_table_reference(values, 16L), c(6L, 0L))
  expect_true(tracker(3L, made, values, 6L))
  expect_identical(.Call(vask:::C_vask_num_id_tracker, 1L, made, 3, c(0L, 1L), NULL), TRUE)
})

test_that("verification compares stored ranges and prefixes bit for bit", {
  st <- tracker(0L, a3 = 5L)
  .Call(vask:::C_vask_num_id_tracker, 1L, st, c(10, 20, 30), c(0L, 3L), NULL)
  expect_true(tracker(2L, st, c(20, 30), c(1L, 2L)))
  expect_false(tracker(2L, st, c(20, 31), c(1L, 2L)))
  expect_null(tracker(2L, st, c(20, 30), c(1L, 2L), c(20, 31)))
  expect_true(tracker(2L, st, c(20L, 30L), c(1, 2), c(20, 30)))
  expect_true(tracker(3L, st, c(10, 20), 2L))
  expect_false(tracker(3L, st, c(10, -20), 2L))
  expect_true(tracker(3L, st, numeric(0), 0L))
  expect_false(tracker(3L, st, c(10, 20, 30, 0, 1), 5L))
  expect_null(tracker(3L, st, c(10, 20), 6L))
  expect_null(tracker(2L, st, c(20, 30), c(4L, 2L)))
  expect_null(tracker(2L, st, c(20, NA), c(1L, 2L)))
  expect_null(tracker(2L, st, c(20, Inf), c(1L, 2L)))
  expect_null(tracker(2L, st, matrix(c(20, 30)), c(1L, 2L)))
})

test_that("identifiers are formatted in plain decimal when integral and exact, else %.17g", {
  values <- c(3, -7, 0.5, 2^53, 2^53 - 1, -(2^53 - 1), -0, 2^1000, 1 / 3)
  st <- tracker(0L, a3 = 10L)
  .Call(vask:::C_vask_num_id_tracker, 1L, st, values, c(0L, 9L), NULL)
  want <- c("3", "-7", "0.5", "9007199254740992", "9007199254740991",
            "-9007199254740991", "-0", "1.0715086071862673e+301", "0.33333333333333331")
  expect_identical(tracker(4L, st, a3 = 9L), want)
  expect_identical(tracker(4L, st, a3 = 10L), c(want, "0"))
  expect_identical(tracker(4L, st, a3 = 0L), character(0))
  expect_null(tracker(4L, st, a3 = 11L))
  expect_identical(tracker(5L, values = values[-8], a3 = 8L, a4 = TRUE), want[-8])
})

test_that("the standalone check refuses duplicates, with or without the increasing shortcut", {
  expect_true(tracker(5L, values = c(1, 2, 5), a3 = 3L, a4 = FALSE))
  expect_true(tracker(5L, values = c(5, 0, -0, 2), a3 = 4L, a4 = FALSE))
  expect_null(tracker(5L, values = c(5, 1, 5), a3 = 3L, a4 = FALSE))
  expect_null(tracker(5L, values = c(2L, 1L, 2L), a3 = 3L, a4 = TRUE))
  set.seed(3)
  x <- sample(1e5, 5000)
  expect_identical(is.null(tracker(5L, values = x, a3 = 5000L, a4 = FALSE)),
                   anyDuplicated(x) > 0)
  expect_true(tracker(5L, values = unique(x), a3 = length(unique(x)), a4 = FALSE))
  for (bad in list(list(c(1, 2), 3L, FALSE), list(c(1, 2), 0L, FALSE),
                   list(c(1, NA), 2L, FALSE), list(c(1, 2), 2L, NA),
                   list(c(1, 2), 2L, "yes"), list(factor(1:2), 2L, FALSE))) {
    expect_null(tracker(5L, values = bad[[1]], a3 = bad[[2]], a4 = bad[[3]]))
  }
  expect_null(tracker(6L, tracker(0L, a3 = 2L), 1, 1L))
  expect_null(tracker(-1L))
})

test_that("a tampered or foreign state is refused and left as it was", {
  fresh <- function() {
    st <- tracker(0L, a3 = 8L)
    .Call(vask:::C_vask_num_id_tracker, 1L, st, c(5, 6, 7), c(0L, 3L), NULL)
    st
  }
  tamper <- list(
    "stored values one byte short" = function(st) { st[[1]] <- st[[1]][-1]; st },
    "stored values as doubles" = function(st) { st[[1]] <- as.double(st[[1]]); st },
    "slot table not a power of two" = function(st) { st[[2]] <- c(st[[2]], 0L); st },
    "slot table of another capacity" = function(st) { st[[2]] <- integer(32); st },
    "capacity raised" = function(st) { st[[3]][1] <- 9L; st },
    "capacity NA" = function(st) { st[[3]][1] <- NA_integer_; st },
    "duplicate flag 2" = function(st) { st[[3]][2] <- 2L; st },
    "meta of length 3" = function(st) { st[[3]] <- c(st[[3]], 0L); st },
    "a list of 4" = function(st) c(st, list(NULL)),
    "a list of 2" = function(st) st[1:2])
  for (name in names(tamper)) {
    st <- tamper[[name]](fresh())
    before <- deep_copy(st)
    for (op in 1:4) {
      expect_null(.Call(vask:::C_vask_num_id_tracker, op, st, c(8, 9),
                        if (op == 4L) 2L else if (op == 3L) 2L else c(3L, 2L), NULL),
                  label = paste(name, "op", op))
    }
    expect_identical(st, before, label = name)
  }
})

test_that("slots naming no stored value stop an insert, which then undoes its writes", {
  set.seed(21)
  refused <- accepted <- 0L
  for (trial in 1:40) {
    st <- tracker(0L, a3 = 8L)
    .Call(vask:::C_vask_num_id_tracker, 1L, st, c(5, 6), c(0L, 2L), NULL)
    empty <- which(st[[2]] == 0L)
    st[[2]][sample(empty, sample(3:length(empty), 1L))] <- sample(c(-1L, 9L, 99L), 1L)
    before <- deep_copy(st)
    answer <- .Call(vask:::C_vask_num_id_tracker, 1L, st, c(5, 1, 2, 3, 4, 6),
                    c(2L, 6L), NULL)
    if (is.null(answer)) {
      refused <- refused + 1L
      expect_identical(st, before)
    } else {
      accepted <- accepted + 1L
      expect_identical(answer, c(TRUE, FALSE, FALSE, FALSE, FALSE, TRUE))
    }
  }
  expect_gt(refused, 0L)
  expect_gt(accepted, 0L)
  # a table with no empty slot left cannot make a probe run forever
  st <- tracker(0L, a3 = 2L)
  st[[2]][] <- 1L
  expect_null(tracker(1L, st, 4, c(1L, 1L)))
  expect_identical(st[[3]], c(2L, 0L))
})

test_that("a shared state, or values overlapping it, are not written", {
  st <- tracker(0L, a3 = 4L)
  other <- st
  before <- deep_copy(st)
  expect_null(.Call(vask:::C_vask_num_id_tracker, 1L, st, 1, c(0L, 1L), NULL))
  expect_identical(other, before)
  st <- tracker(0L, a3 = 8L)
  expect_null(.Call(vask:::C_vask_num_id_tracker, 1L, st, st[[3]], c(0L, 2L), NULL))
  expect_identical(st, tracker(0L, a3 = 8L))
})
