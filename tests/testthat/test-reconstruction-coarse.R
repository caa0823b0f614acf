test_that("a full pullback solves every group without templates", {
  for (intercept in c(TRUE, FALSE)) {
    f <- coarse_setup(recon_fixture(intercept = intercept))
    op <- coarse_create(f)
    expect_identical(typeof(op), "externalptr")
    x <- coarse_inputs(f)
    out <- coarse_full(op, f, x$r, x$s)
    expect_identical(names(out), c("phi", "templates", "adjoint", "counts"))
    adjoint <- coarse_solved_adjoint(f, x$r, x$s)
    expect_equal(out$adjoint, adjoint, tolerance = 1e-14)
    expect_identical(out$counts, c(2L, 0L, 0L))   # group 2 has p = 0
    expect_identical(out$phi, pullback_reference(f, plain(1:5),
                                                 adjoint = out$adjoint))
    # the coarse pullback is the plain score pullback of the adjoint it built
    expect_identical(out$phi, pullback(f, plain(1:5), adjoint = out$adjoint))
    # every group's template is stored
    for (g in 1:3) {
      t <- out$templates[[g]]
      ids <- f$state$groups[[g]]$cell_ids
      expect_identical(names(t), c("lambda", "nu", "group", "cells", "N"))
      expect_identical(t$lambda, out$adjoint$tilde_lambda[ids])
      expect_identical(t$nu, out$adjoint$tilde_nu[[g]])
      expect_identical(t$group, f$state$groups[[g]])
      expect_identical(t$cells, f$state$cells[ids])
    }
  }
})

test_that("stored templates are reused and extended by a zero run", {
  f <- coarse_setup()
  op <- coarse_create(f)
  x <- coarse_inputs(f)
  first <- coarse_full(op, f, x$r, x$s)
  again <- coarse_full(op, f, x$r, x$s, templates = first$templates)
  # group 1 through its template call, groups 2 and 3 through the run
  expect_identical(again$counts, c(0L, 1L, 2L))
  expect_identical(again$phi, first$phi)
  expect_identical(again$adjoint, first$adjoint)
  # an excluded group is reconstructed but stores no template, and no run
  # crosses it
  ex <- coarse_full(op, f, x$r, x$s, excluded = 2L)
  expect_null(ex$templates[[2]])
  ex2 <- coarse_full(op, f, x$r, x$s, excluded = 2L, templates = ex$templates)
  expect_identical(ex2$counts, c(0L, 2L, 0L))
  expect_identical(ex2$phi, first$phi)
})

test_that("the plain and fast paths pull a given adjoint back", {
  f <- coarse_setup()
  op <- coarse_create(f)
  adjoint <- f$adjoint
  cells <- c(1L, 4L, 5L)
  plain_out <- native("C_gmm_reconstruction_coarse_pullback", op, f$view,
                      f$state, adjoint, NULL, NULL, cells, NULL)
  expect_identical(plain_out, pullback_reference(f, cells))
  fast <- native("C_gmm_reconstruction_coarse_pullback", op, f$view$reader,
                 NULL, adjoint, NULL, NULL, cells, NULL)
  expect_identical(fast, plain_out)
  # rebinding or adding a binding of the reader environment ends the fast
  # path; the plain path still works
  assign("plan", list(1), f$reader_env)
  expect_null(native("C_gmm_reconstruction_coarse_pullback", op,
                     f$view$reader, NULL, adjoint, NULL, NULL, cells, NULL))
  expect_identical(native("C_gmm_reconstruction_coarse_pullback", op, f$view,
                          f$state, adjoint, NULL, NULL, cells, NULL),
                   plain_out)
  g <- coarse_setup()
  op2 <- coarse_create(g)
  assign("extra", 1, g$reader_env)
  expect_null(native("C_gmm_reconstruction_coarse_pullback", op2,
                     g$view$reader, NULL, adjoint, NULL, NULL, cells, NULL))
})

test_that("a reader body with a string constant disables only the fast path", {
  f <- coarse_setup()
  body(f$view$reader) <- quote(f(a, "b", x <- g(p, q, r), d))
  f$owner$.live$reader_body <- body(f$view$reader)
  assign("reader", f$view$reader, f$reader_env)
  assign("read_cell_score", f$view$reader, f$read_env)
  op <- coarse_create(f)
  expect_false(is.null(op))
  expect_null(native("C_gmm_reconstruction_coarse_pullback", op,
                     f$view$reader, NULL, f$adjoint, NULL, NULL, 1L, NULL))
  x <- coarse_inputs(f)
  expect_identical(coarse_full(op, f, x$r, x$s)$counts, c(2L, 0L, 0L))
})

