// Parsing of the command line into its options.
#include <gtest/gtest.h>
#include <wx/cmdline.h>
#include <wx/event.h>
#include <wx/log.h>

#include <memory>
#include <vector>

#include "app/CommandLine.h"
#include "app/LocalApplication.h"

namespace {

// result keeps what wxCmdLineParser::Parse returned (0 when parsing succeeded, -1 for help, a
// positive count of errors otherwise), and line owns the CommandLine so its options can still be
// read after parse returns.
struct Parsed {
    int result;
    std::unique_ptr<CommandLine> line;
};

// args is taken by value so the program name can be put in front: wxCmdLineParser treats argv[0]
// as the program and never parses it as an option, so without it the first real option would be
// lost.
Parsed parse(std::vector<wxString> args) {
    Parsed p{0, std::make_unique<CommandLine>()};
    args.insert(args.begin(), "kxclient");
    std::vector<wxChar*> argv;
    // The pointers point into the strings held by args, so args must not change until Parse has
    // run; a null entry closes the array, as argv does.
    for (wxString& a : args) argv.push_back(const_cast<wxChar*>(a.wx_str()));
    argv.push_back(nullptr);
    wxCmdLineParser parser;
    parser.SetCmdLine(static_cast<int>(args.size()), argv.data());
    // The options are declared on the parser before Parse runs; a parser that has none declared
    // rejects every option it sees.
    p.line->OnInitCmdLineImpl(parser);
    wxLogNull quiet;  // the parser reports errors through the log
    // Passing false keeps the parser from printing a usage message on errors or on -h.
    p.result = parser.Parse(false);
    // The parsed values are only copied into the options when parsing succeeded; for errors and
    // help, result is the only thing the tests check.
    if (p.result == 0) {
        EXPECT_TRUE(p.line->OnCmdLineParsedImpl(parser));
    }
    return p;
}

TEST(CmdLine, DefaultsWhenNothingIsGiven) {
    Parsed p = parse({});
    ASSERT_EQ(p.result, 0);
    const CommandLineOptions& a = p.line->options();
    // With no -l given, the log target falls back to "OSEventLog" rather than to an empty string.
    EXPECT_EQ(a.logTarget, "OSEventLog");
    EXPECT_TRUE(a.configPath.empty());
    EXPECT_TRUE(a.controlCommand.empty());
    EXPECT_TRUE(a.redirectPath.empty());
    EXPECT_TRUE(a.language.empty());
    EXPECT_FALSE(a.autoFindOff);
    EXPECT_FALSE(a.admin || a.preferIPv6 || a.daemon || a.traceMsgs);
}

TEST(CmdLine, EveryOptionIsStored) {
    Parsed p = parse({"-c", "my.ini", "-a", "-t", "LIST", "-p", "-q", "fr-fr", "-e", "-r", "out.txt", "-l",
                      "/tmp/x.log", "-m", "-n"});
    ASSERT_EQ(p.result, 0);
    const CommandLineOptions& a = p.line->options();
    EXPECT_EQ(a.configPath, "my.ini");
    EXPECT_EQ(a.controlCommand, "LIST");
    // The language value is stored in upper case: "fr-fr" becomes "FR-FR".
    EXPECT_EQ(a.language, "FR-FR");
    EXPECT_EQ(a.redirectPath, "out.txt");
    EXPECT_EQ(a.logTarget, "/tmp/x.log");
    EXPECT_TRUE(a.autoFindOff);
    EXPECT_TRUE(a.admin && a.preferIPv6 && a.daemon && a.traceMsgs);
}

TEST(CmdLine, LongNamesAndEmptyLogValue) {
    Parsed p = parse({"--config=a.ini", "--control=HELP", "--language=de-de", "--log=", "--daemon", "--autofind-off",
                      "--admin", "--preferipv6", "--redirect=r.txt"});
    ASSERT_EQ(p.result, 0);
    const CommandLineOptions& a = p.line->options();
    EXPECT_EQ(a.configPath, "a.ini");
    EXPECT_EQ(a.controlCommand, "HELP");
    EXPECT_EQ(a.language, "DE-DE");
    // An explicit empty --log= is kept as an empty target, which is distinct from the "OSEventLog"
    // given when the option is absent.
    EXPECT_EQ(a.logTarget, "");  // memory log (or system log for a daemon)
    EXPECT_EQ(a.redirectPath, "r.txt");
    EXPECT_TRUE(a.daemon && a.admin && a.preferIPv6);
    EXPECT_TRUE(a.autoFindOff);
}

TEST(CmdLine, ParsedOptionsReachTheApplication) {
    Parsed p = parse({"-a", "-p", "-e", "-n", "-m", "-l", "/tmp/x.log"});
    ASSERT_EQ(p.result, 0);
    wxEvtHandler bus;
    LocalApplication app(&bus);
    // Auto-find is on by default, so the false result after useOptions comes from the options and
    // not from a fresh object.
    ASSERT_TRUE(app.autoFindDefault());
    app.useOptions(p.line->options());
    EXPECT_FALSE(app.autoFindDefault());
    EXPECT_TRUE(app.isService());
    EXPECT_TRUE(app.prefersIPv6());
    EXPECT_TRUE(app.traceDriverMessages());
    EXPECT_EQ(app.getLogPath(), "/tmp/x.log");

    LocalApplication plain(&bus);
    // The temporary Parsed and its CommandLine are destroyed at the end of this statement, so the
    // checks that follow see only what useOptions took from the options.
    plain.useOptions(parse({}).line->options());
    EXPECT_TRUE(plain.autoFindDefault());
    EXPECT_FALSE(plain.isService() || plain.prefersIPv6() || plain.traceDriverMessages() ||
                 plain.mayReleaseAnyDevice());
    // The same object takes a second set of options, in which only -a is given; it switches on the
    // release of any device.
    plain.useOptions(parse({"-a"}).line->options());
    EXPECT_TRUE(plain.mayReleaseAnyDevice());  // administrator mode
}

TEST(CmdLine, ErrorsAndHelpDoNotParse) {
    // Each of these fails in the parser itself, so OnCmdLineParsedImpl never runs for them.
    EXPECT_EQ(parse({"-x"}).result, 1);         // undeclared option
    EXPECT_EQ(parse({"-t"}).result, 1);         // option without value
    EXPECT_EQ(parse({"--bogus=1"}).result, 1);  // undeclared long option
    EXPECT_EQ(parse({"-h"}).result, -1);        // help
}

}  // namespace
