# Fixtures for sealing and verification: retained objects built the way the
# R layer links them (by holding the very same objects), a hook to break one
# link while building, and independent reference computations of the panel
# utilities.

verify <- function(mode, obj = NULL, value = NULL, q = NULL, r = NULL) {
  .Call(vask:::C_vask_verify_fast, mode, obj, value, q, r)
}

seal <- function(x, name) .Call(vask:::C_vask_fast_seal, x, name)

# A copy with equal contents that is a different R object (environments
# included).
clone <- function(x) unserialize(serialize(x, NULL))

# TRUE when `a` and `b` are the very same R object.
same_object <- function(a, b) {
  (is.null(a) && is.null(b)) || .Call(vask:::C_gmm_sexp_aliases, a, b)
}

# ---- building with a hook ---------------------------------------------------
# Fixtures are built through `step(stage, x, i)`: every stage's fields pass
# through the edit before sealing ("W"), and the sealed object after it
# ("W_sealed"), so a test can break exactly one link. `i` is the link number
# (0 outside the per-link stages).
no_edit <- function(stage, x, i) x

sealed_step <- function(edit, stage, fields, name, i = 0L) {
  edit(paste0(stage, "_sealed"), seal(edit(stage, fields, i), name), i)
}

owner_fixture <- function(edit = no_edit) {
  panel <- sealed_step(edit, "panel_owner", list(kind = "panel"), "panel_owner")
  frame <- sealed_step(edit, "frame_owner",
                       list(kind = "frame", panel_ref = panel$ref), "frame_owner")
  list(frame = frame, panel = panel)
}

# A custom IPW influence plan with `n` links; link i has a nuisance view
# when nuisance[i]. Returns the plan and the control list it was built for.
custom_plan_fixture <- function(edit = no_edit, n = 2L,
                                nuisance = rep_len(c(TRUE, FALSE), n)) {
  own <- owner_fixture(edit)
  fo <- own$frame
  frame_ref <- fo$ref
  panel_ref <- fo$panel_ref
  link_ids <- paste0("link", seq_len(n))
  control <- list(trim = 0.01)
  W <- X <- Y <- Fz <- vector("list", n)
  obs <- lapply(seq_len(n), function(i) c(i, 2L * i))
  psi <- lapply(seq_len(n), function(i) c(0.5, i))
  b_rate <- lapply(seq_len(n), function(i) i / 10)
  for (i in seq_len(n)) {
    if (nuisance[i]) {
      Y[[i]] <- sealed_step(edit, "Y", list(frame_ref = frame_ref,
                                            panel_ref = panel_ref),
                            "nuisance_view", i)
    }
    nref <- if (nuisance[i]) Y[[i]]$ref else NULL
    X[[i]] <- sealed_step(edit, "X", list(frame_ref = frame_ref,
                                          panel_ref = panel_ref,
                                          nuisance_ref = nref), "link_view", i)
    W[[i]] <- sealed_step(edit, "W", list(
      link_id = link_ids[i], link_view_ref = X[[i]]$ref, link_ref = X[[i]]$ref,
      frame_ref = frame_ref, panel_ref = panel_ref, nuisance_view_ref = nref,
      nuisance_ref = nref, obs_a_idx = obs[[i]], psi_obs = psi[[i]],
      b_rate = b_rate[[i]]), "custom_ipw_link", i)
    Fz[[i]] <- sealed_step(edit, "Fz", list(source_ref = W[[i]]$ref),
                           "custom_ipw_if_frozen", i)
  }
  norm <- edit("norm", list(n_links = n, frame_owner = fo, panel_owner = own$panel,
                            link_ids = link_ids, frozen = Fz, links = W), 0L)
  plan <- sealed_step(edit, "plan", list(
    kind = "vask_custom_ipw_if_plan", control_in = control, n_links = n,
    norm = norm, frame_owner = fo, panel_owner = own$panel, link_ids = link_ids,
    point_links = W, link_views = X, nuisance_views = Y, obs_a_idx_refs = obs,
    psi_obs_refs = psi, b_rate_refs = b_rate), "custom_ipw_if_plan")
  list(plan = plan, value = edit("value", control, 0L))
}

