/*
 * Tests for WorkerPool, each built on a PoolHarness that supplies the run state (Status), a
 * FrameServer to register with, and a log capture. Most checks count exact log lines, so wording
 * changes in the pool's messages break them. Helpers read /proc to see which system call a worker
 * thread is blocked in, change the process's CPU affinity to control the derived worker count, and
 * stall the logger through a filled pipe. The tests cover refusing bad parameters, counting
 * workers, when the handler is called again, pausing, draining, stopping, exceptions in workers
 * and destruction without a stop.
 */
#include "FrameServer.h"
#include "FrameStoreTestSupport.h"
#include "Status.h"
#include "TestSupport.h"
#include "WorkerPool.h"

#include <SDL2/SDL.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <chrono>
#include <cmath>
#include <sched.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <vector>

using namespace Kwimbly;
using namespace KwimblyTest;
using Clock = std::chrono::steady_clock;

namespace {

// Every pool needs a run state and a frame store to register with.
struct PoolHarness {
	// Members are built in declaration order, so the capture exists before the store logs anything
	// and the pause is set before the store exists; the store is destroyed first.
	explicit PoolHarness(bool paused = false) : capture(LOG_SEVERITY_DEBUG2), status(false) {
		if(paused) {
			status.setIsPaused(true);
		}
		store.reset(new FrameServer(frameStoreConfig(), &status, false));
	}
	std::string log() const { return capture.contents(); }

	LogCapture capture;
	Status status;
	// Held by pointer so the store is only created in the body, after the optional pause.
	std::unique_ptr<FrameServer> store;
};

WorkerPoolParameters poolParameters(const std::string &name, int numWorkers, std::function<bool(WorkerPoolWorker *)> handler, void *userdata = NULL) {
	WorkerPoolParameters parameters;
	parameters.name = name;
	// 0.0 leaves the count to numWorkers; tests that want a derived count set numWorkers to 0 and
	// a factor.
	parameters.numWorkersPerCPU = 0.0;
	parameters.numWorkers = numWorkers;
	parameters.initializer = NULL;
	parameters.deinitializer = NULL;
	parameters.userdata = userdata;
	parameters.handler = handler;
	return parameters;
}

// Lines "Thread #<num><suffix>" of one pool, summed over its workers.
size_t workerLines(const std::string &log, const std::string &pool, int numWorkers, const std::string &suffix) {
	// For pool "Trio", 3 workers and suffix " Done." this sums the counts of "WorkerPool<Trio>:
	// Thread #1 Done." through "#3 Done.".
	size_t count = 0;
	for(int num = 1; num <= numWorkers; num++) {
		count += countOf(log, "WorkerPool<" + pool + ">: Thread #" + std::to_string(num) + suffix);
	}
	return count;
}

size_t doneLines(const std::string &log, const std::string &pool, int numWorkers) {
	return workerLines(log, pool, numWorkers, " Done.");
}

// A log target that accepts nothing until told to: any thread that logs
// blocks, holding whatever locks it logs under.
class StalledLogTarget {
public:
	StalledLogTarget() {
		if(pipe(fds) != 0) {
			throw std::runtime_error("pipe failed");
		}
		// With the pipe already full, any log write blocks until release starts the reader.
		KwimblyTest::fillPipe(fds[1]);
		target = fdopen(fds[1], "w");
		// Unbuffered, so each log write reaches the pipe and blocks there at once instead of
		// sitting in a stdio buffer.
		setvbuf(target, NULL, _IONBF, 0);
		Logger::setColorizationMode(LOG_COLORIZATION_OFF);
		Logger::setLoggingFilehandle(target);
	}
	void release() {
		// Started only once; the reader runs until read returns 0, which happens when the write
		// end is closed.
		if(!reader.joinable()) {
			reader = std::thread([this]() {
				char buffer[4096];
				ssize_t length;
				while((length = read(fds[0], buffer, sizeof(buffer))) > 0) {
					std::lock_guard<std::mutex> lock(textMutex);
					text.append(buffer, length);
				}
			});
		}
	}
	std::string contents() {
		std::lock_guard<std::mutex> lock(textMutex);
		return text;
	}
	~StalledLogTarget() {
		// Order matters: release lets blocked writes finish, the logger is moved to a file before
		// its FILE is closed, and closing the write end gives the reader its end of stream so the
		// join returns.
		release();
		Logger::setLoggingTarget(quiet.file("log"));
		fclose(target);
		reader.join();
		close(fds[0]);
	}

private:
	TemporaryDirectory quiet;
	int fds[2];
	FILE *target;
	std::thread reader;
	std::mutex textMutex;
	std::string text;
};

// The system call a thread of this process is blocked in, or -1 while it runs.
long blockingSystemCall(long tid) {
	std::string text = readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
	// The file starts with the system call number while the thread is blocked and with a word when
	// it runs; an empty read also gives -1.
	return text.empty() || !isdigit((unsigned char)text[0]) ? -1 : std::stol(text);
}

std::string currentThreadName() {
	char name[64] = "";
	// The buffer is well above the 16 bytes Linux allows for a thread name.
	pthread_getname_np(pthread_self(), name, sizeof(name));
	return name;
}

// The processors this process may run on.
int usableCPUs() {
	cpu_set_t allowed;
	if(sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
		throw std::runtime_error("sched_getaffinity failed");
	}
	// Counts the affinity mask, so taskset or a container's CPU set lowers the number.
	return CPU_COUNT(&allowed);
}

} // namespace

