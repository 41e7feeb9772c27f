#include "EventFile.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace Kwimbly {

namespace {

// Writing a line takes far less; a write that the file system holds up
// longer (a stalled network mount) is not waited for.
const Uint32 WRITE_WAIT_AT_AN_END_AT_ONCE_MS = 1000;

SDL_SpinLock openFilesLock = 0;
std::set<EventFile *> openFiles;

bool lockWithin(SDL_SpinLock *lock, Uint32 milliseconds) {
	Uint32 start = SDL_GetTicks();
	while(!SDL_AtomicTryLock(lock)) {
		if(SDL_GetTicks() - start >= milliseconds) {
			return false;
		}
		SDL_Delay(1);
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
	}
	SDL_AtomicUnlock(&writeLock);
	errno = error;
	return error == 0;
}

bool EventFile::cutToWholeLines() {
	SDL_AtomicLock(&writeLock);
	bool cut = ftruncate(fileDescriptor, wholeLinesEnd) == 0 && lseek(fileDescriptor, wholeLinesEnd, SEEK_SET) == wholeLinesEnd;
	SDL_AtomicUnlock(&writeLock);
	return cut;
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
	if(!lockWithin(&openFilesLock, WRITE_WAIT_AT_AN_END_AT_ONCE_MS)) {
		return;
	}
	for(EventFile *file : openFiles) {
		lockWithin(&file->writeLock, WRITE_WAIT_AT_AN_END_AT_ONCE_MS);
	}
}

} // namespace Kwimbly