# Binds `fields` in `env`, locking the names in `locked`.
bind_all <- function(env, fields, locked = character(0)) {
  for (name in names(fields)) assign(name, fields[[name]], envir = env)
  for (name in locked) lockBinding(name, env)
  env
}

# A locked environment with the empty parent holding `fields` (bindings
# locked when `lock_bindings`).
root_env <- function(fields, lock_bindings = TRUE) {
  env <- bind_all(new.env(parent = emptyenv()), fields)
  lockEnvironment(env, bindings = lock_bindings)
  env
}

# The retained point influence store of a plan of `kind`, in `state`.
point_store_fixture <- function(edit = no_edit, state = "filled",
                                kind = "vask_custom_ipw_if_plan") {
  own <- owner_fixture(edit)
  fo <- own$frame
  fields <- list(kind = kind, n_links = 2L, frame_owner = fo, n_a_units = 3L,
                 link_ids = c("att_a", "att_b"))
  if (kind == "vask_ipw_point_if_batch_plan") {
    fields$n_links <- NULL
    fields$batch <- list(n_links = 2L)
    fields$fitted_view <- seal(list(model = "logit"), "fitted_view")
  }
  if (kind == "vask_ipw_point_if_general_plan") {
    fields$fitted_refs <- list(new.env())
    fields$nuisance_refs <- list(new.env())
  }
  plan <- sealed_step(edit, "plan", fields, "point_plan")
  store <- new.env(parent = emptyenv())
  locked <- list(kind = "ipw_point_if_retained", plan_kind = plan$kind,
                 plan_ref = plan$ref, frame_ref = fo$ref,
                 panel_ref = fo$panel_ref, link_ids = plan$link_ids,
                 N = 3L, L = 2L, B = 2L, step = 2L)
  if (!is.null(plan$fitted_view)) locked$fitted_ref <- plan$fitted_view$ref
  if (!is.null(plan$fitted_refs)) {
    locked$fitted_refs <- plan$fitted_refs
    locked$nuisance_refs <- plan$nuisance_refs
  }
  locked <- edit("store_locked", locked, 0L)
  open <- list(state = state, plan_snapshot = plan, verifications = 0L)
  if (state %in% c("reserved", "filling")) open$producer_passes <- 0L
  open <- edit("store_open", open, 0L)
  seal_env <- root_env(edit("seal", locked[c("kind", "plan_ref", "link_ids")], 0L))
  bind_all(store, c(locked, list(seal = seal_env)), c(names(locked), "seal"))
  bind_all(store, open)
  if (state %in% c("filled", "slicing")) {
    phi <- matrix(seq_len(6) / 4, 3, 2, dimnames = list(NULL, c("att_a", "att_b")))
    raw <- edit("raw", list(phi = phi), 0L)
    bind_all(store, list(phi = phi, raw_ref = root_env(raw, FALSE)))
  }
  list(store = edit("store", store, 0L), plan = plan)
}