TEST(WorkerPool, ConstructionRejectsNonsense) {
	Watchdog watchdog(60);
	PoolHarness harness;
	const int cpus = usableCPUs();
	// E.g. with 4 usable processors: "at most 32, 8 for each of the 4 processors this program may
	// use."
	const std::string tooMany = " is more than this machine can run: at most " + std::to_string(8 * cpus) + ", 8 for each of the " + std::to_string(cpus) + " processors this program may use.";
	const std::string tooManyPerCPU = " is more than this machine can run: at most 8 workers for each processor.";
	struct Case {
		bool withStatus, withStore;
		int numWorkers;
		double numWorkersPerCPU;
		std::string error;
		// Counts read from the configuration name their key.
		std::string configurationSection = "";
	};
	// Both counts 0 name numWorkersPerCPU as the key, and a bad factor is refused even alongside
	// an explicit count of 2.
	std::vector<Case> cases = {
		{false, true, 1, 0.0, "status cannot be NULL"},
		{true, false, 1, 0.0, "frameServer cannot be NULL"},
		{true, true, -1, 1.0, "numWorkers is nonsense."},
		{true, true, 0, -0.5, "numWorkersPerCPU is nonsense."},
		{true, true, 2, -0.5, "numWorkersPerCPU is nonsense."},
		{true, true, 0, 0.0, "NumWorkers can't be zero!"},
		{true, true, -1, 1.0, "(/Kwimbly/Section/numWorkers) numWorkers is nonsense.", "/Kwimbly/Section"},
		{true, true, 0, -0.5, "(/Kwimbly/Section/numWorkersPerCPU) numWorkersPerCPU is nonsense.", "/Kwimbly/Section"},
		{true, true, 0, 0.0, "(/Kwimbly/Section/numWorkersPerCPU) NumWorkers can't be zero!", "/Kwimbly/Section"},
		// More than the machine can run: refused before a single thread starts.
		{true, true, 8 * cpus + 1, 0.0, "numWorkers " + std::to_string(8 * cpus + 1) + tooMany},
		{true, true, 1000000000, 0.0, "(/Kwimbly/Section/numWorkers) numWorkers 1000000000" + tooMany, "/Kwimbly/Section"},
		{true, true, 0, 8.5, "(/Kwimbly/Section/numWorkersPerCPU) numWorkersPerCPU 8.5" + tooManyPerCPU, "/Kwimbly/Section"},
		{true, true, 0, 1e300, "numWorkersPerCPU 1e+300" + tooManyPerCPU},
		{true, true, 2, 1e9, "numWorkersPerCPU 1e+09" + tooManyPerCPU},
	};
	for(const Case &c : cases) {
		WorkerPoolParameters parameters = poolParameters("Rejected", c.numWorkers, [](WorkerPoolWorker *) { return false; });
		parameters.numWorkersPerCPU = c.numWorkersPerCPU;
		parameters.configurationSection = c.configurationSection;
		try {
			WorkerPool pool(json(), c.withStatus ? &harness.status : NULL, c.withStore ? harness.store.get() : NULL, &parameters);
			ADD_FAILURE() << "accepted, expected: " << c.error;
		} catch(std::invalid_argument &e) {
			EXPECT_EQ(e.what(), c.error);
		}
	}
	// A refused pool must not stay registered: the drain would call into it.
	harness.store->setDraining();
	// The single "came in too late" line shows the drain has been delivered; a refused pool still
	// registered would have logged its own notification by then.
	ASSERT_TRUE(waitUntil([&]() { return countOf(harness.log(), "came in too late") == 1; }));
	EXPECT_EQ(countOf(harness.log(), "WorkerPool<Rejected>: Got notification"), 0u);
	EXPECT_EQ(countOf(harness.log(), "Worker Thread #"), 1u) << "only the store's own worker ever started";
}

