// Tests of the configuration table: the README's key table mirrors it, the
// rules that read a value, the warnings that name key, value and what is
// used, the reload's records, and the state file.
#include <fstream>
#include <sstream>

#include "base/base.h"
#include "base/config.h"
#include "base/helpers.h"
#include "base/notice.h"
#include "base/switches.h"
#include "gopher/gopher_plus.h"
#include "server_support.h"

using server_test::MonitorCapture;
using server_test::ScratchDir;
using server_test::SyslogFile;

namespace {

// The kind column of the README for a row, bounds included.
std::string kind_words(const config_key& key) {
    // The range is formatted for every kind but only number and seconds add it, so a seconds key
    // from 0 to 86400 gives "seconds (0 to 86400)". Each word has to match the README cell
    // exactly, because the mirror test compares the strings.
    char bounds[80];
    std::snprintf(bounds, sizeof bounds, " (%ld to %ld)", key.low, key.high);
    switch (key.kind) {
    case config_kind::text: return "text";
    case config_kind::flag: return "flag";
    case config_kind::number: return std::string("number") + bounds;
    case config_kind::seconds: return std::string("seconds") + bounds;
    case config_kind::port: return "port";
    case config_kind::written: return "written";
    case config_kind::section: return "keys";
    }
    return "?";
}

std::string when_words(config_when when) {
    switch (when) {
    case config_when::start: return "start";
    case config_when::hangup: return "SIGHUP";
    case config_when::request: return "every request";
    }
    return "?";
}

// The default as the README writes it: "none", or the text in backticks
// (what follows it, such as "(none)", is a comment).
std::string readme_default(const std::string& cell) {
    if (cell.rfind("none", 0) == 0) return "";
    // Takes what stands between the first two backticks: in "`70` (note)" the second one is at 3,
    // so substr(1, 2) gives "70". Without a closing backtick the count becomes huge and the rest
    // of the cell is taken.
    if (cell.size() > 1 && cell[0] == '`') return cell.substr(1, cell.find('`', 1) - 1);
    // A cell in neither form comes back in angle brackets, so the failed comparison shows the odd
    // cell itself.
    return "<" + cell + ">";
}

// Takes at most one mark off each end, and a missing mark is no error. The mirror test relies on
// that to peel "`[config]`" in three calls: backticks first, then '[', which is only at the front,
// then ']', which is only at the back.
std::string strip(const std::string& cell, char mark) {
    std::string s = cell;
    if (!s.empty() && s.front() == mark) s.erase(0, 1);
    if (!s.empty() && s.back() == mark) s.pop_back();
    return s;
}

// The rows of the README's key table: section, key, kind, default, file, applies.
std::vector<std::vector<std::string>> readme_rows() {
    std::ifstream in(std::string(VARDELN_SOURCE_DIR) + "/README.md");
    std::string line;
    bool inside = false;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) {
        // Every "## " heading switches the state, so the table's section ends at the next such
        // heading. A "### " heading does not match and leaves the state alone.
        if (line.rfind("## ", 0) == 0) inside = line == "## vardeln.ini";
        // Rows are known by a first cell that opens with a backtick and a bracket, which passes
        // over the header row, the dashes below it and ordinary prose.
        if (!inside || line.rfind("| `[", 0) != 0) continue;
        std::vector<std::string> cells;
        std::size_t at = 2;
        // Starts behind the leading "| " and counts a cell only when " | " follows it, so the
        // sixth cell needs one more column after it. A shorter row is still returned, with fewer
        // cells, and the size check in the mirror test reports it.
        while (cells.size() < 6) {
            std::size_t end = line.find(" | ", at);
            if (end == std::string::npos) break;
            cells.push_back(line.substr(at, end - at));
            at = end + 3;
        }
        rows.push_back(cells);
    }
    return rows;
}

