# Modes 1-6: identity checks of retained objects. Each fixture passes as
# built; each row of a table breaks exactly one clause while building (most
# by putting an equal copy where the very object belongs) and must fail.

# An edit that applies `f` to the fields of `stage` (link `i`) only.
at <- function(stage, f, i = 0L) {
  force(stage); force(f); force(i)
  function(s, x, k) if (identical(s, stage) && (i == 0L || k == i)) f(x) else x
}
set_field <- function(name, value) function(x) { x[name] <- list(value); x }
copy_field <- function(name) function(x) { x[[name]] <- clone(x[[name]]); x }
modified <- function(x) { x$touched <- TRUE; x }

test_that("mode 1 accepts a custom plan linked by identity, and each broken link fails it", {
  ok <- custom_plan_fixture()
  expect_true(verify(1L, ok$plan, ok$value))
  # The control may also be the plan's `control` element; link ids that are
  # NULL, NA or empty are not compared.
  alt <- custom_plan_fixture(at("plan", function(x) {
    x$control <- x$control_in; x$control_in <- NULL; x }))
  expect_true(verify(1L, alt$plan, alt$value))
  for (id in list(NULL, NA_character_, ""))
    expect_true(do.call(verify, c(1L, unname(custom_plan_fixture(
      at("W", set_field("link_id", id), 2L))))), label = deparse(id))
  expect_true(do.call(verify, c(1L, unname(custom_plan_fixture(n = 3L, nuisance = c(FALSE, FALSE, TRUE))))))

  breaks <- list(
    kind = at("plan", set_field("kind", "vask_other_plan")),
    plan_not_sealed = at("plan_sealed", modified),
    control_copy = at("value", clone),
    n_links_zero = at("plan", set_field("n_links", 0L)),
    n_links_text = at("plan", set_field("n_links", "2")),
    norm_not_list = at("plan", set_field("norm", 1)),
    frame_owner_not_list = at("plan", set_field("frame_owner", new.env())),
    norm_n_links = at("norm", set_field("n_links", 3L)),
    norm_frame_owner_copy = at("norm", copy_field("frame_owner")),
    norm_panel_owner_copy = at("norm", copy_field("panel_owner")),
    link_ids_differ = at("norm", set_field("link_ids", c("link1", "other"))),
    link_ids_short = at("plan", function(x) { x$link_ids <- "link1"; x$norm$link_ids <- "link1"; x }),
    point_links_short = at("plan", function(x) { x$point_links <- x$point_links[1]; x }),
    link_views_short = at("plan", function(x) { x$link_views <- x$link_views[1]; x }),
    nuisance_views_short = at("plan", function(x) { x$nuisance_views <- x$nuisance_views[1]; x }),
    obs_refs_short = at("plan", function(x) { x$obs_a_idx_refs <- x$obs_a_idx_refs[1]; x }),
    psi_refs_short = at("plan", function(x) { x$psi_obs_refs <- x$psi_obs_refs[1]; x }),
    b_refs_short = at("plan", function(x) { x$b_rate_refs <- x$b_rate_refs[1]; x }),
    frozen_short = at("norm", function(x) { x$frozen <- x$frozen[1]; x }),
    links_short = at("norm", function(x) { x$links <- x$links[1]; x }),
    frame_owner_not_sealed = at("frame_owner_sealed", modified),
    panel_owner_not_sealed = at("panel_owner_sealed", modified),
    owner_panel_ref = at("frame_owner", set_field("panel_ref", new.env())),
    W_not_sealed = at("W_sealed", modified, 2L),
    Fz_not_sealed = at("Fz_sealed", modified, 2L),
    Fz_source_copy = at("Fz", copy_field("source_ref"), 1L),
    norm_link_copy = at("norm", function(x) { x$links[[2]] <- clone(x$links[[2]]); x }),
    X_not_sealed = at("X_sealed", modified, 1L),
    W_link_view_ref = at("W", copy_field("link_view_ref"), 1L),
    W_link_ref = at("W", copy_field("link_ref"), 2L),
    W_frame_ref = at("W", copy_field("frame_ref"), 1L),
    W_panel_ref = at("W", copy_field("panel_ref"), 2L),
    X_frame_ref = at("X", copy_field("frame_ref"), 2L),
    X_panel_ref = at("X", copy_field("panel_ref"), 1L),
    W_nuisance_view_ref = at("W", copy_field("nuisance_view_ref"), 1L),
    W_nuisance_ref = at("W", copy_field("nuisance_ref"), 1L),
    Y_not_sealed = at("Y_sealed", modified, 1L),
    Y_frame_ref = at("Y", copy_field("frame_ref"), 1L),
    Y_panel_ref = at("Y", copy_field("panel_ref"), 1L),
    nuisance_ref_elsewhere = function(s, x, k) {
      other <- new.env()
      if (k == 1L && s == "X") x$nuisance_ref <- other
      if (k == 1L && s == "W") x$nuisance_view_ref <- x$nuisance_ref <- other
      x
    },
    nuisance_ref_without_view = function(s, x, k) {
      other <- globalenv()
      if (k == 2L && s == "X") x$nuisance_ref <- other
      if (k == 2L && s == "W") x$nuisance_view_ref <- x$nuisance_ref <- other
      x
    },
    obs_a_idx_copy = at("W", copy_field("obs_a_idx"), 2L),
    psi_obs_copy = at("W", copy_field("psi_obs"), 2L),
    b_rate_copy = at("W", copy_field("b_rate"), 1L),
    link_id_number = at("W", set_field("link_id", 1), 2L),
    link_id_two = at("W", set_field("link_id", c("link2", "link2")), 2L),
    link_id_other = at("W", set_field("link_id", "link1"), 2L)
  )
  for (label in names(breaks)) {
    broken <- custom_plan_fixture(breaks[[label]])
    expect_false(verify(1L, broken$plan, broken$value), label = label)
  }
  expect_false(verify(1L, unclass(ok$plan)[-1], ok$value))
  expect_false(verify(1L, "plan", ok$value))
})