namespace {

// The first processor of a set, alone.
cpu_set_t firstProcessorOf(const cpu_set_t &allowed) {
	cpu_set_t firstOnly;
	CPU_ZERO(&firstOnly);
	// Takes the lowest-numbered allowed processor, so pinning to the result makes the usable count
	// exactly 1.
	for(int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
		if(CPU_ISSET(cpu, &allowed)) {
			CPU_SET(cpu, &firstOnly);
			break;
		}
	}
	return firstOnly;
}

} // namespace

// The processors counted are those the process may run on (taskset, a
// container's CPU set), not all the machine has.
TEST(WorkerPool, DerivesTheWorkerCountFromTheProcessorsItMayUse) {
	Watchdog watchdog(60);
	cpu_set_t allowed;
	ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
	cpu_set_t firstOnly = firstProcessorOf(allowed);
	struct Case {
		cpu_set_t *cpuSet;
		double perCPU;
	};
	const std::vector<Case> cases = {{&allowed, 0.5}, {&allowed, 1.0}, {&allowed, 1e-9}, {&firstOnly, 1.0}};
	for(const Case &c : cases) {
		// sched_setaffinity with pid 0 affects the calling thread, and the pool's threads are
		// created from it afterwards.
		ASSERT_EQ(sched_setaffinity(0, sizeof(cpu_set_t), c.cpuSet), 0);
		int cpus = CPU_COUNT(c.cpuSet);
		PoolHarness harness;
		WorkerPoolParameters parameters = poolParameters("Derived", 0, [](WorkerPoolWorker *) { return false; });
		parameters.numWorkersPerCPU = c.perCPU;
		// E.g. 4 processors at 0.5 give 2; 1e-9 gives ceil of a tiny positive number, 1, so a
		// factor above 0 always yields at least one worker.
		int expected = (int)std::ceil(cpus * c.perCPU);
		WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
		EXPECT_TRUE(waitUntil([&]() { return countOf(harness.log(), "WorkerPool<Derived>: Worker Thread #") == (size_t)expected; }));
		char line[256];
		// %.02lf prints 1e-9 as 0.00, which is the line the pool is expected to write for that
		// case.
		snprintf(line, sizeof(line), "DEBUG1: WorkerPool<Derived>: Calculating NumWorkers: System has %d CPUs, at %.02lf Workers per CPU that's %d NumWorkers.", cpus, c.perCPU, expected);
		EXPECT_EQ(countOf(harness.log(), line), 1u) << harness.log();
		EXPECT_EQ(countOf(harness.log(), "WorkerPool<Derived>: WorkerPool object constructed with NumWorkers: " + std::to_string(expected)), 1u);
		pool.stopWorkerNow();
	}
	// Restores the affinity for the tests that run after this one in the same process.
	ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
}

// Eight workers for each processor the process may use, given as a count or
// as a factor, is as many as a pool may have.
TEST(WorkerPool, EightWorkersPerProcessorAreTheMost) {
	Watchdog watchdog(60);
	cpu_set_t allowed;
	ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
	cpu_set_t firstOnly = firstProcessorOf(allowed);
	// With a single usable processor the limit is exactly 8, so the cases sit on both sides of it:
	// 8 accepted, 9 refused, 8.0 accepted, 8.01 refused.
	ASSERT_EQ(sched_setaffinity(0, sizeof(cpu_set_t), &firstOnly), 0);
	struct Case {
		int numWorkers;
		double numWorkersPerCPU;
		bool accepted;
	};
	const std::vector<Case> cases = {{8, 0.0, true}, {9, 0.0, false}, {0, 8.0, true}, {0, 8.01, false}};
	for(const Case &c : cases) {
		PoolHarness harness;
		WorkerPoolParameters parameters = poolParameters("Largest", c.numWorkers, [](WorkerPoolWorker *) { return false; });
		parameters.numWorkersPerCPU = c.numWorkersPerCPU;
		if(!c.accepted) {
			// The temporary pool is built only to see whether its constructor throws.
			EXPECT_THROW(WorkerPool(json(), &harness.status, harness.store.get(), &parameters), std::invalid_argument) << c.numWorkers << " " << c.numWorkersPerCPU;
			continue;
		}
		WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
		EXPECT_TRUE(waitUntil([&]() { return countOf(harness.log(), "WorkerPool<Largest>: Worker Thread #") == 8u; })) << c.numWorkers << " " << c.numWorkersPerCPU;
		pool.stopWorkerNow();
	}
	ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
}

