# The validated IPW routines: observer collection over two posting slices
# and the IPW influence chunk.

collect_call <- function(args) cp08_call("C_gmm_ipw_raw_observer_collect", args)
chunk_call <- function(args) cp08_call("C_gmm_ipw_if_chunk", args)

test_that("the collector returns the accepted observers of the pair in A-unit order", {
  for (pair in list(c(1, 3), c(2, 4))) {
    st <- collect_setup(s = pair[1], t = pair[2])
    expect_identical(collect_call(st$args), st$expected)
    # a stream step at the top of the integer range walks the same way
    st$args$control[2] <- .Machine$integer.max
    expect_identical(collect_call(st$args), st$expected)
    st$args$control[2] <- 1L
    expect_identical(collect_call(st$args), st$expected)
  }
})

test_that("the collector reports more or fewer observers than declared", {
  st <- collect_setup()
  n <- length(st$expected$risk_a_idx)
  st$args$control[1] <- 0L
  expect_identical(collect_call(st$args)$status, 1L)
  st$args$control[1] <- n - 2L
  short <- collect_call(st$args)
  expect_identical(short$status, 1L)
  expect_identical(short$risk_a_idx, head(st$expected$risk_a_idx, n - 2L))
  st$args$control[1] <- n + 3L
  long <- collect_call(st$args)
  expect_identical(long$status, 2L)
  expect_identical(long$risk_a_idx, c(st$expected$risk_a_idx, integer(3)))
  expect_identical(long$obs_t[seq_len(n)], st$expected$obs_t)
})

test_that("the collector refuses malformed arguments and unusable visited postings", {
  st <- collect_setup()
  p <- st$p
  first_s <- st$args$bounds[1]
  m <- function(detail) {
    sprintf("Malformed arguments to `C_gmm_ipw_raw_observer_collect`: %s.", detail)
  }
  sizes <- m("inconsistent sizes or nonfinite allocation cap")
  control <- m("invalid observer count, stream step or declared cohort count")
  slices <- m("posting slice bounds are invalid")
  map <- m("cohort map is not strictly ordered or a declared index is invalid")
  walk <- m("visited postings are not strictly increasing A-indices")
  at_first <- function(v) {
    x <- p$post_a_index
    x[first_s] <- v
    x
  }
  expect_refusal_table("C_gmm_ipw_raw_observer_collect", st$args, list(
    list(set = list(post_a_index = as.double(p$post_a_index)),
         message = "`post_a_index` in `C_gmm_ipw_raw_observer_collect` must be a non-object integer vector."),
    list(set = list(max_matrix_entries = NULL), message = sizes),
    list(set = list(max_matrix_entries = 2.5),
         message = "`max_matrix_entries` must be an explicit finite integer bound in [1, 2^53 - 1]."),
    list(set = list(w_a = p$weight[-1]), message = sizes),
    list(set = list(post_obs_index = p$post_obs_index[-1]), message = sizes),
    list(set = list(view_cohort_index = 1L), message = sizes),
    list(set = list(bounds = st$args$bounds[1:3]), message = sizes),
    list(set = list(Z_a = st$args$Z_a[-1, ]),
         message = "`Z_a` in `C_gmm_ipw_raw_observer_collect` must be a matrix of the required positive dimensions."),
    list(set = list(control = c(-1L, 7L, 2L)), message = control),
    list(set = list(control = c(3L, 0L, 2L)), message = control),
    list(set = list(control = c(3L, NA, 2L)), message = control),
    list(set = list(control = c(3L, 7L, 1L)), message = control),
    list(set = list(bounds = c(0L, st$args$bounds[2:4])), message = slices),
    list(set = list(bounds = c(st$args$bounds[1], st$args$bounds[1] - 2L,
                               st$args$bounds[3:4])), message = slices),
    list(set = list(bounds = c(st$args$bounds[1:3], length(p$post_a_index) + 1L)),
         message = slices),
    list(set = list(owner_cohort_index = c(3L, 1L)), message = map),
    list(set = list(view_cohort_index = c(2L, 3L)), message = map),
    list(set = list(max_matrix_entries = 511), message = m(
      "observer outputs and representation exceed their reserved entries")),
    list(set = list(max_matrix_entries = 512 + 7 * st$args$control[1] - 1),
         message = m("observer outputs and representation exceed their reserved entries")),
    # a posting whose A-index could not index the A-unit arrays
    list(set = list(post_a_index = at_first(0L)), message = walk),
    list(set = list(post_a_index = at_first(-5L)), message = walk),
    list(set = list(post_a_index = at_first(NA_integer_)), message = walk),
    list(set = list(post_a_index = at_first(p$n_A + 1L)), message = walk),
    list(set = list(post_a_index = at_first(.Machine$integer.max)), message = walk),
    list(set = list(post_a_index = {x <- p$post_a_index; x[first_s + 1L] <- x[first_s]; x}),
         message = walk),
    list(set = list(a_cohort_index = replace(p$cohort, st$expected$risk_a_idx[1], 0L)),
         message = m("invalid visited owner cohort")),
    list(set = list(a_cohort_index = replace(p$cohort, st$expected$risk_a_idx[1], NA)),
         message = m("invalid visited owner cohort"))
  ))
  # the budget holds exactly the observer buffer beside the reserve
  st$args$max_matrix_entries <- 512 + 7 * st$args$control[1]
  expect_identical(collect_call(st$args), st$expected)
})

