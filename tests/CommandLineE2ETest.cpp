/*
 * Runs the built binary through a shell and checks its behaviour from the outside. The checks
 * cover exit codes, exact text on standard output and standard error, which log levels pass the
 * filter, whether the log goes to a file and with colours, refusal to overwrite an existing log
 * path, configuration parse and range errors, and where the configuration file is searched for.
 * Each test builds an option string, runs it through kwimbly, and matches substrings of the
 * captured output. Scratch files live in a TemporaryDirectory.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using KwimblyTest::CommandResult;
using KwimblyTest::runCommand;
using KwimblyTest::TemporaryDirectory;

namespace {

std::string installedConfig() {
	return KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json";
}

// Runs the binary from the given directory with the given options.
CommandResult kwimbly(const std::string &options, const std::string &workingDirectory = "/tmp") {
	// Changing directory first makes relative paths such as -configFile resolve against
	// workingDirectory rather than the test's own directory.
	return runCommand("cd '" + workingDirectory + "' && '" + KwimblyTest::kwimblyBinary() + "' " + options);
}

bool contains(const std::string &text, const std::string &needle) {
	return text.find(needle) != std::string::npos;
}

} // namespace

TEST(CommandLine, InformationalOptionsAndTheirExitCodes) {
	CommandResult none = kwimbly("");
	EXPECT_EQ(none.exitCode, 0);
	EXPECT_TRUE(contains(none.out, "Kwimbly! A stupid facial performance capture engine for cartoon animation. [kwimbly-0.2.5]"));
	EXPECT_TRUE(contains(none.out, "Display command line usage documentation."));

	// -version wins even with other options present. It exits 0 with only the version string on
	// standard output.
	CommandResult version = kwimbly("-version -inVideo=whatever.mp4");
	EXPECT_EQ(version.exitCode, 0);
	EXPECT_EQ(version.out, "kwimbly-0.2.5\n");

	// Each spelling is single-quoted so the shell does not treat "-?" as a glob pattern. Every
	// help form exits 1 and prints the full usage text.
	for(std::string help : {"-help", "-h", "--usage", "-?"}) {
		CommandResult result = kwimbly("'" + help + "'");
		EXPECT_EQ(result.exitCode, 1) << help;
		EXPECT_TRUE(contains(result.out, "Emit the version string to STDOUT and exit.")) << help;
	}

	// An explicit false turns -version off, so the run goes on and fails for lack of -inVideo.
	CommandResult versionFalse = kwimbly("-version=false");
	EXPECT_EQ(versionFalse.exitCode, 1) << "version=false runs normally, and then inVideo is missing";
	EXPECT_TRUE(contains(versionFalse.err, "CRITICAL: Main: Uncaught exception in parent thread: --inVideo is a required argument, but is blank or not specified!"));
}

TEST(CommandLine, RejectedOptions) {
	struct Case {
		std::string options, message;
	};
	std::vector<Case> cases = {
		{"-lowLatency", "--inVideo is a required argument, but is blank or not specified!"},
		{"-inVideo=- -inAudio=-", "Can't use STDIN for both --inVideo and --inAudio! If you need to read Video and Audio from the same pipe, use a tool to multiplex them first."},
		{"-inVideo=a.mp4 -v=abc", "Parameter 'verbosity': can not convert: [abc] to [int]"},
		{"-inVideo=a.mp4 -inEventDataStartSeconds=soon", "Parameter 'inEventDataStartSeconds': can not convert"},
	};
	// The message is looked for in both streams joined, so a case holds whichever stream the error
	// is printed to.
	for(const Case &c : cases) {
		CommandResult result = kwimbly(c.options);
		EXPECT_EQ(result.exitCode, 1) << c.options;
		EXPECT_TRUE(contains(result.out + result.err, c.message)) << c.options << "\n" << result.out << result.err;
	}
}

TEST(CommandLine, VerbositySetsTheLogFilter) {
	struct Case {
		std::string option, filterName;
	};
	// A bare -v means level 2, the same as --verbose=2. Any level from 9 up to INT_MAX stops at
	// DEBUG4.
	std::vector<Case> cases = {
		{"", "INFO"},
		{"-v", "DEBUG2"},
		{"--verbose=2", "DEBUG2"},
		{"-verbosity=9", "DEBUG4"},
		{"-v=2147483647", "DEBUG4"},
	};
	for(const Case &c : cases) {
		// The installed configuration lets the run reach the filter line and exit 0. With colours
		// off, the plain text can be matched.
		CommandResult result = kwimbly("-inVideo=a.mp4 -outLogColors=false -configFile=" + installedConfig() + " " + c.option);
		EXPECT_EQ(result.exitCode, 0) << c.option << "\n" << result.err;
		EXPECT_TRUE(contains(result.err, "Log filter is set to: " + c.filterName)) << c.option << "\n" << result.err;
	}

	// Below INFO the start-up lines disappear, but more severe ones stay.
	CommandResult noticeAndAbove = kwimbly("-inVideo=a.mp4 -v=-1 -configFile=" + installedConfig());
	EXPECT_TRUE(contains(noticeAndAbove.err, "NOTICE: Kwimbly: Starting up..."));
	EXPECT_FALSE(contains(noticeAndAbove.err, "INFO:"));

	// At -3 even NOTICE is hidden, yet the ERROR about the missing configuration still shows. That
	// error also makes the exit code 1.
	CommandResult errorsOnly = kwimbly("-inVideo=a.mp4 -v=-3 -configFile=/nonexistent/kwimbly.json");
	EXPECT_EQ(errorsOnly.exitCode, 1);
	EXPECT_FALSE(contains(errorsOnly.err, "Starting up..."));
	EXPECT_TRUE(contains(errorsOnly.err, "ERROR: Utilities: Could not find \"/nonexistent/kwimbly.json\"!"));

	// At INT_MIN nothing reaches standard error, not even the critical line for the failure that
	// still gives exit code 1.
	CommandResult silent = kwimbly("-inVideo=a.mp4 -v=-2147483648 -configFile=/nonexistent/kwimbly.json");
	EXPECT_EQ(silent.exitCode, 1);
	EXPECT_EQ(silent.err, "");
}

TEST(CommandLine, LogFileAndColors) {
	TemporaryDirectory directory;
	std::string logFile = directory.file("run.log");
	// With a log file set, nothing goes to standard error. Colours set to true write the escape
	// codes into the file too.
	CommandResult result = kwimbly("-inVideo=a.mp4 -outLogColors=true -configFile=" + installedConfig() + " -outLogFile=" + logFile);
	EXPECT_EQ(result.exitCode, 0);
	EXPECT_EQ(result.err, "");
	std::string log = KwimblyTest::readFile(logFile);
	// \033[94m is the ANSI bright-blue code and \033[0m resets it; NOTICE lines are wrapped in
	// them.
	EXPECT_TRUE(contains(log, "\033[94mNOTICE: Kwimbly: Starting up...\033[0m\n"));
	EXPECT_TRUE(contains(log, "INFO: Kwimbly: Log output is being sent to: " + logFile));
	EXPECT_TRUE(contains(log, "INFO: Kwimbly: Log colorization mode is: ON"));
	EXPECT_TRUE(contains(log, "NOTICE: Kwimbly: Goodbye!"));

	// "-" as the log file sends the log to standard error.
	CommandResult toStandardError = kwimbly("-inVideo=a.mp4 -outLogColors=false -outLogFile=- -configFile=" + installedConfig());
	EXPECT_TRUE(contains(toStandardError.err, "Log output is being sent to: STDERR"));
	EXPECT_TRUE(contains(toStandardError.err, "Log colorization mode is: OFF"));
	EXPECT_FALSE(contains(toStandardError.err, "\033[94m"));

	CommandResult automatic = kwimbly("-inVideo=a.mp4 -outLogColors=auto -configFile=" + installedConfig());
	EXPECT_TRUE(contains(automatic.err, "Log colorization mode is: AUTO"));
	// AUTO adds no colour codes here.
	EXPECT_FALSE(contains(automatic.err, "\033[94m")) << "standard error is a file here, not a terminal";
}

TEST(CommandLine, ExistingLogFileIsNeverOverwritten) {
	TemporaryDirectory directory;
	KwimblyTest::writeFile(directory.file("existing.log"), "precious");
	// A link whose target does not exist, so opening it for writing would create elsewhere.log.
	ASSERT_EQ(symlink(directory.file("elsewhere.log").c_str(), directory.file("dangling.log").c_str()), 0);
	// Three existing paths (a regular file, a dangling link and a directory) are each refused with
	// the same message.
	for(std::string name : {"existing.log", "dangling.log", "."}) {
		CommandResult result = kwimbly("-inVideo=a.mp4 -configFile=" + installedConfig() + " -outLogFile=" + directory.file(name));
		EXPECT_EQ(result.exitCode, 1) << name;
		EXPECT_TRUE(contains(result.err, "Uncaught exception in parent thread: Refusing to overwrite outLogFile. Specified file already exists!")) << name << result.err;
	}
	EXPECT_EQ(KwimblyTest::readFile(directory.file("existing.log")), "precious");
	// Checks that the refused dangling link did not create its target.
	EXPECT_FALSE(KwimblyTest::runCommand("test -e '" + directory.file("elsewhere.log") + "'").exitCode == 0) << "created through a dangling link";
}

TEST(CommandLine, ConfigurationFileErrors) {
	TemporaryDirectory directory;
	KwimblyTest::writeFile(directory.file("broken.json"), "{ \"Kwimbly\": { ");
	// Lacks reportEverySeconds, which shows up as a json type_error rather than a parse error.
	KwimblyTest::writeFile(directory.file("incomplete.json"), "{ \"Kwimbly\": { \"Metrics\": { \"averageOverSeconds\": 1 } } }");
	// Zero fails the range check for averageOverSeconds.
	KwimblyTest::writeFile(directory.file("outofrange.json"), "{ \"Kwimbly\": { \"Metrics\": { \"averageOverSeconds\": 0, \"reportEverySeconds\": 1 } } }");
	struct Case {
		std::string configFile;
		std::vector<std::string> lines;
	};
	// A directory given as the configuration file exists but fails to parse.
	std::vector<Case> cases = {
		{"missing.json", {"ERROR: Utilities: Could not find \"missing.json\"!", "CRITICAL: Main: Uncaught exception in parent thread: File or directory does not exist."}},
		{"broken.json", {"ERROR: Kwimbly: Failed to parse configuration file \"broken.json\". Got exception: [json.exception.parse_error", "CRITICAL: Main: Uncaught exception in parent thread: [json.exception.parse_error"}},
		{"incomplete.json", {"CRITICAL: Main: Uncaught exception in parent thread: [json.exception.type_error"}},
		{"outofrange.json", {"CRITICAL: Main: Uncaught exception in parent thread: averageOverSeconds cannot be less than or equal to zero"}},
		{".", {"ERROR: Kwimbly: Failed to parse configuration file \".\". Got exception:"}},
	};
	for(const Case &c : cases) {
		// Run inside the temporary directory so the relative names above refer to the files just
		// written.
		CommandResult result = kwimbly("-inVideo=a.mp4 -configFile=" + c.configFile, directory.path());
		EXPECT_EQ(result.exitCode, 1) << c.configFile;
		for(const std::string &line : c.lines) {
			EXPECT_TRUE(contains(result.err, line)) << c.configFile << "\n" << result.err;
		}
	}
}

TEST(CommandLine, ConfigurationIsFoundInCommonLocations) {
	TemporaryDirectory directory;
	std::string config = KwimblyTest::readFile(installedConfig());
	// Lays out a fake install (opt/app/bin and opt/app/share/kwimbly) and a working directory with
	// its own share/kwimbly.
	ASSERT_EQ(runCommand("mkdir -p '" + directory.file("opt/app/bin") + "' '" + directory.file("opt/app/share/kwimbly") + "' '" + directory.file("work/share/kwimbly") + "'").exitCode, 0);
	ASSERT_EQ(runCommand("cp '" + KwimblyTest::kwimblyBinary() + "' '" + directory.file("opt/app/bin/kwimbly") + "'").exitCode, 0);
	KwimblyTest::writeFile(directory.file("opt/app/share/kwimbly/kwimbly-config.json"), config);
	KwimblyTest::writeFile(directory.file("work/share/kwimbly/relative.json"), config);

	// Installed beside the program: the program's folder less "bin/" is the first base.
	CommandResult installed = runCommand("cd '" + directory.file("work") + "' && '" + directory.file("opt/app/bin/kwimbly") + "' -inVideo=a.mp4");
	EXPECT_EQ(installed.exitCode, 0) << installed.err;
	EXPECT_TRUE(contains(installed.err, "Opening and parsing config file: \"" + directory.file("opt/app/share/kwimbly/kwimbly-config.json") + "\"")) << installed.err;

	// A relative configFile that is not in the working directory is searched for.
	CommandResult relative = kwimbly("-inVideo=a.mp4 -configFile=relative.json", directory.file("work"));
	EXPECT_EQ(relative.exitCode, 0) << relative.err;
	EXPECT_TRUE(contains(relative.err, "Opening and parsing config file: \"./share/kwimbly/relative.json\"")) << relative.err;
}
