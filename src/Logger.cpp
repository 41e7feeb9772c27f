#include "Logger.h"

#include "LogLineWriter.h"
#include "LogWaitLimit.h"
#include "Utilities.h"

#include <SDL2/SDL.h>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <unistd.h>

namespace Kwimbly {

namespace {

enum TerminalCache { TERMINAL_UNDECIDED, TERMINAL_YES, TERMINAL_NO };

struct SeverityStyle {
	const char *name;
	const char *color;
};

const SeverityStyle severityStyles[] = {
	{"EMERGENCY", "\033[1m\033[7m\033[91m"},
	{"ALERT", "\033[1m\033[7m\033[91m"},
	{"CRITICAL", "\033[1m\033[91m"},
	{"ERROR", "\033[91m"},
	{"WARNING", "\033[93m"},
	{"NOTICE", "\033[94m"},
	{"INFO", "\033[96m"},
	{"DEBUG1", ""},
	{"DEBUG2", "\033[37m"},
	{"DEBUG3", "\033[2m"},
	{"DEBUG4", "\033[2m\033[37m"},
};
const unsigned severityStyleCount = sizeof(severityStyles) / sizeof(severityStyles[0]);
const char *const COLOR_RESET = "\033[0m";

FILE *loggingFilehandle = stderr;
bool loggingFilehandleOwned = false;
LogColorizationMode colorizationMode = LOG_COLORIZATION_AUTO;
LogSeverity verbosityFilter = LOG_SEVERITY_INFO;
TerminalCache filehandleIsTerminal = TERMINAL_UNDECIDED;
SDL_mutex *staticMutex = SDL_CreateMutex();
// While there is one, every line goes through it.
LogLineWriter *lineWriter = NULL;
// Of every write to the target, the line writer's included.
LogWaitLimit targetWaitLimit;
// Lines dropped since the last report of them, and since the writer started.
size_t droppedLinesUnreported = 0;
size_t droppedLinesInAll = 0;

void lockStatic() {
	if(SDL_LockMutex(staticMutex) != 0) {
		throw std::runtime_error("Failed to lock mutex trivially.");
	}
}

void unlockStatic() {
	if(SDL_UnlockMutex(staticMutex) != 0) {
		throw std::runtime_error("Failed to unlock mutex trivially.");
	}
}

std::string formatNow() {
	auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
	unsigned long milliseconds = (unsigned long)(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 1000000);
	time_t seconds = (time_t)(milliseconds / 1000);
	unsigned long remainder = milliseconds - (unsigned long)seconds * 1000;
	struct tm local;
	localtime_r(&seconds, &local);
	char dateTime[64];
	strftime(dateTime, sizeof(dateTime), "%F %H:%M:%S", &local);
	char stamp[128];
	snprintf(stamp, sizeof(stamp), "%s.%03lu", dateTime, remainder);
	return stamp;
}

// The format of a whole line: its prefix, the caller's format and the end.
std::string composeLineFormat(const std::string &moduleName, LogSeverity severity, bool colorize, const std::string &messageFormat) {
	std::string prefix = "[" + formatNow() + "] ";
	if(colorize) {
		prefix += Logger::getSeverityColor(severity);
	}
	prefix += Logger::getSeverityName(severity) + ": " + moduleName + ": ";
	if(prefix.find('%') != std::string::npos) {
		throw std::logic_error("Logger error, log line prefix is invalid!");
	}
	return prefix + messageFormat + (colorize ? COLOR_RESET : "") + "\n";
}

// Empty when the arguments cannot be formatted: the line is lost.
std::string formatText(const std::string &format, va_list args) {
	va_list measuring;
	va_copy(measuring, args);
	int length = vsnprintf(NULL, 0, format.c_str(), measuring);
	va_end(measuring);
	if(length < 0) {
		return "";
	}
	std::string text((size_t)length + 1, '\0');
	vsnprintf(&text[0], text.size(), format.c_str(), args);
	text.resize((size_t)length);
	return text;
}

void countDroppedLine() {
	droppedLinesUnreported++;
	droppedLinesInAll++;
}

// Called with staticMutex held, so that lines are queued in the order they
// were written and the count of dropped lines takes their place among them.
void queueLine(std::string line, bool colorize) {
	if(droppedLinesUnreported > 0) {
		// Lines go on being dropped until the target has taken half a queue
		// of them: a target that takes lines slowly then leaves long gaps,
		// each with its report, not a report for every line or two.
		if(!lineWriter->isAtMostHalfFull()) {
			countDroppedLine();
			return;
		}
		// Without a conversion in it, the report's line format is its line.
		std::string report = "The log target did not take lines in time; " + std::to_string(droppedLinesUnreported) + " log lines were dropped.";
		if(!lineWriter->tryQueueLine(composeLineFormat("Logger", LOG_SEVERITY_WARNING, colorize, report))) {
			countDroppedLine();
			return;
		}
		droppedLinesUnreported = 0;
	}
	if(!lineWriter->tryQueueLine(std::move(line))) {
		countDroppedLine();
	}
}

} // namespace

Logger::Logger(const char *name) : moduleName(name) {
	if(moduleName.find('%') != std::string::npos) {
		throw std::invalid_argument("Logger name must not contain a percent sign.");
	}
}

// Hands the caller's variable arguments to the one line writer.
#define KWIMBLY_WRITE_VARIADIC(module, severity)            \
	va_list args;                                          \
	va_start(args, fmt);                                   \
	try {                                                  \
		writeLogLine(module, severity, fmt, args);         \
	} catch(...) {                                         \
		va_end(args);                                      \
		throw;                                             \
	}                                                      \
	va_end(args);

#define KWIMBLY_LOGGER_MEMBER(method, severity)             \
	void Logger::method(const char *fmt, ...) {             \
		KWIMBLY_WRITE_VARIADIC(moduleName, severity)        \
	}

KWIMBLY_LOGGER_MEMBER(emergency, LOG_SEVERITY_EMERGENCY)
KWIMBLY_LOGGER_MEMBER(alert, LOG_SEVERITY_ALERT)
KWIMBLY_LOGGER_MEMBER(critical, LOG_SEVERITY_CRITICAL)
KWIMBLY_LOGGER_MEMBER(error, LOG_SEVERITY_ERROR)
KWIMBLY_LOGGER_MEMBER(warning, LOG_SEVERITY_WARNING)
KWIMBLY_LOGGER_MEMBER(notice, LOG_SEVERITY_NOTICE)
KWIMBLY_LOGGER_MEMBER(info, LOG_SEVERITY_INFO)
KWIMBLY_LOGGER_MEMBER(debug1, LOG_SEVERITY_DEBUG1)
KWIMBLY_LOGGER_MEMBER(debug2, LOG_SEVERITY_DEBUG2)
KWIMBLY_LOGGER_MEMBER(debug3, LOG_SEVERITY_DEBUG3)
KWIMBLY_LOGGER_MEMBER(debug4, LOG_SEVERITY_DEBUG4)

void Logger::log(LogSeverity severity, const char *fmt, ...) {
	KWIMBLY_WRITE_VARIADIC(moduleName, severity)
}

void Logger::staticLog(std::string moduleName, LogSeverity severity, const char *fmt, ...) {
	KWIMBLY_WRITE_VARIADIC(moduleName, severity)
}

#undef KWIMBLY_LOGGER_MEMBER
#undef KWIMBLY_WRITE_VARIADIC

void Logger::setLoggingFilehandle(FILE *handle) {
	lockStatic();
	if(loggingFilehandleOwned) {
		fclose(loggingFilehandle);
		loggingFilehandleOwned = false;
	}
	// A wait limit concerns the reader of the target it was set for: a new
	// target's reader gets the time it takes, the same target's stays limited.
	if(handle != loggingFilehandle) {
		targetWaitLimit.lift();
	}
	loggingFilehandle = handle;
	filehandleIsTerminal = TERMINAL_UNDECIDED;
	unlockStatic();
}

void Logger::setLoggingTarget(std::string path) {
	lockStatic();
	setLoggingFilehandle(stderr);
	// "x": O_CREAT|O_EXCL, so the existence check and the creation are one
	// step and a symbolic link (even a dangling one) is never followed.
	FILE *handle = fopen(path.c_str(), "wbx");
	if(handle == NULL) {
		unlockStatic();
		throw std::invalid_argument("setLoggingTarget() failed because we could not open the destination file for writing!");
	}
	setLoggingFilehandle(handle);
	loggingFilehandleOwned = true;
	unlockStatic();
}

void Logger::setColorizationMode(LogColorizationMode mode) {
	lockStatic();
	colorizationMode = mode;
	unlockStatic();
}

void Logger::setVerbosityFilter(LogSeverity filter) {
	lockStatic();
	verbosityFilter = (unsigned)filter > LOG_SEVERITY_DEBUG4 ? LOG_SEVERITY_DEBUG4 : filter;
	unlockStatic();
}

std::string Logger::getSeverityName(LogSeverity severity) {
	return (unsigned)severity < severityStyleCount ? severityStyles[severity].name : "?????";
}

std::string Logger::getSeverityColor(LogSeverity severity) {
	return (unsigned)severity < severityStyleCount ? severityStyles[severity].color : "";
}

void Logger::writeLogLine(std::string moduleName, LogSeverity severity, const char *fmt, va_list args) {
	if(moduleName.find('%') != std::string::npos) {
		throw std::invalid_argument("Logger moduleName must not contain a percent sign.");
	}

	lockStatic();
	LogSeverity filter = verbosityFilter;
	bool colorize = colorizationMode == LOG_COLORIZATION_ON;
	if(colorizationMode == LOG_COLORIZATION_AUTO) {
		if(filehandleIsTerminal == TERMINAL_UNDECIDED) {
			filehandleIsTerminal = isatty(fileno(loggingFilehandle)) ? TERMINAL_YES : TERMINAL_NO;
		}
		colorize = filehandleIsTerminal == TERMINAL_YES;
	}
	unlockStatic();

	if((unsigned)severity > (unsigned)filter) {
		return;
	}

	std::string message = Utilities::stringTrim(fmt);
	std::string line = formatText(composeLineFormat(moduleName, severity, colorize, message), args);
	if(line.empty()) {
		return;
	}

	// The target is read at the write: it may have been replaced, and the old
	// one closed, while the line was being formatted.
	lockStatic();
	if(lineWriter != NULL) {
		queueLine(std::move(line), colorize);
	} else {
		LogLineWriter::writeLine(loggingFilehandle, line, targetWaitLimit);
	}
	unlockStatic();
}

void Logger::startLineWriter(size_t capacity) {
	lockStatic();
	try {
		if(lineWriter == NULL) {
			lineWriter = new LogLineWriter(loggingFilehandle, capacity, targetWaitLimit);
		}
	} catch(...) {
		unlockStatic();
		throw;
	}
	unlockStatic();
}

void Logger::stopLineWriter() {
	lockStatic();
	LogLineWriter *writer = lineWriter;
	// Waited for without the lock, so that a thread that logs meanwhile (the
	// one that watches for stop signals) never waits for the target: its
	// lines join the queue. The writer is let go only under the lock, once it
	// has written every line, so that every later line comes after them.
	while(writer != NULL && !writer->hasWrittenEveryLine()) {
		unlockStatic();
		writer->waitUntilEveryLineWritten();
		lockStatic();
	}
	lineWriter = NULL;
	size_t dropped = droppedLinesInAll + (writer != NULL ? writer->getDroppedLineCount() : 0);
	droppedLinesUnreported = 0;
	droppedLinesInAll = 0;
	unlockStatic();
	delete writer;
	if(dropped > 0) {
		staticLog("Logger", LOG_SEVERITY_WARNING, "%zu log lines were dropped in all: the log target did not take them in time.", dropped);
	}
}

// Held meanwhile, so that the writer is not stopped under the wait and the
// lines of busy threads cannot keep it waiting for ever.
void Logger::waitUntilQueuedLinesWritten() {
	lockStatic();
	if(lineWriter != NULL) {
		lineWriter->waitUntilEveryLineWritten();
	}
	unlockStatic();
}

void Logger::stopWaitingForTarget() {
	targetWaitLimit.limitTo(TARGET_WAIT_AFTER_EMERGENCY_MILLISECONDS);
}

} // namespace Kwimbly
