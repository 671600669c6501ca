// Tests of the environment check: the program's directory, the
// configuration file, the data directory and the answer files.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "base/base.h"
#include "base/helpers.h"
#include "server_support.h"

using server_test::KeepCwd;
using server_test::MonitorCapture;
using server_test::ScratchDir;

namespace {

// Lower-cases a host path as the saved data directory is.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return s;
}

// A program directory "bin" in a temporary tree, with the monitor read
// through its hook (the environment report is at level 0x200, shown only
// under a mask that has that bit).
class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin = tree.dir("bin");
        program = bin + "/vardeln";
        tree.file("bin/vardeln", "program");
        monitor.clear();
        debug_mask = 0x200;
    }
    void TearDown() override {
        home_dir[0] = ini_path[0] = data_dir[0] = '\0';
    }
    void answer_files() {
        tree.file("bin/error.txt");
        tree.file("bin/invalid.txt");
        tree.file("bin/locked.txt");
    }
    std::string cwd() const { return std::filesystem::current_path().string(); }

    KeepCwd keep;
    ScratchDir tree;
    MonitorCapture monitor;
    std::string bin;
    std::string program;
};

TEST_F(EnvironmentTest, NoConfigurationFileAndDataBesideTheProgramDirectory) {
    std::string data = tree.dir("data");
    answer_files();
    EXPECT_EQ(check_environment_at(program.c_str()), 0);
    EXPECT_EQ(std::string(home_dir), bin);
    EXPECT_EQ(std::string(ini_path), bin + "\\vardeln.ini");
    EXPECT_EQ(std::string(data_dir), lower(data));
    EXPECT_EQ(lower(cwd()), lower(data));

    const std::vector<std::string> expected = {
        "homedir= " + bin + "\n",
        "inifile= " + bin + "\\vardeln.ini\n",
        "database= " + lower(data) + "\n",
        bin + "\\error.txt is present\n",
        bin + "\\invalid.txt is present\n",
        bin + "\\locked.txt is present\n",
    };
    EXPECT_EQ(monitor.texts(), expected);
}

TEST_F(EnvironmentTest, DataValueWithCapitalsGivesALowerCaseDataDir) {
    std::string data = tree.dir("Site/GOPHER");
    answer_files();
    tree.file("bin/vardeln.ini", "[CONFIG]\r\nDATA=" + data + "\r\n");
    EXPECT_EQ(check_environment_at(program.c_str()), 0);
    EXPECT_EQ(std::string(data_dir), lower(data));
    EXPECT_EQ(cwd(), data);  // the lower-case path still finds the directory
}

TEST_F(EnvironmentTest, RelativeDataValueIsTakenFromTheProgramDirectory) {
    std::string data = tree.dir("bin/site");
    answer_files();
    tree.file("bin/vardeln.ini", "[config]\r\ndata=site\r\n");
    EXPECT_EQ(check_environment_at(program.c_str()), 0);
    EXPECT_EQ(std::string(data_dir), lower(data));
}

TEST_F(EnvironmentTest, DataValueNamingAFileOrNothingIsMissing) {
    static const char* const kValues[] = {"notadir.txt", "nowhere"};
    tree.file("bin/notadir.txt");
    answer_files();
    for (const char* value : kValues) {
        SCOPED_TRACE(value);
        monitor.clear();
        tree.file("bin/vardeln.ini", std::string("[config]\r\ndata=") + value + "\r\n");
        win::testing::end_pass();  // a start of its own: the file is read anew
        EXPECT_EQ(check_environment_at(program.c_str()), 1);
        EXPECT_EQ(data_dir[0], '\0');
        EXPECT_EQ(cwd(), bin);
        EXPECT_TRUE(monitor.contains(std::string("error: data directory ") + value +
                                     " doesn't exist\n"));
        // The answer files are not tested then.
        EXPECT_FALSE(monitor.contains(" is present"));
        EXPECT_FALSE(monitor.contains("missing "));
    }
}

