# Bit-for-bit pins of kernel outputs: a result (or the condition a call
# raised) written out exactly, doubles in hexadecimal, and reduced to an MD5
# digest that a test keeps.

exact_text <- function(x) {
  body <- if (is.list(x) || is.pairlist(x)) {
    paste0("(", paste(vapply(as.list(x), exact_text, ""), collapse = ","), ")")
  } else if (is.double(x)) {
    paste(sprintf("%a", x), collapse = ",")
  } else {
    paste(format(x), collapse = ",")
  }
  attrs <- attributes(x)
  tags <- vapply(names(attrs), function(a) paste0(a, "=", exact_text(attrs[[a]])), "")
  paste0(typeof(x), "[", body, "]", paste0("{", tags, "}", collapse = ""))
}

# The digest of what `expr` returns, or of the class and message of the
# condition it raises.
pinned_digest <- function(expr) {
  outcome <- tryCatch(expr, condition = function(e) {
    list(class = class(e), message = conditionMessage(e))
  })
  file <- tempfile()
  on.exit(unlink(file))
  writeLines(exact_text(outcome), file)
  unname(tools::md5sum(file))
}

# Expects every case (a list of arguments for `native`, led by the routine's
# name) to give exactly its pinned digest; `pins` and `cases` share names.
expect_pinned <- function(cases, pins) {
  testthat::expect_named(cases, names(pins))
  for (name in names(cases)) {
    testthat::expect_identical(pinned_digest(do.call(native, cases[[name]])),
                               pins[[name]], label = name)
  }
}
