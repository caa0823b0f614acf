# The promise helpers are plain C functions for other compiled code; the
# fixture reaches them through R_GetCCallable.

resolve <- function(env, name, cache = NULL, pass_cache = TRUE, object = NULL) {
  fixture_call("fixture_promise_value", env, name, object, cache, pass_cache)
}

cache_entries <- function(cache) sum(!vapply(cache, is.null, NA))

test_that("an unforced promise is unbound and its expression never runs", {
  skip_if(is.null(ccallable_fixture()), "no compiler for the C fixture")
  ran <- FALSE
  env <- new.env()
  delayedAssign("x", {ran <<- TRUE; 1}, assign.env = env)
  cache <- vector("list", 512)
  expect_identical(resolve(env, "x", cache), list(FALSE, NULL))
  expect_false(ran)
  expect_identical(cache_entries(cache), 0L)
})

test_that("a forced promise yields its value; only function values are cached", {
  skip_if(is.null(ccallable_fixture()), "no compiler for the C fixture")
  env <- new.env()
  delayedAssign("n", 41 + 1, assign.env = env)
  delayedAssign("f", function(z) z + 1, assign.env = env)
  force(env$n)
  force(env$f)
  cache <- vector("list", 512)

  expect_identical(resolve(env, "n", cache), list(TRUE, 42))
  expect_identical(cache_entries(cache), 0L)

  got <- resolve(env, "f", cache)
  expect_true(got[[1]])
  expect_identical(got[[2]](1), 2)
  slot <- fixture_call("fixture_slot", env, "f")
  expect_identical(cache_entries(cache), 1L)
  expect_true(fixture_call("fixture_cache_holds", cache, slot, env, "f"))
})

test_that("a cached promise resolves without the binding test", {
  skip_if(is.null(ccallable_fixture()), "no compiler for the C fixture")
  env <- new.env()
  delayedAssign("f", function() "cached", assign.env = env)
  force(env$f)
  cache <- vector("list", 512)
  promise <- fixture_call("fixture_bound_promise", env, "f")
  resolve(env, "f", cache)
  # Once the binding holds another object the binding test refuses the
  # promise, but the cache still knows it as forced.
  assign("f", "rebound", envir = env)
  expect_identical(resolve(env, "f", cache, object = promise)[[2]](), "cached")
  expect_identical(resolve(env, "f", NULL, object = promise), list(FALSE, NULL))
})

test_that("caches of the wrong size are ignored", {
  skip_if(is.null(ccallable_fixture()), "no compiler for the C fixture")
  env <- new.env()
  delayedAssign("f", function() 1, assign.env = env)
  force(env$f)
  for (size in c(511, 513)) {
    cache <- vector("list", size)
    expect_true(resolve(env, "f", cache)[[1]])
    expect_identical(cache_entries(cache), 0L)
  }
})

test_that("a binding rebound since the lookup yields the unbound marker", {
  skip_if(is.null(ccallable_fixture()), "no compiler for the C fixture")
  env <- new.env()
  delayedAssign("f", function() 1, assign.env = env)
  force(env$f)
  promise <- fixture_call("fixture_bound_promise", env, "f")
  assign("f", function() 2, envir = env)
  expect_identical(resolve(env, "f", NULL, object = promise), list(FALSE, NULL))
  makeActiveBinding("g", function() 1, env)
  expect_identical(resolve(env, "g", NULL, object = promise), list(FALSE, NULL))
})

test_that("a plain binding holding a call is returned, not evaluated", {
  skip_if(is.null(ccallable_fixture()), "no compiler for the C fixture")
  env <- new.env()
  assign("q", quote(stop("must not run")), envir = env)
  expect_identical(resolve(env, "q", NULL), list(TRUE, quote(stop("must not run"))))
})

test_that("the namespace cache is found only from the namespace or base", {
  skip_if(is.null(ccallable_fixture()), "no compiler for the C fixture")
  ns <- asNamespace("vask")
  cache <- fixture_call("fixture_binding_cache", ns)
  expect_identical(length(cache), 512L)
  expect_identical(fixture_call("fixture_binding_cache", baseenv()), cache)
  expect_null(fixture_call("fixture_binding_cache", new.env()))
  locked <- new.env()
  lockEnvironment(locked)
  expect_null(fixture_call("fixture_binding_cache", locked))
})

test_that("with a null cache pointer the helper looks the namespace cache up", {
  skip_if(is.null(ccallable_fixture()), "no compiler for the C fixture")
  env <- new.env()
  delayedAssign("f", function() 3, assign.env = env)
  force(env$f)
  lockEnvironment(env)
  # A locked environment other than the namespace has no cache, but the
  # value still resolves through the binding test.
  expect_identical(resolve(env, "f", pass_cache = FALSE)[[2]](), 3)
})
