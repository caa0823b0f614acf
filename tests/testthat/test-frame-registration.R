test_that("every registered routine has the argument count and place of its table row", {
  registered <- getDLLRegisteredRoutines("vask")$.Call
  names_registered <- vapply(registered, function(r) r$name, "")
  counts <- vapply(registered, function(r) r$numParameters, 1L)

  expect_true(all(names_registered %in% names(routine_table)))
  # The whole table is registered.
  expect_length(routine_table, 88L)
  expect_setequal(names_registered, names(routine_table))
  expect_identical(unname(counts), unname(routine_table[names_registered]))
  # Rows keep the order of the table.
  expect_identical(order(match(names_registered, names(routine_table))),
                   seq_along(names_registered))
  # Nothing is registered for the other calling interfaces.
  others <- getDLLRegisteredRoutines("vask")[c(".C", ".Fortran", ".External")]
  expect_true(all(lengths(others) == 0))
})

test_that("routines are reachable only through their registered symbol objects", {
  expect_s3_class(vask:::C_gmm_next, "NativeSymbolInfo")
  e <- caught(.Call("C_gmm_next", 1, TRUE))
  expect_match(conditionMessage(e), "not in load table")
  expect_false(inherits(e, "vask_gmm_refusal"))
})