TEST(WorkerPool, ExplicitCountStartsNumberedWorkersThatRunTheHandlerTogether) {
	Watchdog watchdog(180);
	PoolHarness harness;
	std::mutex seenMutex;
	std::set<int> numbers;
	std::set<std::string> threadNames;
	std::atomic<int> inside{0}, mostInside{0};
	std::atomic<bool> giveUp{false};
	WorkerPoolParameters parameters = poolParameters("Trio", 3, [&](WorkerPoolWorker *worker) {
		{
			std::lock_guard<std::mutex> lock(seenMutex);
			numbers.insert(worker->num);
			threadNames.insert(currentThreadName());
		}
		// Records the highest number of handlers inside at once; the compare-exchange loop raises
		// mostInside only when this call's count is higher.
		int now = ++inside;
		int most = mostInside.load();
		while(now > most && !mostInside.compare_exchange_weak(most, now)) {
		}
		// Stay until all three are in at once, or until the test gives up.
		waitUntil([&]() { return mostInside.load() == 3 || giveUp.load(); });
		inside--;
		return false;
	});
	{
		WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
		bool allInside = waitUntil([&]() { return mostInside.load() == 3; });
		// Set before the assertion, so if it fails the handlers stop waiting and the pool can
		// still be torn down.
		giveUp = true;
		ASSERT_TRUE(allInside);
		pool.stopWorkerNow();
	}
	EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));
	// Every worker thread carries the pool's name, whichever number it has.
	EXPECT_EQ(threadNames, (std::set<std::string>{"Trio"}));
	std::string log = harness.log();
	EXPECT_EQ(countOf(log, "DEBUG1: WorkerPool<Trio>: NumWorkers explicitly set to 3."), 1u);
	for(int num = 1; num <= 3; num++) {
		EXPECT_EQ(countOf(log, "WorkerPool<Trio>: Worker Thread #" + std::to_string(num) + " Alive!"), 1u);
		EXPECT_EQ(countOf(log, "WorkerPool<Trio>: Thread #" + std::to_string(num) + " Done."), 1u);
	}
	EXPECT_EQ(countOf(log, "Here be dragons!"), 0u) << "a stopped pool is destroyed quietly";
}

// Nothing but a signal wakes a waiting worker before its 1 s time-out, which
// logs a WARNING. So a call that follows a wait without such a line came
// without a wait, or was woken by the signal, however slow the machine.
TEST(WorkerPool, HandlerRunsAgainAtOnceWhileItReportsWorkAndWhenSignalled) {
	Watchdog watchdog(180);
	PoolHarness harness;
	const std::string timedOut = "WorkerPool<Busy>: Thread #1 timed out";
	std::atomic<int> calls{0}, workLeft{3};
	std::mutex timeOutsMutex;
	std::vector<size_t> timeOutsAtCall;
	// Returns true for the first three calls and false from the fourth on; each call first notes
	// how many time-out lines the log holds at that moment.
	WorkerPoolParameters parameters = poolParameters("Busy", 1, [&](WorkerPoolWorker *) {
		{
			std::lock_guard<std::mutex> lock(timeOutsMutex);
			timeOutsAtCall.push_back(countOf(harness.log(), timedOut));
		}
		calls++;
		if(workLeft > 0) {
			workLeft--;
			return true;
		}
		return false;
	});
	auto timeOutsBeforeCall = [&](int call) {
		std::lock_guard<std::mutex> lock(timeOutsMutex);
		return timeOutsAtCall.at(call - 1);
	};
	WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
	ASSERT_TRUE(waitUntil([&]() { return calls == 4; }));
	// Zero time-outs before the fourth call means calls one to four ran without any wait in
	// between.
	EXPECT_EQ(timeOutsBeforeCall(4), 0u) << "no wait between calls that did work";
	// 300 ms is well under the 1 s wait, so a fifth call here could only come without waiting.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(calls, 4) << "after reporting no work the worker waits";

	// The worker is in its wait by now; on a loaded machine its wait may time
	// out just as the signal is sent, so a few tries are allowed.
	bool prompt = false;
	for(int attempt = 0; attempt < 3 && !prompt; attempt++) {
		size_t timeOutsBefore = countOf(harness.log(), timedOut);
		int before = calls;
		pool.sendWorkerSignal();
		ASSERT_TRUE(waitUntil([&]() { return calls > before; }));
		// The call that followed the signal is prompt when no time-out line was logged between
		// sending the signal and that call.
		prompt = timeOutsBeforeCall(before + 1) == timeOutsBefore;
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
	}
	EXPECT_TRUE(prompt) << "a signal during the wait wakes the worker at once";
	pool.stopWorkerNow();
}

