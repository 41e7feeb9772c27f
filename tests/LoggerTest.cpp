#include "FrameStoreTestSupport.h"
#include "LogLineWriter.h"
#include "LogWaitLimit.h"
#include "Logger.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <gtest/gtest.h>
#include <pty.h>
#include <regex>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Whoever replaces the target may close the old one at once: a line that was
// being formatted meanwhile must go to the new one.
TEST(LoggerTarget, NoLineGoesToATargetOnceItIsReplaced) {
	LogCapture capture(LOG_SEVERITY_INFO);
	TemporaryDirectory directory;
	auto sizeOf = [](FILE *file) {
		struct stat info;
		fstat(fileno(file), &info);
		return info.st_size;
	};
	std::atomic<bool> stop{false};
	std::vector<std::thread> writers;
	for(int i = 0; i < 4; i++) {
		writers.emplace_back([&stop]() {
			Logger logger("Busy");
			while(!stop) {
				logger.info("a line of %d characters", 40);
			}
		});
	}
	const int replacements = 200;
	int targetsWrittenAfterwards = 0;
	FILE *previous = stderr;
	for(int i = 0; i < replacements; i++) {
		FILE *target = fopen(directory.file(std::to_string(i) + ".log").c_str(), "w");
		if(target == NULL) {
			ADD_FAILURE() << "could not open a target";
			break;
		}
		Logger::setLoggingFilehandle(target);
		if(previous != stderr) {
			off_t sizeAtReplacement = sizeOf(previous);
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
			targetsWrittenAfterwards += sizeOf(previous) != sizeAtReplacement;
			fclose(previous);
		}
		previous = target;
	}
	stop = true;
	for(std::thread &writer : writers) {
		writer.join();
	}
	Logger::setLoggingFilehandle(stderr);
	fclose(previous);
	EXPECT_EQ(targetsWrittenAfterwards, 0) << "of " << replacements << " replaced targets got lines afterwards";
}

namespace {

// The numbers of the lines "<name> #<number> ..." of a log, in the order written.
std::vector<int> numberedLines(const std::string &log, const std::string &name) {
	std::vector<int> numbers;
	std::regex numbered("] INFO: Writer: " + name + " #(\\d+)[ \n]");
	for(auto match = std::sregex_iterator(log.begin(), log.end(), numbered); match != std::sregex_iterator(); ++match) {
		numbers.push_back(std::stoi((*match)[1]));
	}
	return numbers;
}

long sumOfMatches(const std::string &log, const std::string &pattern) {
	long sum = 0;
	std::regex counted(pattern);
	for(auto match = std::sregex_iterator(log.begin(), log.end(), counted); match != std::sregex_iterator(); ++match) {
		sum += std::stol((*match)[1]);
	}
	return sum;
}

const std::string DROPPED_REPORT = R"(\] WARNING: Logger: The log target did not take lines in time; (\d+) log lines were dropped\.\n)";
const std::string DROPPED_IN_ALL = R"(\] WARNING: Logger: (\d+) log lines were dropped in all: the log target did not take them in time\.\n)";

// A pipe as the log target, read by a thread of its own once asked to; the
// line writer, if any, is the pipe's to end.
class LogPipe {
public:
	LogPipe() {
		int ends[2];
		if(pipe(ends) != 0) {
			throw std::runtime_error("pipe failed");
		}
		readEnd = ends[0];
		// As little as the system allows, so that the log fills it at once.
		fcntl(readEnd, F_SETPIPE_SZ, 4096);
		writeEnd = fdopen(ends[1], "w");
		Logger::setLoggingFilehandle(writeEnd);
		Logger::setColorizationMode(LOG_COLORIZATION_OFF);
		Logger::setVerbosityFilter(LOG_SEVERITY_INFO);
	}
	~LogPipe() {
		if(writeEnd != NULL) {
			if(!reader.joinable()) {
				startReading();
			}
			readToTheEnd();
		}
		close(readEnd);
		Logger::setColorizationMode(LOG_COLORIZATION_AUTO);
	}
	void startReading() {
		reader = std::thread([this]() {
			char buffer[4096];
			ssize_t count;
			while((count = read(readEnd, buffer, sizeof(buffer))) > 0) {
				std::lock_guard<std::mutex> guard(textMutex);
				text.append(buffer, (size_t)count);
			}
		});
	}
	std::string textSoFar() {
		std::lock_guard<std::mutex> guard(textMutex);
		return text;
	}
	FILE *handle() { return writeEnd; }
	bool isEmpty() {
		int unread = 0;
		return ioctl(readEnd, FIONREAD, &unread) == 0 && unread == 0;
	}
	// Ends the line writer and closes the pipe, so that the reader gets to
	// its end.
	std::string readToTheEnd() {
		Logger::stopLineWriter();
		Logger::setLoggingFilehandle(stderr);
		fclose(writeEnd);
		writeEnd = NULL;
		reader.join();
		return text;
	}

private:
	int readEnd;
	FILE *writeEnd;
	std::thread reader;
	std::mutex textMutex;
	std::string text;
};

} // namespace

