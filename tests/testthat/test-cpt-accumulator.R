# The CPT accumulator: its lifecycle behind the external pointer, the general
# and the fused add, and finalization, each compared with the rows' own sums.

test_that("the finalized piece equals the sums formed from the rows", {
  for (keep in 0:1) for (C in c(0L, 2L)) {
    d <- cpt_design(C = C, keep_rows = keep, seed = 4 + C)
    got <- cpt_finalize(cpt_filled(d), d)
    expect_named(got, c("J", "mult", "M", "Rmat", "Lmat", "AggX", "AggK", "A_k",
                        "A_d", "A_v", "mu1", "L1", "R1", "accumulated", "rows"))
    expect_equal(got, ref_piece(d), tolerance = 1e-13)
    if (keep == 0L) expect_null(got$rows) else expect_identical(got$rows$map, d$unit_grid)
  }
})

test_that("an accumulator is an external pointer usable once by finalize", {
  d <- cpt_design()
  acc <- cpt_filled(d)
  expect_identical(typeof(acc), "externalptr")
  expect_false(is.null(cpt_finalize(acc, d)))
  expect_null(cpt_finalize(acc, d))
  expect_null(cpt_add(acc, d, d$pieces[[1]]))
})

test_that("init answers NULL for dimensions it cannot hold", {
  refused <- list(c(1L, 1L, 0L, 1L, 1L), c(1, 1, 0, 1, 1, 0), c(0L, 1L, 0L, 1L, 1L, 0L),
                  c(1L, 0L, 0L, 1L, 1L, 0L), c(1L, 1L, -1L, 1L, 1L, 0L),
                  c(1L, 1L, 0L, 0L, 1L, 0L), c(1L, 1L, 0L, 1L, 0L, 0L),
                  c(1L, 1L, 0L, 1L, 1L, 2L), c(NA, 1L, 0L, 1L, 1L, 0L), NULL, "a",
                  # More than the process could address, and more than the
                  # system will give: both answer NULL instead of raising.
                  rep(.Machine$integer.max, 6), c(1e9L, 100L, 0L, 1L, 1L, 0L))
  for (dims in refused) expect_null(cpt("acc_init", dims), label = deparse(dims))
})

test_that("no routine uses a pointer that is not a live accumulator", {
  d <- cpt_design()
  finalized <- cpt_filled(d)
  cpt_finalize(finalized, d)
  live <- cpt_filled(d)
  file <- tempfile(fileext = ".rds")
  saveRDS(live, file)
  restored <- readRDS(file)
  others <- list(finalized = finalized, null_address = new("externalptr"),
                 other_tag = vask:::C_vask_cpt_acc_init$address, restored = restored,
                 not_a_pointer = 1L, nothing = NULL)
  fast <- fast_call_args(d, 2L)
  for (label in names(others)) {
    ptr <- others[[label]]
    expect_null(cpt_add(ptr, d, d$pieces[[1]]), label = label)
    fast["acc"] <- list(ptr)
    expect_null(cpt_add_fast(fast), label = label)
    expect_null(cpt_finalize(ptr, d), label = label)
  }
  # The live original is untouched by its restored copy.
  expect_equal(cpt_finalize(live, d), ref_piece(d), tolerance = 1e-13)
})

test_that("accumulators dropped before finalize are freed by their finalizer", {
  invisible(gc())
  before <- mapped_mib()
  for (i in 1:40) {
    acc <- cpt("acc_init", c(2000000L, 2L, 0L, 1L, 1L, 0L))  # 32 MiB each
    expect_false(is.null(acc))
    rm(acc)
    invisible(gc())
  }
  # A leak would keep all 1280 MiB mapped; an allocator that holds freed
  # blocks back for a while (as address sanitizers do) keeps far less.
  expect_lt(mapped_mib() - before, 640)
})