test_that("creation answers NULL for unusable views, states and bounds", {
  f <- coarse_setup()
  # E = 4 n + 4096 + 128 m + 4 S + 32 P^2 + (4 P + 8) B with n = 6, m = 3,
  # S = 3, P = 2, B = 12
  E <- 4 * 6 + 4096 + 128 * 3 + 4 * 3 + 32 * 4 + (4 * 2 + 8) * 12
  expect_false(is.null(coarse_create(f, bound = E + 2048)))
  expect_null(coarse_create(f, bound = E + 2047))
  edit <- function(change) change(f)
  cases <- list(
    seen_false = edit(function(g) { g$view$seen[2] <- FALSE; g }),
    seen_na = edit(function(g) { g$view$seen[2] <- NA; g }),
    shared_slot = edit(function(g) { g$view$position[2] <- 1L; g }),
    cids_unsorted = edit(function(g) { g$state$cids <- c(2L, 1L, 3:6); g }),
    group_id_wrong = edit(function(g) {
      g$state$cells[[1]]$group_id <- 2L
      g
    }),
    mass_na = edit(function(g) { g$state$cells[[1]]$mass <- NA_integer_; g }),
    fit_bytecode = edit(function(g) {
      g$state$groups[[1]]$fit <- stats::median
      g
    }),
    owner_rebound = edit(function(g) {
      g$owner$as.double <- function(x) x
      g
    })
  )
  for (name in names(cases)) {
    expect_null(coarse_create(cases[[name]]), label = name)
  }
  expect_null(coarse_create(f, bound = NaN))
  expect_null(coarse_create(f, bound = -1))
})

test_that("pullbacks answer NULL for another state, and after release", {
  f <- coarse_setup()
  op <- coarse_create(f)
  x <- coarse_inputs(f)
  other <- f
  other$state$cells <- lapply(f$state$cells, identity)  # equal, another object
  expect_null(coarse_full(op, other, x$r, x$s))
  expect_null(coarse_full(op, f, x$r[-1], x$s))
  expect_null(coarse_full(op, f, x$r, x$s, cells = 7L))
  bad <- coarse_full(op, f, x$r, x$s)$templates
  bad[[1]]$group <- lapply(bad[[1]]$group, identity)
  expect_null(coarse_full(op, f, x$r, x$s, templates = bad))
  expect_null(native("C_gmm_reconstruction_coarse_pullback", list(), f$view,
                     f$state, f$adjoint, NULL, NULL, 1L, NULL))
  release <- function(o) {
    native("C_gmm_reconstruction_coarse_pullback", o, NULL, NULL, NULL, NULL,
           NULL, NULL, NULL)
  }
  expect_null(release(op))
  expect_null(release(op))
  expect_null(coarse_full(op, f, x$r, x$s))
  restored <- unserialize(serialize(coarse_create(f), NULL))
  expect_null(coarse_full(restored, f, x$r, x$s))
})

test_that("callback errors propagate and leave the operation usable", {
  f <- coarse_setup()
  op <- coarse_create(f)
  x <- coarse_inputs(f)
  failing <- coarse_setup()
  failing$owner$.owner$or_pooled_wls_gram_solve <- function(fit, rhs, normalizer) {
    stop("solver failed")
  }
  failing$owner$or_pooled_wls_gram_solve <-
    failing$owner$.owner$or_pooled_wls_gram_solve
  op2 <- coarse_create(failing)
  expect_error(coarse_full(op2, failing, x$r, x$s), "solver failed")
  # the same operation answers afterwards
  failing$owner$.owner$or_pooled_wls_gram_solve <- function(fit, rhs, normalizer) 1
  expect_null(coarse_full(op2, failing, x$r, x$s))   # owner record changed
  expect_identical(coarse_full(op, f, x$r, x$s)$counts, c(2L, 0L, 0L))
})

test_that("a solve of the wrong length raises the shape refusal", {
  f <- coarse_setup()
  f$owner$.owner$or_pooled_wls_gram_solve <- function(fit, rhs, normalizer) 1
  f$owner$or_pooled_wls_gram_solve <- f$owner$.owner$or_pooled_wls_gram_solve
  op <- coarse_create(f)
  x <- coarse_inputs(f)
  expect_refusal(coarse_full(op, f, x$r, x$s),
                 "Coarse pullback's admitted score shape changed during execution.",
                 "vask_gmm_bound_error")
})
