# The sparse DR prepare and assemble kernels on the bounded layout of the
# simulated panel.

dr_prepare_args <- function(fx = sparse_fixture(), record = dr_record()) {
  c(fx$args, list(record = record, max_matrix_entries = NULL))
}

dr_assemble_args <- function(prepared, record = dr_record(), passed = 2L, seed = 3L) {
  N <- nrow(prepared$up)
  g <- length(record[[11]])
  draws <- cp08_with_seed(seed, rnorm(N * (length(record[[7]]) + 2L * g)))
  list(prepared_rates = prepared$up,
       global_beta_if = matrix(draws[seq_len(N * length(record[[7]]))], N),
       prepared_direct = prepared$direct,
       xi_gamma = lapply(seq_len(passed), function(k)
         matrix(draws[N * length(record[[7]]) + (k - 1L) * N * g + seq_len(N * g)], N)),
       record = record, passed_model_count = passed, max_matrix_entries = NULL)
}

test_that("prepared rates, OR score, right-hand sides and direct coordinates equal the formulas", {
  fx <- sparse_fixture()
  for (intercept in c(1L, 0L)) {
    args <- dr_prepare_args(fx, dr_record(intercept))
    out <- sparse_call("C_gmm_dr_sparse_prepare", args)
    expect_named(out, c("status", "up", "or_score", "rhs", "direct"))
    expect_identical(out$status, integer(4))
    ref <- dr_prepare_reference(fx$panel, args$rows, args$record)
    for (name in names(ref)) expect_equal(out[[name]], ref[[name]], tolerance = 1e-13, info = name)
  }
})

test_that("without OR columns the OR score is N x 0 and differences are read only for models", {
  fx <- sparse_fixture()
  args <- dr_prepare_args(fx, dr_record(or_cols = integer(0)))
  out <- sparse_call("C_gmm_dr_sparse_prepare", args)
  expect_identical(out$status, integer(4))
  expect_identical(dim(out$or_score), c(12L, 0L))
  ref <- dr_prepare_reference(fx$panel, args$rows, args$record)
  for (name in names(ref)) expect_equal(out[[name]], ref[[name]], tolerance = 1e-13, info = name)
})

test_that("linear predictors 13, 14 and 41 give unclipped and clipped odds", {
  fx <- sparse_fixture()
  for (eta in c(13, 14, 41)) {
    record <- dr_record()
    record[[15]][, 1] <- c(eta, 0)  # treatment column 1 is the design's intercept
    args <- dr_prepare_args(fx, record)
    out <- sparse_call("C_gmm_dr_sparse_prepare", args)
    odds <- if (eta == 13) exp(13) else 999998.9999712444
    ref <- dr_prepare_reference(fx$panel, args$rows, record)
    expect_equal(out$direct, ref$direct, tolerance = 1e-13)
    control <- fx$panel$cohort_index == 3L
    expect_equal(out$direct[control, 4], -3.5 + args$w[control] * 0.7 * odds, tolerance = 1e-15)
  }
  expect_identical(0.999999 / (1 - 0.999999), 999998.9999712444)
})

test_that("non-finite prepared values are reported in the status, not returned", {
  fx <- sparse_fixture()
  args <- dr_prepare_args(fx)
  p <- fx$panel
  first_of <- function(h) which(p$cohort_index == h)[1]
  # an OR design value that is not finite reaches the OR score (layer 3)
  bad <- args
  bad$source_design[, 2] <- NaN
  expect_identical(sparse_call("C_gmm_dr_sparse_prepare", bad)$status[1:3], c(5L, 3L, 1L))
  # a treatment design value reaches the linear predictor (code 27)
  bad <- dr_prepare_args(fx, dr_record(or_cols = integer(0)))
  bad$source_design[, 2] <- Inf
  row <- min(first_of(1), first_of(2), first_of(3))
  expect_identical(sparse_call("C_gmm_dr_sparse_prepare", bad)$status, c(27L, 2L, 1L, row))
  # an OR design value through the models' residuals (direct coordinates)
  bad <- dr_prepare_args(fx, dr_record(or_cols = integer(0)))
  bad$record[[13]][2, 1] <- 1e308
  bad$record[[13]][3, 1] <- -1e308
  status <- sparse_call("C_gmm_dr_sparse_prepare", bad)$status
  expect_identical(status[1:3], c(5L, 2L, 1L))
  expect_true(status[4] %in% which(p$cohort_index != 2L))
  # a rate that overflows: a huge weight over a tiny divisor
  bad <- args
  bad$record[[3]][2, 1] <- 1e-300
  bad$w[first_of(1)] <- 1e300
  expect_identical(sparse_call("C_gmm_dr_sparse_prepare", bad)$status, c(5L, 1L, 1L, first_of(1)))
  # a missing outcome: rates with OR columns, models without
  a <- p$a_index[first_of(1)]
  obs <- fx$args$post_obs_index[fx$args$post_a_index == a][4]
  bad <- args
  bad$outcomes[obs] <- NA
  expect_identical(sparse_call("C_gmm_dr_sparse_prepare", bad)$status, c(2L, 1L, 1L, first_of(1)))
  bad$record <- dr_record(or_cols = integer(0))
  expect_identical(sparse_call("C_gmm_dr_sparse_prepare", bad)$status, c(2L, 2L, 1L, first_of(1)))
})

