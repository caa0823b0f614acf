# Sealing and verification never raise or warn, whatever their arguments,
# answer only as their contracts allow, and leave every argument as it was.

# One expectation per sweep: the labels of calls that raised, warned,
# answered outside the contract or changed an argument.
expect_quiet_and_untouched <- function(records, acceptable) {
  faulty <- vapply(records, function(r) {
    !is.null(r$error) || length(r$warnings) > 0L || !r$unchanged ||
      !acceptable(r$value)
  }, NA)
  labels <- vapply(records, `[[`, "", "label")
  expect_identical(labels[faulty], character(0))
}

flag_or_null <- function(x) is.null(x) || (is.logical(x) && length(x) == 1L)
anything <- function(x) TRUE

verify_calls <- function() {
  df <- verify_panel(units = 6L, n_dates = 4L, seed = 2L)
  a <- layout_args(df)
  plan <- custom_plan_fixture()
  point <- point_store_fixture()
  cp04 <- cp04_store_fixture()
  views <- list(seal(structure(list(frame_ref = plan$plan$frame_owner$ref,
                                    panel_ref = plan$plan$frame_owner$panel_ref,
                                    nuisance_ref = NULL),
                               class = "vask_ipw_link_view"), "link_view"))
  fns <- bind_all(new.env(), list(f = sum))
  list(
    mode1 = list(list(1L, plan$plan, plan$value, NULL, NULL), flag_or_null),
    mode2 = list(list(2L, point$store, point$plan, "filled", NULL), flag_or_null),
    mode3 = list(list(3L, cp04$store, cp04$backend, cp04$q, cp04$r), anything),
    mode4 = list(list(4L, plan$plan, list(plan$plan, "custom_ipw_if_plan", NULL,
                                          plan$plan$frame_owner, plan$plan$panel_owner,
                                          plan$plan$frame_owner$ref), NULL, NULL),
                 flag_or_null),
    mode5 = list(list(5L, views, plan$plan$frame_owner, NULL, NULL), flag_or_null),
    mode6 = list(list(6L, "f", fns, fns, NULL), flag_or_null),
    mode7 = list(list(7L, list(a = 1, f = sum), NULL, NULL, NULL), anything),
    mode8 = list(list(8L, plan$plan, "custom_ipw_if_plan", NULL, NULL), flag_or_null),
    mode9 = list(list(9L, list(df, df), NULL, NULL, NULL), anything),
    mode10 = list(list(10L, as.list(df), unique(df$id), NULL, 1L), anything),
    mode10_check = list(list(10L, NULL, NULL, list(list(df$time[2:1]), list(df$time), 2:1),
                             NULL), anything),
    mode11 = list(list(11L, a$unit, a$time, a$y, list(a$group, a$U, a$calendar)),
                  anything))
}

test_that("every verification mode answers each hostile argument without a condition", {
  calls <- verify_calls()
  for (label in names(calls)) {
    call <- calls[[label]]
    expect_false(is.null(do.call(verify, call[[1]])), label = label)
    expect_quiet_and_untouched(
      verify_hostile_sweep(vask:::C_vask_verify_fast, function() call[[1]]),
      call[[2]])
  }
})

test_that("hostile elements of the panel lists and record lists are answered quietly", {
  calls <- verify_calls()
  faults <- character(0)
  for (label in c("mode10", "mode10_check", "mode11", "mode3")) {
    args <- calls[[label]][[1]]
    at <- switch(label, mode10 = 2L, mode10_check = 4L, mode11 = 5L, mode3 = 5L)
    pool <- hostile_pool()
    for (k in seq_along(args[[at]])) {
      for (name in names(pool)) {
        x <- args
        x[[at]][k] <- list(pool[[name]])
        before <- serialize(x, NULL, version = 2)
        quiet <- tryCatch({
          do.call(verify, x)
          TRUE
        }, condition = function(e) FALSE)
        if (!quiet || !identical(serialize(x, NULL, version = 2), before))
          faults <- c(faults, paste(label, k, name))
      }
    }
  }
  expect_identical(faults, character(0))
})

test_that("sealing answers each hostile argument without a condition", {
  args <- list(list(a = 1, ref = NULL), "seal_name")
  make_args <- function() args
  expect_quiet_and_untouched(verify_hostile_sweep(vask:::C_vask_fast_seal, make_args),
                             function(x) is.null(x) || is.list(x))
})

test_that("a forced promise binding is read quietly, also when warnings are errors", {
  e <- new.env(parent = emptyenv())
  x <- list(a = 1, ref = e)
  delayedAssign("obj", x, assign.env = e)
  force(get("obj", e))
  lockBinding("obj", e)
  lockEnvironment(e)
  expect_true(verify(8L, x, "obj"))
  old <- options(warn = 2)
  on.exit(options(old))
  expect_true(verify(8L, x, "obj"))
})

test_that("a mode outside 1..11, or not an exact integer, answers NULL", {
  args <- list(list(a = 1), "a", NULL, NULL)
  for (mode in list(0L, 12L, -1L, NA_integer_, 8.5, "8", c(8L, 8L), NULL, factor("8"), TRUE))
    expect_null(do.call(verify, c(list(mode), args)), label = deparse(mode))
  expect_false(verify(8.0, list(a = 1), "a"))
})