test_that("mode 2 accepts a retained point store in every state and plan kind", {
  for (state in c("reserved", "filling", "filled", "slicing")) {
    for (kind in c("vask_custom_ipw_if_plan", "vask_ipw_point_if_batch_plan",
                   "vask_ipw_point_if_general_plan")) {
      f <- point_store_fixture(state = state, kind = kind)
      expect_true(verify(2L, f$store, f$plan), label = paste(state, kind))
      expect_true(verify(2L, f$store, f$plan, state))
      expect_false(verify(2L, f$store, f$plan, "released"))
    }
  }
})

test_that("mode 2 fails for each broken clause of the store", {
  store_edit <- function(f) at("store", function(env) { f(env); env })
  breaks <- list(
    parent = list(store_edit(function(e) parent.env(e) <- globalenv())),
    kind = list(at("store_locked", set_field("kind", "other_store"))),
    state_unknown = list(at("store_open", set_field("state", "released"))),
    state_locked = list(store_edit(function(e) lockBinding("state", e))),
    seal_unlocked = list(store_edit(function(e) unlockBinding("seal", e))),
    seal_parent = list(store_edit(function(e) {
      unlockBinding("seal", e)
      s <- new.env()
      lockEnvironment(s, TRUE)
      assign("seal", s, envir = e)
    })),
    seal_copy = list(at("seal", function(x) { x$N <- 3L; x })),
    sealed_name_unlocked = list(store_edit(function(e) unlockBinding("plan_ref", e))),
    sealed_value_copy = list(at("seal", copy_field("link_ids"))),
    filling_with_phi = list(store_edit(function(e) assign("phi", 1, envir = e)), "filling"),
    filling_with_raw = list(store_edit(function(e) assign("raw_ref", 1, envir = e)), "reserved"),
    filling_passes = list(at("store_open", set_field("producer_passes", 1L)), "filling"),
    snapshot_copy = list(at("store_open", copy_field("plan_snapshot"))),
    snapshot_locked = list(store_edit(function(e) lockBinding("plan_snapshot", e))),
    verifications_double = list(at("store_open", set_field("verifications", 0))),
    verifications_locked = list(store_edit(function(e) lockBinding("verifications", e))),
    plan_kind_other = list(at("store_locked", set_field("plan_kind", "vask_custom_ipw_if_plan2"))),
    plan_kind_unknown = list(function(s, x, k) {
      if (s == "plan") x$kind <- "vask_unknown_plan"
      x
    }),
    batch_fitted_ref = list(at("store_locked", copy_field("fitted_ref")), "filled",
                            "vask_ipw_point_if_batch_plan"),
    batch_not_list = list(at("plan", set_field("batch", 2L)), "filled",
                          "vask_ipw_point_if_batch_plan"),
    general_fitted_refs = list(at("store_locked", copy_field("fitted_refs")), "filled",
                               "vask_ipw_point_if_general_plan"),
    general_nuisance_refs = list(at("store_locked", copy_field("nuisance_refs")),
                                 "filled", "vask_ipw_point_if_general_plan"),
    frame_owner_not_list = list(at("plan", set_field("frame_owner", 1))),
    plan_ref_copy = list(at("store_locked", copy_field("plan_ref"))),
    frame_ref_copy = list(at("store_locked", copy_field("frame_ref"))),
    panel_ref_copy = list(at("store_locked", copy_field("panel_ref"))),
    N_differs = list(at("plan", set_field("n_a_units", 4L))),
    L_differs = list(at("store_locked", set_field("L", 3L))),
    step_differs = list(at("store_locked", set_field("step", 3L))),
    B_text = list(at("store_locked", set_field("B", "2"))),
    link_ids_copy = list(at("store_locked", copy_field("link_ids"))),
    phi_locked = list(store_edit(function(e) lockBinding("phi", e))),
    raw_phi_copy = list(at("raw", copy_field("phi"))),
    raw_ref_locked = list(store_edit(function(e) lockBinding("raw_ref", e))),
    phi_shape = list(store_edit(function(e) {
      assign("phi", matrix(0, 2, 3, dimnames = list(NULL, c("a", "b", "c"))), envir = e)
    }), "slicing"),
    phi_names = list(store_edit(function(e) {
      p <- get("phi", e)
      colnames(p) <- c("att_a", "att_c")
      assign("phi", p, envir = e)
      assign("phi", p, envir = get("raw_ref", e))
    }))
  )
  for (label in names(breaks)) {
    b <- breaks[[label]]
    f <- point_store_fixture(b[[1]], state = if (length(b) > 1) b[[2]] else "filled",
                             kind = if (length(b) > 2) b[[3]] else "vask_custom_ipw_if_plan")
    expect_false(verify(2L, f$store, f$plan), label = label)
  }
  f <- point_store_fixture()
  expect_false(verify(2L, f$store, clone(f$plan)))
  expect_false(verify(2L, f$store, f$plan, "filling"))
  expect_false(verify(2L, as.list(f$store), f$plan))
})

