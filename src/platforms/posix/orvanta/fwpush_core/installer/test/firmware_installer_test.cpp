// The APT installer with a package server stand-in (ready futures) and the
// stand-in installer script in a temporary APT directory.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "support/child_process.h"
#include "support/file_scene.h"
#include "support/temp_dir.h"
#include "orvanta/fwpush_core/http/test/http_test_support.h"
#include "orvanta/fwpush_core/installer/firmware_installer.h"
#include "orvanta/fwpush_core/installer/test/apt_directory.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::fwpush_core {
namespace {

using orvanta::test::capture_stdout;
using test::file_exists;
using test::read_lines;
using test::read_text;
using test::ScriptEnd;
using orvanta::test::Node;

// The value is set before the future is handed out and stays in the shared state after the promise
// is gone, so the caller gets a future that is ready at once and has no thread behind it. An empty
// optional is a delivered answer too: the server had no list to give.
template <typename T>
std::future<std::optional<T>> ready(std::optional<T> value) {
    std::promise<std::optional<T>> promise;
    promise.set_value(std::move(value));
    return promise.get_future();
}

// The package server as the installer sees it: answers at once.
class FakeApi : public APIInterface {
public:
    // The counter is the fixture's, because the installer owns this object and a test cannot reach
    // it after make(). It must outlive the installer.
    explicit FakeApi(std::optional<PackagesInfo> list, int* requests) : _list(std::move(list)), _requests(requests) {}
    // Each call hands out a copy of the same list, so an installer that asks again gets the same
    // answer and the counter alone tells how often it asked.
    std::future<std::optional<PackagesInfo>> get_packages_info() override {
        ++*_requests;
        return ready(_list);
    }
    // The type is spelled out because T cannot be deduced from a plain bool: the parameter is an
    // optional, and deduction does not look through the conversion.
    std::future<std::optional<bool>> set_update_status(bool, bool) override { return ready<bool>(true); }

private:
    std::optional<PackagesInfo> _list;
    int* _requests;
};

// A list that passes every check, which the refusal cases then damage in one place each. The
// second source keeps its login and password apart from the url, so a test can search the output
// and the written file for them. The second version holds a colon, a hyphen and a tilde, which the
// version rule has to let through.
PackagesInfo app_list(const std::string& hash = "h-0001") {
    PackagesInfo list;
    list.hash = hash;
    list.apts = {{"deb http://repo.example/orv stable main", "", ""},
                 {"deb https://repo.example/extra stable main", "user", "secret-pass"}};
    list.packages = {{"orv-fw", "1.1.0"}, {"orv-tools", "2:2.0.1-3~b1"}};
    return list;
}

// The counter and the clock are shared by all installers a test makes: a second installer goes on
// from the time the first one reached, and a test that counts requests per installer has to reset
// the counter itself.
class FirmwareInstallerTest : public orvanta::test::TempDir {
protected:
    // Passing std::nullopt makes a server that answers every request with no list. The installer
    // owns the fake from here on.
    std::unique_ptr<FirmwareInstaller> make(std::optional<PackagesInfo> list, const std::string& apt_directory) {
        return std::make_unique<FirmwareInstaller>(std::make_unique<FakeApi>(std::move(list), &requests),
                                                   apt_directory);
    }

    // Steps the installer until it finishes, the fake clock a step apart and
    // real time for the child to end.
    int run_to_end(FirmwareInstaller& installer, std::string& out) {
        // No state has this value, so the loop takes at least one step even for an installer that
        // would finish at once.
        int state = -1;
        // Output is appended, so a test that runs two installers with one string clears it in
        // between if it wants to look at the second alone.
        out += capture_stdout([&] {
            // The bound turns a child that never ends into a failed state check instead of a test
            // that hangs: 2000 steps with 5 ms of sleep each give a running script about ten
            // seconds.
            for (int i = 0; i < 2000 && state != FirmwareInstaller::FINISHED; ++i) {
                state = installer.update(now);
                // The clock moves 10 microseconds a step, at most 20000 over the whole loop. That
                // is far below REQUEST_PERIOD_US, so a request count of 1 after a run does not
                // depend on how long the script took.
                now += 10;
                if (state == FirmwareInstaller::RUNNING) {
                    sleep_us(5000);
                }
            }
        });
        return state;
    }

