#include <gtest/gtest.h>

#include "trelInternal.h"

TEST(Handle, FreshHandleDefaults) {
    TrelLog* log = trel_create();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(trel_get_fd(log), -1);
    EXPECT_EQ(trel_get_num_retries(log), 200);
    EXPECT_EQ(log->delegator.iType, TREL_ACCESS_MMAP);
    trel_destroy(log);
}