TEST(LoggerLineWriter, FileGetsEveryLineInOrderAndDirectWritingFollows) {
	LogCapture capture(LOG_SEVERITY_INFO);
	Logger::startLineWriter();
	const int linesPerThread = 5000;
	auto writer = [](std::string name) {
		Logger logger("Writer");
		for(int i = 0; i < linesPerThread; i++) {
			logger.info("%s #%d", name.c_str(), i);
		}
	};
	std::thread a(writer, "A"), b(writer, "B");
	a.join();
	b.join();
	Logger::stopLineWriter();
	Logger("Writer").info("after #0");

	std::string log = capture.contents();
	for(const std::string name : {"A", "B"}) {
		std::vector<int> numbers = numberedLines(log, name);
		ASSERT_EQ(numbers.size(), (size_t)linesPerThread) << name;
		for(int i = 0; i < linesPerThread; i++) {
			ASSERT_EQ(numbers[i], i) << name;
		}
	}
	EXPECT_EQ(numberedLines(log, "after"), std::vector<int>{0});
	EXPECT_EQ(log.find("dropped"), std::string::npos) << "a file takes every line";
}

// Nobody reads the pipe for a while: logging goes on without waiting, and
// what did not fit is dropped. Once the pipe is read again, the log says how
// many lines it lacks, where they are missing, and in all at the end.
TEST(LoggerLineWriter, TargetThatTakesNoLinesCostsCountedLinesNeverAWait) {
	LogPipe target;
	const size_t capacity = 50;
	Logger::startLineWriter(capacity);
	Logger logger("Writer");
	const int linesDuringThePause = 2000;
	std::atomic<bool> logged(false);
	std::thread logging([&]() {
		for(int i = 0; i < linesDuringThePause; i++) {
			logger.info("paused #%d %s", i, std::string(60, 'p').c_str());
		}
		logged = true;
	});
	bool loggedWithoutAReader = KwimblyTest::waitUntil([&]() { return logged.load(); });
	target.startReading();
	logging.join();
	EXPECT_TRUE(loggedWithoutAReader) << "logging waited for the target";

	int linesAfterThePause = 0;
	ASSERT_TRUE(KwimblyTest::waitUntil([&]() {
		logger.info("resumed #%d", linesAfterThePause++);
		return KwimblyTest::contains(target.textSoFar(), "resumed #");
	}));
	std::string log = target.readToTheEnd();

	std::vector<int> paused = numberedLines(log, "paused"), resumed = numberedLines(log, "resumed");
	EXPECT_TRUE(std::is_sorted(paused.begin(), paused.end()));
	EXPECT_TRUE(std::is_sorted(resumed.begin(), resumed.end()));
	long reported = sumOfMatches(log, DROPPED_REPORT), inAll = sumOfMatches(log, DROPPED_IN_ALL);
	long dropped = linesDuringThePause + linesAfterThePause - (long)paused.size() - (long)resumed.size();
	EXPECT_GT(dropped, 0) << "the pipe and the queue hold far fewer lines";
	EXPECT_EQ(inAll, dropped) << log;
	EXPECT_GT(reported, 0) << log;
	EXPECT_LE(reported, inAll);
	// Dropping goes on until the target has taken half a queue of lines: no
	// report for every line or two of a target that takes lines slowly.
	long reports = (long)KwimblyTest::countOf(log, "WARNING: Logger: The log target did not take lines in time;");
	EXPECT_LE((reports - 1) * (long)(capacity / 2), (long)(paused.size() + resumed.size())) << log;
	// The last lines of the pause were dropped: the first line kept after it
	// comes right after the report of them.
	size_t firstResumed = log.find("resumed #");
	ASSERT_NE(firstResumed, std::string::npos);
	size_t lineBefore = log.rfind("\n[", log.rfind("\n[", firstResumed) - 1);
	std::string before = log.substr(lineBefore, log.rfind("\n[", firstResumed) - lineBefore + 1);
	EXPECT_TRUE(std::regex_search(before, std::regex(DROPPED_REPORT))) << before;
}

