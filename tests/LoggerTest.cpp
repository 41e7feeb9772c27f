#include "Logger.h"
#include "TestSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <gtest/gtest.h>
#include <pty.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Kwimbly;
using KwimblyTest::LogCapture;
using KwimblyTest::TemporaryDirectory;

namespace {

const std::string RESET = "\033[0m";

int countLines(const std::string &text) {
	return (int)std::count(text.begin(), text.end(), '\n');
}

} // namespace

TEST(LoggerFormat, LineHasTimeSeverityModuleAndMessage) {
	LogCapture capture(LOG_SEVERITY_INFO);
	Logger logger("Status");
	logger.info("Running is set to %s...", "TRUE");
	std::string log = capture.contents();
	std::regex line(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] INFO: Status: Running is set to TRUE\.\.\.\n$)");
	EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST(LoggerFormat, FormatIsTrimmedButInnerNewLinesStay) {
	LogCapture capture(LOG_SEVERITY_INFO);
	Logger::staticLog("Main", LOG_SEVERITY_CRITICAL, " \tUncaught exception in worker thread: %s\n", "boom");
	Logger::staticLog("Main", LOG_SEVERITY_ERROR, "first\nsecond\n");
	std::string log = capture.contents();
	EXPECT_NE(log.find("CRITICAL: Main: Uncaught exception in worker thread: boom\n["), std::string::npos) << log;
	EXPECT_NE(log.find("ERROR: Main: first\nsecond\n"), std::string::npos) << log;
	EXPECT_EQ(countLines(log), 3);
}

TEST(LoggerFilter, SeverityAtOrBelowFilterIsWritten) {
	struct Case {
		LogSeverity filter;
		std::vector<LogSeverity> written;
	};
	std::vector<Case> cases = {
		{LOG_SEVERITY_INFO, {LOG_SEVERITY_EMERGENCY, LOG_SEVERITY_ALERT, LOG_SEVERITY_CRITICAL, LOG_SEVERITY_ERROR, LOG_SEVERITY_WARNING, LOG_SEVERITY_NOTICE, LOG_SEVERITY_INFO}},
		{LOG_SEVERITY_EMERGENCY, {LOG_SEVERITY_EMERGENCY}},
		{(LogSeverity)42, {LOG_SEVERITY_EMERGENCY, LOG_SEVERITY_ALERT, LOG_SEVERITY_CRITICAL, LOG_SEVERITY_ERROR, LOG_SEVERITY_WARNING, LOG_SEVERITY_NOTICE, LOG_SEVERITY_INFO, LOG_SEVERITY_DEBUG1, LOG_SEVERITY_DEBUG2, LOG_SEVERITY_DEBUG3, LOG_SEVERITY_DEBUG4}},
	};
	for(const Case &testCase : cases) {
		LogCapture capture;
		Logger::setVerbosityFilter(testCase.filter);
		Logger logger("Filter");
		for(int severity = 0; severity <= 11; severity++) {
			logger.log((LogSeverity)severity, "line");
		}
		std::string log = capture.contents();
		EXPECT_EQ(countLines(log), (int)testCase.written.size()) << "filter " << testCase.filter << "\n" << log;
		for(LogSeverity severity : testCase.written) {
			EXPECT_NE(log.find("] " + Logger::getSeverityName(severity) + ": Filter: line"), std::string::npos) << log;
		}
	}
}

TEST(LoggerColors, PrefixAndResetOnlyWhenOn) {
	{
		LogCapture capture(LOG_SEVERITY_DEBUG4);
		Logger logger("Colors");
		logger.error("e");
		logger.debug1("d");
		std::string log = capture.contents();
		EXPECT_EQ(log.find('\033'), std::string::npos) << "no colour code at all when colours are off";
		EXPECT_NE(log.find("] ERROR: Colors: e\n"), std::string::npos) << log;
		EXPECT_NE(log.find("] DEBUG1: Colors: d\n"), std::string::npos) << log;
	}
	{
		LogCapture capture(LOG_SEVERITY_DEBUG4);
		Logger::setColorizationMode(LOG_COLORIZATION_ON);
		Logger logger("Colors");
		logger.error("e");
		logger.debug1("d");
		std::string log = capture.contents();
		EXPECT_NE(log.find("] \033[91mERROR: Colors: e" + RESET + "\n"), std::string::npos) << log;
		EXPECT_NE(log.find("] DEBUG1: Colors: d" + RESET + "\n"), std::string::npos) << log;
	}
}

