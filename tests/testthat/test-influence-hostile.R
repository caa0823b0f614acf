# Every influence routine, called with each argument replaced in turn by each
# hostile value, answers without bringing R down: the validated routine
# returns or refuses with a classed condition, the fallback routines never
# raise or warn and give only the answers their contract allows.

hostile_psi <- function() matrix(c(1, -2, 3, 0.5, 4, -1), 3, 2)

test_that("C_gmm_if_unit_batch answers every hostile argument with a result or a classed refusal", {
  pass1 <- function() {
    list(1L, hostile_psi(), c(1, 0, 2), c(FALSE, FALSE, FALSE), c(0, 5, 0, 0),
         c(0, 0), c(0, 0), NULL, NULL, 1e6)
  }
  pass2 <- function() {
    list(2L, hostile_psi(), c(1, 0, 2), c(FALSE, FALSE, FALSE), c(0, 5, 2, 3),
         NULL, NULL, c(0.5, 0.5), matrix(0, 2, 2), 1e6)
  }
  for (make_args in list(pass1, pass2)) {
    expect_no_error(do.call(.Call, c(list(vask:::C_gmm_if_unit_batch), make_args())))
    expect_refusals_classed(hostile_sweep(vask:::C_gmm_if_unit_batch, make_args))
  }
})

is_list_or_null <- function(x) is.null(x) || is.list(x)

test_that("C_vask_if_unit_batch_weighted never raises, whatever its arguments", {
  calls <- list(
    mode1 = function() {
      list(1L, hostile_psi(), c(1, 0, 2), c(FALSE, FALSE, FALSE), c(0, 5, 0, 0),
           c(0, 0), c(0, 0), NULL, NULL)
    },
    mode2 = function() {
      list(2L, hostile_psi(), c(1, 0, 2), c(FALSE, FALSE, FALSE), c(0, 5, 2, 3),
           NULL, NULL, c(0.5, 0.5), matrix(0, 2, 2))
    },
    mode3 = function() {
      list(3L, hostile_psi(), matrix(1, 3, 2), TRUE, FALSE, NULL, NULL, NULL, NULL)
    },
    mode3_projected = function() {
      list(3L, matrix(c(1, 2, 3, 4), 2, 2), matrix(c(1, 0, 2, 1, 3, 1), 3, 2),
           FALSE, 2L, NULL, NULL, NULL, NULL)
    }
  )
  for (make_args in calls) {
    expect_type(do.call(.Call, c(list(vask:::C_vask_if_unit_batch_weighted), make_args())),
                "list")
    expect_never_raises(hostile_sweep(vask:::C_vask_if_unit_batch_weighted, make_args),
                        is_list_or_null)
  }
})

test_that("C_vask_matrix_set_rows never raises and answers TRUE or FALSE", {
  calls <- list(
    block = function() list(matrix(0, 5, 2), 2L, matrix(c(1, 2, 3, 4), 2, 2)),
    pairs = function() {
      list(matrix(0, 3, 2), list(c(3L, 1L, 2L), c(1L, 2L), c(2L, 1L), c(-1, 2)),
           matrix(c(1, 2, 3, 4, 5, 6), 3, 2))
    }
  )
  is_flag <- function(x) isTRUE(x) || isFALSE(x)
  for (make_args in calls) {
    expect_true(call_with_own_bindings(vask:::C_vask_matrix_set_rows, make_args())$value)
    expect_never_raises(hostile_sweep(vask:::C_vask_matrix_set_rows, make_args), is_flag)
  }
})

test_that("C_vask_matrix_set_rows never raises when a list-spec element is hostile", {
  for (element in 1:4) {
    for (name in names(hostile_pool())) {
      spec <- list(c(3L, 1L, 2L), c(1L, 2L), c(2L, 1L), c(-1, 2))
      spec[element] <- list(hostile_pool()[[name]])
      answer <- .Call(vask:::C_vask_matrix_set_rows, matrix(0, 3, 2), spec,
                      matrix(c(1, 2, 3, 4, 5, 6), 3, 2))
      expect_true(isTRUE(answer) || isFALSE(answer),
                  label = sprintf("element %d <- %s", element, name))
    }
  }
})

test_that("C_vask_ia_multiplier_acc_if never raises and answers TRUE, FALSE or NULL", {
  make_args <- function() {
    list(matrix(0, 2, 2), c(0L, 0L), hostile_psi(), c(1L, 2L, 3L), c(2L, 1L, NA))
  }
  expect_true(call_with_own_bindings(vask:::C_vask_ia_multiplier_acc_if, make_args())$value)
  expect_never_raises(
    hostile_sweep(vask:::C_vask_ia_multiplier_acc_if, make_args),
    function(x) is.null(x) || isTRUE(x) || isFALSE(x)
  )
})