TEST_F(EnvironmentTest, DataValueTooLongForItsBufferIsMissingNotCut) {
    // The first 199 characters name a directory that exists; a cut value
    // would enter it.
    std::string prefix = tree.path() + "/";
    std::string name(199 - prefix.size(), 'x');
    tree.dir(name);
    answer_files();
    tree.file("bin/vardeln.ini", "[config]\r\ndata=" + prefix + name + "/more\r\n");
    EXPECT_EQ(check_environment_at(program.c_str()), 1);
    EXPECT_EQ(data_dir[0], '\0');
    EXPECT_EQ(cwd(), bin);
    EXPECT_TRUE(monitor.contains("error: data directory "));
}

TEST_F(EnvironmentTest, AnswerFiles) {
    tree.dir("data");
    tree.file("bin/error.txt");
    tree.file("bin/invalid.txt");
    std::string locked = tree.file("bin/locked.txt");
    chmod(locked.c_str(), 0444);  // read-only counts as present
    EXPECT_EQ(check_environment_at(program.c_str()), 0);

    // A directory named locked.txt is missing, and every file is tested.
    std::filesystem::remove(locked);
    tree.dir("bin/locked.txt");
    std::filesystem::remove(bin + "/error.txt");
    monitor.clear();
    EXPECT_EQ(check_environment_at(program.c_str()), 1);
    EXPECT_TRUE(monitor.contains("missing " + bin + "\\error.txt\n"));
    EXPECT_TRUE(monitor.contains(bin + "\\invalid.txt is present\n"));
    EXPECT_TRUE(monitor.contains("missing " + bin + "\\locked.txt\n"));
    EXPECT_EQ(std::string(data_dir), lower(tree / "data"));
    EXPECT_EQ(lower(cwd()), lower(tree / "data"));
}

TEST_F(EnvironmentTest, HiddenAnswerFileCountsAsPresent) {
    // On this host a file is hidden when its name begins with a dot; the
    // test that decides presence is the same one.
    std::string hidden = tree.file("bin/.locked.txt");
    EXPECT_EQ(is_plain_file(hidden.c_str()), 0);
}

TEST_F(EnvironmentTest, UnknownProgramPathIsAnIncompleteEnvironment) {
    tree.dir("data");
    answer_files();
    EXPECT_EQ(check_environment_at(nullptr), 1);
    EXPECT_EQ(home_dir[0], '\0');
    EXPECT_EQ(ini_path[0], '\0');
    EXPECT_EQ(data_dir[0], '\0');
}

TEST_F(EnvironmentTest, ReportIsHiddenUnderTheServersMasks) {
    tree.dir("data");
    answer_files();
    for (std::uint16_t mask : {std::uint16_t{0x84}, std::uint16_t{0x85}}) {
        debug_mask = mask;
        monitor.clear();
        check_environment_at(program.c_str());
        EXPECT_TRUE(monitor.texts().empty());
    }
}

TEST_F(EnvironmentTest, LimitsComeFromTheConfigurationWithTheirDefaults) {
    tree.dir("data");
    answer_files();
    static const struct {
        const char* keys;
        std::uint32_t program_ms;
        int programs;
        std::uint32_t request_ms;
        int per_ip;
    } kCases[] = {
        {"", 0, 0, 120000, 0},
        {"program_timeout=30\nprograms=8\nrequest_timeout=30\nper_ip=32\n", 30000, 8, 30000, 32},
        {"program_timeout=0\nprograms=0\nrequest_timeout=0\nper_ip=0\n", 0, 0, 0, 0},
        {"program_timeout=-5\nprograms=x\nrequest_timeout=-1\nper_ip= 7 \n", 0, 0, 0, 7},
        {"program_timeout=99999999\nrequest_timeout=1\n", 86400000, 0, 1000, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.keys);
        tree.file("bin/vardeln.ini", std::string("[config]\n") + c.keys);
        win::WritePrivateProfileString(nullptr, nullptr, nullptr, ini_path);  // drop the cached copy
        EXPECT_EQ(check_environment_at(program.c_str()), 0);
        EXPECT_EQ(program_timeout_ms, c.program_ms);
        EXPECT_EQ(max_programs, c.programs);
        EXPECT_EQ(request_timeout_ms, c.request_ms);
        EXPECT_EQ(max_per_ip, c.per_ip);
    }
    program_timeout_ms = 0;
    max_programs = 0;
    request_timeout_ms = 120000;
    max_per_ip = 0;
}

}  // namespace