// The speech library ends the process right after its FATAL line: the line,
// and every line queued before it, must be in the target by then.
TEST(LoggerLineWriter, WaitForQueuedLinesReturnsOnceTheyAreInTheTarget) {
	LogCapture capture(LOG_SEVERITY_INFO);
	Logger::startLineWriter();
	Logger logger("Writer");
	const int lines = 5000;
	for(int i = 0; i < lines; i++) {
		logger.info("queued #%d", i);
	}
	Logger::waitUntilQueuedLinesWritten();
	size_t inTheTarget = numberedLines(capture.contents(), "queued").size();
	Logger::stopLineWriter();
	EXPECT_EQ(inTheTarget, (size_t)lines);
}

// An emergency stop may come more than once, and from several threads.
TEST(LogWaitLimit, FirstLimitHoldsUntilLifted) {
	LogWaitLimit waitLimit;
	EXPECT_EQ(waitLimit.getRemainingMilliseconds(), -1) << "no limit at first";
	waitLimit.limitTo(0);
	EXPECT_EQ(waitLimit.getRemainingMilliseconds(), 0);
	waitLimit.limitTo(60000);
	EXPECT_EQ(waitLimit.getRemainingMilliseconds(), 0) << "a later limit extended the first";
	waitLimit.lift();
	EXPECT_EQ(waitLimit.getRemainingMilliseconds(), -1);
	waitLimit.limitTo(60000);
	EXPECT_GT(waitLimit.getRemainingMilliseconds(), 0);
	EXPECT_LE(waitLimit.getRemainingMilliseconds(), 60000);
}

namespace {

// A pipe whose reader has stopped reading (a pager left on its first page):
// full, and read no further until it is released.
class FullPipe {
public:
	FullPipe() {
		if(pipe(ends) != 0) {
			throw std::runtime_error("pipe failed");
		}
		fcntl(ends[0], F_SETPIPE_SZ, 4096);
		KwimblyTest::fillPipe(ends[1]);
		writeEnd = fdopen(ends[1], "w");
	}
	~FullPipe() {
		release();
		fclose(writeEnd);
		reader.join();
		close(ends[0]);
	}
	FILE *target() { return writeEnd; }
	// Reads on to the end, on a thread of its own.
	void release() {
		if(!reader.joinable()) {
			reader = std::thread([this]() {
				char buffer[4096];
				while(read(ends[0], buffer, sizeof(buffer)) > 0) {
				}
			});
		}
	}

private:
	int ends[2];
	FILE *writeEnd;
	std::thread reader;
};

// Whether the thread of this process that has the given name waits in poll.
bool threadWaitsInPoll(const std::string &name) {
	DIR *tasks = opendir("/proc/self/task");
	if(tasks == NULL) {
		return false;
	}
	bool waits = false;
	for(dirent *task; (task = readdir(tasks)) != NULL;) {
		std::string directory = std::string("/proc/self/task/") + task->d_name;
		if(task->d_name[0] == '.' || KwimblyTest::readFile(directory + "/comm") != name + "\n") {
			continue;
		}
		long systemCall = std::atol(KwimblyTest::readFile(directory + "/syscall").c_str());
#ifdef SYS_poll
		waits = systemCall == SYS_poll || systemCall == SYS_ppoll;
#else
		waits = systemCall == SYS_ppoll;
#endif
	}
	closedir(tasks);
	return waits;
}

} // namespace

