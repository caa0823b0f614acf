test_that("sealing appends a ref holding a locked empty-parent environment that binds the list", {
  x <- structure(list(a = 1, b = "two"), class = "plan", extra = "dropped")
  s <- seal(x, "my_plan")
  expect_identical(names(s), c("a", "b", "ref"))
  expect_identical(class(s), "plan")
  expect_null(attr(s, "extra"))
  expect_true(same_object(s$a, x$a))
  env <- s$ref
  expect_identical(parent.env(env), emptyenv())
  expect_true(environmentIsLocked(env))
  expect_identical(ls(env, all.names = TRUE), "my_plan")
  expect_true(bindingIsLocked("my_plan", env))
  expect_true(same_object(get("my_plan", env), s))
  expect_true(verify(8L, s, "my_plan"))
})

test_that("sealing a list that has ref seals a copy and leaves the caller's list alone", {
  # `held` is bound once and, passed straight to .Call, not shared: a seal
  # written into it would change the value the caller still holds.
  held <- list(a = 1, ref = NULL, b = 2)
  sealed <- .Call(vask:::C_vask_fast_seal, held, "s")
  expect_null(held$ref)
  expect_false(same_object(sealed, held))
  expect_identical(names(sealed), c("a", "ref", "b"))
  expect_true(same_object(sealed$b, held$b))
  expect_true(verify(8L, sealed, "s"))

  # Resealing replaces the environment; the earlier seal keeps its own.
  again <- seal(sealed, "s")
  expect_false(identical(again$ref, sealed$ref))
  expect_true(verify(8L, again, "s"))
  expect_true(verify(8L, sealed, "s"))
  expect_false(verify(8L, again, "other"))
})

test_that("a modified copy of a sealed list is no longer sealed; the original still is", {
  s <- seal(list(a = 1, b = list(2)), "obj")
  for (change in list(function(x) { x$a <- 1; x },
                      function(x) { x$b[[1]] <- 3; x },
                      function(x) { attr(x, "note") <- "n"; x },
                      function(x) { x$c <- NULL; x[["new"]] <- 0; x },
                      clone)) {
    expect_false(verify(8L, change(s), "obj"))
  }
  expect_true(verify(8L, s, "obj"))
})

test_that("the seal test needs each part of a seal", {
  s <- seal(list(a = 1), "obj")
  fake_env <- function(parent = emptyenv(), lock = TRUE, lock_binding = TRUE,
                       value = NULL) {
    e <- new.env(parent = parent)
    x <- list(a = 1, ref = e)
    assign("obj", if (is.null(value)) x else value, envir = e)
    if (lock_binding) lockBinding("obj", e)
    if (lock) lockEnvironment(e)
    list(x = x, e = e)
  }
  # The shape of a real seal built by hand passes ...
  ok <- fake_env()
  expect_true(verify(8L, get("obj", ok$e), "obj"))
  # ... and each missing clause fails it.
  cases <- list(
    parent = get("obj", fake_env(parent = globalenv())$e),
    unlocked_env = get("obj", fake_env(lock = FALSE)$e),
    unlocked_binding = get("obj", fake_env(lock_binding = FALSE)$e),
    other_object = fake_env(value = list(a = 1))$x,
    unnamed = unname(s),
    ref_not_env = list(a = 1, ref = 1)
  )
  for (label in names(cases)) expect_false(verify(8L, cases[[label]], "obj"), label = label)
  # A later element named ref does not count; NA names are skipped.
  two_refs <- seal(list(a = 1), "obj")
  expect_true(verify(8L, two_refs, "obj"))
  na_named <- seal(structure(list(1, 2), names = c(NA, "a")), "obj")
  expect_true(verify(8L, na_named, "obj"))
  for (name in list(NA_character_, c("obj", "obj"), 1, "", factor("obj")))
    expect_false(verify(8L, s, name))
})

test_that("an active or lazy seal binding is never called or forced", {
  called <- FALSE
  e <- new.env(parent = emptyenv())
  x <- list(a = 1, ref = e)
  makeActiveBinding("obj", function() { called <<- TRUE; x }, e)
  lockBinding("obj", e)
  lockEnvironment(e)
  expect_false(verify(8L, x, "obj"))
  expect_false(called)

  runs <- new.env()
  runs$n <- 0
  e2 <- new.env(parent = emptyenv())
  y <- list(a = 1, ref = e2)
  delayedAssign("obj", { runs$n <- runs$n + 1; y }, assign.env = e2)
  lockBinding("obj", e2)
  lockEnvironment(e2)
  expect_false(verify(8L, y, "obj"))
  expect_identical(runs$n, 0)
  # Once R itself has forced it, the promise's value is read, not rerun.
  force(get("obj", e2))
  expect_true(verify(8L, y, "obj"))
  expect_identical(runs$n, 1)
})

test_that("sealing refuses what it cannot seal with NULL", {
  cases <- list(
    list(1, "s"), list(list(a = 1), NA_character_), list(list(a = 1), c("a", "b")),
    list(list(a = 1), 1), list(list(a = 1), ""), list(c(a = 1), "s"),
    list(list(1, 2), "s"), list(NULL, "s"))
  for (args in cases) expect_null(seal(args[[1]], args[[2]]))
})
