/*
 * Tests the Utilities locking macros, string trimming and suffix checks, file existence and
 * search, path resolution and the JSON nesting limit. Lock tests probe a mutex from a second
 * thread, since the thread holding an SDL mutex could take it again. MutexHolder keeps a mutex
 * busy on its own thread for a set time. File tests build trees in a TemporaryDirectory, and the
 * search order is read back from the TEST PATH lines of a DEBUG4 log.
 */
#include "TestSupport.h"
#include "Utilities.h"

#include <SDL2/SDL.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <sched.h>
#include <time.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace Kwimbly;
using KwimblyTest::LogCapture;
using KwimblyTest::TemporaryDirectory;

namespace {

// Holds a mutex on another thread for a given time, or until released.
class MutexHolder {
public:
	// The thread locks, raises the flag, then holds until the time runs out or release is called.
	MutexHolder(SDL_mutex *mutex, int milliseconds) : thread([this, mutex, milliseconds]() {
		SDL_LockMutex(mutex);
		locked = true;
		auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
		while(!released && std::chrono::steady_clock::now() < until) {
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		SDL_UnlockMutex(mutex);
	}) {
		// The constructor returns only once the mutex is held, so the test's next lock really has
		// to wait.
		while(!locked) {
			std::this_thread::yield();
		}
	}
	// Joining waits out the full hold unless release was called.
	~MutexHolder() { thread.join(); }
	void release() { released = true; }

private:
	// Declared before thread, so both flags exist before the thread starts using them.
	std::atomic<bool> locked{false}, released{false};
	std::thread thread;
};

double threadProcessorSeconds() {
	timespec now;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	// Processor time used by this thread alone; 1 s and 500000000 ns give 1.5.
	return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

class WorkingDirectory {
public:
	explicit WorkingDirectory(const std::string &path) {
		char buffer[4096];
		// Kept so the destructor can restore it, so the test's chdir does not carry over into
		// later tests.
		previous = getcwd(buffer, sizeof(buffer));
		EXPECT_EQ(chdir(path.c_str()), 0);
	}
	~WorkingDirectory() { EXPECT_EQ(chdir(previous.c_str()), 0); }

private:
	std::string previous;
};

std::vector<std::string> testedPaths(const std::string &log) {
	std::vector<std::string> paths;
	std::istringstream lines(log);
	std::string line, marker = "TEST PATH: ";
	while(std::getline(lines, line)) {
		size_t at = line.find(marker);
		if(at != std::string::npos) {
			// Keeps the rest of each line after the marker, in log order.
			paths.push_back(line.substr(at + marker.size()));
		}
	}
	return paths;
}

} // namespace

TEST(UtilitiesLocks, RecursiveHoldMustBeReleasedAsOftenAsTaken) {
	SDL_mutex *mutex = SDL_CreateMutex();
	LOCK_MUTEX(mutex);
	LOCK_MUTEX(mutex);
	auto otherThreadGetsIt = [mutex]() {
		bool got = false;
		std::thread([&]() {
			got = SDL_TryLockMutex(mutex) == 0;
			if(got) {
				SDL_UnlockMutex(mutex);
			}
		}).join();
		return got;
	};
	// Taken twice, so one release still leaves it held.
	UNLOCK_MUTEX(mutex);
	EXPECT_FALSE(otherThreadGetsIt());
	UNLOCK_MUTEX(mutex);
	EXPECT_TRUE(otherThreadGetsIt());
	SDL_DestroyMutex(mutex);
}

TEST(UtilitiesLocks, ScopedLockReleasesOnEveryExit) {
	SDL_mutex *mutex = Utilities::createMutex();
	auto otherThreadGetsIt = [mutex]() {
		bool got = false;
		std::thread([&]() {
			got = SDL_TryLockMutex(mutex) == 0;
			if(got) {
				SDL_UnlockMutex(mutex);
			}
		}).join();
		return got;
	};
	{
		SCOPED_LOCK(guard, mutex);
		EXPECT_FALSE(otherThreadGetsIt());
		// Released early; the mutex is still free after leaving the scope.
		guard.unlock();
		EXPECT_TRUE(otherThreadGetsIt());
	}
	EXPECT_TRUE(otherThreadGetsIt());
	// Unwinding from a throw must release the guard too.
	try {
		SCOPED_LOCK(guard, mutex);
		throw std::runtime_error("thrown while holding");
	} catch(std::runtime_error &) {
	}
	EXPECT_TRUE(otherThreadGetsIt());
	SDL_DestroyMutex(mutex);
}

TEST(UtilitiesLocks, WaiterTakesTheMutexOnceTheHolderReleasesIt) {
	SDL_mutex *mutex = SDL_CreateMutex();
	auto start = std::chrono::steady_clock::now();
	{
		// Held for 500 ms; the check allows 450 ms for timer slack.
		MutexHolder holder(mutex, 500);
		LOCK_MUTEX(mutex);
		UNLOCK_MUTEX(mutex);
	}
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
	SDL_DestroyMutex(mutex);
}

TEST(UtilitiesLocks, GivesUpAfterFourSecondsNamingTheSite) {
	LogCapture capture(LOG_SEVERITY_INFO);
	SDL_mutex *mutex = SDL_CreateMutex();
	// Held until the waiter has given up, however long that takes on a busy machine.
	MutexHolder holder(mutex, 60000);
	auto start = std::chrono::steady_clock::now();
	// The line of the LOCK_MUTEX below, which the timeout message names together with the file,
	// the mutex expression and its address.
	int line = __LINE__ + 2;
	try {
		LOCK_MUTEX(mutex);
		FAIL() << "took a mutex that another thread holds";
	} catch(std::runtime_error &e) {
		EXPECT_STREQ(e.what(), "Break glass! Mutex lock timed out; possible deadlock. (This was probably caused by an earlier exception!!!)");
	}
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
	// Lets the holder's thread end now instead of after 60 s, before the destructor joins it.
	holder.release();
	char expected[256];
	snprintf(expected, sizeof(expected), "CRITICAL: Utilities: UtilitiesTest.cpp:%d: Lock attempt on mutex mutex (%p) timed out! No more retries...", line, (void *)mutex);
	EXPECT_NE(capture.contents().find(expected), std::string::npos) << capture.contents();
}

// Waiters must leave the processor to the holder: here every core is kept
// busy, and the holder keeps the mutex until it has had half a second of
// processor time, while eight waiters per core want the mutex. A waiter that
// spun would get about as much processor time as the holder meanwhile; one
// that sleeps between its tries gets a small part of it. On a machine busy
// enough to starve the holder for 4 s, a waiter's attempt times out and it
// tries again: the processor time it took counts all the same.
TEST(UtilitiesLocks, WaitersOnABusyMachineLeaveTheProcessorToTheHolder) {
	cpu_set_t affinity;
	ASSERT_EQ(sched_getaffinity(0, sizeof(affinity), &affinity), 0);
	// The cores this process may run on, with one spinning thread per core.
	int cores = CPU_COUNT(&affinity);
	const double holderSeconds = 0.5;
	SDL_mutex *mutex = Utilities::createMutex();
	std::atomic<bool> stop{false}, held{false};
	std::atomic<int> taken{0};
	std::mutex mostMutex;
	double mostWaiterSeconds = 0.0;

	std::vector<std::thread> busy;
	for(int i = 0; i < cores; i++) {
		busy.emplace_back([&stop]() {
			// volatile keeps the compiler from removing the loop.
			volatile unsigned long spins = 0;
			while(!stop) {
				spins = spins + 1;
			}
		});
	}
	std::thread holder([&]() {
		SCOPED_LOCK(guard, mutex);
		held = true;
		// The holder counts its own processor time, not wall time, so starvation by the busy
		// threads only lengthens the hold.
		double start = threadProcessorSeconds();
		while(threadProcessorSeconds() - start < holderSeconds) {
		}
	});
	// Waiters start only once the holder has the mutex, so each one must wait.
	while(!held) {
		std::this_thread::yield();
	}
	std::vector<std::thread> waiters;
	for(int i = 0; i < 8 * cores; i++) {
		waiters.emplace_back([&]() {
			double start = threadProcessorSeconds();
			// A timed-out attempt throws runtime_error, and the waiter retries until it gets the
			// mutex.
			for(bool got = false; !got;) {
				try {
					SCOPED_LOCK(guard, mutex);
					got = true;
				} catch(std::runtime_error &) {
				}
			}
			double spent = threadProcessorSeconds() - start;
			taken++;
			std::lock_guard<std::mutex> lock(mostMutex);
			mostWaiterSeconds = std::max(mostWaiterSeconds, spent);
		});
	}
	holder.join();
	for(std::thread &waiter : waiters) {
		waiter.join();
	}
	// The spinning threads stop only after every waiter is done, so the machine stays busy
	// throughout.
	stop = true;
	for(std::thread &thread : busy) {
		thread.join();
	}
	EXPECT_EQ(taken, 8 * cores);
	// The worst waiter must stay under 0.25 s, half the holder's 0.5 s.
	EXPECT_LT(mostWaiterSeconds, holderSeconds / 2) << "a waiter took processor time from the holder";
	SDL_DestroyMutex(mutex);
}

TEST(UtilitiesStrings, Trims) {
	struct Case {
		std::string text, left, right, both;
	};
	// Space, tab, newline, \v, \f and \r are trimmed; the byte 0xA0 is not, and inner spaces are
	// kept.
	std::vector<Case> cases = {
		{" \tbare text \n", "bare text \n", " \tbare text", "bare text"},
		{"   ", "", "", ""},
		{"", "", "", ""},
		{"a  b", "a  b", "a  b", "a  b"},
		{"\v\f\rx\r", "x\r", "\v\f\rx", "x"},
		{"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
	};
	for(const Case &c : cases) {
		EXPECT_EQ(Utilities::stringLeftTrim(c.text), c.left);
		EXPECT_EQ(Utilities::stringRightTrim(c.text), c.right);
		EXPECT_EQ(Utilities::stringTrim(c.text), c.both);
	}
}

TEST(UtilitiesStrings, EndsWith) {
	struct Case {
		std::string text, suffix;
		bool expected;
	};
	// A suffix longer than the text gives false, and an empty suffix matches anything.
	std::vector<Case> cases = {
		{"bin/", "usr/local/bin/", false},
		{"usr/bin/", "usr/bin/", true},
		{"/usr/bin/", "usr/bin/", true},
		{"/usr/local/bin/", "usr/bin/", false},
		{"anything", "", true},
		{"", "", true},
	};
	for(const Case &c : cases) {
		EXPECT_EQ(Utilities::stringEndsWith(c.text, c.suffix), c.expected) << c.text << " / " << c.suffix;
	}
}

TEST(UtilitiesFiles, ExistenceOfFilesDirectoriesAndLinks) {
	TemporaryDirectory directory;
	KwimblyTest::writeFile(directory.file("file"), "x");
	ASSERT_EQ(symlink("file", directory.file("link").c_str()), 0);
	ASSERT_EQ(symlink("nothing", directory.file("dangling").c_str()), 0);
	EXPECT_TRUE(Utilities::fileExists(directory.path()));
	EXPECT_TRUE(Utilities::fileExists(directory.file("file")));
	EXPECT_TRUE(Utilities::fileExists(directory.file("link")));
	// fileExists follows the link, so a dangling one counts as missing, while
	// fileSystemEntryExists sees the link itself.
	EXPECT_FALSE(Utilities::fileExists(directory.file("dangling")));
	EXPECT_FALSE(Utilities::fileExists(directory.file("missing")));
	EXPECT_TRUE(Utilities::fileSystemEntryExists(directory.file("dangling")));
	EXPECT_FALSE(Utilities::fileSystemEntryExists(directory.file("missing")));
}

TEST(UtilitiesFiles, SearchTriesEveryCandidateInOrder) {
	char *sdlBasePath = SDL_GetBasePath();
	ASSERT_NE(sdlBasePath, nullptr);
	std::string base = sdlBasePath;
	SDL_free(sdlBasePath);
	// The expected order below holds for a base that does not end in bin/.
	ASSERT_FALSE(Utilities::stringEndsWith(base, "bin/")) << "the test binary is expected in the build tree";

	LogCapture capture(LOG_SEVERITY_DEBUG4);
	EXPECT_EQ(Utilities::fileSearchInCommonLocations("no-such-kwimbly-file.json"), "");
	std::vector<std::string> expected;
	// 3 bases, 3 middles and 2 folders give 18 candidates, all tried in this nested order.
	for(std::string b : {base, std::string("./"), std::string("/")}) {
		for(std::string middle : {"usr/local/", "usr/", ""}) {
			for(std::string folder : {"share/kwimbly/", ""}) {
				expected.push_back(b + middle + folder + "no-such-kwimbly-file.json");
			}
		}
	}
	EXPECT_EQ(testedPaths(capture.contents()), expected);
}

TEST(UtilitiesFiles, ResolvePrefersTheGivenPathThenSearches) {
	TemporaryDirectory directory;
	KwimblyTest::writeFile(directory.file("config.json"), "{}");
	ASSERT_EQ(mkdir(directory.file("share").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(directory.file("share/kwimbly").c_str(), 0755), 0);
	KwimblyTest::writeFile(directory.file("share/kwimbly/config.json"), "{}");
	KwimblyTest::writeFile(directory.file("share/kwimbly/only-installed.json"), "{}");
	WorkingDirectory inside(directory.path());

	// With false, an existing given path is returned unchanged; with true, the share/kwimbly copy
	// found by the search wins; a file found only under share/kwimbly is still found with false.
	EXPECT_EQ(Utilities::resolveFilePathOrThrow("config.json", false), "config.json");
	EXPECT_EQ(Utilities::resolveFilePathOrThrow("config.json", true), "./share/kwimbly/config.json");
	EXPECT_EQ(Utilities::resolveFilePathOrThrow("only-installed.json", false), "./share/kwimbly/only-installed.json");

	// Capturing starts here, so only the failing call's log is checked.
	LogCapture capture(LOG_SEVERITY_INFO);
	try {
		Utilities::resolveFilePathOrThrow("missing.json", false);
		FAIL() << "resolved a missing file";
	} catch(std::runtime_error &e) {
		EXPECT_STREQ(e.what(), "File or directory does not exist.");
	}
	EXPECT_NE(capture.contents().find("ERROR: Utilities: Could not find \"missing.json\"!"), std::string::npos);
}

TEST(UtilitiesJSON, NestingDeeperThanTheLimitIsAParseError) {
	auto nested = [](int depth, const std::string &open, const std::string &close) {
		std::string text;
		for(int i = 0; i < depth; i++) {
			text += open;
		}
		for(int i = 0; i < depth; i++) {
			text += close;
		}
		return text;
	};
	// At the limit the document still parses: N nested arrays dump to 2N brackets.
	EXPECT_EQ(Utilities::parseJSON(nested(Utilities::JSON_MAX_NESTING_DEPTH, "[", "]")).dump().size(), (size_t)Utilities::JSON_MAX_NESTING_DEPTH * 2);
	// Brackets inside strings, escaped quotes included, do not nest.
	std::string brackets(1000, '[');
	EXPECT_EQ(Utilities::parseJSON("{\"a\\\"" + brackets + "\": \"" + brackets + "\"}").size(), 1u);

	// One level over the limit, deep objects, and deep arrays that are never closed are all
	// refused for depth, the last before its missing brackets are ever reached.
	for(std::string text : {nested(Utilities::JSON_MAX_NESTING_DEPTH + 1, "[", "]"), nested(100000, "{\"a\":", "}"), nested(100000, "[", "")}) {
		try {
			Utilities::parseJSON(text);
			FAIL() << "parsed a document nested too deeply";
		} catch(json::parse_error &e) {
			EXPECT_NE(std::string(e.what()).find("[json.exception.parse_error.101] parse error at byte"), std::string::npos) << e.what();
			EXPECT_NE(std::string(e.what()).find("nested deeper than 256 levels"), std::string::npos) << e.what();
		}
	}
	// A truncated document is still an ordinary parse error.
	EXPECT_THROW(Utilities::parseJSON("{ \"unterminated\": "), json::parse_error);
}
