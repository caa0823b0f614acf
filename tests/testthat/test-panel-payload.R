# Payload accounting in entries: any object (length methods apply), the
# plain-tree diagnostic fields, and the budgeted point payload.

payload <- function(x, flag = TRUE, env = globalenv()) {
  .Call(vask:::C_gmm_cp08_payload, x, flag, env)
}
entries <- function(e, k = 0) c(entries = e, char_bytes = k)

test_that("payload counts length + 8 per value, halved string bytes and attributes", {
  df <- data.frame(a = as.double(1:1000))
  cases <- list(
    list(x = 1:10, want = entries(18)),
    list(x = c("ab", "abc", NA), want = entries(3 + 8 + 1 + 2, 5)),
    list(x = NULL, want = entries(0)),
    list(x = new.env(), want = entries(0)),
    list(x = list(1, "xyz", NULL), want = entries(11 + 9 + (9 + 2) + 0, 3)),
    # names attribute: 1 attribute + 8, then the names vector c("a", "b")
    list(x = c(a = 1, b = 2), want = entries(10 + 9 + (10 + 1 + 1), 2)),
    # list(1) + column (1000 + 8) + 3 attributes + names "a" + class + compact row names
    list(x = df, want = entries(9 + 1008 + 11 + 10 + (9 + 5) + 1008, 11)),
    # a tagged pairlist: its tags stand for names (2 cells + 8 + 1 half byte)
    list(x = pairlist(a = 1, 2), want = entries(10 + 9 + 9 + 9 + 11, 1)),
    list(x = quote(f(x)), want = entries(10 + 9 + 9)),
    list(x = matrix(1:6, 2), want = entries(14 + 9 + 10)))
  for (case in cases) {
    expect_identical(payload(case$x), case$want, label = deparse(case$x)[1])
  }
  expect_identical(payload(c(a = 1, b = 2), FALSE), entries(10))
  expect_identical(payload(structure(1:1000, class = "plain"), FALSE), entries(1008))
})

test_that("compact row names count their rows, however they are written", {
  df <- data.frame(a = 1:3)
  for (n in c(-3L, 3L)) {
    attr(df, "row.names") <- c(NA_integer_, n)
    expect_identical(payload(df), entries(9 + 11 + 11 + 10 + 14 + 11, 11))
  }
  attr(df, "row.names") <- c("x", "y", "z")
  expect_identical(payload(df), entries(9 + 11 + 11 + 10 + 14 + 14, 14))
})

test_that("classed values are measured by their length methods, evaluated in the given environment", {
  env <- new.env()
  env$length.sized <- function(x) 5L
  sized <- structure(list(1, 2), class = "sized")
  # length 5 + 8, two elements, class attribute (1 + 8) and "sized" (9 + 3)
  expect_identical(payload(sized, TRUE, env), entries(13 + 18 + 9 + 12, 5))
  expect_identical(payload(sized, FALSE, env), entries(13 + 18))
  expect_identical(payload(sized, FALSE, globalenv()), entries(10 + 18))
  for (bad in list(-1L, 2.5, NA_integer_, -1, NaN, Inf, "3", 1:2, 2^53)) {
    env$length.sized <- function(x) bad
    expect_refusal(payload(sized, FALSE, env),
                   "A `length()` method returned an invalid count during payload accounting.",
                   "vask_gmm_bound_error")
  }
  # length + 8 and the two elements (18) reach 2^53 - 1 exactly
  env$length.sized <- function(x) 2^53 - 27
  expect_identical(payload(sized, FALSE, env), entries(2^53 - 1))
  env$length.sized <- function(x) 2^53 - 26
  expect_refusal(payload(sized, FALSE, env),
                 "Payload count overflows exact IEEE binary64 integer range (2^53 - 1).",
                 "vask_gmm_bound_error")
})

test_that("other flags are decided by R's own if and &&", {
  x <- c(a = 1)
  expect_identical(payload(x, 1), payload(x, TRUE))
  expect_identical(payload(x, 0), payload(x, FALSE))
  expect_identical(payload(1, NA), payload(1, FALSE))
  expect_error(payload(x, NA), "missing value")
  expect_error(payload(x, "yes"), "invalid 'x' type")
  e <- caught(payload(x, quote(stop("evaluated"))))
  expect_false(is.null(e))
  expect_false(grepl("evaluated", conditionMessage(e)))
})

test_that("payload refuses a missing environment before it looks at the object", {
  expect_refusal(payload(1:3, TRUE, list()),
                 "Payload accounting requires its R call environment.",
                 "vask_gmm_bound_error")
})

fields <- function(x, names, env = globalenv()) {
  .Call(vask:::C_gmm_cp04_diagnostic_fields, x, names, env)
}

test_that("diagnostic fields sum the entries of the named plain fields", {
  x <- list(a = c(1L, 2L, 3L, 4L), b = list(u = "xy", v = NULL), c = new.env(), a = 1:100, d = NULL)
  # b: list(2) + 8, "xy" 1 + 8 + 1, names attribute 1 + 8 and c("u", "v") 2 + 8 + 2
  b_entries <- 10 + 10 + 9 + 12
  expect_identical(fields(x, "a"), 12)
  expect_identical(fields(x, c("a", "b", "c", "d", "zz")), 12 + b_entries)
  expect_identical(fields(x, c("b", "b")), 2 * b_entries)
  expect_identical(fields(x, "zz"), 0)
  expect_identical(fields(unname(x), "a"), 0)
  expect_identical(fields(list(a = matrix(1, 2, 2)), "a"), 4 + 8 + 9 + 10)
})