test_that("mode 3 returns the store's identity for each backend shape", {
  for (class in c("vask_ipw_raw_backend", "vask_dr_baseline", "vask_imputation_backend")) {
    for (optional in c(FALSE, TRUE)) {
      call <- cp04_store_fixture(class = class, optional = optional)
      expect_identical(cp04_verify(call),
                       list(id = "store-7", N = 3L, n_A = 3L, lambda = 0.5),
                       label = paste(class, optional))
    }
  }
  # A transfer to another chunk width is accepted in the filled state; the
  # links may be given as exact doubles; a non-filled store needs no phi.
  moved <- cp04_store_fixture(at("cp04_store", function(x) {
    x$gmm_transfer <- list(chunk_rows = 6L); x }))
  moved$r[[1]] <- 6L
  expect_false(is.null(cp04_verify(moved)))
  doubles <- cp04_store_fixture()
  doubles$q <- c(2, 5)
  expect_false(is.null(cp04_verify(doubles)))
  open <- cp04_store_fixture(at("cp04_store", function(x) { x$phi <- NULL; x }),
                             state = "filling")
  expect_false(is.null(cp04_verify(open)))
})

test_that("mode 3 answers NULL for each broken clause", {
  store_field <- function(name, value) at("cp04_store", set_field(name, value))
  store_copy <- function(name) at("cp04_store", copy_field(name))
  call_edit <- function(f) at("cp04_call", f)
  breaks <- list(
    kind = list(store_field("kind", "other")),
    released = list(store_field("state", "released")),
    state_number = list(store_field("state", 1)),
    backend_snapshot_copy = list(store_copy("backend_snapshot")),
    backend_ref_copy = list(store_copy("backend_ref")),
    class_unknown = list(at("backend", function(x) { class(x) <- "vask_backend"; x })),
    backend_not_sealed = list(at("backend_sealed", modified)),
    frame_snapshot_copy = list(store_copy("frame_snapshot")),
    panel_snapshot_copy = list(store_copy("panel_snapshot")),
    frame_ref_copy = list(store_copy("frame_ref")),
    reader_snapshot_unbound = list(at("cp04_store", function(x) { x$reader_snapshot <- NULL; x[names(x) != "reader_snapshot"] })),
    frame_owner_not_sealed = list(at("frame_owner_sealed", modified)),
    panel_owner_not_sealed = list(at("panel_owner_sealed", modified)),
    owner_panel_ref = list(at("frame_owner", set_field("panel_ref", new.env()))),
    raw_reader_snapshot = list(store_field("reader_snapshot", list()), "vask_ipw_raw_backend"),
    raw_state_snapshot = list(store_field("state_snapshot", 1), "vask_ipw_raw_backend"),
    raw_reader_ref = list(store_field("reader_ref", new.env()), "vask_ipw_raw_backend"),
    raw_frame_ref = list(at("backend", copy_field("frame_ref")), "vask_ipw_raw_backend"),
    raw_panel_ref = list(at("backend", copy_field("panel_ref")), "vask_ipw_raw_backend"),
    raw_owner_snapshot = list(at("backend", function(x) { x$owner_snapshot$frame <- clone(x$owner_snapshot$frame); x }), "vask_ipw_raw_backend"),
    raw_owner_list = list(at("backend", set_field("owner_snapshot", 1)), "vask_ipw_raw_backend"),
    reader_ref_copy = list(store_copy("reader_ref")),
    reader_not_sealed = list(at("reader_sealed", modified)),
    reader_state_copy = list(store_copy("state_snapshot")),
    reader_frame_ref = list(at("reader", copy_field("frame_ref"))),
    reader_panel_ref = list(at("reader", copy_field("panel_ref"))),
    complete_support = list(at("backend", set_field("complete_support", 1))),
    reference_ref_copy = list(store_copy("reference_ref"), "vask_dr_baseline", TRUE),
    reference_snapshot_copy = list(store_copy("reference_snapshot"), "vask_dr_baseline", TRUE),
    selection_snapshot_copy = list(store_copy("selection_snapshot"), "vask_dr_baseline", TRUE),
    selection_ref_copy = list(store_copy("selection_ref"), "vask_dr_baseline", TRUE),
    selection_reader_copy = list(store_copy("selection_reader_snapshot"), "vask_dr_baseline", TRUE),
    selection_ref_without_backend = list(store_field("selection_ref", new.env())),
    design_ref_copy = list(store_copy("design_ref"), "vask_dr_baseline", TRUE),
    design_snapshot_copy = list(store_copy("design_snapshot"), "vask_dr_baseline", TRUE),
    layout_copy = list(store_copy("layout_snapshot"), "vask_dr_baseline", TRUE),
    layout_missing = list(store_field("layout_snapshot", list(state = 1))),
    layout_state_copy = list(store_copy("layout_state_snapshot"), "vask_dr_baseline", TRUE),
    X_F_copy = list(store_copy("X_F_snapshot"), "vask_dr_baseline", TRUE),
    pair_outcomes_copy = list(store_copy("pair_outcomes_snapshot"), "vask_dr_baseline", TRUE),
    B_differs = list(call_edit(function(x) { x$r[[1]] <- 5L; x })),
    B_differs_transfer_other = list(function(s, x, k) {
      if (s == "cp04_store") x$gmm_transfer <- list(chunk_rows = 6L)
      if (s == "cp04_call") x$r[[1]] <- 7L
      x
    }),
    B_differs_not_filled = list(function(s, x, k) {
      if (s == "cp04_store") x$gmm_transfer <- list(chunk_rows = 6L)
      if (s == "cp04_call") x$r[[1]] <- 6L
      x
    }, "vask_dr_baseline", FALSE, "slicing"),
    scale_differs = list(call_edit(function(x) { x$r[[2]] <- "other"; x })),
    links_differ = list(call_edit(function(x) { x$q <- c(2L, 6L); x })),
    links_fractional = list(call_edit(function(x) { x$q <- c(2, 5.5); x })),
    links_short = list(call_edit(function(x) { x$q <- 2L; x })),
    links_object = list(call_edit(function(x) { x$q <- factor(c("a", "b")); x })),
    links_double_store = list(store_field("links", c(2, 5))),
    flag_zero = list(call_edit(function(x) { x$r[[3]] <- 0L; x })),
    r_short = list(call_edit(function(x) { x$r <- x$r[1:2]; x })),
    phi_locked_raw = list(at("cp04_store", function(x) {
      x$raw_ref <- root_env(list(phi = clone(x$phi)), FALSE); x })),
    phi_shape = list(store_field("N", 4L)),
    id_unbound = list(at("cp04_store", function(x) x[names(x) != "lambda"]))
  )
  for (label in names(breaks)) {
    b <- breaks[[label]]
    call <- cp04_store_fixture(b[[1]], class = if (length(b) > 1) b[[2]] else "vask_dr_baseline",
                               optional = length(b) > 2 && b[[3]],
                               state = if (length(b) > 3) b[[4]] else "filled")
    expect_null(cp04_verify(call), label = label)
  }
})

