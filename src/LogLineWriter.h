#pragma once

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
	LogLineWriter(FILE *target, size_t capacity);
	// Writes every line still queued, waiting for the target as long as it
	// takes, then ends the thread.
	~LogLineWriter();
	LogLineWriter(const LogLineWriter &) = delete;
	LogLineWriter &operator=(const LogLineWriter &) = delete;

	// False, and the line is not queued, when the queue already holds its
	// capacity of lines.
	bool tryQueueLine(std::string line);
	bool isAtMostHalfFull();

	// Writes and flushes one line. A target that fails (a pipe whose reader
	// has gone, a full disk) loses the line; there is nowhere left to report
	// it, and the run goes on.
	static void writeLine(FILE *target, const std::string &line);

private:
	static int runWriterThread(void *data);
	void writeQueuedLines();
	void lockQueue();
	void unlockQueue();

	FILE *target;
	size_t capacity;
	std::deque<std::string> queuedLines;
	bool stopping;
	SDL_mutex *queueMutex;
	SDL_cond *queueCond;
	SDL_Thread *thread;
};

} // namespace Kwimbly