TEST(WorkerPool, IdleWorkerWaitsUpToASecondAndWarns) {
	Watchdog watchdog(60);
	PoolHarness harness;
	std::mutex timesMutex;
	std::vector<Clock::time_point> callTimes;
	WorkerPoolParameters parameters = poolParameters("Idle", 1, [&](WorkerPoolWorker *) {
		std::lock_guard<std::mutex> lock(timesMutex);
		callTimes.push_back(Clock::now());
		return false;
	});
	WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
	ASSERT_TRUE(waitUntil([&]() {
		std::lock_guard<std::mutex> lock(timesMutex);
		return callTimes.size() >= 2;
	}));
	{
		std::lock_guard<std::mutex> lock(timesMutex);
		// 0.9 rather than 1.0 leaves room for timer granularity.
		EXPECT_GE(std::chrono::duration<double>(callTimes[1] - callTimes[0]).count(), 0.9);
	}
	EXPECT_TRUE(waitUntil([&]() { return countOf(harness.log(), "WARNING: WorkerPool<Idle>: Thread #1 timed out waiting for Condition signal!") >= 1; }));
	pool.stopWorkerNow();
}

TEST(WorkerPool, SignalSentWhileNoWorkerWaitsIsNotLost) {
	Watchdog watchdog(60);
	PoolHarness harness;
	const std::string timedOut = "WorkerPool<Lost>: Thread #1 timed out waiting for Condition signal!";
	std::atomic<int> calls{0}, pending{0}, processed{0};
	std::atomic<size_t> timeOutsWhenProcessed{0};
	std::atomic<bool> inFirstCall{false}, releaseFirstCall{false};
	WorkerPoolParameters parameters = poolParameters("Lost", 1, [&](WorkerPoolWorker *) {
		// The first call holds the only worker inside the handler, so the signal below arrives
		// while no worker is waiting for it.
		if(++calls == 1) {
			inFirstCall = true;
			waitUntil([&]() { return releaseFirstCall.load(); });
			return false;
		}
		if(pending > 0) {
			pending--;
			timeOutsWhenProcessed = countOf(harness.log(), timedOut);
			processed++;
			return true;
		}
		return false;
	});
	WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
	ASSERT_TRUE(waitUntil([&]() { return inFirstCall.load(); }));
	pending++;
	pool.sendWorkerSignal();
	releaseFirstCall = true;
	ASSERT_TRUE(waitUntil([&]() { return processed == 1; }));
	// A count of 0 means the second call came without waiting out the 1 s time-out, so the earlier
	// signal was kept.
	EXPECT_EQ(timeOutsWhenProcessed, 0u) << "the queued item waited for the time-out";
	pool.stopWorkerNow();
}

// A paused worker sleeps in short steps, to see a resume, a quit or a stop
// soon, instead of waiting on the signal, which nobody sends for them.
TEST(WorkerPool, PausedWorkersSleepUntilResumedQuitOrStopped) {
	Watchdog watchdog(180);
	enum Action { RESUME, QUIT, STOP };
	struct Case {
		Action action;
		int pausedMilliseconds;
		bool handlerRuns;
	};
	std::vector<Case> cases = {
		{RESUME, 1300, true},
		{QUIT, 200, true},
		{STOP, 200, false},
	};
	for(const Case &c : cases) {
		// Paused before the store and the pool exist, so the workers start out paused.
		PoolHarness harness(true);
		std::atomic<int> calls{0};
		std::atomic<size_t> timeOutsAtFirstCall{0};
		std::mutex tidsMutex;
		std::vector<long> tids;
		WorkerPoolParameters parameters = poolParameters("Paused", 2, [&](WorkerPoolWorker *) {
			if(calls++ == 0) {
				timeOutsAtFirstCall = workerLines(harness.log(), "Paused", 2, " timed out");
			}
			return false;
		});
		parameters.initializer = [&](WorkerPoolWorker *, void *) {
			std::lock_guard<std::mutex> lock(tidsMutex);
			// The initializer runs on the worker's own thread, so gettid here is that worker's id.
			tids.push_back(syscall(SYS_gettid));
		};
		auto everyWorkerSleeps = [&]() {
			std::lock_guard<std::mutex> lock(tidsMutex);
			size_t sleeping = 0;
			for(long tid : tids) {
				long call = blockingSystemCall(tid);
				// Either call counts as sleeping, depending on how the C library implements its
				// sleep functions.
				sleeping += call == SYS_nanosleep || call == SYS_clock_nanosleep;
			}
			return sleeping == 2;
		};
		WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
		std::this_thread::sleep_for(std::chrono::milliseconds(c.pausedMilliseconds));
		EXPECT_TRUE(waitUntil(everyWorkerSleeps)) << "a paused worker sleeps instead of waiting on the signal";
		EXPECT_EQ(calls, 0) << "action " << c.action;
		EXPECT_EQ(workerLines(harness.log(), "Paused", 2, " timed out"), 0u) << "a paused worker sleeps silently";
		if(c.action == RESUME) {
			harness.status.setIsPaused(false);
		} else if(c.action == QUIT) {
			harness.status.setIsRunning(false);
		} else {
			pool.stopWorkerNow();
		}
		if(c.handlerRuns) {
			ASSERT_TRUE(waitUntil([&]() { return calls > 0; })) << "action " << c.action;
			// The handler ran after the action without any wait having timed out before it.
			EXPECT_EQ(timeOutsAtFirstCall, 0u) << "action " << c.action;
			pool.stopWorkerNow();
		} else {
			// A stop ends both workers without a single handler call.
			ASSERT_TRUE(waitUntil([&]() { return doneLines(harness.log(), "Paused", 2) == 2; }));
			EXPECT_EQ(calls, 0);
		}
		EXPECT_TRUE(waitUntil([&]() { return doneLines(harness.log(), "Paused", 2) == 2; })) << "action " << c.action;
	}
}

