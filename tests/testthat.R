library(testthat)
library(vask)

test_check("vask")
