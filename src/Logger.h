#pragma once

#include <cstdarg>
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
	static void setLoggingFilehandle(FILE *handle);
	// Creates the file; an existing entry of that name (a dangling symbolic
	// link included) is never overwritten.
	static void setLoggingTarget(std::string path);
	static void setColorizationMode(LogColorizationMode mode);
	static void setVerbosityFilter(LogSeverity filter);
	static std::string getSeverityName(LogSeverity severity);
	static std::string getSeverityColor(LogSeverity severity);
	static void writeLogLine(std::string moduleName, LogSeverity severity, const char *fmt, va_list args);

private:
	std::string moduleName;
};

} // namespace Kwimbly
