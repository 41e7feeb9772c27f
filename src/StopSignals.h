#pragma once

namespace Kwimbly {

// Requests from outside to stop: SIGINT, SIGTERM and SIGHUP (the terminal
// went away) are only counted here; the program acts on the count where it
// can do so safely. They interrupt a blocking call instead of resuming it.
// SIGPIPE and SIGXFSZ are ignored: a write to a closed pipe, or beyond the
// file size limit, fails where it happens (and is handled there, as a full
// disk is) instead of ending the process with its outputs unfinished.
class StopSignals {
public:
	static void install();
	static int getCount();
	static bool getIsStopRequested();
};

} // namespace Kwimbly
