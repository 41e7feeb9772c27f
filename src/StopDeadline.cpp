#include "StopDeadline.h"

#include "StopSignals.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace Kwimbly {

namespace {

// Long enough for a tear-down that has to wait for the speech library or the
// output's writer on a busy machine.
const Uint32 DEADLINE_MILLISECONDS = 5000;
const Uint32 WATCH_STEP_MILLISECONDS = 10;

SDL_atomic_t armed;
// The stop signals that had come when it was armed.
SDL_atomic_t signalsAtArming;

} // namespace

void StopDeadline::arm() {
	if(!SDL_AtomicCAS(&armed, 0, 1)) {
		return;
	}
	SDL_AtomicSet(&signalsAtArming, StopSignals::getCount());
	SDL_Thread *thread = SDL_CreateThread(watch, "Main.StopDeadline", NULL);
	if(thread == NULL) {
		endNow("could not watch the stop's deadline");
	}
	SDL_DetachThread(thread);
}

int StopDeadline::watch(void *data) {
	(void)data;
	Uint32 armedAt = SDL_GetTicks();
	while(SDL_GetTicks() - armedAt < DEADLINE_MILLISECONDS) {
		if(StopSignals::getCount() > SDL_AtomicGet(&signalsAtArming)) {
			endNow("another stop signal came");
		}
		SDL_Delay(WATCH_STEP_MILLISECONDS);
	}
	char reason[128];
	snprintf(reason, sizeof(reason), "the stop did not end the program within %u seconds of the stop signal that asked for it at once", (unsigned)(DEADLINE_MILLISECONDS / 1000));
	endNow(reason);
	return 0;
}

// Neither the log, whose lock or target may be what holds the program, nor
// anything that ends the process the usual way, which would wait for the
// threads and run destructors under them.
void StopDeadline::endNow(const char *reason) {
	const char *prefix = "Kwimbly: ending at once: ";
	ssize_t written = write(STDERR_FILENO, prefix, strlen(prefix));
	written = write(STDERR_FILENO, reason, strlen(reason));
	written = write(STDERR_FILENO, ".\n", 2);
	(void)written;
	_exit(1);
}

} // namespace Kwimbly
