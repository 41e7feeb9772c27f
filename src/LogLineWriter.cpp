#include "LogLineWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace Kwimbly {

namespace {

// A write that waits for its target looks at the wait limit this often, so
// that a limit set meanwhile (an emergency stop) ends the wait soon after.
const int WAIT_LIMIT_CHECK_MILLISECONDS = 100;

} // namespace

LogLineWriter::LogLineWriter(FILE *target, size_t capacity, const LogWaitLimit &waitLimit) : target(target), capacity(capacity), waitLimit(waitLimit), writing(false), droppedLines(0), stopping(false), queueMutex(NULL), queueCond(NULL), writtenCond(NULL), thread(NULL) {
	// The queue's lock is a plain SDL lock, as the Logger's own: the lock
	// routines of Utilities report their failures through the log.
	if((queueMutex = SDL_CreateMutex()) == NULL) {
		throw std::runtime_error("Failed creating mutex!");
	}
	if((queueCond = SDL_CreateCond()) == NULL || (writtenCond = SDL_CreateCond()) == NULL) {
		SDL_DestroyCond(queueCond);
		SDL_DestroyMutex(queueMutex);
		throw std::runtime_error("Failed creating condition!");
	}
	if((thread = SDL_CreateThread(runWriterThread, "Logger.Writer", this)) == NULL) {
		SDL_DestroyCond(writtenCond);
		SDL_DestroyCond(queueCond);
		SDL_DestroyMutex(queueMutex);
		throw std::runtime_error("Failed starting thread!");
	}
}

LogLineWriter::~LogLineWriter() {
	SDL_LockMutex(queueMutex);
	stopping = true;
	SDL_CondSignal(queueCond);
	SDL_UnlockMutex(queueMutex);
	SDL_WaitThread(thread, NULL);
	SDL_DestroyCond(writtenCond);
	SDL_DestroyCond(queueCond);
	SDL_DestroyMutex(queueMutex);
}

bool LogLineWriter::tryQueueLine(std::string line) {
	lockQueue();
	bool queued = queuedLines.size() < capacity;
	if(queued) {
		queuedLines.push_back(std::move(line));
		SDL_CondSignal(queueCond);
	}
	unlockQueue();
	return queued;
}

bool LogLineWriter::isAtMostHalfFull() {
	lockQueue();
	bool atMostHalfFull = queuedLines.size() <= capacity / 2;
	unlockQueue();
	return atMostHalfFull;
}

bool LogLineWriter::hasWrittenEveryLine() {
	lockQueue();
	bool written = queuedLines.empty() && !writing;
	unlockQueue();
	return written;
}

void LogLineWriter::waitUntilEveryLineWritten() {
	lockQueue();
	while(!queuedLines.empty() || writing) {
		SDL_CondWait(writtenCond, queueMutex);
	}
	unlockQueue();
}

size_t LogLineWriter::getDroppedLineCount() {
	lockQueue();
	size_t dropped = droppedLines;
	unlockQueue();
	return dropped;
}

// Standard error may be shared with other processes: its file status flags
// (O_NONBLOCK) are theirs too, and stay as they are. A blocking write that
// the target has no room for could not be ended, so a write waits in poll
// instead, and writes no more than poll has found room for: a pipe that polls
// writable takes PIPE_BUF bytes (a page) without blocking. Nothing waits in a
// buffer, so that a run that is killed leaves every line written before.
bool LogLineWriter::writeLine(FILE *target, const std::string &line, const LogWaitLimit &waitLimit) {
	int descriptor = fileno(target);
	size_t written = 0;
	while(written < line.size()) {
		int remaining = waitLimit.getRemainingMilliseconds();
		pollfd room = {descriptor, POLLOUT, 0};
		int polled = poll(&room, 1, remaining < 0 ? WAIT_LIMIT_CHECK_MILLISECONDS : std::min(remaining, WAIT_LIMIT_CHECK_MILLISECONDS));
		if(polled < 0 && errno != EINTR) {
			return true;
		}
		if(polled <= 0) {
			if(remaining == 0) {
				return false;
			}
			continue;
		}
		ssize_t count = write(descriptor, line.data() + written, std::min(line.size() - written, (size_t)PIPE_BUF));
		if(count < 0 && errno != EINTR && errno != EAGAIN) {
			return true;
		}
		written += count > 0 ? (size_t)count : 0;
	}
	return true;
}

int LogLineWriter::runWriterThread(void *data) {
	// Nothing can be logged from here. Should the queue's lock fail, the
	// thread ends: later lines fill the queue, and from then on they are
	// dropped and counted like those of a target that takes none.
	try {
		((LogLineWriter *)data)->writeQueuedLines();
	} catch(std::exception &) {
	}
	return 0;
}

// The queue's lock is never held while a line is written: that write may
// wait for the target as long as its reader likes.
void LogLineWriter::writeQueuedLines() {
	lockQueue();
	while(true) {
		while(queuedLines.empty() && !stopping) {
			SDL_CondWait(queueCond, queueMutex);
		}
		if(queuedLines.empty()) {
			break;
		}
		std::string line = std::move(queuedLines.front());
		queuedLines.pop_front();
		writing = true;
		unlockQueue();
		bool taken = writeLine(target, line, waitLimit);
		lockQueue();
		writing = false;
		if(!taken) {
			droppedLines++;
		}
		if(queuedLines.empty()) {
			SDL_CondBroadcast(writtenCond);
		}
	}
	unlockQueue();
}

void LogLineWriter::lockQueue() {
	if(SDL_LockMutex(queueMutex) != 0) {
		throw std::runtime_error("Failed to lock mutex trivially.");
	}
}

void LogLineWriter::unlockQueue() {
	if(SDL_UnlockMutex(queueMutex) != 0) {
		throw std::runtime_error("Failed to unlock mutex trivially.");
	}
}

} // namespace Kwimbly
