/*
 * Serializes threads over SDL mutexes through lockMutex and unlockMutex, which retry a try-lock
 * with back-off, count retrying threads per mutex in waiterCounts and record each thread's holds
 * in holdsOfThisThread; alongside come file lookup, string trimming, setting messages, geometry on
 * OpenCV types, drawing and JSON conversion. A hold is recorded only after the mutex is taken and
 * removed only after SDL releases it, so holdsOfThisThread matches what the thread holds, and
 * lockMutex reads it to choose between trying at once and waiting in line.
 * fileSearchInCommonLocations fills basePath from SDL the first time SDL reports one.
 */
#include "Utilities.h"

#include "Logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// Set by GCC's own macro or by Clang's feature test, so either compiler turns on the lock
// announcements below.
#define KWIMBLY_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KWIMBLY_THREAD_SANITIZER 1
#endif
#endif
#ifdef KWIMBLY_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace Kwimbly {

namespace {

Logger *utilitiesLogger = new Logger("Utilities");
// Stays empty, and SDL is asked again on each search, for as long as SDL returns no base path.
std::string basePath;

const double DEGREES_TO_RADIANS = 0.017453292519943295;
const double RADIANS_TO_DEGREES = 57.29577951308232;

// The steady clock keeps a wall-clock change from stretching or cutting the lock time-out; the
// division truncates to whole milliseconds.
long long monotonicMilliseconds() {
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count() / 1000000;
}

// Keeps log lines short: "src/Utilities.cpp" becomes "Utilities.cpp", and a path with no slash is
// returned whole.
const char *baseName(const char *file) {
	const char *slash = strrchr(file, '/');
	return slash == NULL ? file : slash + 1;
}

const long long LOCK_TIMEOUT_MILLISECONDS = 4000;
const int LOCK_SPIN_ATTEMPTS = 16;
const int LOCK_YIELD_ATTEMPTS = 16;
const long LOCK_FIRST_SLEEP_MICROSECONDS = 10;
const long LOCK_LONGEST_SLEEP_MICROSECONDS = 1000;
// Where a thread that finds others waiting starts: at sleeps of 80 us.
const int LOCK_POLITE_FIRST_ATTEMPT = LOCK_SPIN_ATTEMPTS + LOCK_YIELD_ATTEMPTS + 3;

// A waiter must leave the processor to the holder: on a busy machine, one
// that keeps retrying takes the time the holder needs to finish. A few quick
// retries catch a short critical section; then come yields, then sleeps
// growing to 1 ms.
void waitBeforeRetry(int attempt) {
	// Attempts 0 to 15 retry at once and 16 to 31 yield; from 32 the sleep is 10 us doubled per
	// attempt, so 32 sleeps 10 us, 35 sleeps 80, 38 sleeps 640, and 39 onward would be 1280, cut
	// to 1000.
	if(attempt < LOCK_SPIN_ATTEMPTS) {
		return;
	}
	if(attempt < LOCK_SPIN_ATTEMPTS + LOCK_YIELD_ATTEMPTS) {
		std::this_thread::yield();
		return;
	}
	int doublings = std::min(attempt - LOCK_SPIN_ATTEMPTS - LOCK_YIELD_ATTEMPTS, 7);
	long sleep = std::min(LOCK_FIRST_SLEEP_MICROSECONDS << doublings, LOCK_LONGEST_SLEEP_MICROSECONDS);
	std::this_thread::sleep_for(std::chrono::microseconds(sleep));
}

// A sleeping waiter only sees the mutex free if the holder does not take it
// straight back: a thread that releases a mutex and locks it again at once
// (the capture thread inserting frame after frame, say) would otherwise keep
// it for good. So a thread that finds others waiting waits in line with
// them. Re-locks of a mutex the thread already holds go ahead, and so does
// a thread that holds another lock: while it waited, every waiter on that
// lock would wait too (the frame store's, say, while its listeners take
// their components' mutexes).
const size_t WAITER_COUNT_SLOTS = 64;
// Zero at start as statics; each slot counts the threads currently inside retryLock for the
// mutexes that map to it.
std::atomic<int> waiterCounts[WAITER_COUNT_SLOTS];
// Each thread's own (mutex, count) list; it is empty exactly when the thread holds nothing taken
// through lockMutex, which lockMutex checks.
thread_local std::vector<std::pair<SDL_mutex *, int>> holdsOfThisThread;

// Mutexes that share a slot only make each other's lockers more patient.
std::atomic<int> &waitersOn(SDL_mutex *mutex) {
	// Dividing by the allocation alignment (16 on common 64-bit platforms) keeps neighbouring
	// allocations in different slots before the modulo: a mutex at 0x1010 lands in slot 1.
	return waiterCounts[((uintptr_t)mutex / alignof(std::max_align_t)) % WAITER_COUNT_SLOTS];
}

// Counts the calling thread as a waiter for exactly the life of the object, so the count drops
// again both on return and when tryLock throws.
class WaiterRegistration {
public:
	explicit WaiterRegistration(std::atomic<int> &waiters) : waiters(waiters) { waiters++; }
	~WaiterRegistration() { waiters--; }

private:
	std::atomic<int> &waiters;
};

// Linear scan; the returned pointer points into the vector and stays valid only until the vector
// next grows or shrinks.
int *findHold(SDL_mutex *mutex) {
	for(std::pair<SDL_mutex *, int> &hold : holdsOfThisThread) {
		if(hold.first == mutex) {
			return &hold.second;
		}
	}
	return NULL;
}

// The SDL mutex is recursive, so taking it again only raises the count: one entry per mutex, with
// how many times this thread holds it.
void addHold(SDL_mutex *mutex) {
	int *count = findHold(mutex);
	if(count != NULL) {
		(*count)++;
	} else {
		holdsOfThisThread.push_back({mutex, 1});
	}
}

// Drops the entry when its count reaches zero; a mutex this thread has no entry for changes
// nothing.
void removeHold(SDL_mutex *mutex) {
	for(auto hold = holdsOfThisThread.begin(); hold != holdsOfThisThread.end(); ++hold) {
		if(hold->first == mutex) {
			if(--hold->second == 0) {
				holdsOfThisThread.erase(hold);
			}
			return;
		}
	}
}

bool tryLock(SDL_mutex *mutex) {
	// SDL_TryLockMutex gives 0 when it took the mutex, SDL_MUTEX_TIMEDOUT when another thread
	// holds it and -1 on error; only the error throws, so false means held elsewhere.
	int result = SDL_TryLockMutex(mutex);
	if(result == -1) {
		throw std::runtime_error("Failed to lock mutex.");
	}
	return result != SDL_MUTEX_TIMEDOUT;
}

// ThreadSanitizer leaves try-locks out of its lock-order graph, and every
// lock here is a try-lock, so a build with it would report no inversion
// among them. Such a build therefore also announces each hold as a blocking
// lock of a stand-in address inside the mutex. Elsewhere these do nothing.
#ifdef KWIMBLY_THREAD_SANITIZER
void *lockOrderStandIn(SDL_mutex *mutex) {
	return (char *)mutex + 1;
}

void announceLockWait(SDL_mutex *mutex) {
	// Reentrant, since the same thread may lock a recursive mutex again before unlocking it.
	__tsan_mutex_pre_lock(lockOrderStandIn(mutex), __tsan_mutex_write_reentrant);
}

void announceLockTaken(SDL_mutex *mutex) {
	__tsan_mutex_post_lock(lockOrderStandIn(mutex), __tsan_mutex_write_reentrant, 0);
}

void announceLockAbandoned(SDL_mutex *mutex) {
	// Marks the announced wait as a failed try, so the tool records no hold after a time-out or a
	// thrown error.
	__tsan_mutex_post_lock(lockOrderStandIn(mutex), __tsan_mutex_write_reentrant | __tsan_mutex_try_lock_failed, 0);
}

void announceUnlock(SDL_mutex *mutex) {
	__tsan_mutex_pre_unlock(lockOrderStandIn(mutex), 0);
	__tsan_mutex_post_unlock(lockOrderStandIn(mutex), 0);
}
#else
// Without the tool these compile to nothing, so lockMutex and unlockMutex call them
// unconditionally.
void announceLockWait(SDL_mutex *) {}
void announceLockTaken(SDL_mutex *) {}
void announceLockAbandoned(SDL_mutex *) {}
void announceUnlock(SDL_mutex *) {}
#endif

// Takes the mutex, or gives up after the time-out.
bool retryLock(SDL_mutex *mutex, bool waitsInLine) {
	std::atomic<int> &waiters = waitersOn(mutex);
	// A thread that need not wait in line tries once before counting itself as a waiter, so a free
	// mutex is taken without touching the counter.
	if(!waitsInLine && tryLock(mutex)) {
		return true;
	}
	// Waiting in line skips the spins and yields and starts with an 80 us sleep, giving the
	// threads already waiting the first chance.
	int attempt = waitsInLine ? LOCK_POLITE_FIRST_ATTEMPT : 0;
	WaiterRegistration registration(waiters);
	// Timed from registration; the check follows each failed try, so a thread past 4000 ms still
	// tries once more before giving up.
	long long start = monotonicMilliseconds();
	for(;; attempt++) {
		waitBeforeRetry(attempt);
		if(tryLock(mutex)) {
			return true;
		}
		if(monotonicMilliseconds() - start > LOCK_TIMEOUT_MILLISECONDS) {
			return false;
		}
	}
}

bool isWhiteSpace(char c) {
	// Bytes of 128 and above, such as the parts of a UTF-8 character, never count as white space,
	// and the cast keeps isspace from seeing a negative char.
	unsigned char byte = (unsigned char)c;
	return byte < 128 && isspace(byte);
}

} // namespace