test_that("the IPW chunk is its definition, component by component", {
  st <- ipw_chunk_setup()
  out <- chunk_call(st$args)
  ref <- ipw_chunk_reference(st$p, st$args)
  expect_equal(out, ref, tolerance = 1e-15)
  expect_identical(out$phi, out$rate + ((out$treated + out$control) + out$beta_score))
  # without components, and with one design column given as a plain vector
  st$args$include_components <- FALSE
  st$args["dimnames"] <- list(NULL)
  st$args$obs_z <- st$args$obs_z[, 2]
  st$args$link_par <- st$args$link_par[-5, ]
  ref <- ipw_chunk_reference(st$p, st$args)
  expect_identical(chunk_call(st$args), ref[c("phi", "status")])
})

test_that("a chunk without observers is zero, and data failures stop with their status", {
  st <- ipw_chunk_setup()
  a <- st$args
  empty <- a
  for (name in c("obs_pos", "obs_g")) empty[[name]] <- integer(0)
  for (name in c("obs_w", "obs_r", "obs_odds", "obs_score_base")) empty[[name]] <- numeric(0)
  empty$obs_z <- matrix(0, 0, 2)
  out <- chunk_call(empty)
  expect_identical(out$status, integer(3))
  expect_true(all(out$phi == 0) && all(out$control == 0))
  # the third observer (chunk position 4, A-unit 8) at the second link's t
  q <- a$date_start[4] + 8L - 1L
  o <- a$post_obs_index[q]
  cases <- list(
    list(set = list(post_obs_index = replace(a$post_obs_index, q, NA)), status = c(4L, 2L, 4L)),
    list(set = list(y = replace(a$y, o, NaN)), status = c(1L, 2L, 4L)),
    list(set = list(y = replace(a$y, c(o, a$post_obs_index[a$date_start[1] + 7L]),
                                c(1e308, -1e308))), status = c(2L, 2L, 4L)),
    list(set = list(obs_r = replace(a$obs_r, 3, 0)), status = c(3L, 1L, 4L)))
  for (case in cases) {
    args <- a
    args[names(case$set)] <- case$set
    expect_identical(chunk_call(args)$status, case$status)
  }
  # an observer whose slot holds another A-unit
  args <- a
  args$post_a_index[a$date_start[2] + 8L - 1L] <- 99L
  expect_identical(chunk_call(args)$status, c(4L, 1L, 4L))
})

