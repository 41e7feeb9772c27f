#include "StoppableReader.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace Kwimbly {

int StoppableReader::openWithoutWaiting(const std::string &path) {
	// Without O_NONBLOCK, opening a FIFO waits for its writer in the kernel,
	// where no stop request can reach the wait.
	return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

StoppableReader::StoppableReader(int fileDescriptor, std::function<bool()> stopRequested) : fileDescriptor(fileDescriptor), stopRequested(stopRequested) {
}

// A FIFO that never had a writer reports nothing to poll(), so it is waited
// for like one whose writer is idle; once its writer has gone, the read finds
// the end. A descriptor opened without O_NONBLOCK does not block either: it
// is only read once poll() has reported it ready.
StoppableReadResult StoppableReader::read(char *buffer, size_t size, size_t *count) {
	*count = 0;
	for(;;) {
		pollfd source = {fileDescriptor, POLLIN, 0};
		int ready = poll(&source, 1, WAIT_STEP_MILLISECONDS);
		if(ready < 0 && errno != EINTR) {
			return STOPPABLE_READ_FAILED;
		}
		if(ready > 0) {
			ssize_t got = ::read(fileDescriptor, buffer, size);
			if(got > 0) {
				*count = (size_t)got;
				return STOPPABLE_READ_DATA;
			}
			if(got == 0) {
				return STOPPABLE_READ_END;
			}
			if(errno != EINTR && errno != EAGAIN) {
				return STOPPABLE_READ_FAILED;
			}
		}
		if(stopRequested()) {
			return STOPPABLE_READ_STOPPED;
		}
	}
}

} // namespace Kwimbly