test_that("mode 4 follows the owner chain from the object or its reader", {
  make <- function(edit = no_edit, reader = TRUE) {
    own <- owner_fixture(edit)
    fo <- own$frame
    holder_fields <- list(frame_ref = fo$ref, panel_ref = fo$panel_ref)
    rd <- if (reader) sealed_step(edit, "reader", holder_fields, "cp04_reader")
    fields <- if (reader) list(reader_ref = root_env(list(cp04_reader = rd)))
              else holder_fields
    obj <- sealed_step(edit, "obj", fields, "imputation_view")
    edit("value", list(obj, "imputation_view", rd, fo, own$panel, fo$ref, "extra"), 0L)
  }
  run <- function(value) verify(4L, value[[1]], value)
  expect_true(run(make()))
  expect_true(run(make(reader = FALSE)))
  value_edit <- function(f) at("value", f)
  breaks <- list(
    obj_copy = value_edit(function(v) { v[[1]] <- clone(v[[1]]); v }),
    name_other = value_edit(function(v) { v[[2]] <- "other"; v }),
    name_two = value_edit(function(v) { v[[2]] <- c("imputation_view", "x"); v }),
    obj_not_sealed = at("obj_sealed", modified),
    reader_copy = value_edit(function(v) { v[[3]] <- clone(v[[3]]); v }),
    reader_not_sealed = at("reader_sealed", modified),
    reader_ref_unlocked = at("obj", function(x) {
      e <- new.env(parent = emptyenv())
      assign("cp04_reader", get("cp04_reader", x$reader_ref), envir = e)
      lockEnvironment(e)
      x$reader_ref <- e
      x
    }),
    frame_env_copy = value_edit(function(v) { v[[6]] <- clone(v[[6]]); v }),
    frame_owner_copy = value_edit(function(v) { v[[4]] <- clone(v[[4]]); v }),
    panel_owner_copy = value_edit(function(v) { v[[5]] <- clone(v[[5]]); v }),
    frame_owner_not_sealed = at("frame_owner_sealed", modified),
    owner_panel_ref = at("frame_owner", set_field("panel_ref", new.env())),
    holder_panel_ref = at("reader", copy_field("panel_ref")),
    short = value_edit(function(v) v[1:5])
  )
  for (label in names(breaks)) expect_false(run(make(breaks[[label]])), label = label)
  expect_false(run(make(at("obj", copy_field("frame_ref")), reader = FALSE)))
})