namespace Utilities {

void lockMutex(SDL_mutex *mutex, const char *expression, const char *file, int line) {
	// Read before this thread registers itself, so it counts only other threads waiting on this
	// slot.
	bool waitsInLine = waitersOn(mutex) > 0 && holdsOfThisThread.empty();
	bool taken;
	// Announced before the first try so the tool sees the wait in lock order; every way out pairs
	// it with a taken or abandoned announcement.
	announceLockWait(mutex);
	try {
		taken = retryLock(mutex, waitsInLine);
	} catch(...) {
		announceLockAbandoned(mutex);
		throw;
	}
	if(!taken) {
		announceLockAbandoned(mutex);
		Logger::staticLog("Utilities", LOG_SEVERITY_CRITICAL, "%s:%d: Lock attempt on mutex %s (%p) timed out! No more retries...", baseName(file), line, expression, (void *)mutex);
		throw std::runtime_error("Break glass! Mutex lock timed out; possible deadlock. (This was probably caused by an earlier exception!!!)");
	}
	announceLockTaken(mutex);
	// Recorded only once taken, so a time-out or exception leaves holdsOfThisThread as it was.
	addHold(mutex);
}

void unlockMutex(SDL_mutex *mutex, const char *expression, const char *file, int line) {
	// Announced before SDL releases, so no other thread can take the mutex before the tool has
	// seen this release.
	announceUnlock(mutex);
	if(SDL_UnlockMutex(mutex) != 0) {
		Logger::staticLog("Utilities", LOG_SEVERITY_CRITICAL, "%s:%d: Failed to unlock mutex %s (%p). Error was: %s", baseName(file), line, expression, (void *)mutex, SDL_GetError());
		throw std::runtime_error("Failed to unlock mutex.");
	}
	// Only after a successful release; on failure the hold stays recorded, matching a mutex still
	// held.
	removeHold(mutex);
}

void releaseMutexQuietly(SDL_mutex *mutex) {
	announceUnlock(mutex);
	// A failed release is ignored and its hold stays recorded, so nothing here throws while
	// another exception unwinds.
	if(SDL_UnlockMutex(mutex) == 0) {
		removeHold(mutex);
	}
}

int waitForCondition(SDL_cond *condition, SDL_mutex *mutex, Uint32 timeoutMilliseconds) {
	// SDL_CondWaitTimeout releases the mutex while waiting and retakes it before returning on a
	// signal or time-out, so the hold in holdsOfThisThread stays and only the tool is told of the
	// release and retaking; the retaking is SDL's own blocking lock, with no 4000 ms limit.
	announceUnlock(mutex);
	int result = SDL_CondWaitTimeout(condition, mutex, timeoutMilliseconds);
	announceLockWait(mutex);
	announceLockTaken(mutex);
	return result;
}

SDL_mutex *createMutex(const char *failureMessage) {
	SDL_mutex *mutex = SDL_CreateMutex();
	// The caller's message becomes the exception text.
	if(mutex == NULL) {
		throw std::runtime_error(failureMessage);
	}
	return mutex;
}

// locked is set only after lockMutex returns; if it throws, the constructor fails, no destructor
// runs and nothing is released.
ScopedMutexLock::ScopedMutexLock(SDL_mutex *mutex, const char *expression, const char *file, int line) : mutex(mutex), expression(expression), file(file), line(line), locked(false) {
	lockMutex(mutex, expression, file, line);
	locked = true;
}

ScopedMutexLock::~ScopedMutexLock() noexcept(false) {
	if(locked) {
		// Cleared first, so a release that throws is never attempted twice.
		locked = false;
		// While an exception unwinds, a second one would terminate the process.
		if(std::uncaught_exceptions() > 0) {
			releaseMutexQuietly(mutex);
		} else {
			unlockMutex(mutex, expression, file, line);
		}
	}
}

// Both unlock and lock do nothing when the guard is already in the asked state, so a scope may
// release, retake and still rely on the destructor.
void ScopedMutexLock::unlock() {
	if(locked) {
		locked = false;
		unlockMutex(mutex, expression, file, line);
	}
}

void ScopedMutexLock::lock() {
	if(!locked) {
		lockMutex(mutex, expression, file, line);
		locked = true;
	}
}

bool fileExists(std::string path) {
	// stat follows symbolic links, so a dangling link counts as missing here, unlike
	// fileSystemEntryExists.
	utilitiesLogger->debug2("Checking if \"%s\" exists.", path.c_str());
	struct stat info;
	return stat(path.c_str(), &info) == 0;
}

bool fileSystemEntryExists(std::string path) {
	struct stat info;
	return lstat(path.c_str(), &info) == 0;
}

std::string stringLeftTrim(std::string text) {
	size_t first = 0;
	while(first < text.size() && isWhiteSpace(text[first])) {
		first++;
	}
	return text.substr(first);
}

std::string stringRightTrim(std::string text) {
	size_t end = text.size();
	while(end > 0 && isWhiteSpace(text[end - 1])) {
		end--;
	}
	return text.substr(0, end);
}

std::string stringTrim(std::string text) {
	// Left then right: "  a b \n" gives "a b", inner white space stays, and all white space gives
	// "".
	return stringRightTrim(stringLeftTrim(text));
}

bool stringEndsWith(std::string text, std::string suffix) {
	// A negative difference means the suffix is longer than the text; otherwise the tail from that
	// offset is compared, so an empty suffix always matches.
	int32_t difference = (int32_t)text.length() - (int32_t)suffix.length();
	if(difference < 0) {
		return false;
	}
	return text.compare((size_t)difference, std::string::npos, suffix) == 0;
}

std::string fileSearchInCommonLocations(std::string relativePath) {
	if(basePath.empty()) {
		char *sdlBasePath = SDL_GetBasePath();
		if(sdlBasePath != NULL) {
			basePath = sdlBasePath;
			SDL_free(sdlBasePath);
			utilitiesLogger->debug3("SDL Reports Data Path: %s", basePath.c_str());
		}
	}

	std::list<std::string> bases;
	if(!basePath.empty()) {
		// A base ending in a bin folder also yields its prefixes: "/opt/k/usr/bin/" ends with
		// "usr/bin/" and "bin/", adding "/opt/k/" and then "/opt/k/usr/" before the base itself.
		for(std::string ending : {"usr/local/bin/", "usr/bin/", "bin/"}) {
			if(stringEndsWith(basePath, ending)) {
				bases.push_back(basePath.substr(0, basePath.length() - ending.length()));
			}
		}
		bases.push_back(basePath);
	}
	// The working directory and the root come last, and are searched even when SDL gives no base
	// path.
	bases.push_back("./");
	bases.push_back("/");

	for(const std::string &base : bases) {
		utilitiesLogger->debug3("=== Searching BASE: %s", base.c_str());
		// Candidates run from most to least specific: with base "./" and path "x" the first is
		// "./usr/local/share/kwimbly/x" and the last "./x"; the first that stat finds is returned.
		for(std::string middle : {"usr/local/", "usr/", ""}) {
			utilitiesLogger->debug3("== Searching 2nd: %s", middle.c_str());
			for(std::string dataFolder : {"share/kwimbly/", ""}) {
				utilitiesLogger->debug3("= Searching 3rd: %s", dataFolder.c_str());
				std::string candidate = base + middle + dataFolder + relativePath;
				utilitiesLogger->debug4("TEST PATH: %s", candidate.c_str());
				if(fileExists(candidate)) {
					return candidate;
				}
			}
		}
	}
	// Empty means not found; the callers test for it.
	return "";
}

namespace {

// The path itself when it exists (unless searchOnly), else the first match in
// the common locations, else "".
std::string findFilePath(std::string path, bool searchOnly) {
	if(!searchOnly && fileExists(path)) {
		return path;
	}
	return fileSearchInCommonLocations(path);
}

} // namespace

std::string resolveFilePathOrThrow(std::string path, bool searchOnly) {
	std::string found = findFilePath(path, searchOnly);
	if(!found.empty()) {
		return found;
	}
	// Logged here because the thrown message names no path.
	utilitiesLogger->error("Could not find \"%s\"!", path.c_str());
	throw std::runtime_error("File or directory does not exist.");
}

std::string resolveConfiguredFilePathOrThrow(std::string path, const std::string &keyPath) {
	std::string found = findFilePath(path, false);
	if(found.empty()) {
		throw std::runtime_error(settingMessage(keyPath, "File or directory does not exist: \"" + path + "\""));
	}
	return found;
}

std::string settingMessage(const std::string &setting, const std::string &message) {
	return "(" + setting + ") " + message;
}

std::string unreadableModelMessage(const std::string &keyPath, const std::string &path, const std::string &model, const std::string &reason) {
	std::string oneLine;
	std::istringstream lines(reason);
	std::string line;
	// Each line is trimmed and blank ones dropped, then joined by single spaces: "bad\n\n  magic
	// \n" becomes "bad magic".
	while(std::getline(lines, line)) {
		line = stringTrim(line);
		if(!line.empty()) {
			oneLine += (oneLine.empty() ? "" : " ") + line;
		}
	}
	return settingMessage(keyPath, "\"" + path + "\" is not " + model + ": " + oneLine);
}

double normalize(double value, double max) {
	// Multiplies by the reciprocal: normalize(50, 200) is 0.25, and a max of 0 gives an infinite
	// or NaN result, not an exception.
	return (1.0 / max) * value;
}

cv::Rect2d scaleRect(cv::Rect2d rect, double scale) {
	return cv::Rect2d(rect.x * scale, rect.y * scale, rect.width * scale, rect.height * scale);
}

cv::Rect2d scaleRectFromCenter(cv::Rect2d rect, double scale) {
	// The centre stays put: (10, 10, 20, 20) scaled by 2 gives (0, 0, 40, 40), both centred on
	// (20, 20).
	double newWidth = scale * rect.width;
	double newHeight = scale * rect.height;
	double newX = (rect.width - newWidth) * 0.5 + rect.x;
	double newY = (rect.height - newHeight) * 0.5 + rect.y;
	return cv::Rect2d(newX, newY, newWidth, newHeight);
}

cv::Point2d centerRect(cv::Rect2d rect) {
	return cv::Point2d(0.5 * rect.width + rect.x, 0.5 * rect.height + rect.y);
}

cv::Point2d averagePoints(const std::list<cv::Point2d> &points) {
	// Each point is weighted before summing; an empty list skips the loop and gives (0, 0).
	double factor = 1.0 / (double)points.size();
	cv::Point2d sum(0.0, 0.0);
	for(const cv::Point2d &point : points) {
		sum.x += factor * point.x;
		sum.y += factor * point.y;
	}
	return sum;
}

double lerp(double a, double b, double t) {
	return (b - a) * t + a;
}

double distance2d(cv::Point2d a, cv::Point2d b) {
	return std::sqrt(std::pow(a.y - b.y, 2.0) + std::pow(a.x - b.x, 2.0));
}

double distance3d(cv::Point3d a, cv::Point3d b) {
	return std::sqrt(std::pow(a.y - b.y, 2.0) + std::pow(a.x - b.x, 2.0) + std::pow(a.z - b.z, 2.0));
}

double degreesToRadians(double degrees) {
	return degrees * DEGREES_TO_RADIANS;
}

double radiansToDegrees(double radians, bool wrap) {
	double degrees = radians * RADIANS_TO_DEGREES;
	// Only lifts negative angles by whole turns, so -90 becomes 270; values of 360 and above are
	// left as they are.
	while(wrap && degrees < 0.0) {
		degrees += 360.0;
	}
	return degrees;
}

cv::Vec3d rotationMatrixToEulerAngles(cv::Mat R, bool degrees, bool reduceToPlusMinus180) {
	// sy is the absolute cosine of the y angle for R = Rz * Ry * Rx; at zero (y at plus or minus
	// 90 degrees) x and z cannot be told apart, so z is set to 0 and x carries the whole turn.
	double sy = std::sqrt(R.at<double>(0, 0) * R.at<double>(0, 0) + R.at<double>(1, 0) * R.at<double>(1, 0));
	double x, y, z;
	if(sy > 0.0) {
		x = std::atan2(R.at<double>(2, 1), R.at<double>(2, 2));
		y = std::atan2(-R.at<double>(2, 0), sy);
		z = std::atan2(R.at<double>(1, 0), R.at<double>(0, 0));
	} else {
		x = std::atan2(-R.at<double>(1, 2), R.at<double>(1, 1));
		y = std::atan2(-R.at<double>(2, 0), sy);
		z = 0.0;
	}
	cv::Vec3d angles(x, y, z);
	if(!degrees) {
		return angles;
	}
	// Each angle is lifted into [0, 360) and, when asked, those above 180 are brought down: -30
	// degrees becomes 330, then -30 again.
	for(int i = 0; i < 3; i++) {
		angles[i] *= RADIANS_TO_DEGREES;
		while(angles[i] < 0.0) {
			angles[i] += 360.0;
		}
		if(reduceToPlusMinus180 && angles[i] > 180.0) {
			angles[i] -= 360.0;
		}
	}
	return angles;
}

double rotationMatrixAngleDifference(cv::Mat A, cv::Mat B) {
	cv::Mat M = A.t() * B;
	// Rounding can lift the trace of two nearly equal rotations a hair above
	// 3, its largest value; folded, that would read as 90 degrees apart.
	double t = std::min(cv::trace(M)[0], 3.0);
	// Identical rotations give a trace of 3, folded to 1, so acos gives 0 degrees.
	while(t > 1.0) {
		t -= 2.0;
	}
	while(t < -1.0) {
		t += 2.0;
	}
	return std::acos(t) * 0.5 * RADIANS_TO_DEGREES;
}

cv::Mat generateCameraMatrix(double focalLength, cv::Point2d center) {
	// Pinhole intrinsics with one focal length for both axes, no skew, and the principal point at
	// center.
	return (cv::Mat_<double>(3, 3) << focalLength, 0, center.x, 0, focalLength, center.y, 0, 0, 1);
}

bool rayPlaneIntersection(cv::Vec3d &intersection, cv::Point3d rayOrigin, cv::Vec3d rayVector, cv::Point3d planePoint, cv::Vec3d planeNormal) {
	// The unit direction makes s below a distance along the ray; a zero vector leaves d zero, and
	// the zero denominator then returns false.
	double length = cv::norm(rayVector);
	// Divide each component: cv::Vec's operator/ multiplies by the reciprocal,
	// which can move the intersection by an ulp.
	cv::Vec3d d(0.0, 0.0, 0.0);
	if(length != 0.0) {
		d = cv::Vec3d(rayVector[0] / length, rayVector[1] / length, rayVector[2] / length);
	}
	// Zero when the ray runs parallel to the plane or has no direction; intersection is then left
	// untouched.
	double denominator = planeNormal.dot(d);
	if(denominator == 0.0) {
		return false;
	}
	cv::Vec3d origin(rayOrigin.x, rayOrigin.y, rayOrigin.z);
	cv::Vec3d point(planePoint.x, planePoint.y, planePoint.z);
	// s may be negative, so a plane behind the origin still counts: origin (0, 0, 0), ray (0, 0,
	// 2) and a plane through (0, 0, 5) with normal (0, 0, 1) give s 5 and (0, 0, 5).
	double s = (planeNormal.dot(point) - planeNormal.dot(origin)) / denominator;
	intersection = cv::Vec3d(s * d[0] + rayOrigin.x, s * d[1] + rayOrigin.y, s * d[2] + rayOrigin.z);
	return true;
}

cv::Mat eulerAnglesToRotationMatrix(cv::Vec3d angles, bool degrees) {
	double x = angles[0], y = angles[1], z = angles[2];
	if(degrees) {
		x *= DEGREES_TO_RADIANS;
		y *= DEGREES_TO_RADIANS;
		z *= DEGREES_TO_RADIANS;
	}
	cv::Mat Rx = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, std::cos(x), -std::sin(x), 0, std::sin(x), std::cos(x));
	cv::Mat Ry = (cv::Mat_<double>(3, 3) << std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y));
	cv::Mat Rz = (cv::Mat_<double>(3, 3) << std::cos(z), -std::sin(z), 0, std::sin(z), std::cos(z), 0, 0, 0, 1);
	// Applies x first, then y, then z; rotationMatrixToEulerAngles decomposes this same order.
	return (Rz * Ry) * Rx;
}

