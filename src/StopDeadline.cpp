#include "StopDeadline.h"

#include "EventFile.h"
#include "StopSignals.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace Kwimbly {

namespace {

// Long enough for a tear-down that has to wait for the speech library or the
// output's writer on a busy machine.
const std::chrono::milliseconds DEADLINE(5000);
const std::chrono::milliseconds WATCH_STEP(10);

SDL_atomic_t armed;
// The stop signals that had come when it was armed.
SDL_atomic_t signalsAtArming;
// On the steady clock, not SDL's, which starts again from 0 when the
// program's exit quits SDL: the deadline would seem to pass in the middle of
// the exit. Set when armed, before the watch starts, which only reads it.
std::chrono::steady_clock::time_point deadline;

} // namespace

void StopDeadline::arm() {
	if(!SDL_AtomicCAS(&armed, 0, 1)) {
		return;
	}
	SDL_AtomicSet(&signalsAtArming, StopSignals::getCount());
	deadline = std::chrono::steady_clock::now() + DEADLINE;
	SDL_Thread *thread = SDL_CreateThread(watch, "Main.StopDeadline", NULL);
	if(thread == NULL) {
		endNow("could not watch the stop's deadline");
	}
	SDL_DetachThread(thread);
}

int StopDeadline::watch(void *data) {
	(void)data;
	while(std::chrono::steady_clock::now() < deadline) {
		if(StopSignals::getCount() > SDL_AtomicGet(&signalsAtArming)) {
			endNow("another stop signal came");
		}
		std::this_thread::sleep_for(WATCH_STEP);
	}
	char reason[128];
	snprintf(reason, sizeof(reason), "the stop did not end the program within %lld seconds of the stop signal that asked for it at once", (long long)std::chrono::duration_cast<std::chrono::seconds>(DEADLINE).count());
	endNow(reason);
	return 0;
}

// Neither the log, whose lock or target may be what holds the program, nor
// anything that ends the process the usual way, which would wait for the
// threads and run destructors under them. The event files keep the lines
// written whole; a recording ends where its writer was.
void StopDeadline::endNow(const char *reason) {
	EventFile::holdEveryFileAtItsWholeLines();
	const char *prefix = "Kwimbly: ending at once: ";
	ssize_t written = write(STDERR_FILENO, prefix, strlen(prefix));
	written = write(STDERR_FILENO, reason, strlen(reason));
	written = write(STDERR_FILENO, ".\n", 2);
	(void)written;
	_exit(1);
}

} // namespace Kwimbly
