#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace Kwimbly {

// The event file, written a whole line at a time and with no buffer of the
// process's own, which a process ending at once would lose part of: the file
// holds only whole lines, which is what its replay reads. An end at once
// waits here for the line being written.
class EventFile {
public:
	// Creates the file; an existing entry of that name, a dangling symbolic
	// link included, is never overwritten. NULL with errno set on failure.
	static std::unique_ptr<EventFile> create(const std::string &path);
	~EventFile();
	EventFile(const EventFile &) = delete;
	EventFile &operator=(const EventFile &) = delete;

	// The text and a line feed; false with errno set when they could not all
	// be written. What was written of the line is then taken back.
	bool appendLine(const std::string &text);
	// False once a failed append could not take back what it wrote.
	bool getIsWhole();
	uint64_t getLineCount();
	// False with errno set when the file system reports a failure at the end.
	bool close();

	// For an end of the process at once, from any thread: waits a moment for
	// a line being written to every open event file, and lets no other begin.
	static void holdEveryFileAtItsWholeLines();

private:
	explicit EventFile(int fileDescriptor);

	int fileDescriptor;
	// Held while a line is written, and by an end at once.
	SDL_SpinLock writeLock = 0;
	off_t wholeLinesEnd = 0;
	uint64_t lineCount = 0;
	bool whole = true;
};

} // namespace Kwimbly