TimeIntervalComparison timeIntervalCompare(double aStart, double aEnd, double bStart, double bEnd) {
	if(aStart > aEnd || bStart > bEnd) {
		throw std::invalid_argument("Cannot perform time comparison if startTime comes after endTime.");
	}
	TimeIntervalComparison comparison;
	// Touching ends count as overlap: A [0, 3] and B [3, 10] give doesAEndBeforeB false and
	// doesAOccurDuringB true.
	comparison.doesAEndBeforeB = aEnd < bStart;
	comparison.doesAOccurBeforeB = aStart < bStart;
	comparison.doesAOccurDuringB = (aStart >= bStart || aEnd >= bStart) && (aStart < bEnd || aEnd < bEnd);
	comparison.doesAOccurAfterB = aEnd > bEnd;
	comparison.doesAStartAfterB = aStart > bEnd;
	return comparison;
}

void drawCrossMarker(cv::Mat image, cv::Point2d point, cv::Scalar color, int halfLength, int thickness) {
	// Two lines of 2 * halfLength pixels crossing at the rounded point.
	cv::line(image, cv::Point(cvRound(point.x), cvRound(point.y - halfLength)), cv::Point(cvRound(point.x), cvRound(point.y + halfLength)), color, thickness, cv::LINE_AA, 0);
	cv::line(image, cv::Point(cvRound(point.x - halfLength), cvRound(point.y)), cv::Point(cvRound(point.x + halfLength), cvRound(point.y)), color, thickness, cv::LINE_AA, 0);
}

