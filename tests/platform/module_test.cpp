// Modules and instances: the program's instance, library instances, the
// instances of started programs, and the module file name.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "process/instances.h"
#include "win/kernel.h"

namespace {

using namespace win;

// The running program's file, as the host reports it.
std::string program_file() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(Module, ProgramInstanceIsMadeOnceAndNeverLooksLikeAnError) {
    HINSTANCE a = GetProgramInstance();
    EXPECT_GE(a, 32);
    EXPECT_EQ(GetProgramInstance(), a);
}

TEST(Module, ModuleFileNameIsTheProgramsFullPath) {
    std::string expected = program_file();
    ASSERT_FALSE(expected.empty());
    char buffer[PATH_MAX];
    int n = GetModuleFileName(GetProgramInstance(), buffer, sizeof buffer);
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(buffer[0], '/');
}

TEST(Module, PathThatDoesNotFitGivesZeroNotACutPath) {
    std::string expected = program_file();
    std::string buffer(expected.size() + 1, 'x');
    int size = static_cast<int>(expected.size());
    EXPECT_EQ(GetModuleFileName(GetProgramInstance(), buffer.data(), size), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(GetModuleFileName(GetProgramInstance(), buffer.data(), size + 1), size);
    EXPECT_EQ(std::string(buffer.c_str()), expected);
    EXPECT_EQ(GetModuleFileName(GetProgramInstance(), nullptr, 100), 0);
}

// (This program holds the layer's units itself; the C++ runtime is a shared
// library that every test program has loaded.)
TEST(Module, LibraryInstancesAreOnePerModuleAndKnowTheirFile) {
    HINSTANCE lib = RegisterLibraryInstance("stdc++");
    EXPECT_GE(lib, 32);
    EXPECT_NE(lib, GetProgramInstance());
    EXPECT_EQ(RegisterLibraryInstance("STDC++"), lib);
    char buffer[PATH_MAX];
    int n = GetModuleFileName(lib, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    std::string path = buffer;
    EXPECT_EQ(path.substr(path.rfind('/') + 1, 13), "libstdc++.so.");  // a version follows

    // A library whose file is not loaded still gets an instance, with no file.
    HINSTANCE other = RegisterLibraryInstance("NOSUCHLIB");
    EXPECT_GE(other, 32);
    EXPECT_NE(other, lib);
    EXPECT_EQ(GetModuleFileName(other, buffer, sizeof buffer), 0);
}

TEST(Module, StartedProgramInstancesComeAndGo) {
    using plat::instances::Kind;
    HINSTANCE a = plat::instances::new_instance(Kind::started, "SEARCH", "/bin/true");
    HINSTANCE b = plat::instances::new_instance(Kind::started, "SEARCH", "/bin/true");
    EXPECT_GE(a, 32);
    EXPECT_GE(b, 32);
    EXPECT_NE(a, b);
    EXPECT_TRUE(plat::instances::exists(a));
    EXPECT_EQ(plat::instances::module_name(a), "SEARCH");
    char buffer[64];
    EXPECT_EQ(GetModuleFileName(a, buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "/bin/true");
    plat::instances::release_instance(a);
    plat::instances::release_instance(b);
    EXPECT_FALSE(plat::instances::exists(a));
    EXPECT_EQ(GetModuleFileName(a, buffer, sizeof buffer), 0);
    // The program's own instance cannot be released.
    plat::instances::release_instance(GetProgramInstance());
    EXPECT_TRUE(plat::instances::exists(GetProgramInstance()));
}

TEST(Module, UnknownInstanceHasNoFile) {
    char buffer[64];
    EXPECT_EQ(GetModuleFileName(31, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
}

}  // namespace