test_that("assembled DR columns equal the formulas and are scattered to their link positions", {
  fx <- sparse_fixture()
  prepared <- sparse_call("C_gmm_dr_sparse_prepare", dr_prepare_args(fx))
  for (passed in 2:0) {
    args <- dr_assemble_args(prepared, passed = passed)
    out <- sparse_call("C_gmm_dr_sparse_assemble", args)
    expect_named(out, c("phi", "status"))
    expect_identical(out$status, integer(4))
    ref <- dr_assemble_reference(args$prepared_rates, args$global_beta_if,
                                 args$prepared_direct, args$xi_gamma, args$record, passed)
    expect_equal(out$phi, ref, tolerance = 1e-13)
  }
  # model 1 links to positions 2, 4, 1; model 2 to 3
  out <- sparse_call("C_gmm_dr_sparse_assemble", dr_assemble_args(prepared))
  expect_identical(out$phi[, 2], out$phi[, 4])
  expect_identical(out$phi[, 1], out$phi[, 2])
})

test_that("a non-finite xi row stops the assembly at that model and row", {
  fx <- sparse_fixture()
  prepared <- sparse_call("C_gmm_dr_sparse_prepare", dr_prepare_args(fx))
  args <- dr_assemble_args(prepared)
  args$xi_gamma[[2]][7, 1] <- NaN
  out <- sparse_call("C_gmm_dr_sparse_assemble", args)
  expect_identical(out$status, c(7L, 2L, 2L, 7L))
  expect_true(all(out$phi[, 3] == 0))
  expect_true(any(out$phi[, 1] != 0))
})

test_that("malformed frozen DR records and prepare arguments are refused with their messages", {
  args <- dr_prepare_args()
  rec <- dr_record()
  set <- function(k, value) { r <- rec; r[k] <- list(value); r }
  m <- function(detail, routine = "C_gmm_dr_sparse")
    sprintf("Malformed arguments to `%s`: %s.", routine, detail)
  mp <- function(detail) m(detail, "C_gmm_dr_sparse_prepare")
  cases <- list(
    list(set = list(post_a_index = 1:3), message = mp("empty, oversized or unequal postings")),
    list(set = list(source_design = matrix(0, 0, 3)), message = mp("empty dates or source design")),
    list(set = list(record = rec[-1]), message = m("expected twenty frozen DR operator fields")),
    list(set = list(record = set(1, 1)), message = m("invalid intercept flag")),
    list(set = list(record = set(8, 1)), message = m("invalid coefficient or output dimensions")),
    list(set = list(record = set(11, integer(0))), message = m("invalid coefficient or output dimensions")),
    list(set = list(record = set(3, matrix(1, 3, 2))), message = m("invalid flat-operator matrix dimensions")),
    list(set = list(record = set(2, c(1L, 2L, 4L))), message = m("invalid flat-operator matrix dimensions")),
    list(set = list(record = set(16, 1)), message = m("empty, inconsistent or oversized DR operators")),
    list(set = list(record = set(6, integer(0))), message = m("operator span outside its flat array")),
    list(set = list(record = set(7, c(2L, 4L))), message = m("OR column outside source design")),
    list(set = list(record = set(11, c(1L, NA))), message = m("treatment column outside source design")),
    list(set = list(record = set(6, c(2L, 4L, 3L))), message = m("global control outside supports")),
    list(set = list(record = set(9, c(0L, 3L))), message = m("global forcing outside supports")),
    list(set = list(record = set(14, c(1L, 2L, 3L, 3L, 9L))), message = m("model support outside supports")),
    list(set = list(record = set(20, c(2L, 5L, 1L, 3L))), message = m("link position outside requested columns")),
    list(set = list(record = { r <- rec; r[[19]][1] <- Inf; r }), message = m("nonfinite frozen operator")),
    list(set = list(record = { r <- rec; r[[2]][1, 2] <- 0L; r }), message = m("invalid support cohort")),
    list(set = list(record = { r <- rec; r[[3]][3, 2] <- 0; r }), message = m("nonpositive fitted support quantities")),
    list(set = list(record = { r <- rec; r[[5]][1, 1] <- 0; r }), message = m("invalid global beta block")),
    list(set = list(record = { r <- rec; r[[2]][2, 3] <- 1L; r }), message = m("global block controls differ in dates")),
    list(set = list(record = { r <- rec; r[[12]][, 1] <- c(1L, 1L, 1L, 1L); r }),
         message = m("model support/link ranges or normalizers differ")),
    list(set = list(record = { r <- rec; r[[14]][2] <- 1L; r }), message = m("duplicate actual model cohort")),
    list(set = list(record = { r <- rec; r[[12]][4, 2] <- 0L; r }),
         message = m("model spans do not partition frozen inputs")),
    list(set = list(date_bounds = args$date_bounds[, 1:3]), message = mp("support dates outside gather")),
    list(set = list(a_index = replace(args$a_index, 2, 13L)), message = mp("invalid original F row/cohort/weight")),
    list(set = list(max_matrix_entries = 300),
         message = "Sparse DR preparation exceeds its explicit simultaneous bound."),
    list(set = list(max_matrix_entries = 20),
         message = "Allocation for sparse DR rates (36 entries) exceeds explicit `max_matrix_entries` (20).")
  )
  expect_refusal_table("C_gmm_dr_sparse_prepare", args, cases)
})

