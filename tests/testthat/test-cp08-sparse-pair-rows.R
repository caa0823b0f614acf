# Units 5 and 9 are unobserved at s, units 7 and 9 at t.
sparse_setup <- function(s = 2L, t = 4L, gaps = TRUE) {
  p <- cp08_fixture(n_units = 15L)
  if (gaps) {
    for (gap in list(c(5L, s), c(7L, t), c(9L, s), c(9L, t))) {
      a <- gap[1]
      d <- gap[2]
      p$post_obs_index[p$date_start[d] + a - 1L] <- NA_integer_
      p$data <- p$data[!(p$data$id == p$ids[a] & p$data$time == d), ]
    }
  }
  sp <- cp08_sparse_layout(p)
  list(panel = p, layout = sp, s = s, t = t,
       bounds = c(sp$bounds[, s], sp$bounds[, t]))
}
sparse_call <- function(x, query, read = TRUE, budget = NULL) {
  cp08_call("C_gmm_cp08_sparse_pair_rows",
            list(as.integer(query), x$layout$post_a_index,
                 x$layout$post_obs_index, as.integer(x$bounds), read, budget))
}

test_that("sparse pair rows match the queries observed at both dates", {
  x <- sparse_setup()
  p <- x$panel
  query <- c(3L, 0L, 5L, 15L, 1L, 7L, 0L, 2L, 9L, 11L, 4L, 6L, 8L, 10L)
  r <- sparse_call(x, query)
  observed <- vapply(query, function(a) {
    a > 0 && !is.na(cp08_ref_outcome(p, a, x$s)) &&
      !is.na(cp08_ref_outcome(p, a, x$t))
  }, logical(1))
  expect_identical(query[query > 0 & !observed], c(5L, 7L, 9L))
  expect_named(r, c("obs", "pos_s", "pos_t"))
  expect_identical(r$obs, which(observed))
  expect_identical(p$y[r$pos_s],
                   vapply(query[r$obs], cp08_ref_outcome, 0, panel = p, d = x$s))
  expect_identical(p$y[r$pos_t],
                   vapply(query[r$obs], cp08_ref_outcome, 0, panel = p, d = x$t))
  expect_identical(sparse_call(x, query, read = FALSE),
                   list(obs = r$obs, pos_s = NULL, pos_t = NULL))
})

test_that("a query present only at t is not recorded", {
  x <- sparse_setup()
  sp <- x$layout
  at_s <- sp$post_a_index[x$bounds[1]:x$bounds[2]]
  at_t <- sp$post_a_index[x$bounds[3]:x$bounds[4]]
  only_t <- setdiff(at_t, at_s)
  expect_identical(only_t, 5L)
  expect_identical(sparse_call(x, only_t)$obs, integer(0))
})

test_that("the live scratch plus output bound is enforced although each charge fits", {
  x <- sparse_setup(gaps = FALSE)
  query <- c(1L, 2L, 0L, 0L)  # n = 4, j = 2: scratch 12, output 6
  expect_identical(sparse_call(x, query, budget = 18)$obs, 1:2)
  cnd <- tryCatch(sparse_call(x, query, budget = 17), condition = identity)
  expect_s3_class(cnd, "vask_gmm_bound_error")
  expect_identical(conditionMessage(cnd),
                   "C_gmm_cp08_sparse_pair_rows live scratch plus output exceeds the explicit entry bound.")
  # without positions the output is one entry per match
  expect_identical(sparse_call(x, query, read = FALSE, budget = 14)$obs, 1:2)
  expect_error(sparse_call(x, query, budget = 11),
               "row scratch (n x 3) (12 entries)", fixed = TRUE,
               class = "vask_gmm_bound_error")
})

test_that("sparse pair rows refuse malformed arguments in order", {
  x <- sparse_setup(gaps = FALSE)
  sp <- x$layout
  n_post <- length(sp$post_a_index)
  args <- list(a_index = 1:3, post_a_index = sp$post_a_index,
               post_obs_index = sp$post_obs_index,
               bounds = as.integer(x$bounds), read = TRUE,
               max_matrix_entries = NULL)
  msg <- function(detail) {
    sprintf("Malformed arguments to `C_gmm_cp08_sparse_pair_rows`: %s.", detail)
  }
  shape <- msg("oversized query, or bounds/read have the wrong length or are NA")
  na_at_mid <- replace(sp$post_a_index, (x$bounds[1] + x$bounds[2]) %/% 2, NA)
  expect_refusal_table("C_gmm_cp08_sparse_pair_rows", args, list(
    list(set = list(a_index = c(1, 2)),
         message = "`a_index` in `C_gmm_cp08_sparse_pair_rows` must be a non-object integer vector."),
    list(set = list(post_obs_index = sp$post_obs_index[-1]),
         message = msg("posting A-unit and observation vectors differ in length")),
    list(set = list(bounds = as.integer(x$bounds[1:3])), message = shape),
    list(set = list(bounds = as.numeric(x$bounds)), message = shape),
    list(set = list(read = c(TRUE, FALSE)), message = shape),
    list(set = list(read = NA), message = shape),
    list(set = list(post_a_index = integer(0), post_obs_index = integer(0)),
         message = msg("empty or oversized postings")),
    list(set = list(bounds = c(0L, 2L, 3L, 4L)),
         message = msg("posting bounds outside the postings")),
    list(set = list(bounds = c(1L, 2L, 3L, n_post + 1L)),
         message = msg("posting bounds outside the postings")),
    list(set = list(bounds = c(1L, 2L, NA, 4L)),
         message = msg("posting bounds outside the postings")),
    list(set = list(bounds = c(5L, 4L, 6L, 7L)),
         message = msg("a posting subrange ends before it starts")),
    list(set = list(max_matrix_entries = 8),
         message = "Allocation for C_gmm_cp08_sparse_pair_rows row scratch (n x 3) (9 entries) exceeds explicit `max_matrix_entries` (8)."),
    list(set = list(a_index = c(1L, -1L)),
         message = msg("query A-indices must be nonnegative")),
    list(set = list(a_index = c(1L, NA)),
         message = msg("query A-indices must be nonnegative")),
    list(set = list(post_a_index = na_at_mid),
         message = msg("a visited posting A-index is NA"))
  ))
})