    int requests = 0;
    // Five seconds lie well past the initial _last_request of 0 plus one period of 1000000, so the
    // first update can ask for the list without waiting. A start below one period could hold it
    // back.
    int64_t now = 5000000;
};

TEST_F(FirmwareInstallerTest, InstallsANewList) {
    test::write_apt_script(dir, ScriptEnd{});
    // The directory has no pkg-cache.txt yet, which is the state of a node that never installed
    // anything: no hash is known, and any list counts as new.
    auto installer = make(app_list(), dir);
    std::string out;
    EXPECT_EQ(run_to_end(*installer, out), FirmwareInstaller::FINISHED);
    EXPECT_FALSE(installer->error());
    EXPECT_EQ(requests, 1);
    EXPECT_NE(out.find("FirmwareInstaller: Installing packages list with hash: h-0001 over \n"), std::string::npos)
        << "an empty installed hash ends the line in a blank";
    EXPECT_NE(out.find("FirmwareInstaller: Executing install command: /bin/bash " + dir +
                       "/apt-install.sh h-0001 orv-fw=1.1.0 orv-tools=2:2.0.1-3~b1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ProcessExecutor: Child finished!"), std::string::npos);
    EXPECT_NE(out.find("FirmwareInstaller: Successfully installed packages"), std::string::npos);

    EXPECT_EQ(read_lines(at("runs.txt")), (std::vector<std::string>{dir}));
    EXPECT_EQ(read_lines(at("args.txt")), (std::vector<std::string>{"h-0001", "orv-fw=1.1.0", "orv-tools=2:2.0.1-3~b1"}));
    // The copy is made by the script while it runs, so it shows that the list was complete in its
    // place before the child was started, not only by the end.
    EXPECT_EQ(read_text(at("sources-copy.txt")),
              "deb http://repo.example/orv stable main\ndeb https://repo.example/extra stable main\n");
    // The script's copy loop ends every line with a line feed even when the last one of the file
    // has none. Comparing the file itself with the copy catches a missing final line feed that the
    // copy alone would hide.
    EXPECT_EQ(read_text(at("sources.list")), read_text(at("sources-copy.txt")));
    EXPECT_EQ(out.find("secret-pass"), std::string::npos);
    EXPECT_FALSE(file_exists(at("sources.list.tmp")));

    // The script recorded the hash: the next check finds nothing to do.
    auto again = make(app_list(), dir);
    out.clear();
    EXPECT_EQ(run_to_end(*again, out), FirmwareInstaller::FINISHED);
    // The script appends one line to runs.txt per run, so a single line here means that the second
    // installer finished without starting it.
    EXPECT_EQ(read_lines(at("runs.txt")).size(), 1u);
}

// The child keeps no descriptor of the service: a bus socket or an HTTP
// connection must not live on in APT.
TEST_F(FirmwareInstallerTest, ChildInheritsNoDescriptors) {
    test::write_apt_script(dir, ScriptEnd{});
    int fds[2];
    // Neither pipe() nor dup2() marks its descriptors close-on-exec, so these would stay open in
    // the script unless the executor keeps them from it.
    ASSERT_EQ(pipe(fds), 0);
    // A number this high is not one the shell would pick for its own files, so finding 200 in the
    // child could only mean that it was inherited.
    ASSERT_EQ(dup2(fds[1], 200), 200);
    auto installer = make(app_list(), dir);
    std::string out;
    EXPECT_EQ(run_to_end(*installer, out), FirmwareInstaller::FINISHED);
    // The descriptors stay open until the run is over. Closed any earlier, they could not be
    // inherited and the test would prove nothing.
    close(200);
    close(fds[0]);
    close(fds[1]);
    const std::vector<std::string> open_in_child = read_lines(at("fds.txt"));
    // Without this check a script that never ran, or wrote no list, would pass: both counts below
    // are 0 for an empty list.
    ASSERT_FALSE(open_in_child.empty()) << out;
    EXPECT_EQ(std::count(open_in_child.begin(), open_in_child.end(), "200"), 0);
    EXPECT_EQ(std::count(open_in_child.begin(), open_in_child.end(), std::to_string(fds[1])), 0);
}

TEST_F(FirmwareInstallerTest, SameHashNeedsNothing) {
    test::write_apt_script(dir, ScriptEnd{});
    // Only the first word is the hash. With the whole line compared, the trailing words would make
    // the list look new and the script would run.
    write("pkg-cache.txt", "h-0001 trailing words\n");
    auto installer = make(app_list(), dir);
    std::string out;
    // The first step only sends the request. Even an answer that is ready at once is looked at in
    // the next step, which compares the hashes and finishes.
    EXPECT_EQ(installer->update(now), FirmwareInstaller::WAIT_LIST);
    EXPECT_EQ(installer->update(now + 1), FirmwareInstaller::FINISHED);
    // FINISHED is a final state: a further step stays there and sends no request, as the count of
    // 1 below confirms.
    EXPECT_EQ(installer->update(now + 2), FirmwareInstaller::FINISHED);
    EXPECT_FALSE(installer->error());
    EXPECT_EQ(requests, 1);
    EXPECT_FALSE(file_exists(at("sources.list")));
    EXPECT_FALSE(file_exists(at("runs.txt")));
}

TEST_F(FirmwareInstallerTest, NoListMeansAnotherRequestASecondLater) {
    auto installer = make(std::nullopt, dir);
    const std::string out = capture_stdout([&] {
        EXPECT_EQ(installer->update(now), FirmwareInstaller::WAIT_LIST);
        EXPECT_EQ(installer->update(now + 10), FirmwareInstaller::REQUEST);
        // The period counts from the request, not from the refused answer. The request went out at
        // now and the answer was taken at now + 10: at now + 999999 the second is not over, while
        // now + 1000001 is enough, although it lies only 999991 after the answer.
        EXPECT_EQ(installer->update(now + 999999), FirmwareInstaller::REQUEST);
        EXPECT_EQ(requests, 1);
        EXPECT_EQ(installer->update(now + 1000001), FirmwareInstaller::WAIT_LIST);
    });
    EXPECT_EQ(requests, 2);
    // The whole output is compared, so the waiting step in between must print nothing, and the
    // first line carries no count in brackets.
    EXPECT_EQ(out, "FirmwareInstaller: ERROR: failed to get packages info\n");
    EXPECT_FALSE(installer->error());

    // Asked again every second for two minutes more, each answer refused:
    // the line comes at most once a minute, with the count held back.
    int64_t t = now + 1000001;
    const std::string later = capture_stdout([&] {
        for (int second = 0; second < 120; ++second) {
            EXPECT_EQ(installer->update(t += 10), FirmwareInstaller::REQUEST);
            EXPECT_EQ(installer->update(t += 1000001), FirmwareInstaller::WAIT_LIST);
        }
    });
    // Two requests from the first part and one for each of the 120 rounds.
    EXPECT_EQ(requests, 122);
    const std::string line = "FirmwareInstaller: ERROR: failed to get packages info (";
    size_t lines = 0;
    for (size_t at = later.find(line); at != std::string::npos; at = later.find(line, at + 1)) {
        ++lines;
    }
    // A round lasts 1000011 microseconds. The first line came at now + 10, so the refusal in round
    // 60, at now + 60000660, is the first one at least 60000000 later. The next minute is over in
    // round 120, at now + 120001320. Fewer rounds or shorter steps would lose the second line.
    EXPECT_EQ(lines, 2u) << later;
    // Counting line feeds as well shows that nothing else was printed during the two minutes.
    EXPECT_EQ(std::count(later.begin(), later.end(), '\n'), 2) << later;
}

TEST_F(FirmwareInstallerTest, FailingScriptIsTriedFourTimes) {
    struct Case {
        const char* name;
        ScriptEnd end;
        const char* failure_line;
    };
    // A child ended by a signal has no exit code, and the number printed for it is 0. The second
    // case therefore holds the rule that success must not be read from the code alone.
    const Case cases[] = {
        {"exit 2", ScriptEnd{2, false}, "ProcessExecutor: Child process failed with code 2!"},
        {"killed", ScriptEnd{0, true}, "ProcessExecutor: Child process failed with code 0!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(at("runs.txt"));
        // The script writes the hash before it fails. Left in place, the first case's file would
        // tell the second installer that h-0001 is installed, and it would finish without running
        // anything. Within one installer the retries go on although that hash is already there.
        std::filesystem::remove(at("pkg-cache.txt"));
        test::write_apt_script(dir, c.end);
        auto installer = make(app_list(), dir);
        std::string out;
        EXPECT_EQ(run_to_end(*installer, out), FirmwareInstaller::FINISHED);
        EXPECT_TRUE(installer->error());
        // One first run and MAX_RETRIES, 3, further ones.
        EXPECT_EQ(read_lines(at("runs.txt")).size(), 4u);
        auto count = [&](const std::string& text) {
            size_t n = 0;
            for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
                ++n;
            }
            return n;
        };
        EXPECT_EQ(count(c.failure_line), 4u) << out;
        // The ends of the two texts keep the counts apart: the first three failures announce a
        // retry, and the fourth ends its line right after the full stop.
        EXPECT_EQ(count("FirmwareInstaller: ERROR: failed to install packages. Retrying"), 3u);
        EXPECT_EQ(count("FirmwareInstaller: ERROR: failed to install packages.\n"), 1u);
        EXPECT_EQ(requests, 1) << "retries reuse the list";
        // The counter is the fixture's and would carry the first case's request into the second.
        requests = 0;
    }
}

// Server input never reaches the sources list or the script unchecked. Source
// lines are read as APT reads their options (quotes dropped, %xx decoded,
// names in any case), and only arch, lang, target and a signed-by keyring of
// the APT keyring directories pass.
TEST_F(FirmwareInstallerTest, RefusesUnsafeLists) {
    struct Case {
        const char* name;
        // Changes one thing in an otherwise acceptable list, so the refusal can have no other
        // cause. The lambdas below capture nothing and so convert to this plain function pointer.
        void (*damage)(PackagesInfo&);
        const char* reason;  // what the refusal line gives after "refused the package list: "
    };
    const char* const name_reason = "a package name has characters that are not allowed";
    const char* const version_reason = "a package version has characters that are not allowed";
    const char* const hash_reason = "the list's hash has characters that are not allowed";
    const char* const trusted = "source line 1: option \"trusted\" is not allowed";
    const char* const escaped = "source line 1: quotes or % escapes in its options";
    // The expected reasons also fix the order of the checks. An option's name is judged in decoded
    // form first, so trusted%3dyes is refused for the name trusted and not for its escape. Only an
    // option with an allowed name gets as far as the rule against quotes and escapes, as
    // arch=amd64%20trusted=yes does: its name is arch, and the escape is what refuses it.
    const Case cases[] = {
        {"name with a blank", [](PackagesInfo& l) { l.packages[0].name = "orv fw"; }, name_reason},
        {"name with capitals", [](PackagesInfo& l) { l.packages[0].name = "Orv-fw"; }, name_reason},
        {"name starting with a dash", [](PackagesInfo& l) { l.packages[0].name = "-orv"; }, name_reason},
        {"name with a semicolon", [](PackagesInfo& l) { l.packages[0].name = "orv;reboot"; }, name_reason},
        {"version starting with a letter", [](PackagesInfo& l) { l.packages[1].version = "v2.0"; }, version_reason},
        {"version with a slash", [](PackagesInfo& l) { l.packages[1].version = "2.0/../x"; }, version_reason},
        {"empty hash", [](PackagesInfo& l) { l.hash = ""; }, hash_reason},
        {"hash starting with a dash", [](PackagesInfo& l) { l.hash = "--help"; }, hash_reason},
        {"hash with a blank", [](PackagesInfo& l) { l.hash = "h 1"; }, hash_reason},
        {"hash of 129 characters", [](PackagesInfo& l) { l.hash = std::string(129, 'a'); }, hash_reason},
        {"source with a line break", [](PackagesInfo& l) { l.apts[0].url += "\ndeb http://evil/ x y"; },
         "source line 1: control characters"},
        {"second source with a line break", [](PackagesInfo& l) { l.apts[1].url += "\ndeb http://evil/ x y"; },
         "source line 2: control characters"},
        {"trusted source", [](PackagesInfo& l) { l.apts[0].url = "deb [trusted=yes] http://r/ s main"; }, trusted},
        {"insecure source", [](PackagesInfo& l) { l.apts[0].url = "deb [Allow-Insecure=yes] http://r/ s main"; },
         "source line 1: option \"allow-insecure\" is not allowed"},
        {"weak source", [](PackagesInfo& l) { l.apts[0].url = "deb [allow-weak=yes] http://r/ s main"; },
         "source line 1: option \"allow-weak\" is not allowed"},
        {"downgrading source",
         [](PackagesInfo& l) { l.apts[0].url = "deb [allow-downgrade-to-insecure=yes] http://r/ s main"; },
         "source line 1: option \"allow-downgrade-to-insecure\" is not allowed"},
        {"trusted in capitals among blanks",
         [](PackagesInfo& l) { l.apts[0].url = "deb [ arch=amd64 TRUSTED=yes ] http://r/ s main"; }, trusted},
        {"trusted option quoted whole", [](PackagesInfo& l) { l.apts[0].url = "deb [\"trusted=yes\"] http://r/ s main"; },
         trusted},
        // Forms that APT reads as trusted=yes although the text holds no "trusted=".
        {"quotes inside the name", [](PackagesInfo& l) { l.apts[0].url = "deb [trus\"\"ted=yes] http://r/ s main"; },
         trusted},
        {"quoted name", [](PackagesInfo& l) { l.apts[0].url = "deb [arch=amd64 \"trusted\"=yes] http://r/ s main"; },
         trusted},
        {"escaped equals sign", [](PackagesInfo& l) { l.apts[0].url = "deb [trusted%3dyes] http://r/ s main"; },
         trusted},
        {"escaped equals sign in capitals", [](PackagesInfo& l) { l.apts[0].url = "deb [trusted%3Dyes] http://r/ s main"; },
         trusted},
        {"escaped letter", [](PackagesInfo& l) { l.apts[0].url = "deb [%74rusted=yes] http://r/ s main"; }, trusted},
        {"escaped insecure", [](PackagesInfo& l) { l.apts[0].url = "deb [allow%2Dinsecure=yes] http://r/ s main"; },
         "source line 1: option \"allow-insecure\" is not allowed"},
        // Options that switch off other checks of APT.
        {"no expiry check", [](PackagesInfo& l) { l.apts[0].url = "deb [check-valid-until=no] http://r/ s main"; },
         "source line 1: option \"check-valid-until\" is not allowed"},
        {"no date check", [](PackagesInfo& l) { l.apts[0].url = "deb [check-date=no] http://r/ s main"; },
         "source line 1: option \"check-date\" is not allowed"},
        {"long validity", [](PackagesInfo& l) { l.apts[0].url = "deb [valid-until-max=999999999] http://r/ s main"; },
         "source line 1: option \"valid-until-max\" is not allowed"},
        {"keyring of the server's choice",
         [](PackagesInfo& l) { l.apts[0].url = "deb [signed-by=/tmp/evil.gpg] http://r/ s main"; },
         "source line 1: option \"signed-by\" names no keyring of /usr/share/keyrings or /etc/apt/keyrings"},
        {"keyring path stepping out",
         [](PackagesInfo& l) { l.apts[0].url = "deb [signed-by=/usr/share/keyrings/../../../tmp/k.gpg] http://r/ s main"; },
         "source line 1: option \"signed-by\" names no keyring of /usr/share/keyrings or /etc/apt/keyrings"},
        // An allowed name does not carry quotes or escapes through.
        {"escaped blank hiding a second option",
         [](PackagesInfo& l) { l.apts[0].url = "deb [arch=amd64%20trusted=yes] http://r/ s main"; }, escaped},
        {"quoted value", [](PackagesInfo& l) { l.apts[0].url = "deb [arch=\"amd64\"] http://r/ s main"; }, escaped},
        {"option without a value", [](PackagesInfo& l) { l.apts[0].url = "deb [trusted] http://r/ s main"; },
         "source line 1: an option without a value"},
        // Options outside the brackets.
        {"quoted brackets", [](PackagesInfo& l) { l.apts[0].url = "deb \"[trusted=yes]\" http://r/ s main"; },
         "source line 1: quotes or % escapes in place of options"},
        {"escaped brackets", [](PackagesInfo& l) { l.apts[0].url = "deb %5btrusted=yes%5d http://r/ s main"; },
         "source line 1: quotes or % escapes in place of options"},
        {"second brackets", [](PackagesInfo& l) { l.apts[0].url = "deb [arch=amd64] [trusted=yes] http://r/ s main"; },
         "source line 1: brackets or quotes outside the options"},
        {"unclosed brackets", [](PackagesInfo& l) { l.apts[0].url = "deb [arch=amd64 http://r/ s main"; },
         "source line 1: an option bracket that is not closed"},
        {"no type", [](PackagesInfo& l) { l.apts[0].url = "[trusted=yes] http://r/ s main"; },
         "source line 1: not a deb or deb-src line"},
        {"empty line", [](PackagesInfo& l) { l.apts[0].url = ""; }, "source line 1: not a deb or deb-src line"},
        {"no suite", [](PackagesInfo& l) { l.apts[0].url = "deb http://r/"; }, "source line 1: no URI and suite"},
        {"comment", [](PackagesInfo& l) { l.apts[0].url = "deb http://r/ s main # note"; },
         "source line 1: a suite or component with characters that are not allowed"},
    };
    test::write_apt_script(dir, ScriptEnd{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another list is installed, so that even an empty hash is news; a
        // list that got through before leaves nothing behind.
        write("pkg-cache.txt", "h-old\n");
        std::filesystem::remove(at("sources.list"));
        std::filesystem::remove(at("runs.txt"));
        PackagesInfo list = app_list();
        c.damage(list);
        auto installer = make(list, dir);
        std::string out;
        EXPECT_EQ(run_to_end(*installer, out), FirmwareInstaller::FINISHED);
        EXPECT_TRUE(installer->error());
        // The reason has to be followed directly by the line feed, so no part of the refused line
        // can be added after it unnoticed.
        EXPECT_NE(out.find(std::string("FirmwareInstaller: ERROR: refused the package list: ") + c.reason + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("FirmwareInstaller: ERROR: Failed to start installation process"), std::string::npos);
        EXPECT_EQ(out.find("http://r/"), std::string::npos) << "a refused source line is never printed";
        // A refusal comes before the first write: neither the sources list nor a run of the script
        // may be left behind.
        EXPECT_FALSE(file_exists(at("sources.list")));
        EXPECT_FALSE(file_exists(at("runs.txt")));
    }
    // The character rules leave ordinary lists alone.
    PackagesInfo fine = app_list("sha256:0a1B+/=");
    fine.hash = "sha256:0a1B-9.x_y+z=";
    // Letters of both cases, digits and the marks : - . _ + = are all fine in a hash, here after a
    // first letter.
    EXPECT_EQ(refuse_packages_info(fine), std::nullopt);
}

// The options a node's sources need pass, in any case of their names.
TEST_F(FirmwareInstallerTest, TakesTheAllowedSourceOptions) {
    // Covers the forms a strict check could refuse by mistake: += and -= in options, a suite that
    // ends in a slash and has no component, and %20 in the URI, where the rule against escapes in
    // options does not apply. The fourth entry is one line made of two joined literals, and the
    // test uses it below as lines[3], so new entries belong after it.
    const char* const lines[] = {
        "deb http://repo.example/orv stable main",
        "deb-src http://repo.example/orv stable main",
        "deb [arch=amd64] http://repo.example/orv stable main",
        ("deb [ Arch=amd64,arm64 LANG=en,de_DE target-=Contents-deb signed-by=/usr/share/keyrings/orv-archive.gpg ] "
         "https://repo.example/orv stable main contrib"),
        "deb [arch+=armhf signed-by=/etc/apt/keyrings/orv.asc] http://repo.example/orv ./",
        "deb http://repo.example/orv%20fw/debian bookworm-updates main",
        "deb file:/srv/orv/debian $(ARCH)/",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        PackagesInfo list = app_list();
        list.apts[0].url = line;
        EXPECT_EQ(refuse_packages_info(list), std::nullopt);
    }
    test::write_apt_script(dir, ScriptEnd{});
    PackagesInfo list = app_list();
    list.apts[0].url = lines[3];
    auto installer = make(list, dir);
    std::string out;
    EXPECT_EQ(run_to_end(*installer, out), FirmwareInstaller::FINISHED);
    EXPECT_FALSE(installer->error()) << out;
    // The line reaches the script exactly as the server sent it, blanks and capitals included: the
    // decoded form serves the check only and is not what gets written.
    EXPECT_EQ(read_lines(at("sources-copy.txt")).at(0), lines[3]);
}

// The arguments go to the script as a vector, so a blank in the directory no
// longer breaks the script path.
TEST_F(FirmwareInstallerTest, DirectoryWithABlank) {
    const std::string apt = at("apt dir");
    std::filesystem::create_directory(apt);
    test::write_apt_script(apt, ScriptEnd{});
    auto installer = make(app_list(), apt);
    std::string out;
    EXPECT_EQ(run_to_end(*installer, out), FirmwareInstaller::FINISHED);
    EXPECT_FALSE(installer->error()) << out;
    // The script records its working directory, so this shows that the blank survives there as
    // well as in the script's path.
    EXPECT_EQ(read_lines(apt + "/runs.txt"), (std::vector<std::string>{apt}));
}

TEST_F(FirmwareInstallerTest, UnwritableSourcesListFails) {
    // The directory is never created, so saving the sources list is the first step that fails, and
    // no script is started.
    auto installer = make(app_list(), at("missing"));
    std::string out;
    EXPECT_EQ(run_to_end(*installer, out), FirmwareInstaller::FINISHED);
    EXPECT_TRUE(installer->error());
    EXPECT_NE(out.find("FirmwareInstaller: ERROR: writing " + at("missing/sources.list") +
                       ": No such file or directory\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("FirmwareInstaller: ERROR: Failed to start installation process"), std::string::npos);
    PackagesInfo list = app_list();
    EXPECT_FALSE(installer->save_sources_list_file(at("missing/sources.list"), list));
    // The method writes to the path it is given, not to the installer's own APT directory, and it
    // still works after that installer has finished with an error.
    EXPECT_TRUE(installer->save_sources_list_file(at("sources.list"), list));
}

// The sources list goes through a unique temporary beside the file the path's
// links lead to: a link planted at the old fixed temporary name redirects
// nothing, a link at the list's name stays a link, and what a killed save
// left is removed.
TEST_F(FirmwareInstallerTest, TheSourcesListIsReplacedWhereItsLinksLead) {
    // The id becomes part of the name of the planted leftover, in the place of the process that
    // was saving, so that it belongs to no running save.
    const std::string dead = std::to_string(orvanta::test::ended_process());
    struct Case {
        const char* name;
        std::vector<Node> nodes;
        const char* written;  // the file that gets the list
        bool killed_save = false;  // a temporary left beside the list by a killed save
    };
    // Link targets are relative to the directory that holds the link: ../victim in apt leads to
    // victim in the case's root. The written paths are relative to that root too.
    const Case cases[] = {
        {"a new list", {}, "apt/sources.list"},
        {"a link planted at the fixed temporary name",
         {{Node::FILE, "victim", "not for the list"}, {Node::LINK, "apt/sources.list.tmp", "../victim"}},
         "apt/sources.list"},
        {"a list that is a link to the system's",
         {{Node::DIR, "etc"}, {Node::FILE, "etc/orvanta.list", "deb http://old.example/ old main\n"},
          {Node::LINK, "apt/sources.list", "../etc/orvanta.list"}},
         "etc/orvanta.list"},
        {"what a killed save left", {}, "apt/sources.list", true},
    };
    const std::string want = "deb http://repo.example/orv stable main\ndeb https://repo.example/extra stable main\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the first element is the case's index, which gives each case a
        // directory of its own, 0 to 3, so that no case sees another's links or leftovers.
        const std::string root = at(std::to_string(&c - cases));
        std::filesystem::create_directories(root + "/apt");
        orvanta::test::FileScene scene(root);
        ASSERT_TRUE(scene.build_case(c.nodes, c.name));
        // Taken before the save, to be compared afterwards. A rename onto the link itself would
        // replace it with a plain file and change this map.
        const std::map<std::string, std::string> links = scene.link_texts();
        if (c.killed_save) {
            // The unnamed stream is closed at the end of the statement, so the text is in the file
            // before the save starts.
            std::ofstream(root + "/apt/.sources.list." + dead + ".0.tmp") << "half a list";
        }
        auto installer = make(app_list(), root + "/apt");
        std::string out;
        const bool saved = [&] {
            bool ok = false;
            out = capture_stdout([&] { ok = installer->save_sources_list_file(root + "/apt/sources.list", app_list()); });
            return ok;
        }();
        ASSERT_TRUE(saved) << out;
        EXPECT_EQ(read_text(scene.at(c.written)), want);
        EXPECT_EQ(scene.link_texts(), links) << "the links stay the same links";
        // Only one case has this file. Its text would be overwritten if the save opened the
        // planted link for writing.
        if (file_exists(scene.at("victim"))) {
            EXPECT_EQ(read_text(scene.at("victim")), "not for the list");
        }
        // Covers both the save's own temporary and the leftover planted before it.
        EXPECT_TRUE(orvanta::test::temporaries_under(root).empty());
    }
}

// The whole road once: the list from the (fake) package server, the script in
// the APT directory.
TEST_F(FirmwareInstallerTest, InstallsWhatThePackageServerLists) {
    // The request has to go straight to the local server, whatever proxies the test's environment
    // names.
    http::test::clear_proxies();
    test::write_apt_script(dir, ScriptEnd{});
    // The hash sits inside packages_info next to the packages, and the first source has no login
    // or pass, so the client has to accept a source without them.
    const nlohmann::json reply = nlohmann::json::parse(R"({
        "apts": [{"url": "deb http://repo.example/orv stable main"},
                 {"url": "deb https://repo.example/x stable main", "login": "user", "pass": "secret-pass"}],
        "packages_info": {"packages": [{"name": "orv-fw", "version": "1.1.0"},
                                       {"name": "orv-tools", "version": "2.0.1-3"}],
                          "hash": "h-0001"}})");
    nlohmann::json routes;
    routes["/api/v1/firmware/update"] = {{"json", reply}};
    http::test::FakeServer server(ORVANTA_FAKE_HTTP_SERVER,
                                  {"--routes", http::test::write_routes(at("routes.json"), routes)});
    ASSERT_NE(server.port(), 0);
    msgs::firmware_configurator::ornet_config identity{};
    identity.utm_ornet_addr = 4096;
    FirmwareInstaller installer(
        std::make_unique<API>(identity, HostPort{"http://127.0.0.1", std::to_string(server.port()),
                                                 static_cast<uint16_t>(server.port())}),
        dir);
    std::string out;
    int state = -1;
    out = capture_stdout([&] {
        // A loop of its own, because the answer now comes over a real connection. run_to_end
        // sleeps only while the script runs and could use up its 2000 steps in WAIT_LIST before
        // the server replies; this one sleeps 2 ms at every step, about four seconds in all.
        for (int i = 0; i < 2000 && state != FirmwareInstaller::FINISHED; ++i) {
            state = installer.update(now);
            now += 10;
            sleep_us(2000);
        }
    });
    EXPECT_EQ(state, FirmwareInstaller::FINISHED) << out;
    EXPECT_FALSE(installer.error());
    EXPECT_EQ(read_lines(at("runs.txt")), (std::vector<std::string>{dir}));
    EXPECT_EQ(read_lines(at("args.txt")), (std::vector<std::string>{"h-0001", "orv-fw=1.1.0", "orv-tools=2.0.1-3"}));
    EXPECT_EQ(read_text(at("sources-copy.txt")),
              "deb http://repo.example/orv stable main\ndeb https://repo.example/x stable main\n");
    EXPECT_EQ(out.find("secret-pass"), std::string::npos);
    // The login is kept out of the output just as the password is.
    EXPECT_EQ(out.find("user"), std::string::npos);
}

TEST_F(FirmwareInstallerTest, PackagesHashIsTheFirstWord) {
    const std::string& d = dir;
    struct Case {
        const char* content;
        std::optional<std::string> hash;
    };
    // Leading blanks are skipped and the second word is ignored. An empty file and one with
    // nothing but white space both give no hash, not an empty one.
    const Case cases[] = {
        {"h-1\n", "h-1"}, {"  h-2 h-3\n", "h-2"}, {"", std::nullopt}, {" \n\t", std::nullopt},
    };
    for (const Case& c : cases) {
        std::ofstream(d + "/pkg-cache.txt") << c.content;
        EXPECT_EQ(load_packages_hash(d + "/pkg-cache.txt"), c.hash) << c.content;
    }
    // A missing file gives the same answer as an empty one, so a first installation needs no file
    // prepared.
    EXPECT_EQ(load_packages_hash(d + "/none.txt"), std::nullopt);
}

}  // namespace
}  // namespace orvanta::fwpush_core