test_that("malformed assembly arguments are refused with their messages", {
  fx <- sparse_fixture()
  prepared <- sparse_call("C_gmm_dr_sparse_prepare", dr_prepare_args(fx))
  args <- dr_assemble_args(prepared)
  m <- function(detail) sprintf("Malformed arguments to `C_gmm_dr_sparse_assemble`: %s.", detail)
  bad_count <- m("invalid passed model count or full gamma records")
  cases <- list(
    list(set = list(prepared_rates = prepared$up[, 1:2]), message = m("invalid flat-operator matrix dimensions")),
    list(set = list(global_beta_if = args$global_beta_if[1:5, ]), message = m("invalid flat-operator matrix dimensions")),
    list(set = list(passed_model_count = 3L), message = bad_count),
    list(set = list(passed_model_count = 2), message = bad_count),
    list(set = list(xi_gamma = args$xi_gamma[1]), message = bad_count),
    list(set = list(prepared_rates = prepared$up[0, ], global_beta_if = matrix(0, 0, 2),
                    prepared_direct = matrix(0, 0, 8), passed_model_count = 0L, xi_gamma = list()),
         message = bad_count),
    list(set = list(xi_gamma = list(args$xi_gamma[[1]], args$xi_gamma[[2]][, 1, drop = FALSE])),
         message = m("invalid flat-operator matrix dimensions")),
    list(set = list(record = { r <- args$record; r[[20]] <- c(2L, 4L, 2L, 3L); r }),
         message = m("duplicate requested link position")),
    list(set = list(max_matrix_entries = 1000),
         message = "Sparse DR assembly exceeds its explicit concurrent bound.")
  )
  expect_refusal_table("C_gmm_dr_sparse_assemble", args, cases)
})

test_that("hostile DR arguments and record fields give a result or a refusal and change nothing", {
  fx <- sparse_fixture()
  args <- dr_prepare_args(fx)
  prepared <- sparse_call("C_gmm_dr_sparse_prepare", args)
  assemble <- dr_assemble_args(prepared)
  snapshot <- list(args, assemble)
  for (routine in c("C_gmm_dr_sparse_prepare", "C_gmm_dr_sparse_assemble")) {
    a <- if (routine == "C_gmm_dr_sparse_prepare") args else assemble
    expect_identical(hostile_argument_sweep(routine, a), character(0))
    integers <- names(a)[vapply(a, is.integer, logical(1))]
    doubles <- setdiff(names(a)[vapply(a, is.double, logical(1))], "max_matrix_entries")
    expect_identical(hostile_element_sweep(routine, a, integers, doubles), character(0))
    expect_identical(sparse_record_sweep(routine, a), character(0))
  }
  expect_identical(sparse_record_sweep("C_gmm_dr_sparse_assemble", assemble, "xi_gamma"),
                   character(0))
  expect_identical(list(args, assemble), snapshot)
})