TEST(ConfigTable, TheReadmeKeyTableMirrorsIt) {
    auto rows = readme_rows();
    ASSERT_FALSE(rows.empty()) << "no key table under \"## vardeln.ini\" in README.md";
    std::vector<bool> seen(static_cast<std::size_t>(config_key_count()), false);
    for (const auto& cells : rows) {
        ASSERT_EQ(cells.size(), 6u) << cells[0];
        std::string section = strip(strip(cells[0], '`'), '[');
        section = strip(section, ']');
        std::string name = strip(cells[1], '`');
        SCOPED_TRACE(section + " " + name);
        const config_key* key = config_find(name.c_str(), section.c_str());
        ASSERT_NE(key, nullptr) << "the README names a key the table lacks";
        // The pointer difference is the row's index, which holds only while config_find returns a
        // pointer into the array that config_keys() gives out, not a copy.
        seen[static_cast<std::size_t>(key - config_keys())] = true;
        EXPECT_EQ(cells[2], kind_words(*key));
        EXPECT_EQ(readme_default(cells[3]), key->fallback);
        EXPECT_EQ(cells[4], key->file == config_file::state ? "state" : "settings");
        EXPECT_EQ(cells[5], when_words(key->when));
    }
    // The loop above catches README rows the table lacks; this one catches the other direction,
    // table rows that no README line marked as seen.
    for (int i = 0; i < config_key_count(); ++i)
        EXPECT_TRUE(seen[static_cast<std::size_t>(i)]) << config_keys()[i].name << " is missing in the README";
}

TEST(ConfigTable, EveryKeyAppearsOnceAndReloadableKeysSayHow) {
    for (int i = 0; i < config_key_count(); ++i) {
        const config_key& key = config_keys()[i];
        SCOPED_TRACE(key.name);
        // Comparing addresses is what finds duplicates: if two rows shared a name and section, the
        // lookup could return only one of them and the check would fail for the other.
        EXPECT_EQ(config_find(key.name, key.section), &key);
        // A number key that a reload changes needs a reader for its variable.
        bool number = key.kind == config_kind::number || key.kind == config_kind::seconds ||
                      key.kind == config_kind::flag;
        if (key.when == config_when::hangup && number) {
            EXPECT_NE(key.apply, nullptr);
        }
    }
}

// What each number key makes of a text, and whether the text is sound.
TEST(ConfigTable, NumberRulesKeepTheOldReadingAndTellSoundValues) {
    // An unsound text still yields a number, and the rule depends on the key. A port keeps its low
    // 16 bits: 99999 - 65536 = 34463, and -1 becomes 65535. A backlog below 1 becomes 3, while
    // per_ip and request_timeout are held to their bounds, so 200000 becomes 100000. Flags differ
    // on "-1": follow_links reads it as 0, lf_ends_line as 1. Blanks or trailing letters leave the
    // number but make the text unsound.
    static const struct {
        const char* key;
        const char* text;
        long value;
        bool sound;
    } kCases[] = {
        {"port", "70", 70, true},          {"port", "99999", 34463, false},
        {"port", "-1", 65535, false},      {"port", "abc", 0, false},
        {"port", " 8070x", 8070, false},   {"port", "0", 0, false},
        {"backlog", "16", 16, true},       {"backlog", "0", 3, false},
        {"backlog", "-4", 3, false},       {"backlog", "many", 3, false},
        {"backlog", " 128 ", 128, false},  {"per_ip", "32", 32, true},
        {"per_ip", "-5", 0, false},        {"per_ip", "200000", 100000, false},
        {"request_timeout", "30", 30, true}, {"request_timeout", "999999", 86400, false},
        {"request_timeout", "0", 0, true}, {"follow_links", "1", 1, true},
        {"follow_links", "-1", 0, false},  {"lf_ends_line", "-1", 1, false},
        {"lf_ends_line", "yes", 0, false}, {"gopher_plus", "7", 1, false},
        {"programs", "", 0, false},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(std::string(k.key) + "=" + k.text);
        const config_key* key = config_find(k.key);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(config_lenient(*key, k.text), k.value);
        EXPECT_EQ(config_sound(*key, k.text), k.sound);
    }
}

