#include "StopSignals.h"

#include <csignal>

namespace Kwimbly {

namespace {

volatile sig_atomic_t stopSignalsReceived = 0;

void countStopSignal(int signalNumber) {
	(void)signalNumber;
	stopSignalsReceived = stopSignalsReceived + 1;
}

} // namespace

void StopSignals::install() {
	struct sigaction action = {};
	action.sa_handler = countStopSignal;
	sigemptyset(&action.sa_mask);
	// No SA_RESTART: an open() or read() of an input that never answers ends
	// with EINTR rather than outlasting the request.
	action.sa_flags = 0;
	sigaction(SIGINT, &action, nullptr);
	sigaction(SIGTERM, &action, nullptr);
	// Started to outlive its terminal (nohup), the program keeps ignoring it.
	struct sigaction hangUp = {};
	if(sigaction(SIGHUP, nullptr, &hangUp) != 0 || hangUp.sa_handler != SIG_IGN) {
		sigaction(SIGHUP, &action, nullptr);
	}
	struct sigaction ignore = {};
	ignore.sa_handler = SIG_IGN;
	sigemptyset(&ignore.sa_mask);
	sigaction(SIGPIPE, &ignore, nullptr);
	sigaction(SIGXFSZ, &ignore, nullptr);
}

int StopSignals::getCount() {
	return stopSignalsReceived;
}

bool StopSignals::getIsStopRequested() {
	return stopSignalsReceived > 0;
}

} // namespace Kwimbly
