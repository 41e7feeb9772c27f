/*
 * Keeps the deadline as steady-clock nanoseconds in one atomic, so setting, lifting and reading it
 * take no lock; the largest int64 value stands for no deadline.
 */
#include "LogWaitLimit.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace Kwimbly {

namespace {

const int64_t NO_DEADLINE = std::numeric_limits<int64_t>::max();

int64_t nowNanoseconds() {
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

LogWaitLimit::LogWaitLimit() : deadlineNanoseconds(NO_DEADLINE) {
}

void LogWaitLimit::limitTo(int milliseconds) {
	int64_t deadline = nowNanoseconds() + (int64_t)milliseconds * 1000000;
	int64_t current = deadlineNanoseconds.load();
	// Stores the new deadline only while it is earlier than the current one, and a failed exchange
	// reloads current, so racing calls settle on the earliest deadline.
	while(deadline < current && !deadlineNanoseconds.compare_exchange_weak(current, deadline)) {
	}
}

void LogWaitLimit::lift() {
	deadlineNanoseconds = NO_DEADLINE;
}

int LogWaitLimit::getRemainingMilliseconds() const {
	int64_t deadline = deadlineNanoseconds.load();
	if(deadline == NO_DEADLINE) {
		return -1;
	}
	// Rounded up, so that a wait never ends before the deadline.
	int64_t remaining = (deadline - nowNanoseconds() + 999999) / 1000000;
	return (int)std::clamp<int64_t>(remaining, 0, std::numeric_limits<int>::max());
}

} // namespace Kwimbly