void drawText(cv::Mat image, std::string text, cv::Point origin, cv::Scalar color, double scale, double shadowOffsetX, double shadowOffsetY, double shadowColorFactor) {
	double fontScale = scale * 0.75;
	int thickness = (int)std::ceil(scale);
	// The shadow offset scales with the text, and the shadow is drawn first, in color times
	// shadowColorFactor, so the text covers it.
	cv::Point shadowOrigin = origin + cv::Point((int)std::lround(scale * shadowOffsetX), (int)std::lround(scale * shadowOffsetY));
	cv::putText(image, text, shadowOrigin, cv::FONT_HERSHEY_DUPLEX, fontScale, color * shadowColorFactor, thickness, cv::LINE_AA, false);
	cv::putText(image, text, origin, cv::FONT_HERSHEY_DUPLEX, fontScale, color, thickness, cv::LINE_AA, false);
}

cv::Size getTextSize(std::string text, double scale, int *baseline) {
	// Same font, scale and thickness as drawText, so the size matches drawn text; the shadow
	// offset is not included.
	return cv::getTextSize(text, cv::FONT_HERSHEY_DUPLEX, scale * 0.75, (int)std::ceil(scale), baseline);
}

void drawRotatedRectOutline(cv::Mat image, cv::RotatedRect rect, cv::Scalar color, int thickness) {
	cv::Point2f corners[4];
	rect.points(corners);
	for(int i = 0; i < 4; i++) {
		cv::Point from(cvRound(corners[i].x), cvRound(corners[i].y));
		// (i + 1) % 4 closes the outline from the fourth corner back to the first.
		cv::Point to(cvRound(corners[(i + 1) % 4].x), cvRound(corners[(i + 1) % 4].y));
		cv::line(image, from, to, color, thickness, cv::LINE_8, 0);
	}
}

