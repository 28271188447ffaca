/*
 * Calls one libca function, so a missing library fails the link.
 */
#include <gtest/gtest.h>
#include <cadef.h>

TEST(Build, LinksAgainstLibca) { EXPECT_STREQ(ca_message(ECA_NORMAL), "Normal successful completion"); }