// A settings file of the test's own, with the table's memory cleared
// before and after.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        config_forget();
        std::snprintf(home_dir, sizeof home_dir, "%s", tree.path().c_str());
        std::snprintf(ini_path, sizeof ini_path, "%s/vardeln.ini", tree.path().c_str());
        // With an empty state_path, state_file() falls back to the settings file, so tests that
        // name no state file write into the scratch vardeln.ini.
        state_path[0] = '\0';
    }
    void TearDown() override {
        config_forget();
        home_dir[0] = ini_path[0] = state_path[0] = '\0';
        // The switches and limits are globals that the reading functions fill from the file; they
        // are put back here so that a value from one test does not reach the next.
        lf_ends_line = 0;
        gopher_plus = 0;
        read_limits_defaults();
    }
    void write(const std::string& keys) {
        tree.file("vardeln.ini", "[config]\n" + keys);
        // In the Windows API, this call with null section, key and value flushes the cached copy
        // of the file. The file has just been replaced without the profile functions, so a later
        // read could otherwise still return the old text.
        win::WritePrivateProfileString(nullptr, nullptr, nullptr, ini_path);
    }
    static void read_limits_defaults() {
        program_timeout_ms = 0;
        max_programs = 0;
        request_timeout_ms = 120000;
        max_per_ip = 0;
    }
    ScratchDir tree;
    SyslogFile log;
    MonitorCapture monitor;
};

TEST_F(ConfigFile, AWarningNamesTheKeyTheValueAndWhatIsUsed) {
    static const struct {
        const char* keys;
        const char* key;
        long value;
        const char* warning;  // after "name=value in FILE"; null: none
    } kCases[] = {
        {"port=99999\n", "port", 34463, " is not a number from 1 to 65535; port 34463 is used"},
        {"port=-1\n", "port", 65535, " is not a number from 1 to 65535; port 65535 is used"},
        {"port=7070\n", "port", 7070, nullptr},
        {"per_ip=lots\n", "per_ip", 0, " is not a number from 0 to 100000; 0 is used"},
        {"request_timeout=100000\n", "request_timeout", 86400,
         " is not a number of seconds from 0 to 86400; 86400 is used"},
        {"lf_ends_line=yes\n", "lf_ends_line", 0, " is not 0 or 1; 0 (off) is used"},
        {"", "request_timeout", 120, nullptr},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.keys);
        // The table remembers which values it has warned about. Two rows use the port key, so each
        // row starts with that memory cleared.
        config_forget();
        write(k.keys);
        int before = findings_reported();
        EXPECT_EQ(config_number(k.key), k.value);
        if (k.warning == nullptr) {
            EXPECT_EQ(findings_reported(), before);
            continue;
        }
        // Cuts the value out of the row's only line: for "port=99999\n" the text from index 5 is
        // "99999\n", and pop_back drops the newline.
        std::string value = std::string(k.keys).substr(std::strlen(k.key) + 1);
        value.pop_back();
        std::string expected = "vardeln.exe: warning: " + std::string(k.key) + "=" + value + " in " + ini_path + k.warning;
        EXPECT_TRUE(log.has_line(expected)) << log.text();
        // Read again, the same value warns no more.
        int after = findings_reported();
        config_number(k.key);
        EXPECT_EQ(findings_reported(), after);
    }
}

TEST_F(ConfigFile, AKeyIsSetWhenWrittenEvenEmptyOrGivenOnTheCommandLine) {
    write("listen=\ntls_cert=a.crt\n");
    // An empty value still counts as set, because the key is written in the file. The port key is
    // in neither place until the override below adds it.
    EXPECT_TRUE(config_is_set("listen"));
    EXPECT_TRUE(config_is_set("tls_cert"));
    EXPECT_FALSE(config_is_set("port"));
    config_override("port", "8080");
    EXPECT_TRUE(config_is_set("port"));
}

TEST_F(ConfigFile, TheCommandLineValueWinsAndAReloadLeavesIt) {
    write("port=7070\n");
    config_override("port", "8080");
    EXPECT_EQ(config_port("port"), 8080);
    write("port=9090\n");
    std::string records = reload_configuration();
    // A changed port in the file normally asks for a restart. Under an override the edit has no
    // effect on the value in use, so the reload must not ask for one.
    EXPECT_EQ(records.find("needs a restart"), std::string::npos) << records;
    EXPECT_EQ(config_port("port"), 8080);
}

