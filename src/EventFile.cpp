#include "EventFile.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace Kwimbly {

namespace {

// Writing a line takes far less; a write that the file system holds up
// longer (a stalled network mount) is not waited for.
const std::chrono::milliseconds WRITE_WAIT_AT_AN_END_AT_ONCE(1000);

SDL_SpinLock openFilesLock = 0;
// Never destroyed: an end at once may look at it while the process exits.
std::set<EventFile *> &openFiles = *new std::set<EventFile *>();

// On the steady clock: SDL's starts again from 0 when the exit quits SDL.
bool lockWithin(SDL_SpinLock *lock, std::chrono::milliseconds wait) {
	auto deadline = std::chrono::steady_clock::now() + wait;
	while(!SDL_AtomicTryLock(lock)) {
		if(std::chrono::steady_clock::now() >= deadline) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

} // namespace

std::unique_ptr<EventFile> EventFile::create(const std::string &path) {
	int fileDescriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if(fileDescriptor < 0) {
		return NULL;
	}
	return std::unique_ptr<EventFile>(new EventFile(fileDescriptor));
}

EventFile::EventFile(int fileDescriptor) : fileDescriptor(fileDescriptor) {
	SDL_AtomicLock(&openFilesLock);
	openFiles.insert(this);
	SDL_AtomicUnlock(&openFilesLock);
}

EventFile::~EventFile() {
	SDL_AtomicLock(&openFilesLock);
	openFiles.erase(this);
	SDL_AtomicUnlock(&openFilesLock);
	if(fileDescriptor >= 0) {
		::close(fileDescriptor);
	}
}

bool EventFile::appendLine(const std::string &text) {
	std::string line = text + "\n";
	SDL_AtomicLock(&writeLock);
	size_t written = 0;
	int error = 0;
	while(written < line.size()) {
		ssize_t result = write(fileDescriptor, line.data() + written, line.size() - written);
		if(result < 0 && errno == EINTR) {
			continue;
		}
		if(result <= 0) {
			error = result < 0 ? errno : ENOSPC;
			break;
		}
		written += (size_t)result;
	}
	if(error == 0) {
		wholeLinesEnd += (off_t)line.size();
		lineCount++;
	} else {
		// Taken back before anything can end the process with it in the file.
		whole = ftruncate(fileDescriptor, wholeLinesEnd) == 0 && lseek(fileDescriptor, wholeLinesEnd, SEEK_SET) == wholeLinesEnd;
	}
	SDL_AtomicUnlock(&writeLock);
	errno = error;
	return error == 0;
}

bool EventFile::getIsWhole() {
	SDL_AtomicLock(&writeLock);
	bool isWhole = whole;
	SDL_AtomicUnlock(&writeLock);
	return isWhole;
}

uint64_t EventFile::getLineCount() {
	SDL_AtomicLock(&writeLock);
	uint64_t count = lineCount;
	SDL_AtomicUnlock(&writeLock);
	return count;
}

bool EventFile::close() {
	int result = ::close(fileDescriptor);
	fileDescriptor = -1;
	return result == 0;
}

// The locks are kept: the process ends next.
void EventFile::holdEveryFileAtItsWholeLines() {
	if(!lockWithin(&openFilesLock, WRITE_WAIT_AT_AN_END_AT_ONCE)) {
		return;
	}
	for(EventFile *file : openFiles) {
		lockWithin(&file->writeLock, WRITE_WAIT_AT_AN_END_AT_ONCE);
	}
}

} // namespace Kwimbly