test_that("mode 5 checks every link view against the frame owner", {
  make <- function(edit = no_edit, n = 3L) {
    own <- owner_fixture(edit)
    fo <- own$frame
    views <- lapply(seq_len(n), function(i) sealed_step(edit, "view", structure(
      list(frame_ref = fo$ref, panel_ref = fo$panel_ref, nuisance_ref = NULL),
      class = "vask_ipw_link_view"), "link_view", i))
    list(views = views, owner = fo)
  }
  run <- function(m) verify(5L, m$views, m$owner)
  expect_true(run(make()))
  expect_true(run(make(n = 0L)))
  breaks <- list(
    owner_not_sealed = at("frame_owner_sealed", modified),
    class = at("view", function(x) { class(x) <- "other"; x }, 2L),
    view_not_sealed = at("view_sealed", modified, 3L),
    frame_ref = at("view", copy_field("frame_ref"), 1L),
    panel_ref = at("view", copy_field("panel_ref"), 2L),
    nuisance_ref = at("view", set_field("nuisance_ref", new.env()), 3L),
    nuisance_ref_absent = at("view", function(x) x[names(x) != "nuisance_ref"], 1L)
  )
  for (label in names(breaks)) expect_false(run(make(breaks[[label]])), label = label)
  m <- make()
  expect_false(verify(5L, c(m$views, list(1)), m$owner))
  expect_false(verify(5L, m$views, clone(m$owner)))
})

