/*
 * The tests' entry point. libzokfw exports the driver as `main`, and the
 * linker resolves the executable's main from the first library that defines
 * it: the shared library comes before gtest_main's archive on the link line,
 * so without this object every test executable would run the driver. The
 * support archive is searched first, and this member is pulled in for main.
 */
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
