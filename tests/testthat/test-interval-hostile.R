# Every interval routine, called with each argument replaced in turn by each
# hostile value, returns or refuses with a classed condition; R survives.

interval_valid_calls <- list(
  C_gmm_iv_dot = function() list(c(1, 2, 3), c(4, 5, 6), 1e6),
  C_gmm_iv_norm = function() list(c(-1, 3), c(1, 4), NULL),
  C_gmm_iv_mat_product = function() {
    list(matrix(1, 2, 2), matrix(2, 2, 2), matrix(c(0, 1, 2, 3), 2, 2),
         matrix(c(0, 1, 2, 4), 2, 2), 1e6)
  },
  C_gmm_iv_mat_residual = function() {
    list(matrix(c(1, 2, 3, 4), 2, 2), diag(2), matrix(c(1, 2, 3, 4), 2, 2), NULL)
  },
  C_gmm_iv_eigen_residual = function() list(diag(c(2, 3)), diag(2), c(2, 3), 1e6)
)

for (routine in names(interval_valid_calls)) {
  test_that(paste(routine, "answers every hostile argument with a result or a classed refusal"), {
    make_args <- interval_valid_calls[[routine]]
    expect_no_error(do.call(.Call, c(list(getFromNamespace(routine, "vask")), make_args())))
    records <- hostile_sweep(getFromNamespace(routine, "vask"), make_args)
    expect_refusals_classed(records)
  })
}
