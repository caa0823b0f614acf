# Every CPT routine, its arguments replaced by hostile values, answers
# without raising or warning, gives only the answers its contract allows and
# leaves its arguments as they were.

is_flag_or_null <- function(x) is.null(x) || isTRUE(x) || isFALSE(x)
is_list_or_null <- function(x) is.null(x) || is.list(x)

test_that("the distinct grid and init never raise", {
  expect_identical(cpt_hostile_sweep(vask:::C_vask_cpt_distinct_grid,
                                     function() list(matrix(c(1, 2, 1, 3, 4, 3), 3)),
                                     is_list_or_null), character(0))
  expect_identical(cpt_hostile_sweep(vask:::C_vask_cpt_acc_init,
                                     function() list(c(3L, 2L, 1L, 2L, 4L, 1L)),
                                     function(x) is.null(x) || typeof(x) == "externalptr"),
                   character(0))
})

test_that("both adds and finalize never raise, whatever their arguments", {
  d <- cpt_design(K = 2L, C = 5L, seed = 13)
  p <- d$pieces[[1]]
  p$Xg <- p$Xc <- matrix(rnorm(40 * 5), 40, 5)
  p$P <- matrix(0.5, 5, 2)
  add_args <- function() {
    list(cpt("acc_init", cpt_dims(d)), p$units, p$Kw, p$Ky, p$Xg, p$Xc, p$P, p$a,
         d$unit_grid, d$unit_cluster)
  }
  expect_true(do.call(.Call, c(list(vask:::C_vask_cpt_acc_add_piece), add_args())))
  expect_identical(cpt_hostile_sweep(vask:::C_vask_cpt_acc_add_piece, add_args,
                                     is_flag_or_null, indices = c(2, 9)),
                   character(0))

  fast_args <- function() {
    a <- fast_call_args(d, 1L)
    a$acc <- cpt("acc_init", cpt_dims(d))
    a
  }
  expect_true(cpt_add_fast(fast_args()))
  expect_identical(cpt_hostile_sweep(vask:::C_vask_cpt_acc_add_fast, fast_args,
                                     is_flag_or_null,
                                     indices = c("units", "sel", "unit_cluster"),
                                     members = c("vectors", "matrices", "xc")),
                   character(0))

  d0 <- cpt_design(seed = 14)
  finalize_args <- function() {
    list(acc = cpt_filled(d0), grid = d0$grid$z, mult = d0$grid$mult,
         unit_grid = d0$unit_grid, unit_cluster = d0$unit_cluster, params = d0$params)
  }
  expect_identical(cpt_hostile_sweep(vask:::C_vask_cpt_acc_finalize, finalize_args,
                                     is_list_or_null, indices = c("unit_grid", "unit_cluster"),
                                     members = "params"),
                   character(0))
})

test_that("the bootstrap and the nonzero test never raise, whatever their pieces", {
  pieces <- cpt_pieces(c(1L, 2L))
  piece_fields <- names(pieces[[1]])
  batch_args <- function() list(W = matrix(c(1, -1, 0.5, 2, 1, 1, -1, 0), 2, 4),
                                pieces = pieces, n = 30)
  is_replicates <- function(x) is.null(x) || (is.double(x) && length(x) == 2L)
  expect_identical(cpt_hostile_sweep(vask:::C_vask_cpt_batch_cvmb, batch_args,
                                     is_replicates, elements = list(pieces = piece_fields)),
                   character(0))
  nonzero_args <- function() list(pieces = pieces, D = 4L)
  expect_identical(cpt_hostile_sweep(vask:::C_vask_cpt_process_nonzero, nonzero_args,
                                     is_flag_or_null, elements = list(pieces = piece_fields)),
                   character(0))
})
