/*
 * Calls the given step on its own SDL thread every 10 ms until the step returns false or the
 * object is destroyed. The destructor sets finished and then joins, so no step runs after
 * destruction returns.
 */
#include "StopSignalWatch.h"

#include "Logger.h"

#include <exception>

namespace Kwimbly {

StopSignalWatch::StopSignalWatch(std::function<bool()> step) : step(step), thread(NULL) {
	// The flag is cleared before the thread starts, since the thread reads it at once.
	SDL_AtomicSet(&finished, 0);
	thread = SDL_CreateThread(watch, "Main.StopSignals", this);
	// On failure nothing is watched, and the destructor skips the join.
	if(thread == NULL) {
		Logger::staticLog("Kwimbly", LOG_SEVERITY_ERROR, "Could not start the thread that watches for stop signals while the run stops: %s", SDL_GetError());
	}
}

StopSignalWatch::~StopSignalWatch() {
	SDL_AtomicSet(&finished, 1);
	if(thread != NULL) {
		SDL_WaitThread(thread, NULL);
	}
}

int StopSignalWatch::watch(void *data) {
	StopSignalWatch *self = (StopSignalWatch *)data;
	try {
		while(SDL_AtomicGet(&self->finished) == 0 && self->step()) {
			SDL_Delay(10);
		}
	} catch(std::exception &e) {
		Logger::staticLog("Kwimbly", LOG_SEVERITY_ERROR, "Watching for stop signals while the run stops failed: %s", e.what());
		return 1;
	}
	return 0;
}

} // namespace Kwimbly
