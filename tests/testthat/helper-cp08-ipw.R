# The IPW demonstration's panel simulation, kernel pipeline and glm
# reference, loaded from the installed demonstration script (its printed
# report is discarded).
ipw_demo <- local({
  env <- NULL
  function() {
    if (is.null(env)) {
      env <<- new.env(parent = globalenv())
      script <- system.file("demo", "ipw_estimate.R", package = "vask")
      utils::capture.output(sys.source(script, envir = env))
    }
    env
  }
})

# The glm estimate of a cell of the demonstration's panel with the unit
# weights `w`.
ipw_direct_cell <- function(d, panel, cell, w = panel$w) {
  keep <- panel$cohort_index %in% c(cell$treated, cell$controls)
  d$hajek_ipw_did(
    dy = (panel$outcome[, cell$t] - panel$outcome[, cell$s])[keep],
    D = as.double(panel$cohort_index[keep] == cell$treated),
    X = panel$Z_a[keep, ], w = w[keep])
}