TEST(WorkerPool, DrainedStoreEndsEveryWorkerThroughItsDeinitializer) {
	Watchdog watchdog(60);
	PoolHarness harness;
	int poolData = 0;
	int perThread[3] = {0, 0, 0};
	std::atomic<int> calls{0}, initialized{0}, deinitialized{0}, wrongUserdata{0};
	WorkerPoolParameters parameters = poolParameters("Drained", 3, [&](WorkerPoolWorker *worker) {
		calls++;
		// num is 1-based, so it indexes the per-thread slot the initializer set; parent must be
		// filled in.
		if(worker->userdata != &perThread[worker->num - 1] || worker->parent == NULL) {
			wrongUserdata++;
		}
		return false;
	}, &poolData);
	parameters.initializer = [&](WorkerPoolWorker *worker, void *userdata) {
		// The initializer gets the pool's userdata both as its argument and already stored in the
		// worker.
		if(userdata != &poolData || worker->userdata != &poolData) {
			wrongUserdata++;
		}
		// Replaces the worker's userdata with its own slot; the handler sees that slot, while the
		// deinitializer still receives the pool's userdata.
		worker->userdata = &perThread[worker->num - 1];
		initialized++;
	};
	parameters.deinitializer = [&](WorkerPoolWorker *, void *userdata) {
		if(userdata != &poolData) {
			wrongUserdata++;
		}
		deinitialized++;
	};
	{
		WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
		ASSERT_TRUE(waitUntil([&]() { return calls >= 3; }));
		harness.store->setDraining();
		ASSERT_TRUE(waitUntil([&]() { return deinitialized == 3; }));
		int callsAtEnd = calls;
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		// No handler call within 200 ms after every deinitializer has run.
		EXPECT_EQ(calls, callsAtEnd) << "no handler call after the drain";
	}
	EXPECT_EQ(initialized, 3);
	EXPECT_EQ(wrongUserdata, 0);
	std::string log = harness.log();
	EXPECT_EQ(countOf(log, "DEBUG2: WorkerPool<Drained>: Got notification that FrameServer has drained!"), 1u);
	for(int num = 1; num <= 3; num++) {
		EXPECT_EQ(countOf(log, "WorkerPool<Drained>: Thread #" + std::to_string(num) + " Done."), 1u);
	}
	EXPECT_EQ(countOf(log, "WorkerPool<Drained>: Frame server has not finished draining"), 0u);
}