test_that("an empty unit list adds nothing and answers TRUE", {
  d <- cpt_design()
  acc <- cpt_filled(d)
  empty <- list(units = integer(0), Kw = matrix(0, 0, 2), Ky = matrix(0, 0, 2),
                Xg = matrix(0, 0, 2), Xc = matrix(0, 0, 2), P = matrix(0, 2, 2),
                a = c(1, 1))
  expect_true(cpt_add(acc, d, empty))
  expect_equal(cpt_finalize(acc, d), ref_piece(d), tolerance = 1e-13)
})

test_that("refused adds answer FALSE or NULL and leave the accumulator as it was", {
  d <- cpt_design()
  p <- d$pieces[[1]]
  with <- function(...) {
    v <- list(...)
    p[names(v)] <- v
    p
  }
  nan_kw <- p$Kw; nan_kw[3, 2] <- NaN
  inf_xc <- p$Xc; inf_xc[1, 1] <- Inf
  bad_unit <- p$units; bad_unit[5] <- d$U + 1L
  na_unit <- p$units; na_unit[2] <- NA
  bad_grid <- d$unit_grid; bad_grid[p$units[1]] <- d$G + 1L
  bad_cluster <- d$unit_cluster; bad_cluster[p$units[1]] <- 0L
  cases <- list(
    list(with(Kw = p$Kw[-1, ]), FALSE), list(with(Ky = t(p$Ky)), FALSE),
    list(with(Xg = p$Xg[, 1, drop = FALSE]), FALSE), list(with(P = p$P[1, ]), FALSE),
    list(with(a = c(p$a, 1)), FALSE), list(with(Kw = nan_kw), FALSE),
    list(with(Xc = inf_xc), FALSE), list(with(a = c(1, -Inf)), FALSE),
    list(with(Kw = p$Kw > 0), NULL), list(with(units = as.double(p$units)), NULL),
    list(with(P = structure(p$P, class = "foo")), NULL),
    list(with(units = bad_unit), NULL), list(with(units = na_unit), NULL),
    list(p, NULL, unit_grid = bad_grid), list(p, NULL, unit_cluster = bad_cluster),
    list(p, NULL, unit_grid = d$unit_grid[-1]))
  acc <- cpt_filled(d)
  for (case in cases) {
    dd <- d
    if (!is.null(case$unit_grid)) dd$unit_grid <- case$unit_grid
    if (!is.null(case$unit_cluster)) dd$unit_cluster <- case$unit_cluster
    expect_identical(cpt_add(acc, dd, case[[1]]), case[[2]])
  }
  expect_equal(cpt_finalize(acc, d), ref_piece(d), tolerance = 1e-13)
})

test_that("the fused add leaves the record the general add leaves for the blocks it forms", {
  for (layout in 1:2) {
    d <- cpt_design(K = 3L - layout, C = 5L, seed = 7)
    args <- fast_call_args(d, layout)
    fast <- cpt("acc_init", cpt_dims(d))
    args$acc <- fast
    expect_true(cpt_add_fast(args))
    f <- fast_blocks(layout, args$vectors, args$matrices, args$params)
    m <- length(args$sel); n <- length(args$units); K <- d$K; C <- d$C
    xc <- do.call(cbind, args$xc)
    general <- cpt("acc_init", cpt_dims(d))
    expect_true(cpt("acc_add_piece", general, args$units[args$sel], f$Kw, f$Ky, f$Xg,
                    matrix(0, m, C), f$P, f$a, d$unit_grid, d$unit_cluster))
    expect_true(cpt("acc_add_piece", general, args$units, matrix(0, n, K),
                    matrix(0, n, K), matrix(0, n, C), xc, matrix(0, C, K), f$a,
                    d$unit_grid, d$unit_cluster))
    expect_identical(cpt_finalize(fast, d), cpt_finalize(general, d))
  }
})

