#pragma once

#include <atomic>
#include <cstdint>

namespace Kwimbly {

// How long a write to the log target may still wait for the target to take
// it. Until a limit is set there is none: a reader that pauses gets every
// line once it reads on. Lock free, so that a thread may set the limit while
// another waits for the target, holding the logger's locks.
class LogWaitLimit {
public:
	LogWaitLimit();

	// From now on writes wait at most until the given milliseconds from now,
	// and after that not at all. A limit already set is never extended.
	void limitTo(int milliseconds);
	void lift();
	// -1 without a limit; otherwise the milliseconds left, 0 once it has passed.
	int getRemainingMilliseconds() const;

private:
	// On the steady clock; the largest value without a limit.
	std::atomic<int64_t> deadlineNanoseconds;
};

} // namespace Kwimbly