# A retained cp04 store over a backend of `class`. With a reader chain the
# backend reaches the owners through its cp04 reader.
cp04_store_fixture <- function(edit = no_edit, class = "vask_dr_baseline",
                               state = "filled", optional = FALSE) {
  own <- owner_fixture(edit)
  fo <- own$frame
  chain <- class != "vask_ipw_raw_backend"
  seal_name <- c(vask_ipw_raw_backend = "ipw_raw_backend",
                 vask_dr_baseline = "dr_baseline_backend",
                 vask_imputation_backend = "imputation_backend")[[class]]
  fields <- list(model = "dr")
  reader <- NULL
  if (chain) {
    reader <- sealed_step(edit, "reader", list(state = new.env(),
                                               frame_ref = fo$ref,
                                               panel_ref = fo$panel_ref),
                          "cp04_reader")
    fields$reader_ref <- root_env(list(cp04_reader = reader))
  } else {
    fields$frame_ref <- fo$ref
    fields$panel_ref <- fo$panel_ref
    fields$owner_snapshot <- list(frame = fo, panel = own$panel)
  }
  extra <- list()
  if (optional) {
    ref_reader <- seal(list(kind = "reference"), "reference_reader")
    sel_reader <- list(kind = "selection reader")
    selection <- seal(list(reader_ref = root_env(list(cp04_reader = sel_reader))),
                      "selection_models")
    design <- seal(list(kind = "design"), "imputation_design_owner")
    layout <- list(state = new.env())
    fields <- c(fields, list(
      reference_ref = root_env(list(reference_reader = ref_reader)),
      selection_backend = selection,
      design_ref = root_env(list(imputation_design_owner = design)),
      layout = layout, X_F = matrix(1, 2, 2), pair_outcomes = c(1, 2)))
    extra <- list(reference_snapshot = ref_reader, selection_snapshot = selection,
                  selection_ref = selection$ref,
                  selection_reader_snapshot = sel_reader,
                  design_snapshot = design, layout_snapshot = layout,
                  layout_state_snapshot = layout$state)
  }
  backend <- sealed_step(edit, "backend",
                         structure(fields, class = c(class, "vask_backend")),
                         seal_name)
  phi <- matrix(seq_len(6) / 8, 3, 2)
  store <- new.env(parent = emptyenv())
  bindings <- list(
    kind = "cp04_retained_if", state = state, backend_snapshot = backend,
    backend_ref = backend$ref, frame_snapshot = fo, panel_snapshot = own$panel,
    frame_ref = fo$ref, panel_ref = fo$panel_ref,
    reader_snapshot = reader,
    state_snapshot = if (chain) reader$state,
    reader_ref = if (chain) backend$reader_ref,
    reference_ref = backend$reference_ref,
    selection_ref = NULL, design_ref = backend$design_ref,
    layout_snapshot = NULL, X_F_snapshot = backend$X_F,
    pair_outcomes_snapshot = backend$pair_outcomes,
    B = 4L, scale = "unit", links = c(2L, 5L), phi = phi,
    raw_ref = root_env(list(phi = phi), FALSE), N = 3L, L = 2L,
    id = "store-7", n_A = 3L, lambda = 0.5)
  bindings[names(extra)] <- extra
  bind_all(store, edit("cp04_store", bindings, 0L))
  call <- edit("cp04_call", list(store = store, backend = backend,
                                 q = c(2L, 5L), r = list(4L, "unit", 1L)), 0L)
  call
}

cp04_verify <- function(call) verify(3L, call$store, call$backend, call$q, call$r)

# ---- panel references -------------------------------------------------------

# A sorted long panel: `units` units observed at random subsets of the
# dates 1..n_dates (ascending within a unit), outcomes NA with probability
# `p_missing`, groups constant per unit (0 = never treated).
verify_panel <- function(units = 30L, n_dates = 8L, p_missing = 0.15,
                         seed = 11L) {
  cp08_with_seed(seed, {
    rows <- lapply(seq_len(units), function(u) {
      k <- sample(0:n_dates, 1, prob = c(1, 1, rep(3, n_dates - 1)))
      t <- sort(sample(n_dates, k))
      g <- sample(c(0, 3, 5), 1)
      data.frame(id = rep(100L + 3L * u, k), time = as.double(t),
                 y = ifelse(runif(k) < p_missing, NA_real_, round(rnorm(k), 3)),
                 group = rep(g, k))
    })
    do.call(rbind, rows)
  })
}

# Recoding of a sorted long panel, from its columns.
reference_recode <- function(id, time, y, group, ref_ids = NULL, flag = FALSE) {
  n <- length(id)
  new_unit <- c(TRUE, id[-1] != id[-n])
  first <- which(new_unit)
  pos_unit <- cumsum(new_unit)
  g_unit <- group[first]
  g_unit_int <- as.double(g_unit)
  recoded <- if (flag) logical(length(first)) else g_unit_int == 0
  g_unit_int[recoded] <- Inf
  unit_id <- id[first]
  list(first = first, unit_id = unit_id, unit_key = as.double(unit_id) + 0,
       pos_unit = pos_unit, g_unit = g_unit, g_unit_int = g_unit_int,
       n_obs_unit = tabulate(pos_unit[!is.na(y)], length(first)),
       calendar = sort(unique(as.double(time) + 0)),
       tt_d = as.double(time) + 0, y_ord = as.double(y),
       g_ord = g_unit_int[pos_unit], n_recoded = sum(recoded),
       fid_eq = !is.null(ref_ids) && identical(typeof(ref_ids), typeof(id)) &&
         length(ref_ids) == length(first) && isTRUE(all(ref_ids == unit_id)))
}