cv::Scalar scalarColorFromJSONArray(json jsonArray) {
	if(!jsonArray.is_array() || jsonArray.size() != 3) {
		throw std::invalid_argument("jsonArray must be an array with three ints");
	}
	// Channels in the array's order with the fourth left 0; only integers pass, so 1.5 or 256
	// throws.
	cv::Scalar color(0, 0, 0, 0);
	for(int i = 0; i < 3; i++) {
		const json &element = jsonArray[i];
		if(!element.is_number_integer() || element < 0 || element > 255) {
			throw std::invalid_argument("color scalar must be three ints between 0-255, but jsonArray contains an element which is not a valid number");
		}
		color[i] = element.get<double>();
	}
	return color;
}

cv::Point3d point3dFromJSONArray(json jsonArray) {
	if(!jsonArray.is_array() || jsonArray.size() != 3) {
		throw std::invalid_argument("jsonArray must be an array with three numbers");
	}
	// Any JSON number, integer or floating, is accepted.
	for(const json &element : jsonArray) {
		if(!element.is_number()) {
			throw std::invalid_argument("Point3d must be an array of three numbers, but jsonArray contains an element which is not a valid number");
		}
	}
	return cv::Point3d(jsonArray[0].get<double>(), jsonArray[1].get<double>(), jsonArray[2].get<double>());
}

