/*
 * main() of the network-namespace test programs: outside the harness it
 * re-executes the program through run-in-netns.sh; inside it runs the tests.
 */
#include "NetnsTest.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

// Decides whether to run the tests here or hand off: listing and help requests run directly, a
// process without the device namespace path is handed to the script once, and a process given that
// path must also prove it is inside the harness before any test runs.
int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--gtest_list_tests", 18) == 0 || strcmp(argv[i], "--help") == 0)
            listing = true;

    if (!listing && getenv("FLINTOR_NETNS_DEVICE_PATH") == nullptr) {
        // The marker set below survives execv, so arriving again without the path means the script
        // ran but gave no namespaces; stopping here prevents endless re-execution.
        if (getenv("FLINTOR_NETNS_REEXEC") != nullptr) {
            fprintf(stderr, "netns test: the harness did not provide its namespaces\n");
            return 1;
        }
        setenv("FLINTOR_NETNS_REEXEC", "1", 1);
        char self[PATH_MAX];
        // The script gets this program's absolute path, and one byte is kept for the terminator
        // that readlink does not write.
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) {
            perror("netns test: /proc/self/exe");
            return 1;
        }
        self[n] = '\0';
        std::vector<char*> args;
        args.push_back(const_cast<char*>(FLINTOR_NETNS_SCRIPT));
        args.push_back(self);
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(FLINTOR_NETNS_SCRIPT, args.data());
        // execv returns only on failure.
        perror("netns test: cannot run " FLINTOR_NETNS_SCRIPT);
        return 1;
    }
    if (!listing && !netns::InHarness()) {
        fprintf(stderr, "netns test: refusing to run outside a private network namespace\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