test_that("C_vask_retained_cov_gram never raises, whatever its arguments", {
  calls <- list(
    own_means = function() list(hostile_psi(), NULL, 2L, 2, 2L),
    given_means = function() list(hostile_psi(), c(0, 1), 2L, 2, 1L)
  )
  for (make_args in calls) {
    expect_false(is.null(do.call(.Call, c(list(vask:::C_vask_retained_cov_gram),
                                           make_args()))))
    expect_never_raises(
      hostile_sweep(vask:::C_vask_retained_cov_gram, make_args),
      function(x) is.null(x) || is.list(x) || is.matrix(x)
    )
  }
})

test_that("C_vask_diag_summary never raises, whatever its arguments", {
  for (weights in c(TRUE, FALSE)) {
    make_args <- function() list(c(1, 2, 0.5), 2L, weights)
    expect_type(do.call(.Call, c(list(vask:::C_vask_diag_summary), make_args())), "list")
    expect_never_raises(hostile_sweep(vask:::C_vask_diag_summary, make_args),
                        is_list_or_null)
  }
})

test_that("pass-1 sums whose names attribute disagrees with their length take the link names of psi", {
  psi <- hostile_psi()
  colnames(psi) <- c("l1", "l2")
  # Three names on two sums: R refuses to build this, but a deserialised
  # object can carry it.
  long_names <- with_storage_length(c(a = 0, b = 0, c = 0), 2L)
  expect_length(attr(long_names, "names"), 3L)
  r <- unit_batch(1L, psi, c(1, 0, 2), counts = c(0, 5, 0, 0),
                  weighted_sum = long_names, raw_sum = c(x = 0, y = 0),
                  budget = 1e6)
  expect_identical(names(r$weighted_sum), c("l1", "l2"))
  expect_identical(names(r$raw_sum), c("x", "y"))
  expect_identical(unname(r$weighted_sum), c(7, -1.5))
})

test_that("a J x J result larger than R can allocate answers NULL instead of raising", {
  # A 1 x 300000 matrix of 2.4 MB asks for a 720 GB covariance: the
  # allocation fails at once, and the fallback routines must not raise.
  wide <- matrix(0, 1L, 300000L)
  expect_null(.Call(vask:::C_vask_retained_cov_gram, wide, NULL, 1L, 1, 2L))
  expect_null(.Call(vask:::C_vask_retained_cov_gram, wide, numeric(300000L), 1L, 1, 1L))
  expect_null(weighted_batch(3L, wide, matrix(1, 1L, 1L), TRUE, FALSE))
  expect_null(weighted_batch(3L, wide, matrix(1, 1L, 1L), TRUE, TRUE))
  # The projected psi (B x J from B x 1 scores and a 1 x J X) is as large.
  expect_null(weighted_batch(3L, wide, matrix(1, 300000L, 1L), TRUE, TRUE))
})

test_that("a deferred vector R cannot materialise gives NULL or FALSE instead of raising", {
  # A compact sequence of 10^11 doubles takes a few bytes until something
  # asks for its storage (800 GB); a wrapper around it can carry a dim.
  huge <- as.double(seq_len(1e11))
  wide <- .Internal(wrap_meta(huge, 0L, 0L))
  dim(wide) <- c(1e5L, 1e6L)
  expect_null(.Call(vask:::C_vask_diag_summary, huge, 1000L, FALSE))
  expect_null(.Call(vask:::C_vask_retained_cov_gram, wide, NULL, 1000L, 1, 2L))
  expect_null(weighted_batch(3L, wide, matrix(1, 1e5L, 1L), TRUE, FALSE))
  expect_null(weighted_batch(1L, wide, numeric(1e5L), logical(1e5L),
                             c(0, 1e5, 0, 0), numeric(1e6L), numeric(1e6L)))
  expect_null(.Call(vask:::C_vask_ia_multiplier_acc_if, matrix(0, 1L, 1e6L), 0L,
                    wide, integer(1e5L), 1L))
  expect_false(.Call(vask:::C_vask_matrix_set_rows, wide, 1L, matrix(1, 1L, 1e6L)))
})