cv::Scalar scalarColorFromJSONString(std::string jsonString) {
	// Malformed text throws the library's parse error before the array checks run.
	return scalarColorFromJSONArray(json::parse(jsonString));
}

json parseJSON(const std::string &text, int maxNestingDepth) {
	// Counts nesting without parsing: brackets inside strings, escaped quotes included, are
	// skipped, and a closer at depth 0 is ignored so the real parse reports it.
	int depth = 0;
	bool inString = false, escaped = false;
	for(size_t at = 0; at < text.size(); at++) {
		char c = text[at];
		if(inString) {
			if(escaped) {
				escaped = false;
			} else if(c == '\\') {
				escaped = true;
			} else if(c == '"') {
				inString = false;
			}
		} else if(c == '"') {
			inString = true;
		} else if(c == '[' || c == '{') {
			if(++depth > maxNestingDepth) {
				// The position is 1-based: with a limit of 2, "[[[" fails at the third bracket,
				// position 3.
				throw json::parse_error::create(101, at + 1, "syntax error while parsing value - arrays and objects nested deeper than " + std::to_string(maxNestingDepth) + " levels", nullptr);
			}
		} else if((c == ']' || c == '}') && depth > 0) {
			depth--;
		}
	}
	// Only the depth is checked above; every other syntax error comes from json::parse.
	return json::parse(text);
}

json scalarColorToJSONArray(cv::Scalar color) {
	// The cast truncates, so 12.7 becomes 12, and the fourth channel is dropped;
	// scalarColorFromJSONArray reads the result back.
	return json::array({(int)color[0], (int)color[1], (int)color[2]});
}

} // namespace Utilities

} // namespace Kwimbly