TEST(LoggerColors, AutoModeAsksTheTerminalAgainAfterEachTargetChange) {
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, NULL, NULL, NULL), 0);
	FILE *terminal = fdopen(slave, "w");
	setvbuf(terminal, NULL, _IONBF, 0);
	fcntl(master, F_SETFL, O_NONBLOCK);
	auto readTerminal = [master]() {
		std::string text;
		char buffer[4096];
		ssize_t count;
		while((count = read(master, buffer, sizeof(buffer))) > 0) {
			text.append(buffer, (size_t)count);
		}
		return text;
	};
	Logger logger("Auto");
	Logger::setColorizationMode(LOG_COLORIZATION_AUTO);

	Logger::setLoggingFilehandle(terminal);
	logger.warning("to the terminal");
	EXPECT_NE(readTerminal().find("\033[93mWARNING"), std::string::npos);

	{
		LogCapture capture(LOG_SEVERITY_INFO);
		Logger::setColorizationMode(LOG_COLORIZATION_AUTO);
		logger.warning("to a file");
		EXPECT_EQ(capture.contents().find('\033'), std::string::npos);
	}

	Logger::setLoggingFilehandle(terminal);
	Logger::setColorizationMode(LOG_COLORIZATION_AUTO);
	logger.warning("to the terminal again");
	EXPECT_NE(readTerminal().find("\033[93mWARNING"), std::string::npos);

	Logger::setLoggingFilehandle(stderr);
	fclose(terminal);
	close(master);
}

TEST(LoggerNames, PercentSignIsRefused) {
	try {
		Logger logger("bad%s");
		FAIL() << "constructed a logger with a percent sign";
	} catch(std::invalid_argument &e) {
		EXPECT_STREQ(e.what(), "Logger name must not contain a percent sign.");
	}
	try {
		Logger::staticLog("bad%d", LOG_SEVERITY_DEBUG4, "filtered out, but still refused");
		FAIL() << "logged under a module name with a percent sign";
	} catch(std::invalid_argument &e) {
		EXPECT_STREQ(e.what(), "Logger moduleName must not contain a percent sign.");
	}
}

TEST(LoggerNames, UnknownSeverityHasPlaceholderNameAndNoColor) {
	EXPECT_EQ(Logger::getSeverityName((LogSeverity)11), "?????");
	EXPECT_EQ(Logger::getSeverityColor((LogSeverity)11), "");
	EXPECT_EQ(Logger::getSeverityName(LOG_SEVERITY_DEBUG4), "DEBUG4");
	EXPECT_EQ(Logger::getSeverityColor(LOG_SEVERITY_EMERGENCY), "\033[1m\033[7m\033[91m");
}

TEST(LoggerThreads, ConcurrentLinesNeverSplice) {
	LogCapture capture(LOG_SEVERITY_INFO);
	const int linesPerThread = 2000;
	auto writer = [](const char *name, char fill) {
		Logger logger(name);
		std::string payload(200, fill);
		for(int i = 0; i < linesPerThread; i++) {
			logger.info("%s", payload.c_str());
		}
	};
	std::thread a(writer, "A", 'a'), b(writer, "B", 'b');
	a.join();
	b.join();
	std::string log = capture.contents();
	std::regex line(R"(^\[[^\]]+\] INFO: (A: a{200}|B: b{200})$)");
	std::istringstream lines(log);
	std::string text;
	int count = 0;
	while(std::getline(lines, text)) {
		ASSERT_TRUE(std::regex_match(text, line)) << text;
		count++;
	}
	EXPECT_EQ(count, 2 * linesPerThread);
}

TEST(LoggerTarget, NeverOverwritesAnExistingEntry) {
	TemporaryDirectory directory;
	std::string existing = directory.file("existing.log");
	KwimblyTest::writeFile(existing, "keep me");
	std::string dangling = directory.file("dangling.log");
	ASSERT_EQ(symlink(directory.file("target-that-does-not-exist").c_str(), dangling.c_str()), 0);

	for(const std::string &path : {existing, dangling, directory.file("missing-folder/x.log")}) {
		try {
			Logger::setLoggingTarget(path);
			FAIL() << "opened " << path;
		} catch(std::invalid_argument &e) {
			EXPECT_STREQ(e.what(), "setLoggingTarget() failed because we could not open the destination file for writing!");
		}
	}
	EXPECT_EQ(KwimblyTest::readFile(existing), "keep me");
	struct stat info;
	EXPECT_NE(stat(directory.file("target-that-does-not-exist").c_str(), &info), 0) << "created through the link";

	// The target stays usable (standard error) after the failure.
	Logger logger("After");
	EXPECT_NO_THROW(logger.debug4("still fine"));
}
