#pragma once

#include "LogWaitLimit.h"

#include <SDL2/SDL.h>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>

namespace Kwimbly {

// Writes finished log lines to the log target on a thread of its own, so that
// a target that stops taking lines (a pipe whose reader pauses) holds up this
// thread alone, never a thread that logs while it holds a lock. Lines are
// written in the order they were queued.
class LogLineWriter {
public:
	// Starts the "Logger.Writer" thread; std::runtime_error when it cannot.
	// Its writes wait for the target as the wait limit allows.
	LogLineWriter(FILE *target, size_t capacity, const LogWaitLimit &waitLimit);
	// Writes every line still queued, then ends the thread.
	~LogLineWriter();
	LogLineWriter(const LogLineWriter &) = delete;
	LogLineWriter &operator=(const LogLineWriter &) = delete;

	// False, and the line is not queued, when the queue already holds its
	// capacity of lines.
	bool tryQueueLine(std::string line);
	bool isAtMostHalfFull();
	// Whether every line queued so far is written, or dropped at the wait limit.
	bool hasWrittenEveryLine();
	void waitUntilEveryLineWritten();
	// Lines that the target had not taken when the wait limit passed.
	size_t getDroppedLineCount();

	// Writes one line, waiting for the target as the wait limit allows.
	// Returns false when the limit passed before the target took the whole
	// line. A target that fails (a pipe whose reader has gone, a full disk)
	// loses the line; there is nowhere left to report it, and the run goes on.
	static bool writeLine(FILE *target, const std::string &line, const LogWaitLimit &waitLimit);

private:
	static int runWriterThread(void *data);
	void writeQueuedLines();
	void lockQueue();
	void unlockQueue();

	FILE *target;
	size_t capacity;
	const LogWaitLimit &waitLimit;
	std::deque<std::string> queuedLines;
	// A line taken from the queue is being written.
	bool writing;
	size_t droppedLines;
	bool stopping;
	SDL_mutex *queueMutex;
	SDL_cond *queueCond;
	SDL_cond *writtenCond;
	SDL_Thread *thread;
};

} // namespace Kwimbly