// The writer already waits for a target that takes nothing when an emergency
// stop limits the wait: the lines still queued are dropped and counted, and
// the writer stops, however long the target's reader stays away.
TEST(LoggerLineWriter, WaitLimitEndsAWaitForATargetThatTakesNothing) {
	FullPipe target;
	LogWaitLimit waitLimit;
	std::unique_ptr<LogLineWriter> writer(new LogLineWriter(target.target(), 100, waitLimit));
	const size_t lines = 20;
	for(size_t i = 0; i < lines; i++) {
		ASSERT_TRUE(writer->tryQueueLine("line #" + std::to_string(i) + "\n"));
	}
	ASSERT_TRUE(KwimblyTest::waitUntil([]() { return threadWaitsInPoll("Logger.Writer"); }));
	waitLimit.limitTo(100);
	std::future<size_t> stopped = std::async(std::launch::async, [&writer]() {
		writer->waitUntilEveryLineWritten();
		size_t dropped = writer->getDroppedLineCount();
		writer.reset();
		return dropped;
	});
	// Not a measure of speed: only a writer that waits for the reader takes so long.
	bool stoppedWithoutTheReader = stopped.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
	target.release();
	EXPECT_TRUE(stoppedWithoutTheReader);
	EXPECT_EQ(stopped.get(), lines);
}

// The target takes nothing when the emergency stop comes: what the full queue
// dropped and what the writer dropped at the limit add up in the final
// count, which reaches the target once it takes lines again.
TEST(LoggerLineWriter, LinesDroppedAtTheWaitLimitAreCountedInAll) {
	LogPipe target;
	Logger::startLineWriter(50);
	Logger logger("Writer");
	const long lines = 200;
	for(long i = 0; i < lines; i++) {
		logger.info("stalled #%ld %s", i, std::string(60, 's').c_str());
	}
	Logger::stopWaitingForTarget();
	std::future<void> queueDone = std::async(std::launch::async, Logger::waitUntilQueuedLinesWritten);
	bool doneWithoutTheReader = queueDone.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
	target.startReading();
	queueDone.get();
	EXPECT_TRUE(doneWithoutTheReader);
	ASSERT_TRUE(KwimblyTest::waitUntil([&]() { return target.isEmpty(); }));
	std::string log = target.readToTheEnd();

	long kept = (long)numberedLines(log, "stalled").size();
	EXPECT_LT(kept, lines - 50) << "the pipe holds far fewer lines, and the queue was dropped";
	EXPECT_EQ(sumOfMatches(log, DROPPED_IN_ALL), lines - kept) << log;
	EXPECT_TRUE(std::regex_search(log, std::regex(DROPPED_IN_ALL + "$"))) << "the count comes last\n" << log;
}

// The program's end sets the log back on standard error, where it already is
// after a second stop signal has limited the wait: the limit stays, so that
// the stop signal watch's last line cannot hold the end for a reader that
// stopped reading.
TEST(LoggerTarget, WaitLimitStaysWhileTheTargetStays) {
	LogPipe target;
	KwimblyTest::fillPipe(fileno(target.handle()));
	Logger::stopWaitingForTarget();
	Logger::setLoggingFilehandle(target.handle());
	std::future<void> written = std::async(std::launch::async, []() { Logger::staticLog("Kwimbly", LOG_SEVERITY_WARNING, "Caught another stop signal. Stopping at once!"); });
	// Not a measure of speed: only a write that waits for the reader takes so long.
	bool writtenWithoutTheReader = written.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
	target.startReading();
	written.get();
	EXPECT_TRUE(writtenWithoutTheReader);
}
