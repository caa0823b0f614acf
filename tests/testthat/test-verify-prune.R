# Mode 7: retained values pruned to plain data.

fallback <- "VASK_FALLBACK_DF"

test_that("plain data come back as the very same object", {
  plain <- list(
    1, 1:3, "a", TRUE, 2i, as.raw(1), c(a = 1, b = 2), matrix(1:4, 2),
    matrix(1:4, 2, dimnames = list(c("r", "s"), NULL)),
    list(a = 1, b = list(c = "x", d = matrix(0, 1, 1))), list(), list(1, 2))
  for (x in plain) expect_true(same_object(verify(7L, x), x), label = deparse(x))
  expect_null(verify(7L, NULL))
})

test_that("functions, environments and external pointers are dropped, lists rebuilt", {
  f <- function() 1
  e <- new.env()
  expect_identical(verify(7L, list(a = 1, f = f, e = e)), list(a = 1))
  for (x in list(f, e, sum, `if`, vask:::C_gmm_next$address))
    expect_null(verify(7L, x))
  inner <- list(k = 2, drop = NULL, g = f)
  got <- verify(7L, structure(list(x = 1, inner = inner, n = NULL), class = "record"))
  expect_identical(got, list(x = 1, inner = list(k = 2)))
  # Unnamed lists stay unnamed; a plain element is kept as the same object.
  v <- c(3, 4)
  got <- verify(7L, list(e, v, NULL))
  expect_identical(got, list(v))
  expect_true(same_object(got[[1]], v))
  # A list whose only attribute is not `names` is rebuilt without it.
  expect_identical(verify(7L, structure(list(a = 1), note = "n")), list(a = 1))
})

test_that("values that cannot be pruned give the fallback marker", {
  setClass("VerifyProbe", representation(x = "numeric"), where = globalenv())
  on.exit(removeClass("VerifyProbe", where = globalenv()))
  cases <- list(
    data.frame(a = 1), list(a = 1, d = data.frame(b = 2)), factor("a"),
    structure(1, note = "n"), quote(x + 1), as.name("x"), y ~ x, pairlist(a = 1),
    Sys.Date(), list(ok = 1, bad = factor("b")), new("VerifyProbe", x = 1))
  for (x in cases) expect_identical(verify(7L, x), fallback, label = class(x)[1])
})

test_that("nesting beyond what is pruned natively falls back instead of recursing", {
  deep <- 1
  for (i in 1:300) deep <- list(deep, function() 1)
  expect_identical(verify(7L, deep), fallback)
  shallow <- 1
  for (i in 1:100) shallow <- list(shallow, function() 1)
  expected <- 1
  for (i in 1:100) expected <- list(expected)
  expect_identical(verify(7L, shallow), expected)
})
