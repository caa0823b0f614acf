# The raw IPW kernels: pair summary, mask operations and the raw influence
# chunk, against their definitions written out in R.

summary_call <- function(p, bounds, control) {
  .Call(vask:::C_vask_ipw_raw_pair_summary, p$post_a_index, bounds, p$cohort,
        p$weight, control)
}

test_that("the pair summary counts, weighs and fingerprints each cohort's observed A-units", {
  p <- raw_panel()
  for (pair in list(c(1, 2), c(1, 3), c(2, 4))) {
    bounds <- raw_bounds(p, pair[1], pair[2])
    ref <- raw_summary_reference(p, bounds)
    # chunk sizes, the last one at the top of the integer range
    for (chunk in c(1L, 7L, 40L, .Machine$integer.max)) {
      out <- summary_call(p, bounds, c(3L, p$n_A, chunk, 0L))
      expect_equal(out[names(ref)], ref, tolerance = 1e-15)
      expect_identical(out$chunks, as.integer(ceiling(p$n_A / chunk)))
      expect_identical(out$ops, 4 * p$n_A)
    }
  }
  # cohort 0 counts in the total only
  expect_gt(ref$n_observed_pair_all, sum(ref$cohort_pair_count))
})

test_that("the pair summary reads a dense pair by position and refuses one out of place", {
  p <- raw_panel(present = 1)
  bounds <- raw_bounds(p, 1, 3)
  ref <- raw_summary_reference(p, bounds)
  out <- summary_call(p, bounds, c(3L, p$n_A, 6L, 1L))
  expect_equal(out[names(ref)], ref, tolerance = 1e-15)
  expect_identical(out$n_observed_pair_all, p$n_A)
  moved <- p
  moved$post_a_index[bounds[3] + 4L] <- 99L
  expect_null(summary_call(moved, bounds, c(3L, p$n_A, 6L, 1L)))
  expect_false(is.null(summary_call(moved, bounds, c(3L, p$n_A, 6L, 0L))))
  # a dense range shorter than n_A
  expect_null(summary_call(p, c(bounds[1], bounds[2] - 1L, bounds[3:4]),
                           c(3L, p$n_A, 6L, 1L)))
})

test_that("the pair summary of no bounds, and of A-units 1 and 2 of cohort 1", {
  p <- list(post_a_index = 1:10, cohort = rep(1L, 10), weight = rep(1, 10))
  out <- summary_call(p, NULL, c(2L, 10L, 4L, 0L))
  expect_identical(out$chunks, 3L)
  expect_identical(out$ops, 10)
  expect_identical(out$n_observed_pair_all, 0L)
  expect_identical(out$cohort_pair_count, c(0L, 0L))
  p <- list(post_a_index = c(1L, 2L, 1L, 2L), cohort = c(1L, 1L),
            weight = c(0.5, 2))
  out <- summary_call(p, c(1L, 2L, 3L, 4L), c(1L, 2L, 1L, 0L))
  expect_identical(c(out$cohort_fp_s1, out$cohort_fp_s2, out$cohort_fp_s3),
                   c(3, 5, 9))
  expect_identical(out$cohort_pair_mass, 2.5)
})

test_that("the pair summary control takes exact counts only", {
  p <- raw_panel()
  bounds <- raw_bounds(p, 1, 2)
  whole <- summary_call(p, bounds, c(3L, p$n_A, 7L, 0L))
  expect_identical(summary_call(p, bounds, c(3, p$n_A, 7, 0)), whole)
  for (control in list(c(3, 40, 7.5, 0), c(3, 40, NaN, 0), c(3, 40, Inf, 0),
                       c(3, 40, 2^31, 0), c(3L, 40L, 0L, 0L), c(3L, 40L, NA, 0L),
                       c(0L, 40L, 7L, 0L), c(3L, 41L, 7L, 0L), c(3L, 40L, 7L)))
    expect_null(summary_call(p, bounds, control))
  # more cohorts than A-units: a few empty ones are fine, millions are not
  wide <- summary_call(p, bounds, c(50L, p$n_A, 7L, 0L))
  expect_identical(wide$cohort_pair_count[1:3], whole$cohort_pair_count)
  expect_identical(wide$cohort_pair_count[4:50], integer(47))
  expect_null(summary_call(p, bounds, c(.Machine$integer.max, p$n_A, 7L, 0L)))
  for (b in list(c(0L, 2L, 3L, 4L), c(3L, 2L, 5L, 6L), c(1L, 2L, 3L, 1000L),
                 c(1L, NA, 3L, 4L), as.double(bounds)))
    expect_null(summary_call(p, b, c(3L, 40L, 7L, 0L)))
})

masks_call <- function(op, p, bounds, mask, last) {
  .Call(vask:::C_vask_ipw_raw_masks_ops, op, p$post_a_index, p$post_obs_index,
        bounds, p$cohort, mask, last)
}

