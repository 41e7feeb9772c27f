#pragma once

#include <SDL2/SDL.h>
#include <list>
// With the JSON library's diagnostics (see CMakeLists.txt), g++ 12 takes the
// library's own code for out-of-bounds accesses; our code keeps the warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop
#include <opencv2/core.hpp>
#include <string>

namespace Kwimbly {

using json = nlohmann::json;

// Every mutex but the logger's is taken through these, so that a stuck lock
// names its site in the log instead of hanging the process.
#define LOCK_MUTEX(mutex) ::Kwimbly::Utilities::lockMutex((mutex), #mutex, __FILE__, __LINE__)
#define UNLOCK_MUTEX(mutex) ::Kwimbly::Utilities::unlockMutex((mutex), #mutex, __FILE__, __LINE__)
// Holds the mutex until the end of the enclosing scope, exceptions included.
#define SCOPED_LOCK(guardName, mutex) ::Kwimbly::Utilities::ScopedMutexLock guardName((mutex), #mutex, __FILE__, __LINE__)

struct TimeIntervalComparison {
	bool doesAEndBeforeB;
	bool doesAOccurBeforeB;
	bool doesAOccurDuringB;
	bool doesAOccurAfterB;
	bool doesAStartAfterB;
};

namespace Utilities {

// Retries a try-lock, leaving the processor to others while it waits and
// waiting in line behind threads that wait already; gives up with
// "Break glass!" after 4000 ms.
void lockMutex(SDL_mutex *mutex, const char *expression, const char *file, int line);
void unlockMutex(SDL_mutex *mutex, const char *expression, const char *file, int line);
// Releases one hold without ever throwing, for paths that already unwind an
// exception.
void releaseMutexQuietly(SDL_mutex *mutex);
// SDL_CondWaitTimeout on a mutex held through lockMutex.
int waitForCondition(SDL_cond *condition, SDL_mutex *mutex, Uint32 timeoutMilliseconds);
// A new SDL mutex (recursive); std::runtime_error with the message when SDL
// has none to give.
SDL_mutex *createMutex(const char *failureMessage = "Failed creating mutex!");

// Locks through lockMutex and unlocks through unlockMutex with the site of the
// lock, so that a time-out or failure still names where the mutex was taken.
class ScopedMutexLock {
public:
	ScopedMutexLock(SDL_mutex *mutex, const char *expression, const char *file, int line);
	~ScopedMutexLock() noexcept(false);
	ScopedMutexLock(const ScopedMutexLock &) = delete;
	ScopedMutexLock &operator=(const ScopedMutexLock &) = delete;
	// Releases the mutex before the end of the scope, and takes it again.
	void unlock();
	void lock();

private:
	SDL_mutex *mutex;
	const char *expression;
	const char *file;
	int line;
	bool locked;
};

bool fileExists(std::string path);
// True for any directory entry, a dangling symbolic link included.
bool fileSystemEntryExists(std::string path);
std::string stringLeftTrim(std::string text);
std::string stringRightTrim(std::string text);
std::string stringTrim(std::string text);
bool stringEndsWith(std::string text, std::string suffix);
std::string fileSearchInCommonLocations(std::string relativePath);
std::string resolveFilePathOrThrow(std::string path, bool searchOnly);
// The same for a path read from the configuration: the error names the key
// and the path, in one message, and nothing is logged.
std::string resolveConfiguredFilePathOrThrow(std::string path, const std::string &keyPath);
// Names the configuration key (as a JSON pointer, "/Kwimbly/FrameServer/
// Offline/detectionBoundingBox") or the command-line option ("-inVideo") that
// a message is about, as the JSON library's own messages do:
// "(/Kwimbly/FrameServer/Offline/detectionBoundingBox) Detection Bounding Box is invalid."
std::string settingMessage(const std::string &setting, const std::string &message);
// For a model file that exists but is not the model its key names: the key,
// the file and what it should be, and the library's reason on the same line.
// "(/Kwimbly/FaceTracker/dlibFaceLandmarks) "cut.dat" is not a shape
// predictor model that dlib can read: ..."
std::string unreadableModelMessage(const std::string &keyPath, const std::string &path, const std::string &model, const std::string &reason);

double normalize(double value, double max);
cv::Rect2d scaleRect(cv::Rect2d rect, double scale);
cv::Rect2d scaleRectFromCenter(cv::Rect2d rect, double scale);
cv::Point2d centerRect(cv::Rect2d rect);
cv::Point2d averagePoints(const std::list<cv::Point2d> &points);
double lerp(double a, double b, double t);
double distance2d(cv::Point2d a, cv::Point2d b);
double distance3d(cv::Point3d a, cv::Point3d b);
double degreesToRadians(double degrees);
double radiansToDegrees(double radians, bool wrap);
cv::Vec3d rotationMatrixToEulerAngles(cv::Mat R, bool degrees, bool reduceToPlusMinus180);
double rotationMatrixAngleDifference(cv::Mat A, cv::Mat B);
cv::Mat generateCameraMatrix(double focalLength, cv::Point2d center);
bool rayPlaneIntersection(cv::Vec3d &intersection, cv::Point3d rayOrigin, cv::Vec3d rayVector, cv::Point3d planePoint, cv::Vec3d planeNormal);
cv::Mat eulerAnglesToRotationMatrix(cv::Vec3d angles, bool degrees);

TimeIntervalComparison timeIntervalCompare(double aStart, double aEnd, double bStart, double bEnd);
void drawCrossMarker(cv::Mat image, cv::Point2d point, cv::Scalar color, int halfLength, int thickness);
void drawText(cv::Mat image, std::string text, cv::Point origin, cv::Scalar color, double scale, double shadowOffsetX, double shadowOffsetY, double shadowColorFactor);
cv::Size getTextSize(std::string text, double scale, int *baseline);
void drawRotatedRectOutline(cv::Mat image, cv::RotatedRect rect, cv::Scalar color, int thickness);
cv::Scalar scalarColorFromJSONArray(json jsonArray);
cv::Point3d point3dFromJSONArray(json jsonArray);
cv::Scalar scalarColorFromJSONString(std::string jsonString);

// Deeper documents are refused before parsing: the JSON library copies and
// walks documents recursively, so a hostile file could exhaust the stack.
const int JSON_MAX_NESTING_DEPTH = 256;
// json::parse with a limit on the nesting of arrays and objects; a deeper
// document throws the library's own json::parse_error.
json parseJSON(const std::string &text, int maxNestingDepth = JSON_MAX_NESTING_DEPTH);
json scalarColorToJSONArray(cv::Scalar color);

} // namespace Utilities

} // namespace Kwimbly
