#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace Kwimbly {

enum StoppableReadResult {
	STOPPABLE_READ_DATA = 0,
	STOPPABLE_READ_END = 1,
	// A stop was requested while nothing was ready to be read.
	STOPPABLE_READ_STOPPED = 2,
	// errno tells why.
	STOPPABLE_READ_FAILED = 3
};

// Reads a source that may have nothing to give for as long as it likes (a
// pipe or FIFO whose writer is idle or never came, a terminal), waiting for
// data in short steps, so that a stop request ends the wait. What is ready is
// read even after a stop was requested. The descriptor stays the caller's.
class StoppableReader {
public:
	// Opens a path for reading without waiting for anything: a FIFO opens at
	// once, before it has a writer (the first read waits for one). -1 with
	// errno set on failure.
	static int openWithoutWaiting(const std::string &path);

	StoppableReader(int fileDescriptor, std::function<bool()> stopRequested);
	StoppableReadResult read(char *buffer, size_t size, size_t *count);

	// How long one wait lasts before the stop request is asked again.
	static constexpr int WAIT_STEP_MILLISECONDS = 100;

private:
	int fileDescriptor;
	std::function<bool()> stopRequested;
};

} // namespace Kwimbly