test_that("the fused add with no selected row adds the Xc columns only", {
  d <- cpt_design(K = 1L, C = 5L, seed = 8)
  args <- fast_call_args(d, 2L, m = 0L)
  args$acc <- fast <- cpt("acc_init", cpt_dims(d))
  expect_true(cpt_add_fast(args))
  general <- cpt("acc_init", cpt_dims(d))
  n <- length(args$units)
  expect_true(cpt("acc_add_piece", general, args$units, matrix(0, n, 1), matrix(0, n, 1),
                  matrix(0, n, 5), do.call(cbind, args$xc), matrix(0, 5, 1), 1,
                  d$unit_grid, d$unit_cluster))
  expect_identical(cpt_finalize(fast, d), cpt_finalize(general, d))
})

test_that("fused-add counts and flag read from doubles are refused unless integral and in range", {
  d <- cpt_design(K = 2L, C = 5L, seed = 9)
  base <- fast_call_args(d, 1L)
  reference <- cpt("acc_init", cpt_dims(d))
  acc <- cpt("acc_init", cpt_dims(d))
  base$acc <- reference
  expect_true(cpt_add_fast(base))
  base$acc <- acc
  expect_true(cpt_add_fast(base))
  for (at in 3:5) {
    for (v in list(NaN, NA_real_, Inf, -Inf, -1, 1.5, 2^31, 1e300, 6)) {
      args <- base
      args$params[at] <- v
      expect_false(cpt_add_fast(args), label = sprintf("param %d = %s", at, format(v)))
    }
  }
  # Layout 2 reads nz and the flag from positions 2 and 3.
  d2 <- cpt_design(K = 1L, C = 5L, seed = 9)
  args2 <- fast_call_args(d2, 2L)
  args2$acc <- cpt("acc_init", cpt_dims(d2))
  for (at in 2:3) for (v in list(NaN, 0.5, -0.5, Inf)) {
    args <- args2
    args$params[at] <- v
    expect_false(cpt_add_fast(args))
  }
  expect_identical(cpt_finalize(acc, d), cpt_finalize(reference, d))
})

test_that("fused and general adds both refuse xi and cross entries that overflow", {
  d <- cpt_design(K = 2L, C = 5L, seed = 10)
  base <- fast_call_args(d, 1L)
  overflow_xi <- base
  overflow_xi$vectors[[5]][] <- 1e200          # Ky, so t_r is about 1e200
  overflow_xi$matrices[[1]][, 1] <- 1e200      # t_r * Z overflows
  overflow_cross <- base
  overflow_cross$vectors[[5]][] <- 0           # t_r = 0: the xi rows stay finite
  overflow_cross$matrices[[1]][, 1] <- 1e308   # sum over rows of Kw * Z overflows
  overflow_cross$vectors[[2]][] <- 2
  for (args in list(overflow_xi, overflow_cross)) {
    args$acc <- acc <- cpt("acc_init", cpt_dims(d))
    expect_false(cpt_add_fast(args))
    f <- fast_blocks(1L, args$vectors, args$matrices, args$params)
    expect_false(all(is.finite(c(f$Xg, f$P))))
    m <- length(args$sel)
    expect_false(cpt("acc_add_piece", acc, args$units[args$sel], f$Kw, f$Ky, f$Xg,
                     matrix(0, m, 5), f$P, f$a, d$unit_grid, d$unit_cluster))
    # Nothing was added by either refusal.
    expect_identical(cpt_finalize(acc, d), cpt_finalize(cpt("acc_init", cpt_dims(d)), d))
  }
})

