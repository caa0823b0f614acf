test_that("the score pullback equals the direct computation, bit for bit", {
  for (intercept in c(TRUE, FALSE)) {
    f <- recon_fixture(intercept = intercept)
    for (cells in list(plain(1:6), c(5L, 1L, 3L), integer(0))) {
      expect_identical(pullback(f, cells), pullback_reference(f, cells))
    }
  }
})

test_that("a compact adjoint uses nu = 0 and lambda = 0 where it is silent", {
  f <- recon_fixture()
  compact <- list(tilde_lambda = c(0.5, -2), tilde_nu = list(c(1, 3)),
                  kind = "compact_reconstruction_adjoint",
                  cell_ids = c(1L, 4L), group_ids = 1L)
  cells <- plain(1:6)
  expect_identical(pullback(f, cells, adjoint = compact),
                   pullback_reference(f, cells, adjoint = compact))
  # cell 4 (group 3, omitted) contributes lambda * s_rr only
  only4 <- pullback(f, 4L, adjoint = compact)
  e <- f$view$cache[[4]]
  want <- numeric(12)
  want[e$rr] <- -2 * e$s_rr
  expect_identical(only4, want)
})

test_that("alternative regressors replace the centred cache matrix", {
  f <- recon_fixture()
  alt <- lapply(f$view$cache, function(e) {
    if (is.null(e)) NULL else matrix(rnorm(length(e$d_rr)), nrow(e$d_rr))
  })
  cells <- plain(1:6)
  expect_identical(pullback(f, cells, alternative = alt),
                   pullback_reference(f, cells, alternative = alt))
})

test_that("the score pullback answers NULL for unusable records", {
  f <- recon_fixture()
  edit <- function(change) {
    g <- f
    change(g)
  }
  cases <- list(
    bound_zero = list(bound = 0),
    bound_nan = list(bound = NaN),
    bound_too_small = list(bound = (4 * 2 + 8) * 12 + 1024 + 16 - 1),
    cell_outside = list(cells = 7L),
    cell_na = list(cells = NA_integer_),
    too_many_cells = list(cells = plain(c(1:6, 1L))),
    cells_double = list(cells = c(1, 2)),
    position_zero = list(f = edit(function(g) {
      g$view$position[1] <- 0L
      g
    })),
    intercept_na = list(f = edit(function(g) {
      g$state$intercept <- NA
      g
    })),
    B_zero = list(f = edit(function(g) {
      g$state$B <- 0L
      g
    })),
    B_fraction = list(f = edit(function(g) {
      g$state$B <- 2.5
      g
    })),
    entry_unsorted = list(f = edit(function(g) {
      g$view$cache[[1]]$rr <- rev(g$view$cache[[1]]$rr)
      g
    })),
    entry_beyond_B = list(f = edit(function(g) {
      g$state$B <- 1L
      g
    })),
    mean_names = list(f = edit(function(g) {
      names(g$state$cells[[1]]$mean_d) <- c("x2", "x1")
      g
    })),
    group_outside = list(f = edit(function(g) {
      g$state$cells[[1]]$group_id <- 4L
      g
    })),
    nu_length = list(adjoint = list(tilde_lambda = rnorm(6),
                                    tilde_nu = list(1, NULL, 1))),
    lambda_length = list(adjoint = list(tilde_lambda = 1,
                                        tilde_nu = list(NULL, NULL, NULL))),
    compact_unsorted = list(adjoint = list(
      tilde_lambda = c(1, 2), tilde_nu = list(),
      kind = "compact_reconstruction_adjoint", cell_ids = c(2L, 1L),
      group_ids = integer(0))),
    adjoint_class = list(adjoint = structure(f$adjoint, class = "x")),
    alternative_short = list(alternative = list(NULL))
  )
  for (name in names(cases)) {
    a <- list(f = f, cells = plain(1:6), alternative = NULL, bound = 1e6,
              adjoint = f$adjoint)
    for (field in names(cases[[name]])) a[field] <- list(cases[[name]][[field]])
    got <- pullback(a$f, a$cells, a$alternative, a$bound, a$adjoint)
    expect_null(got, label = name)
  }
  # the smallest bound that admits the call
  expect_false(is.null(pullback(f, bound = (4 * 2 + 8) * 12 + 1024 + 16)))
})