# The observed and missing tables, unit bookkeeping and postings of a long
# panel (units 1..U, sorted), from its columns.
reference_layout <- function(unit, time, y, group, U, calendar) {
  obs <- !is.na(y)
  nr <- tabulate(unit, U)
  no <- tabulate(unit[obs], U)
  starts <- !duplicated(unit)
  ug <- rep(NA_real_, U)
  ug[unit[starts]] <- group[starts]
  obs_end <- as.double(cumsum(no))
  na_end <- as.double(cumsum(nr - no))
  eligible <- no >= 2
  unit_to_a <- integer(U)
  unit_to_a[eligible] <- seq_len(sum(eligible))
  ou <- unit[obs]
  ot <- time[obs]
  oy <- y[obs]
  ocal <- match(ot, calendar)
  obs_a_index <- unit_to_a[ou]
  posted <- which(obs_a_index > 0)
  ord <- posted[order(ocal[posted], posted)]
  date_count <- tabulate(ocal[posted], length(calendar))
  date_end <- cumsum(date_count)
  obs_start <- obs_end - no + 1
  pick <- function(v, at, keep) ifelse(keep, v[pmax(at, 1)], NA_real_)
  list(
    nr = nr, no = no, n_na_u = nr - no, ug = ug,
    by_unit = ifelse(no >= 2, no * (no - 1) / 2, 0),
    total_pairs = sum(ifelse(no >= 2, no * (no - 1) / 2, 0)),
    obs_start = obs_start, obs_end = obs_end,
    na_start = na_end - (nr - no) + 1, na_end = na_end,
    is_unobserved = no == 0, is_singleton = no == 1, pair_eligible = eligible,
    unit_to_a = unit_to_a, single = which(no == 1), unobs = which(no == 0),
    a_unit_index = which(eligible), ou = ou, ot = ot, oy = oy, ocal = ocal,
    obs_a_index = obs_a_index, na_u = unit[!obs], na_t = time[!obs],
    na_cal = match(time[!obs], calendar),
    first = pick(ot, obs_start, no > 0), last = pick(ot, obs_end, no > 0),
    sy = pick(oy, obs_start, no == 1), singleton_time = pick(ot, obs_start, no == 1),
    date_count = date_count, date_start = as.integer(date_end - date_count + 1L),
    date_end = date_end, post_a_index = obs_a_index[ord],
    post_unit_index = ou[ord], post_obs_index = ord, q_a = length(ord))
}

# Mode 11 arguments of a data frame with columns id, time, y, group (sorted
# by id): units numbered 1..U in id order, the calendar all distinct times.
layout_args <- function(df, calendar = sort(unique(df$time))) {
  unit <- match(df$id, sort(unique(df$id)))
  list(unit = unit, time = df$time, y = df$y, group = df$group,
       U = max(unit), calendar = calendar)
}

layout_call <- function(a) {
  verify(11L, a$unit, a$time, a$y, list(a$group, a$U, a$calendar))
}

# ---- hostile arguments -----------------------------------------------------

# hostile_sweep's records, each marked with whether the valid arguments
# (make_args() must return the same objects on every call) are exactly as
# they were before the sweep.
verify_hostile_sweep <- function(routine, make_args) {
  before <- serialize(make_args(), NULL, version = 2)
  records <- hostile_sweep(routine, make_args)
  unchanged <- identical(before, serialize(make_args(), NULL, version = 2))
  lapply(records, function(r) c(r, list(unchanged = unchanged)))
}