TEST(WorkerPool, DrainedEventAfterAStopComesTooLate) {
	Watchdog watchdog(60);
	enum Order { DRAIN_ONLY, STOP_THEN_DRAIN, STOP_AND_DRAIN_RACE };
	// STOP_THEN_DRAIN expects exactly one too-late line, DRAIN_ONLY none, and the race at most
	// one; in all three, one notification line and one deinitializer call.
	for(Order order : {DRAIN_ONLY, STOP_THEN_DRAIN, STOP_AND_DRAIN_RACE}) {
		PoolHarness harness;
		std::atomic<int> deinitialized{0};
		WorkerPoolParameters parameters = poolParameters("Late", 1, [](WorkerPoolWorker *) { return false; });
		parameters.deinitializer = [&](WorkerPoolWorker *, void *) { deinitialized++; };
		{
			WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
			if(order == STOP_THEN_DRAIN) {
				pool.stopWorkerNow();
				ASSERT_TRUE(waitUntil([&]() { return deinitialized == 1; }));
			}
			if(order == STOP_AND_DRAIN_RACE) {
				// As when the store reports its drain while the owner stops the
				// pool: whichever comes first, the pool ends once.
				std::atomic<bool> go{false};
				std::thread stopper([&]() {
					waitUntil([&]() { return go.load(); });
					pool.stopWorkerNow();
				});
				std::thread reporter([&]() {
					waitUntil([&]() { return go.load(); });
					// The drained event is delivered directly here, without draining the store.
					WorkerPool::frameServerDrainedEvent(&pool);
				});
				go = true;
				stopper.join();
				reporter.join();
			} else {
				WorkerPool::frameServerDrainedEvent(&pool);
			}
			ASSERT_TRUE(waitUntil([&]() { return deinitialized == 1; }));
		}
		std::string log = harness.log();
		size_t tooLate = countOf(log, "DEBUG2: WorkerPool<Late>: frameServerDrainedEvent came in too late! We are no longer running...");
		if(order == STOP_AND_DRAIN_RACE) {
			EXPECT_LE(tooLate, 1u);
		} else {
			EXPECT_EQ(tooLate, order == STOP_THEN_DRAIN ? 1u : 0u);
		}
		EXPECT_EQ(countOf(log, "WorkerPool<Late>: Got notification that FrameServer has drained!"), 1u);
		EXPECT_EQ(countOf(log, "Here be dragons!"), 0u);
	}
}

TEST(WorkerPool, ExceptionInAWorkerStopsTheRunAndFreesThePool) {
	Watchdog watchdog(60);
	struct Case {
		bool emptyHandler;
		std::string lineText;
		int workersThatDie;
	};
	std::vector<Case> cases = {
		{false, "Uncaught exception in worker thread: handler broke", 1},
		{true, "Uncaught exception in worker thread: bad_function_call", 3},
	};
	for(const Case &c : cases) {
		PoolHarness harness;
		std::atomic<int> deinitialized{0};
		std::atomic<bool> thrown{false};
		WorkerPoolParameters parameters = poolParameters("Failing", 3, [&](WorkerPoolWorker *) -> bool {
			// exchange lets exactly one call throw; with a null handler every worker's call throws
			// bad_function_call instead, so all three die.
			if(!thrown.exchange(true)) {
				throw std::runtime_error("handler broke");
			}
			return false;
		});
		if(c.emptyHandler) {
			parameters.handler = NULL;
		}
		parameters.deinitializer = [&](WorkerPoolWorker *, void *) { deinitialized++; };
		{
			WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
			ASSERT_TRUE(waitUntil([&]() { return harness.status.getEmergency(); }));
			ASSERT_TRUE(waitUntil([&]() {
				std::string log = harness.log();
				return countOf(log, "WorkerPool<Failing>: Uncaught exception") == (size_t)c.workersThatDie && doneLines(log, "Failing", 3) == (size_t)(3 - c.workersThatDie);
			}));
			// The dead worker must not have kept the pool's mutex: these would
			// wait for it until their lock attempts time out and throw.
			EXPECT_NO_THROW(pool.sendWorkerSignal());
			EXPECT_NO_THROW(pool.stopWorkerNow());
		}
		// A worker that died skips its deinitializer; only the survivors, which honor the
		// emergency stop, run theirs.
		EXPECT_EQ(deinitialized, 3 - c.workersThatDie);
		std::string log = harness.log();
		EXPECT_EQ(countOf(log, "EMERGENCY: WorkerPool<Failing>: " + c.lineText), (size_t)c.workersThatDie) << log;
		EXPECT_EQ(countOf(log, "EMERGENCY: Status: Initiated Emergency Stop"), 1u);
		EXPECT_EQ(workerLines(log, "Failing", 3, " honoring emergency stop."), (size_t)(3 - c.workersThatDie)) << log;
		EXPECT_EQ(countOf(log, "Here be dragons!"), 0u);
		EXPECT_EQ(countOf(log, "Lock attempt"), 0u);
	}
}

TEST(WorkerPool, DestroyingAPoolNobodyStoppedWarnsAndJoinsEveryWorker) {
	Watchdog watchdog(60);
	PoolHarness harness;
	std::atomic<int> calls{0}, deinitialized{0};
	WorkerPoolParameters parameters = poolParameters("Abandoned", 2, [&](WorkerPoolWorker *) {
		calls++;
		return false;
	});
	parameters.deinitializer = [&](WorkerPoolWorker *, void *) { deinitialized++; };
	{
		WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
		ASSERT_TRUE(waitUntil([&]() { return calls >= 2; }));
	}
	EXPECT_EQ(deinitialized, 2);
	std::string log = harness.log();
	EXPECT_EQ(countOf(log, "CRITICAL: WorkerPool<Abandoned>: Frame server has not finished draining and nobody explicitly told us to stop! Here be dragons!"), 1u);
	// The warning comes after the destruction message, and the destructor still joins both workers
	// and runs their deinitializers.
	EXPECT_LT(log.find("WorkerPool<Abandoned>: WorkerPool object destructing..."), log.find("WorkerPool<Abandoned>: Frame server has not finished"));
}