test_that("the fused add answers NULL or FALSE as its checks say", {
  d <- cpt_design(K = 2L, C = 5L, seed = 12)
  base <- fast_call_args(d, 1L)
  base$acc <- acc <- cpt("acc_init", cpt_dims(d))
  set <- function(...) {
    v <- list(...)
    base[names(v)] <- v
    base
  }
  bad_sel <- base$sel; bad_sel[1] <- length(base$units) + 1L
  short <- base$vectors; short[[2]] <- short[[2]][-1]
  nan_vec <- base$vectors; nan_vec[[4]][1] <- NaN
  cases <- list(
    list(set(layout = 3L), NULL), list(set(layout = 1), NULL),
    list(set(sel = bad_sel), NULL), list(set(sel = as.double(base$sel)), NULL),
    list(set(vectors = 1), NULL), list(set(params = as.integer(base$params)), NULL),
    list(set(layout = 2L), FALSE), list(set(params = base$params[1:4]), FALSE),
    list(set(params = replace(base$params, 1, 0)), FALSE),
    list(set(params = replace(base$params, 2, Inf)), FALSE),
    list(set(vectors = short), FALSE), list(set(vectors = nan_vec), FALSE),
    list(set(vectors = base$vectors[1:4]), FALSE),
    list(set(matrices = base$matrices[1:2]), FALSE),
    list(set(xc = list(base$xc[[1]])), FALSE),
    list(set(xc = list(base$xc[[1]], 1:30, base$xc[[3]])), FALSE),
    list(set(params = replace(base$params, 5, 0)), FALSE))
  for (i in seq_along(cases)) {
    expect_identical(cpt_add_fast(cases[[i]][[1]]), cases[[i]][[2]], label = paste("case", i))
  }
  expect_true(cpt_add_fast(set(units = integer(0))))
  expect_identical(cpt_finalize(acc, d), cpt_finalize(cpt("acc_init", cpt_dims(d)), d))
})

test_that("finalize checks both maps and its parameters, and a refusal keeps the accumulator", {
  d <- cpt_design()
  acc <- cpt_filled(d)
  grid_out <- d$unit_grid; grid_out[3] <- d$G + 1L
  cluster_out <- d$unit_cluster; cluster_out[4] <- d$D + 1L
  na_grid <- d$unit_grid; na_grid[1] <- NA
  nan_grid <- d$grid$z; nan_grid[2, 1] <- NaN
  p <- d$params
  refusals <- list(
    list(unit_grid = grid_out), list(unit_cluster = cluster_out),
    list(unit_grid = na_grid), list(unit_grid = d$unit_grid[-1]),
    list(unit_cluster = as.double(d$unit_cluster)),
    list(grid = d$grid$z[-1, ]), list(grid = nan_grid), list(grid = 1),
    list(mult = d$grid$mult[-1]), list(mult = as.double(d$grid$mult)),
    list(params = p[1:4]), list(params = replace(p, 5, list(0))),
    list(params = replace(p, 5, list(-1))), list(params = replace(p, 5, list(NaN))),
    list(params = replace(p, 2, list(1))), list(params = replace(p, 3, list(1:2))),
    list(params = replace(p, 1, list("a"))), list(params = replace(p, 4, list(NA))))
  for (r in refusals) {
    args <- list(grid = d$grid$z, mult = d$grid$mult, unit_grid = d$unit_grid,
                 unit_cluster = d$unit_cluster, params = p)
    args[names(r)] <- r
    expect_null(cpt("acc_finalize", acc, args$grid, args$mult, args$unit_grid,
                    args$unit_cluster, args$params), label = names(r))
  }
  expect_equal(cpt_finalize(acc, d), ref_piece(d), tolerance = 1e-13)
})

test_that("unit values that cancel within a cluster and grid point leave no pair", {
  acc <- cpt("acc_init", c(2L, 1L, 0L, 1L, 3L, 0L))
  empty <- matrix(0, 3, 0)
  expect_true(cpt("acc_add_piece", acc, 1:3, matrix(1, 3, 1), matrix(c(2, -2, 5), 3, 1),
                  empty, empty, matrix(0, 0, 1), 1, c(1L, 1L, 2L), c(1L, 1L, 1L)))
  piece <- cpt("acc_finalize", acc, matrix(c(0, 1), 2), c(2L, 1L), c(1L, 1L, 2L),
               c(1L, 1L, 1L), list(1, 1, 1, 3L, 1))
  expect_identical(piece[c("A_k", "A_d", "A_v")], list(A_k = 1L, A_d = 2L, A_v = 5))
})
