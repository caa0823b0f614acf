# Fixtures of the augmented estimator's selection fits and replay records.

# The selection fixture's state in the augmented form: no `cohort_index`
# (taken from the cohort ranges) and no `rho` (1 for every row); the panel
# owner serves as the data list.
aug_fit_state <- function(f) {
  st <- f$state
  st$cohort_index <- NULL
  st$rho <- NULL
  st
}

aug_fits <- function(f, cells, blocks, description, control,
                     state = aug_fit_state(f), data = f$owner)
  native("C_vask_ia_fit_sel_blocks", state, data, cells, blocks, description,
         control)

# The same fit of one block through the selection routine on the panel pair.
aug_fit_reference <- function(f, cells, ids, description, control) {
  if (length(ids) == 1L) {
    mode <- if (control[2] != 0) 2 else 3
    native("C_vask_sel_fit_block", sel_panel(f), cells[[ids]], NULL, description,
           NULL, c(mode, control[1], control[3], control[4]))
  } else {
    native("C_vask_sel_fit_block", sel_panel(f), cells, as.integer(ids),
           description, NULL, c(1, control[1], control[3], control[4]))
  }
}