// One reload after an edit: what it applies, refuses and keeps.
TEST_F(ConfigFile, AReloadAppliesRefusesAndKeeps) {
    static const struct {
        const char* before;
        const char* after;
        const char* record;   // a record the reload writes
        int problems;
    } kCases[] = {
        {"per_ip=4\n", "per_ip=8\n", "reload: per_ip=8 applies from the next request", 0},
        {"lf_ends_line=0\n", "lf_ends_line=1\n", "reload: lf_ends_line=1 applies from the next request", 0},
        {"port=7070\nlisten=127.0.0.1\n", "port=7071\nlisten=::1\n",
         "reload: port, listen changed and needs a restart; the value in use stays", 1},
        {"per_ip=4\n", "per_ip=many\n", "is not a number from 0 to 100000; 4 stays in use", 1},
        {"per_ip=4\n", "per_ip=4\n", "reload: no key changed", 0},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(std::string(k.before) + " -> " + k.after);
        config_forget();
        write(k.before);
        // These reads put the old values in use before the file is edited, which gives the reload
        // something to compare with. The port and listen keys are read one by one because neither
        // limits nor switches cover them.
        read_limits();
        read_switches();
        config_port("port");
        char listen[80];
        config_text("listen", listen, sizeof listen);
        write(k.after);
        // Starts at -1 so that a reload which never sets the count can't pass for one with no
        // problems. Two keys that need a restart share one record and count as one problem.
        int problems = -1;
        std::string records = reload_configuration(&problems);
        EXPECT_NE(records.find(k.record), std::string::npos) << records;
        EXPECT_EQ(problems, k.problems);
        EXPECT_NE(log.text().find(k.record), std::string::npos);
    }
    // Without the settings file nothing changes (it would read as defaults).
    config_forget();
    write("per_ip=4\n");
    read_limits();
    std::remove(ini_path);
    win::testing::end_pass();  // a new pass: the file is looked up anew
    int gone = 0;
    EXPECT_EQ(reload_configuration(&gone),
              std::string("reload: the settings file ") + ini_path + " can't be read; every value in use stays");
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(max_per_ip, 4);

    // A pair that does not load counts as a problem and is named last.
    config_forget();
    write("per_ip=4\n");
    read_limits();
    // The per_ip value is the same as before, so the single problem counted below comes from the
    // TLS pair alone.
    write("per_ip=4\ntls_cert=none.crt\ntls_key=none.key\n");
    int problems = 0;
    std::string records = reload_configuration(&problems);
    EXPECT_EQ(problems, 1);
    // Takes the last line of the records. With a single record, rfind returns npos, and adding 1
    // wraps to 0, so the whole text is compared.
    EXPECT_EQ(records.substr(records.rfind('\n') + 1), "TLS pair not reloaded, the one in use stays (the log says why)");

    // The applied values are in use; the refused one kept its old value.
    config_forget();
    write("per_ip=4\nlf_ends_line=0\nport=7070\n");
    read_limits();
    read_switches();
    config_port("port");
    write("per_ip=9\nlf_ends_line=1\nport=7071\nprograms=x\n");
    reload_configuration();
    EXPECT_EQ(max_per_ip, 9);
    EXPECT_EQ(lf_ends_line, 1);
    // The file now says 7071, but the port needs a restart, so reading the key again still has to
    // give the value from before the reload.
    EXPECT_EQ(config_port("port"), 7070);
    EXPECT_EQ(max_programs, 0);
}

TEST_F(ConfigFile, TheStateGoesToTheStateFileWhenOneIsNamed) {
    write("port=70\n");
    EXPECT_STREQ(state_file(), ini_path);
    ASSERT_TRUE(config_write("host", "here"));
    char value[40];
    win::GetPrivateProfileString("config", "host", "", value, sizeof value, ini_path);
    EXPECT_STREQ(value, "here");

    std::string state = tree / "state.ini";
    std::snprintf(state_path, sizeof state_path, "%s", state.c_str());
    EXPECT_STREQ(state_file(), state_path);
    ASSERT_TRUE(config_write("host", "there"));
    win::GetPrivateProfileString("config", "host", "", value, sizeof value, state_path);
    EXPECT_STREQ(value, "there");
    // Reading the settings file again shows that the second write went to the state file only: the
    // value from the first write is still there.
    win::GetPrivateProfileString("config", "host", "", value, sizeof value, ini_path);
    EXPECT_STREQ(value, "here");
}

}  // namespace
