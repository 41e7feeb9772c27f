#include "LogLineWriter.h"

#include <stdexcept>
#include <utility>

namespace Kwimbly {

LogLineWriter::LogLineWriter(FILE *target, size_t capacity) : target(target), capacity(capacity), stopping(false), queueMutex(NULL), queueCond(NULL), thread(NULL) {
	// The queue's lock is a plain SDL lock, as the Logger's own: the lock
	// routines of Utilities report their failures through the log.
	if((queueMutex = SDL_CreateMutex()) == NULL) {
		throw std::runtime_error("Failed creating mutex!");
	}
	if((queueCond = SDL_CreateCond()) == NULL) {
		SDL_DestroyMutex(queueMutex);
		throw std::runtime_error("Failed creating condition!");
	}
	if((thread = SDL_CreateThread(runWriterThread, "Logger.Writer", this)) == NULL) {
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

void LogLineWriter::writeLine(FILE *target, const std::string &line) {
	// Each line is flushed, so that a run that is killed leaves whole lines.
	if(fwrite(line.data(), 1, line.size(), target) != line.size() || fflush(target) != 0) {
		clearerr(target);
	}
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
		unlockQueue();
		writeLine(target, line);
		lockQueue();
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