test_that("mode 6 compares function bindings by identity", {
  f1 <- function(x) x + 1
  f2 <- function(x) x * 2
  make <- function() {
    value <- bind_all(new.env(), list(f1 = f1, f2 = f2, n = 1))
    q <- bind_all(new.env(), list(f1 = f1, f2 = f2))
    list(value = value, q = q)
  }
  run <- function(names, e) verify(6L, names, e$value, e$q)
  e <- make()
  expect_true(run(c("f1", "f2"), e))
  expect_true(run(character(0), e))
  expect_false(run(c("f1", NA), e))
  expect_false(run("n", e))
  expect_null(run("absent", e))
  expect_null(run("", e))
  assign("f2", function(x) x * 2, envir = e$q)   # equal, not identical
  expect_null(run(c("f1", "f2"), e))
  e <- make()
  rm("f1", envir = e$q)
  expect_null(run("f1", e))
  e <- make()
  traced <- f1
  class(traced) <- "functionWithTrace"
  assign("f1", traced, envir = e$value)
  expect_false(run("f1", e))
  # A builtin compares by identity too.
  e <- make()
  assign("s", sum, envir = e$value)
  assign("s", sum, envir = e$q)
  expect_true(run("s", e))
  for (bad in list(list(1, e$value, e$q), list("f1", list(), e$q), list("f1", e$value, NULL)))
    expect_null(verify(6L, bad[[1]], bad[[2]], bad[[3]]))
})

test_that("verification never calls an active binding, forces a promise or evaluates a value", {
  runs <- new.env()
  runs$n <- 0L
  bump <- function() runs$n <- runs$n + 1L

  # Mode 6: an active or unforced function binding has no value (NULL).
  e <- list(value = new.env(), q = new.env())
  makeActiveBinding("f", function() { bump(); sum }, e$value)
  expect_null(verify(6L, "f", e$value, e$q))
  delayedAssign("g", { bump(); sum }, assign.env = e$value)
  assign("g", sum, envir = e$q)
  expect_null(verify(6L, "g", e$value, e$q))
  delayedAssign("h", { bump(); sum }, assign.env = e$q)
  assign("h", sum, envir = e$value)
  expect_null(verify(6L, "h", e$value, e$q))
  expect_identical(runs$n, 0L)
  # Forced by R, the same promises are read without running again.
  force(e$value$g)
  force(e$q$h)
  expect_true(verify(6L, c("g", "h"), e$value, e$q))
  expect_identical(runs$n, 2L)

  # Mode 2: the state as an active binding, the kind as a promise.
  f <- point_store_fixture(state = "filling")
  rm("state", envir = f$store)
  makeActiveBinding("state", function() { bump(); "filling" }, f$store)
  expect_false(verify(2L, f$store, f$plan))
  f <- point_store_fixture(state = "filling")
  unlockBinding("kind", f$store)
  rm("kind", envir = f$store)
  delayedAssign("kind", { bump(); "ipw_point_if_retained" }, assign.env = f$store)
  expect_false(verify(2L, f$store, f$plan))
  expect_identical(runs$n, 2L)

  # Mode 3 hands back bound values as they are: a call stays a call.
  call <- cp04_store_fixture(at("cp04_store", set_field("lambda", quote(bump()))))
  expect_identical(cp04_verify(call)$lambda, quote(bump()))
  call <- cp04_store_fixture(at("cp04_store", set_field("id", as.name("bump"))))
  expect_identical(cp04_verify(call)$id, as.name("bump"))
  delayedAssign("lambda", { bump(); 0.5 }, assign.env = call$store)
  expect_null(cp04_verify(call))
  expect_identical(runs$n, 2L)
})