test_that("a zero run takes the groups whose templates still match", {
  f <- recon_fixture()
  set.seed(9)
  templates <- recon_templates(f)
  run <- zero_run(f, templates)
  expect_identical(names(run), c("cell_ids", "lambda", "group_ids", "nu",
                                 "next_gid"))
  expect_identical(run$group_ids, 1:3)
  expect_identical(run$next_gid, 4L)
  expect_identical(run$cell_ids,
                   unlist(lapply(f$state$groups, `[[`, "cell_ids")))
  expect_identical(run$lambda, unlist(lapply(templates, `[[`, "lambda")))
  expect_identical(run$nu, lapply(templates, `[[`, "nu"))
  # excluded groups end the run; an excluded start takes nothing
  expect_identical(zero_run(f, templates, excluded = 2L)$next_gid, 2L)
  expect_null(zero_run(f, templates, excluded = 2L, start = 2L))
  expect_identical(zero_run(f, templates, start = 3L)$group_ids, 3L)
  # a template whose group differs in any element stops the run there
  changed <- templates
  changed[[2]]$group$fit <- "refit"
  expect_identical(zero_run(f, changed)$next_gid, 2L)
  changed <- templates
  changed[[3]]$cells[[1]]$mass <- 2
  expect_identical(zero_run(f, changed)$next_gid, 3L)
  expect_null(zero_run(f, templates, N = 99L))
})

test_that("template identity needs the same object once a record holds byte code", {
  f <- recon_fixture()
  f$state$groups[[1]]$fit <- stats::median       # byte-compiled closure
  templates <- recon_templates(f)
  # the same group object: accepted
  expect_identical(zero_run(f, templates)$next_gid, 4L)
  # an equal copy that is another object: byte code cannot be checked
  copy <- f$state$groups[[1]]
  copy$p <- copy$p + 0L
  templates[[1]]$group <- copy
  expect_null(zero_run(f, templates))
})

test_that("the zero run answers NULL for unusable arguments", {
  f <- recon_fixture()
  templates <- recon_templates(f)
  s <- f$state
  expect_null(zero_run(f, templates[1:2]))
  expect_null(zero_run(f, templates, excluded = 4L))
  expect_null(zero_run(f, templates, start = 4L))
  expect_null(zero_run(f, templates, start = 1))
  expect_null(zero_run(f, templates, N = "100"))
  expect_null(native("C_gmm_reconstruction_zero_run", templates, s$groups,
                     structure(s$cells, class = "x"), integer(0), 1L, 1L))
})

test_that("the exported template checks reach other compiled code", {
  skip_if(is.null(ccallable_fixture()), "no C compiler for the fixture")
  nest <- function(depth) {
    x <- 1
    for (i in seq_len(depth)) x <- list(x)
    x
  }
  cases <- list(
    list(c(1, 2), TRUE), list(1:3, FALSE), list(quote(f(x, y)), TRUE),
    list(function(x) x + 1, TRUE), list(stats::median, FALSE),
    list(nest(32), TRUE), list(nest(33), FALSE),
    list(as.list(as.numeric(1:70000)), FALSE),
    list(structure(list(1), extra = 1:2), FALSE), list(globalenv(), TRUE)
  )
  for (case in cases) {
    expect_identical(fixture_call("fixture_materialized", case[[1]]),
                     case[[2]])
  }
  f <- recon_fixture()
  templates <- recon_templates(f)
  s <- f$state
  hit <- fixture_call("fixture_zero_hit", templates, s$groups, s$cells,
                      integer(0), s$N, 2L)
  expect_identical(hit, list(TRUE, s$groups[[2]]$cell_ids,
                             templates[[2]]$lambda, templates[[2]]$nu))
  miss <- fixture_call("fixture_zero_hit", templates, s$groups, s$cells,
                       c(2L, 2L), s$N, 2L)
  expect_identical(miss[[1]], FALSE)
})