test_that("mask operation 1 compares the eligible A-units of two pairs", {
  p <- raw_panel()
  b12 <- raw_bounds(p, 1, 2); b13 <- raw_bounds(p, 1, 3)
  eligible <- function(b, mask) {
    u <- raw_pair_observed(p, b)$unit
    k <- p$cohort[u]
    u[k >= 1 & k <= length(mask) & mask[pmax(k, 1L)] != 0]
  }
  for (mask in list(c(1L, 1L, 1L), c(0L, 1L, 0L), c(1L, 0L, 0L), 0L)) {
    same <- identical(eligible(b12, mask), eligible(b13, mask))
    expect_identical(masks_call(1L, p, c(b12, b13), mask, 1:2), same)
    expect_true(masks_call(1L, p, c(b12, b12), mask, 1:2))
  }
  invalid <- c(5L, 1L, 1L, 1L)
  expect_true(masks_call(1L, p, c(invalid, invalid), 1L, 1:2))
  expect_false(masks_call(1L, p, c(b12, invalid), c(1L, 1L, 1L), 1:2))
  expect_false(masks_call(1L, p, c(invalid, b12), c(1L, 1L, 1L), 1:2))
  expect_null(masks_call(1L, p, c(b12, b13), 1L, 1:3))
  expect_null(masks_call(1L, p, b12, 1L, 1:2))
})

test_that("mask operation 2 lists the observations of exactly the expected A-units", {
  p <- raw_panel()
  b <- raw_bounds(p, 2, 4)
  mask <- c(1L, 0L, 1L)
  o <- raw_pair_observed(p, b)
  keep <- p$cohort[o$unit] %in% c(1L, 3L)
  expected <- o$unit[keep]
  out <- masks_call(2L, p, b, mask, expected)
  expect_identical(out, list(obs_s = p$post_obs_index[o$at_s[keep]],
                             obs_t = p$post_obs_index[o$at_t[keep]]))
  # the operation read as R's as.integer would: 2.7 is 2
  expect_identical(masks_call(2.7, p, b, mask, expected), out)
  expect_null(masks_call(2L, p, b, mask, expected[-2]))
  expect_null(masks_call(2L, p, b, mask, c(expected, p$n_A + 1L)))
  expect_null(masks_call(2L, p, c(b[1:3], b[3] - 1L), mask, expected))
  for (op in list("2", NaN, 3L, NA_integer_, 2^31, NULL))
    expect_null(masks_call(op, p, b, mask, expected))
})

test_that("the raw influence chunk is its definition, by merge walk, by search and by position", {
  st <- raw_if_setup()
  p <- st$p
  for (units in list(1:p$n_A, 10:25, c(7L, 3L, 30L, 12L, 13L), 40L)) {
    got <- raw_if_call(units, p, st$pairs, st$mask, st$models, st$parameters)
    ref <- raw_if_reference(units, p, st$pairs, st$mask, st$models,
                            st$parameters)
    expect_equal(got$phi, ref$phi, tolerance = 1e-14)
    expect_identical(got$nuisance_evaluations, 3L)
  }
  # a balanced panel read by position
  dense <- raw_panel(present = 1, seed = 9L)
  st_dense <- raw_if_setup(dense)
  st_dense$pairs[5, ] <- 1L
  for (units in list(1:dense$n_A, 5:9)) {
    got <- raw_if_call(units, dense, st_dense$pairs, st_dense$mask,
                       st_dense$models, st_dense$parameters)
    ref <- raw_if_reference(units, dense, st_dense$pairs, st_dense$mask,
                            st_dense$models, st_dense$parameters)
    expect_equal(got$phi, ref$phi, tolerance = 1e-14)
  }
})

test_that("a repeated nuisance key evaluates the propensity model once, NA every time", {
  st <- raw_if_setup()
  p <- st$p
  one_model <- function(models, parameters) {
    raw_if_call(1:p$n_A, p, st$pairs, st$mask, models,
                c(parameters, list(seq_len(ncol(models)))))
  }
  shared <- one_model(st$models[, 1:2], st$parameters[1:2])
  expect_identical(shared$nuisance_evaluations, 1L)
  unkeyed <- st$models[, 1:2]
  unkeyed[2, ] <- NA_integer_
  separate <- one_model(unkeyed, st$parameters[1:2])
  expect_identical(separate$nuisance_evaluations, 2L)
  # same coefficients and rates, so reuse changes nothing
  expect_identical(separate$phi, shared$phi)
  # a reused key whose pair presents other A-units is refused
  moved <- st$models[, 1:2]
  moved[1, 2] <- 2L
  expect_null(one_model(moved, st$parameters[1:2]))
  # a reused key with fewer groups than the rows it reuses is refused
  fewer <- st$models[, c(1, 4)]
  fewer[2, 2] <- 5L
  fewer[1, 2] <- 1L
  fewer[3, 2] <- 1L
  expect_null(one_model(fewer, list(st$parameters[[1]], raw_parameters(2L, 1L, 9L))))
})

