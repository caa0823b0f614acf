support_chunk_args <- function(p, start = 1L, end = 4L, icpt = 1L,
                               dates = c(1L, 3L), long_double = FALSE,
                               budget = NULL) {
  list(y = p$y, date_start = p$date_start, post_a_index = p$post_a_index,
       post_obs_index = p$post_obs_index, cohort_order = p$cohort_order,
       a_index = p$a_index, w = p$w, Z_a = p$Z_a,
       ctl = as.integer(c(start, end, icpt)), dates = as.integer(dates),
       long_double = long_double, max_matrix_entries = budget)
}
support_chunk <- function(...) {
  cp08_call("C_gmm_cp08_support_chunk", support_chunk_args(...))
}

test_that("support chunk sums and augmented rows match the data frame", {
  p <- cp08_fixture()
  for (h in 1:3) {
    first <- p$cohort_first[h]
    last <- p$cohort_last[h]
    ref <- cp08_ref_support_chunk(p, first, last, 2, 5)
    for (extended in c(FALSE, TRUE)) {
      r <- support_chunk(p, first, last, dates = c(2L, 5L),
                         long_double = extended)
      expect_named(r, c("status", "sums", "n_A", "augmented", "counts"))
      expect_identical(r$status, integer(4))
      expect_equal(r$sums, ref$sums, tolerance = 1e-14)
      expect_identical(r$n_A, as.integer(ref$n_A))
      expect_identical(r$augmented, ref$augmented)
      expect_identical(r$counts, c(2, 2) * (last - first + 1))
    }
  }
})

test_that("extended-precision sums keep what double sums lose and overflow to Inf", {
  skip_if(is.null(.Machine$longdouble.eps) ||
            .Machine$longdouble.eps >= .Machine$double.eps,
          "no extended-precision type")
  p <- cp08_fixture()
  rows <- p$cohort_order[1:3]
  p$w[rows] <- c(1e308, 1e308, -1e308)
  ext <- support_chunk(p, 1L, 3L, long_double = TRUE)
  dbl <- support_chunk(p, 1L, 3L, long_double = FALSE)
  expect_identical(ext$sums[1:2], c(1e308, 1e308))
  expect_identical(dbl$sums[1:2], c(Inf, Inf))
  # cancellation below the last bit of a double sum
  p <- cp08_fixture()
  p$w[rows] <- c(1, 2^-60, -1)
  expect_identical(support_chunk(p, 1L, 3L, long_double = TRUE)$sums[2], 2^-60)
  expect_identical(support_chunk(p, 1L, 3L, long_double = FALSE)$sums[2], 0)
  p$w[rows] <- c(1e308, 1e308, 1)
  expect_identical(support_chunk(p, 1L, 3L, long_double = TRUE)$sums[2], Inf)
})

test_that("a negative weight gives NaN augmented entries without a status", {
  p <- cp08_fixture()
  p$w[p$cohort_order[2]] <- -1
  r <- support_chunk(p)
  expect_identical(r$status, integer(4))
  expect_true(all(is.nan(r$augmented[2, ])))
  expect_false(anyNA(r$augmented[-2, ]))
})

test_that("support chunk reports data failures by position in the chunk", {
  p <- cp08_fixture()
  row3 <- p$cohort_order[3]
  cases <- list(
    list(edit = function(p) { p$post_a_index[cp08_slot(p, row3, 3L)] <- 0L; p },
         status = c(1L, 1L, 1L, 3L)),
    list(edit = function(p) { p$post_obs_index[cp08_slot(p, row3, 1L)] <- NA; p },
         status = c(2L, 1L, 1L, 3L)),
    list(edit = function(p) {
      p$y[p$post_obs_index[cp08_slot(p, row3, 1L)]] <- -1e308
      p$y[p$post_obs_index[cp08_slot(p, row3, 3L)]] <- 1e308
      p
    }, status = c(3L, 1L, 1L, 3L)),
    list(edit = function(p) { p$Z_a[p$a_index[row3], 1] <- 1 + 2^-52; p },
         status = c(4L, 1L, 1L, 3L)),
    list(edit = function(p) { p$Z_a[p$a_index[row3], 1] <- NaN; p },
         status = c(4L, 1L, 1L, 3L))
  )
  for (case in cases) {
    r <- support_chunk(case$edit(p))
    expect_identical(r$status, case$status)
    expect_identical(r$sums, c(0, 0, 0))
    expect_identical(r$n_A, 0L)
  }
})

test_that("support chunk refuses malformed arguments in order", {
  p <- cp08_fixture()
  args <- support_chunk_args(p)
  msg <- function(detail) {
    sprintf("Malformed arguments to `C_gmm_cp08_support_chunk`: %s.", detail)
  }
  shape <- msg(paste("ctl must be (start, end, intercept column), dates two",
                     "calendar indices, long_double one flag"))
  expect_refusal_table("C_gmm_cp08_support_chunk", args, list(
    list(set = list(post_a_index = 1:3),
         message = msg("posting A-unit and observation vectors differ in length")),
    list(set = list(cohort_order = as.numeric(p$cohort_order)),
         message = "`cohort_order` in `C_gmm_cp08_support_chunk` must be a non-object integer vector."),
    list(set = list(w = p$w[-1]),
         message = msg("weights and A-indices differ in length or are empty")),
    list(set = list(a_index = integer(0), w = numeric(0)),
         message = msg("weights and A-indices differ in length or are empty")),
    list(set = list(Z_a = as.vector(p$Z_a)),
         message = "`Z_a` in `C_gmm_cp08_support_chunk` must be a matrix of the required positive dimensions."),
    list(set = list(ctl = c(1L, 4L)), message = shape),
    list(set = list(ctl = c(1, 4, 1)), message = shape),
    list(set = list(dates = 1L), message = shape),
    list(set = list(long_double = NA), message = shape),
    list(set = list(long_double = 1L), message = shape),
    list(set = list(ctl = c(0L, 4L, 1L)),
         message = msg("chunk positions or intercept column outside their arrays")),
    list(set = list(ctl = c(3L, 2L, 1L)),
         message = msg("chunk positions or intercept column outside their arrays")),
    list(set = list(ctl = c(1L, 13L, 1L)),
         message = msg("chunk positions or intercept column outside their arrays")),
    list(set = list(ctl = c(1L, 4L, 4L)),
         message = msg("chunk positions or intercept column outside their arrays")),
    list(set = list(dates = c(1L, 6L)), message = msg("pair dates outside the calendar")),
    list(set = list(max_matrix_entries = 7),
         message = "Allocation for C_gmm_cp08_support_chunk augmented rows (n x 2) (8 entries) exceeds explicit `max_matrix_entries` (7)."),
    list(set = list(cohort_order = replace(p$cohort_order, 2, 13L)),
         message = msg("cohort rows outside the frame")),
    list(set = list(Z_a = p$Z_a[1:2, , drop = FALSE]),
         message = msg("A-unit outside the design rows"))
  ))
  expect_silent(cp08_call("C_gmm_cp08_support_chunk",
                          replace(args, "max_matrix_entries", list(8))))
})
