#pragma once

#include <SDL.h>

namespace Kwimbly {

// A stop at once (a second stop signal) ends the run's threads and tears the
// components down, which finishes the outputs; but some of its steps cannot
// be interrupted (a call into the speech library, a write to a target that
// stalls). Armed, this ends the process if it has not ended by itself within
// a few seconds, or at once at a further stop signal.
class StopDeadline {
public:
	static void arm();

private:
	static int watch(void *data);
	static void endNow(const char *reason);
};

} // namespace Kwimbly