test_that("a risk-set A-unit absent at the pair carries only its rate term", {
  st <- raw_if_setup()
  p <- st$p
  out <- raw_if_call(1:p$n_A, p, st$pairs, st$mask, st$models[, 4, drop = FALSE],
                     c(st$parameters[4], list(1L)))
  present <- raw_pair_observed(p, st$pairs[1:4, 3])$unit
  g <- c(1L, 2L, 0L)[pmax(p$cohort, 1L)] * (p$cohort >= 1L)
  absent <- setdiff(which(g >= 1L), present)
  expect_gt(length(absent), 0L)
  par <- st$parameters[[4]]
  s0 <- par[4 + 4 + 2 + 1:2]
  expect_identical(out$phi[absent, 1], s0[g[absent]] * p$weight[absent])
  expect_true(all(out$phi[g == 0L, 1] == 0))
})

test_that("the raw influence chunk answers NULL for unusable pairs, models and values", {
  st <- raw_if_setup()
  p <- st$p
  call_with <- function(...) {
    a <- list(units = 1:p$n_A, p = p, pairs = st$pairs, mask = st$mask,
              models = st$models, parameters = st$parameters)
    changes <- list(...)
    a[names(changes)] <- changes
    raw_if_call(a$units, a$p, a$pairs, a$mask, a$models, a$parameters)
  }
  skipped <- st$pairs; skipped[1, 2] <- 0L
  expect_false(is.null(call_with(pairs = skipped,
                                 models = st$models[, c(1, 2, 4)],
                                 parameters = c(st$parameters[c(1, 2, 4)], list(1:3)))))
  bad <- list(
    pairs = {x <- st$pairs; x[2, 1] <- length(p$post_a_index) + 1L; x},
    pairs = {x <- st$pairs; x[4, 3] <- NA; x},
    models = {x <- st$models; x[1, 2] <- 4L; x},
    models = {x <- st$models; x[3, 3] <- 0L; x},
    parameters = {x <- st$parameters; x[[3]] <- x[[3]][-1]; x},
    parameters = {x <- st$parameters; x[[5]] <- c(1L, 5L); x},
    parameters = {x <- st$parameters; x[[1]][5] <- NaN; x},
    parameters = {x <- st$parameters; x[[4]][7] <- Inf; x},
    parameters = {x <- st$parameters; x[[1]][2] <- 1e308; x[[1]][1] <- 1e-308; x},
    units = c(1L, 41L), units = integer(0), mask = st$mask[, 1:2],
    p = {x <- p; o <- raw_pair_observed(p, raw_bounds(p, 1, 2))
         used <- which(p$cohort[o$unit] >= 1L)[1]
         x$y[x$post_obs_index[o$at_s[used]]] <- NA; x}
  )
  for (k in seq_along(bad)) {
    expect_null(do.call(call_with, bad[k]), label = paste(names(bad)[k], k))
  }
})

# "returned", or the message of the condition a call raised.
raw_outcome <- function(routine, args) {
  tryCatch({
    do.call(.Call, c(list(routine), args))
    "returned"
  }, condition = function(e) conditionMessage(e))
}

test_that("the raw kernels never raise and never modify an argument, whatever they are given", {
  old <- options(warn = 2)
  on.exit(options(old))
  st <- raw_if_setup()
  p <- st$p
  b <- raw_bounds(p, 1, 3)
  seen <- raw_pair_observed(p, b)$unit
  calls <- list(
    C_vask_ipw_raw_pair_summary = list(p$post_a_index, b, p$cohort, p$weight,
                                       c(3L, p$n_A, 7L, 0L)),
    C_vask_ipw_raw_masks_ops = list(1L, p$post_a_index, p$post_obs_index,
                                    c(b, raw_bounds(p, 1, 2)), p$cohort, 1:3, 1:2),
    C_vask_ipw_raw_masks_ops = list(2L, p$post_a_index, p$post_obs_index, b,
                                    p$cohort, rep(1L, 3), seen[p$cohort[seen] > 0]),
    C_vask_ipw_raw_if_chunk = list(1:p$n_A, p$post_a_index, p$post_obs_index,
                                   p$y, p$cohort, p$weight, p$design, st$pairs,
                                   st$mask, st$models, st$parameters)
  )
  pool <- hostile_values()
  for (k in seq_along(calls)) {
    routine <- get(names(calls)[k], envir = asNamespace("vask"))
    args <- calls[[k]]
    expect_false(is.null(do.call(.Call, c(list(routine), args))))
    before <- unserialize(serialize(args, NULL))
    bad <- character(0)
    for (j in seq_along(args)) {
      for (label in names(pool)) {
        mutated <- args
        mutated[j] <- list(pool[[label]])
        outcome <- raw_outcome(routine, mutated)
        if (outcome != "returned") bad <- c(bad, paste(k, j, label, outcome))
      }
      # integer index arrays corrupted element by element
      if (is.integer(args[[j]])) {
        n <- length(args[[j]])
        for (at in unique(c(1L, (n + 1L) %/% 2L, n))) {
          for (v in hostile_indices(n)) {
            mutated <- args
            mutated[[j]][at] <- v
            outcome <- raw_outcome(routine, mutated)
            if (outcome != "returned") bad <- c(bad, paste(k, j, at, v, outcome))
          }
        }
      }
    }
    expect_identical(bad, character(0))
    expect_identical(args, before)
  }
})