test_that("diagnostic fields answer NULL for unusable lists, names and values", {
  ok <- list(a = 1, b = 2)
  cases <- list(
    "non-ASCII field" = list(ok, "a\u00e9"),
    "empty field" = list(ok, ""),
    "NA field" = list(ok, NA_character_),
    "129 fields" = list(ok, rep("a", 129)),
    "no fields" = list(ok, character(0)),
    "named fields" = list(ok, c(x = "a")),
    "classed list" = list(structure(ok, class = "rec"), "a"),
    "data frame" = list(data.frame(a = 1), "a"),
    "atomic x" = list(c(a = 1), "a"),
    "environment argument missing" = list(ok, "a", list()),
    "NA name" = list(setNames(ok, c("a", NA)), "a"),
    "non-ASCII name" = list(setNames(ok, c("a", "\u00e9")), "a"),
    "factor field" = list(list(a = factor("x")), "a"),
    "deferred field" = list(list(a = 1:3), "a"),
    "row names inside" = list(list(a = structure(list(), row.names = 1L)), "a"),
    "function field" = list(list(a = sum), "a"),
    "nested too deep" = list(list(a = Reduce(function(v, i) list(v), 1:33, 1)), "a"),
    "too many nodes" = list(list(a = rep(list(list(1)), 40000)), "a"))
  for (name in names(cases)) {
    args <- cases[[name]]
    if (length(args) == 2) args[[3]] <- globalenv()
    expect_null(do.call(fields, args), label = name)
  }
  expect_identical(fields(list(a = Reduce(function(v, i) list(v), 1:31, 1)), "a"),
                   31 * 9 + 9)
  expect_identical(fields(list(a = "x", b = factor("y")), "a"), 10)
})

budget <- function(x, max_entries = 1e9, max_work = 1e12) {
  .Call(vask:::C_vask_point_payload_budget, x, max_entries, max_work)
}
budget_record <- function(entries, work, bytes = 0, max_bytes = 0) {
  list(entries = entries, work = work, bytes = bytes, max_bytes = max_bytes)
}

test_that("the point payload budget counts entries, work and string bytes", {
  expect_identical(budget(NULL), budget_record(0, 128))
  expect_identical(budget(new.env()), budget_record(0, 128))
  expect_identical(budget(c(1, 2, 3)), budget_record(11, 128 + 64 * 11))
  # "ab" and "abcde": 2 + 8 entries, 1 + 3 halves, 7 bytes, 16 work per byte
  expect_identical(budget(c("ab", "abcde", NA)),
                   budget_record(11 + 4, 128 + 64 * 11 + 16 * 7, 7, 5))
  df <- data.frame(a = c(1, 2), b = c("x", "yz"))
  # list 2 + 8; 3 attributes + 8; names 2 + 8 + 1 + 1 (2 bytes); class 1 + 8
  # + 5 (10 bytes); compact row names 2 + 8; column a 2 + 8; column b
  # 2 + 8 + 1 + 1 (3 bytes)
  want <- budget_record(
    entries = 10 + 11 + 12 + 14 + 10 + 10 + 12,
    work = 128 + 64 * (10 + 11 + 10 + 9 + 10 + 10 + 10) + 16 * (2 + 10 + 3),
    bytes = 15, max_bytes = 10)
  expect_identical(budget(df), want)
  expect_identical(budget(structure(list(1), class = c("vask_fit", "data.frame"))),
                   budget_record(9 + 9 + (10 + 4 + 5) + 9,
                                 128 + 64 * (9 + 9 + 10 + 9) + 16 * 18, 18, 10))
})

test_that("the point payload budget answers NULL beyond its limits, depth and classes", {
  row_named <- list()
  attr(row_named, "row.names") <- c(NA_integer_, -2L)
  cases <- list(
    "an lm object" = list(structure(list(1), class = "lm")),
    "an S4 object" = list(asS4(structure(list(1), class = "vask_s4"))),
    "a deferred vector" = list(1:3),
    "a function" = list(sum),
    "a 1-d array" = list(array(c(1, 2), 2)),
    "entries one short" = list(c(1, 2, 3), 10),
    "work one short" = list(c(1, 2, 3), 1e9, 128 + 64 * 11 - 1),
    "NA limit" = list(1, NA),
    "infinite limit" = list(1, 1e9, Inf),
    "character limit" = list(1, "10"),
    "13 levels deep" = list(Reduce(function(v, i) list(v), 1:13, 1)),
    "attributes at depth 12" = list(Reduce(function(v, i) list(v), 1:12, c(a = 1))),
    "compact row names at depth 11" = list(Reduce(function(v, i) list(v), 1:11,
                                                  row_named)))
  for (name in names(cases)) {
    expect_null(do.call(budget, cases[[name]]), label = name)
  }
  expect_false(is.null(budget(c(1, 2, 3), 11, 128 + 64 * 11)))
  expect_false(is.null(budget(Reduce(function(v, i) list(v), 1:12, 1))))
  expect_false(is.null(budget(Reduce(function(v, i) list(v), 1:10, row_named))))
  expect_false(is.null(budget(Reduce(function(v, i) list(v), 1:10,
                                     data.frame(a = c(1, 2))))))
})
