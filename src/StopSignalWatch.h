#pragma once

#include <SDL.h>

#include <functional>

namespace Kwimbly {

// Outside the main loop, the main thread cannot look at the stop signals:
// during start-up it loads models, once the loop has ended it waits in the
// components' destructors (the WebSocket server waits up to 10 seconds for
// its clients), then for the log's target to take the last lines. This
// thread calls the given step in its stead every 10 ms, for the life of the
// object, so that a further signal still stops the program at once. It ends
// by itself once the step returns false.
class StopSignalWatch {
public:
	explicit StopSignalWatch(std::function<bool()> step);
	~StopSignalWatch();
	StopSignalWatch(const StopSignalWatch &) = delete;
	StopSignalWatch &operator=(const StopSignalWatch &) = delete;

private:
	static int watch(void *data);

	std::function<bool()> step;
	SDL_atomic_t finished;
	SDL_Thread *thread;
};

} // namespace Kwimbly