test_that("the IPW chunk refuses malformed arguments with its own messages", {
  st <- ipw_chunk_setup()
  a <- st$args
  msg <- function(x) sprintf(x, "C_gmm_ipw_if_chunk")
  typed <- function(arg, type) {
    sprintf("`%s` in `C_gmm_ipw_if_chunk` must be a non-object %s vector.", arg, type)
  }
  expect_refusal_table("C_gmm_ipw_if_chunk", a, list(
    list(set = list(y = as.integer(a$y)), message = typed("y", "double")),
    list(set = list(post_obs_index = as.double(a$post_obs_index)),
         message = typed("post_obs_index", "integer")),
    list(set = list(obs_g = factor(a$obs_g)), message = typed("obs_g", "integer")),
    list(set = list(obs_z = NULL), message = typed("obs_z", "double")),
    list(set = list(post_obs_index = a$post_obs_index[-1]),
         message = "`post_a_index` and `post_obs_index` in `C_gmm_ipw_if_chunk` differ in length."),
    list(set = list(a_start = 0L), message = "`a_start` in `C_gmm_ipw_if_chunk` must be one integer >= 1."),
    list(set = list(b_len = 3), message = "`b_len` in `C_gmm_ipw_if_chunk` must be one integer >= 1."),
    list(set = list(a_start = .Machine$integer.max),
         message = "Chunk range in `C_gmm_ipw_if_chunk` exceeds the integer A-unit range."),
    list(set = list(obs_w = a$obs_w[-1]),
         message = "Observer arrays in `C_gmm_ipw_if_chunk` must share one length no larger than `b_len`."),
    list(set = list(b_len = 4L),
         message = "Observer arrays in `C_gmm_ipw_if_chunk` must share one length no larger than `b_len`."),
    list(set = list(obs_z = t(a$obs_z)),
         message = "`obs_z` in `C_gmm_ipw_if_chunk` must be a k x p design matrix (p >= 1 columns)."),
    list(set = list(obs_z = a$obs_z[1:4, 1]),
         message = "`obs_z` in `C_gmm_ipw_if_chunk` must hold exactly k x p entries."),
    list(set = list(max_matrix_entries = 9),
         message = "Allocation for C_gmm_ipw_if_chunk observer design (k x p) (10 entries) exceeds explicit `max_matrix_entries` (9)."),
    list(set = list(link_dates = c(1L, 2L)),
         message = "`link_dates` in `C_gmm_ipw_if_chunk` must be a matrix with positive dimensions."),
    list(set = list(link_par = matrix(0, 6, 2)),
         message = "Link descriptors in `C_gmm_ipw_if_chunk` must be 2 x L dates and (4 + p + m) x L parameters."),
    list(set = list(link_dates = matrix(1L, 2, 3)),
         message = "Link descriptors in `C_gmm_ipw_if_chunk` must be 2 x L dates and (4 + p + m) x L parameters."),
    list(set = list(include_components = NA),
         message = "`include_components` in `C_gmm_ipw_if_chunk` must be TRUE or FALSE."),
    list(set = list(dimnames = list(NULL, "a")),
         message = "`dimnames` in `C_gmm_ipw_if_chunk` must be NULL or list(NULL, <L link IDs>)."),
    list(set = list(max_matrix_entries = 99),
         message = "Allocation for C_gmm_ipw_if_chunk outputs (IF plus optional components) (100 entries) exceeds explicit `max_matrix_entries` (99)."),
    list(set = list(obs_pos = c(1L, 3L, 3L, 8L, 10L)),
         message = "Observer positions in `C_gmm_ipw_if_chunk` must strictly increase within the chunk, with cohort indices in 1..m."),
    list(set = list(obs_pos = c(1L, 3L, 4L, 8L, 11L)),
         message = "Observer positions in `C_gmm_ipw_if_chunk` must strictly increase within the chunk, with cohort indices in 1..m."),
    list(set = list(obs_g = c(1L, 2L, 3L, 2L, 2L)),
         message = "Observer positions in `C_gmm_ipw_if_chunk` must strictly increase within the chunk, with cohort indices in 1..m."),
    list(set = list(link_dates = matrix(c(1L, 2L, 1L, 5L), 2)),
         message = "Link calendar indices in `C_gmm_ipw_if_chunk` are outside the posting dates.")
  ))
})

test_that("the IPW routines return or refuse with a classed condition for any argument, and modify none", {
  calls <- list(C_gmm_ipw_raw_observer_collect = collect_setup()$args,
                C_gmm_ipw_if_chunk = ipw_chunk_setup()$args)
  for (routine in names(calls)) {
    args <- calls[[routine]]
    before <- unserialize(serialize(args, NULL))
    expect_identical(hostile_argument_sweep(routine, args), character(0))
    integers <- names(args)[vapply(args, is.integer, TRUE)]
    doubles <- setdiff(names(args)[vapply(args, is.double, TRUE)],
                       "max_matrix_entries")
    expect_identical(hostile_element_sweep(routine, args, integers, doubles),
                     character(0))
    expect_identical(args, before)
  }
})