test_that("deferred vectors that can be materialised are read like plain ones, never written", {
  target <- .Internal(wrap_meta(matrix(0, 3L, 2L), 0L, 0L))
  expect_false(set_rows(target, list(2:3, 1:2, 2:1, NULL),
                        matrix(as.double(1:4), 2L, 2L)))
  expect_identical(target, matrix(0, 3L, 2L))
  target <- matrix(0, 3L, 2L)
  expect_true(set_rows(target, list(2:3, 1:2, 2:1, NULL),
                       .Internal(wrap_meta(matrix(as.double(1:4), 2L, 2L), 0L, 0L))))
  expect_identical(target, matrix(c(0, 3, 4, 0, 1, 2), 3L, 2L))
  counts <- 0:1
  acc <- matrix(0, 2L, 1L)
  expect_null(multiplier_acc(acc, counts, matrix(as.double(1:3), 3L, 1L), 1:3,
                             c(2L, 2L, 1L)))
  expect_identical(list(acc, counts), list(matrix(0, 2L, 1L), 0:1))
  acc <- matrix(0, 2L, 1L)
  counts <- c(0L, 1L)
  expect_true(multiplier_acc(acc, counts, matrix(as.double(1:3), 3L, 1L), 1:3,
                             c(2L, 2L, 1L)))
  expect_identical(counts, c(1L, 3L))
  expect_identical(acc, matrix(c(3, 3), 2L, 1L))
  expect_identical(.Call(vask:::C_vask_diag_summary, as.double(1:4), 3L, FALSE)$max, 4)
})

test_that("no refused call changes any argument, and a write changes only its targets", {
  # Each argument is held by one binding, so the in-place routines could
  # write into every one they are given.
  sweeps <- list(
    list(vask:::C_vask_matrix_set_rows, 1L,
         function() list(matrix(0, 5, 2), 2L, matrix(c(1, 2, 3, 4), 2, 2))),
    list(vask:::C_vask_matrix_set_rows, 1L,
         function() list(matrix(0, 3, 2), list(c(3L, 1L, 2L), c(1L, 2L), c(2L, 1L), c(-1, 2)),
                         matrix(c(1, 2, 3, 4, 5, 6), 3, 2))),
    list(vask:::C_vask_ia_multiplier_acc_if, 1:2,
         function() list(matrix(0, 2, 2), c(0L, 0L), hostile_psi(), c(1L, 2L, 3L),
                         c(2L, 1L, NA))),
    # Square shapes, so that any argument may stand for another of its type.
    list(vask:::C_vask_ia_multiplier_acc_if, 1:2,
         function() list(matrix(0, 2, 2), c(1L, 2L), matrix(c(1, 2, 3, 4), 2, 2),
                         c(1L, 2L), c(2L, 1L))),
    list(vask:::C_vask_retained_cov_gram, integer(0),
         function() list(hostile_psi(), c(0, 1), 2L, 2, 3L)),
    list(vask:::C_vask_diag_summary, integer(0), function() list(c(1, 2, 0.5), 2L, TRUE)),
    list(vask:::C_vask_if_unit_batch_weighted, integer(0),
         function() list(2L, hostile_psi(), c(1, 0, 2), c(FALSE, FALSE, FALSE),
                         c(0, 5, 2, 3), NULL, NULL, c(0.5, 0.5), matrix(0, 2, 2)))
  )
  for (sweep in sweeps) {
    routine <- sweep[[1]]
    make_args <- sweep[[3]]
    expect_false(is.null(call_with_own_bindings(routine, make_args())$value))
    expect_identical(hostile_sweep_unchanged(routine, make_args, sweep[[2]]),
                     character(0))
    expect_identical(alias_sweep_unchanged(routine, make_args, sweep[[2]]),
                     character(0))
  }
})

test_that("a hostile list-spec element never lets set rows change its arguments", {
  for (element in 1:4) {
    make_args <- function() {
      list(matrix(0, 3, 2), list(c(3L, 1L, 2L), c(1L, 2L), c(2L, 1L), c(-1, 2)),
           matrix(c(1, 2, 3, 4, 5, 6), 3, 2))
    }
    for (name in names(hostile_pool())) {
      args <- make_args()
      args[[2]][element] <- list(hostile_pool()[[name]])
      r <- call_with_own_bindings(vask:::C_vask_matrix_set_rows, args)
      label <- sprintf("element %d <- %s", element, name)
      expect_null(r$error, label = label)
      kept <- if (isTRUE(r$value)) 2:3 else 1:3
      expect_identical(r$after[kept], r$before[kept], label = label)
    }
  }
})