// A start-up that fails tears down the pools it has started this way: that
// is a stop as planned, and nothing in the log may look like a fault.
TEST(WorkerPool, DestroyingAPoolAfterAFailedStartUpIsQuiet) {
	Watchdog watchdog(60);
	PoolHarness harness;
	std::atomic<int> calls{0}, deinitialized{0};
	WorkerPoolParameters parameters = poolParameters("Unneeded", 2, [&](WorkerPoolWorker *) {
		calls++;
		return false;
	});
	parameters.deinitializer = [&](WorkerPoolWorker *, void *) { deinitialized++; };
	{
		WorkerPool pool(json(), &harness.status, harness.store.get(), &parameters);
		ASSERT_TRUE(waitUntil([&]() { return calls >= 2; }));
		harness.status.setStartUpFailed();
	}
	EXPECT_EQ(deinitialized, 2) << "every worker is joined";
	std::string log = harness.log();
	EXPECT_TRUE(contains(log, "WorkerPool<Unneeded>: WorkerPool object destructing...")) << log;
	EXPECT_FALSE(contains(log, "Here be dragons!")) << log;
	EXPECT_FALSE(contains(log, "EMERGENCY")) << log;
}

TEST(WorkerPool, WorkerDyingWithThePoolLockHeldReleasesIt) {
	Watchdog watchdog(180);
	LogCapture capture(LOG_SEVERITY_INFO);
	// The store gets its own Status, so only the pool's run state is tied up by the stalled log
	// line below.
	Status status(false), storeStatus(false);
	FrameServer store(frameStoreConfig(), &storeStatus, false);
	std::atomic<long> workerTid{0};
	WorkerPoolParameters parameters = poolParameters("Held", 1, [&](WorkerPoolWorker *) {
		workerTid = syscall(SYS_gettid);
		// Returns true every time, so the worker keeps looping and reading the run state with no
		// waits between calls.
		return true;
	});
	WorkerPool pool(json(), &status, &store, &parameters);
	ASSERT_TRUE(waitUntil([&]() { return workerTid != 0; }));
	std::string afterwards;
	{
		StalledLogTarget stalled;
		// Logs under the run state's lock and stalls there, so the worker's
		// next run-state read, made under the pool's lock, times out.
		std::thread holder([&]() { status.setIsPaused(false); });
		// The worker sleeps between its tries for the lock. After the 4 s
		// time-out it blocks on the logger's mutex, which the holder keeps
		// while its line stalls: a futex wait that lasts.
		int blockedPolls = 0;
		bool timedOut = waitUntil([&]() {
			// Needs 20 consecutive samples in a futex wait; any other state resets the count, so a
			// brief futex wait does not pass.
			blockedPolls = blockingSystemCall(workerTid) == SYS_futex ? blockedPolls + 1 : 0;
			return blockedPolls >= 20;
		});
		// Released before the join, since the holder cannot return while its log line is blocked.
		stalled.release();
		holder.join();
		ASSERT_TRUE(timedOut) << "the worker never got to its time-out";
		EXPECT_TRUE(waitUntil([&]() { return status.getEmergency(); }));
		EXPECT_TRUE(waitUntil([&]() { return countOf(stalled.contents(), "EMERGENCY: WorkerPool<Held>: Uncaught exception in worker thread: Break glass!") == 1; })) << stalled.contents();
		// Had the dead worker kept the pool's mutex, these would wait for it
		// until their lock attempts time out and throw.
		EXPECT_NO_THROW(pool.sendWorkerSignal());
		EXPECT_NO_THROW(pool.stopWorkerNow());
		afterwards = stalled.contents();
	}
	// One critical line from the run state's lock and one lock-attempt line for myMutex; none for
	// the pool's self->myMutex, so the pool's lock never timed out.
	EXPECT_EQ(countOf(afterwards, "CRITICAL: Utilities: Status.cpp:"), 1u) << afterwards;
	EXPECT_EQ(countOf(afterwards, "Lock attempt on mutex myMutex"), 1u);
	EXPECT_EQ(countOf(afterwards, "Lock attempt on mutex self->myMutex"), 0u);
}
