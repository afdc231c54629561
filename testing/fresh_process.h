// Runs a test body in a fresh process (a death test that must exit with code 0), for state that
// is once per process - a library loaded at most once, process-wide environment. The body is a
// callable returning an empty string on success or the failure's description, which the parent
// shows.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"

#define EXPECT_IN_FRESH_PROCESS(body)                                                     \
  do {                                                                                    \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                       \
    EXPECT_EXIT(                                                                          \
        {                                                                                 \
          std::string failure_ = (body)();                                                \
          if (!failure_.empty()) std::fprintf(stderr, "FAILURE: %s\n", failure_.c_str()); \
          std::fflush(stderr);                                                            \
          lorvex::testing::exit_child(failure_.empty() ? 0 : 1);                          \
        },                                                                                \
        ::testing::ExitedWithCode(0), "");                                                \
  } while (0)
