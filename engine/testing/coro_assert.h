#pragma once
// gtest's ASSERT_* macros `return`, which a coroutine may not; these end the coroutine instead.

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "Expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (false)

#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
