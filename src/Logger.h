#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace Kwimbly {

enum LogSeverity {
	LOG_SEVERITY_EMERGENCY = 0,
	LOG_SEVERITY_ALERT = 1,
	LOG_SEVERITY_CRITICAL = 2,
	LOG_SEVERITY_ERROR = 3,
	LOG_SEVERITY_WARNING = 4,
	LOG_SEVERITY_NOTICE = 5,
	LOG_SEVERITY_INFO = 6,
	LOG_SEVERITY_DEBUG1 = 7,
	LOG_SEVERITY_DEBUG2 = 8,
	LOG_SEVERITY_DEBUG3 = 9,
	LOG_SEVERITY_DEBUG4 = 10
};

enum LogColorizationMode {
	LOG_COLORIZATION_OFF = 0,
	LOG_COLORIZATION_ON = 1,
	LOG_COLORIZATION_AUTO = 2
};

#define KWIMBLY_PRINTF_FORMAT(fmtIndex) __attribute__((format(printf, fmtIndex, fmtIndex + 1)))

// A named log channel. Every line of every thread goes through one static
// writer and one process-wide target, so lines never interleave.
class Logger {
public:
	// Lines that may wait for a target that does not take them before
	// further lines are dropped: more than a run of the sample clip logs at
	// the most detailed filter, about ten seconds of its busiest logging.
	static constexpr size_t LINE_WRITER_CAPACITY = 32768;
	// After an emergency stop, how long writes may still wait for a target
	// that does not take lines: a reader that reads gets what is queued
	// meanwhile, and one that stopped reading (a pager left on its first page)
	// holds the program no longer.
	static constexpr int TARGET_WAIT_AFTER_EMERGENCY_MILLISECONDS = 1000;

	explicit Logger(const char *name);

	void emergency(const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(2);
	void alert(const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(2);
	void critical(const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(2);
	void error(const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(2);
	void warning(const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(2);
	void notice(const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(2);
	void info(const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(2);
	void debug1(const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(2);
	void debug2(const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(2);
	void debug3(const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(2);
	void debug4(const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(2);
	void log(LogSeverity severity, const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(3);

	static void staticLog(std::string moduleName, LogSeverity severity, const char *fmt, ...) KWIMBLY_PRINTF_FORMAT(3);
	// The target may change only while no line writer runs. Writes wait for
	// a new target without limit.
	static void setLoggingFilehandle(FILE *handle);
	// Creates the file; an existing entry of that name (a dangling symbolic
	// link included) is never overwritten.
	static void setLoggingTarget(std::string path);
	// From now on lines are handed to a writer thread, so that no thread that
	// logs waits for the target: a line that finds the writer's queue full is
	// dropped, and the count is logged once the target takes lines again.
	// Does nothing while a line writer runs.
	static void startLineWriter(size_t capacity = LINE_WRITER_CAPACITY);
	// Writes every line still queued, however long the target takes (unless
	// an emergency stop limits the wait), and logs how many were dropped in
	// all; lines are then written directly again. While it waits, lines that
	// other threads log join the queue: none of them waits for the target.
	// Does nothing when no line writer runs.
	static void stopLineWriter();
	// Returns once every line queued so far is written, waiting for the
	// target as stopLineWriter does; the line writer goes on. Lines that
	// other threads log meanwhile wait until then.
	static void waitUntilQueuedLinesWritten();
	// An emergency stop: from now on no write waits for the target beyond
	// TARGET_WAIT_AFTER_EMERGENCY_MILLISECONDS from now. The lines that it has
	// not taken by then are dropped; those of the line writer are counted in
	// stopLineWriter's report. Takes no lock, so that any thread may call it
	// at any time.
	static void stopWaitingForTarget();
	static void setColorizationMode(LogColorizationMode mode);
	static void setVerbosityFilter(LogSeverity filter);
	static std::string getSeverityName(LogSeverity severity);
	static std::string getSeverityColor(LogSeverity severity);
	static void writeLogLine(std::string moduleName, LogSeverity severity, const char *fmt, va_list args);

private:
	std::string moduleName;
};

} // namespace Kwimbly
