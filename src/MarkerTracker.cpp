/*
 * Follows one facial marker through the frames: its 2D point is the mean of some face-tracker
 * landmarks, which is cast onto a facial plane to get a 3D point in head coordinates, then checked
 * against motion thresholds and smoothed over a time window. A static registry, under its own
 * mutex, lists every live tracker and allows one per marker type. Each frame's result sits in
 * markerPoints under myMutex: handleFrameNew adds an unset entry, processFrame fills it,
 * handleFrameGone erases it, and getMarkerPoint and renderPreviewHUD read it. The smoothing buffer
 * and lastMarkerPoint carry over from frame to frame, so frames are expected in rising
 * frame-number order.
 */
#include "MarkerTracker.h"

#include "FaceMapper.h"
#include "FaceTracker.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Kwimbly {

// Each registered tracker, with no two of the same marker type; read and changed only while
// myStaticMutex is held.
std::vector<MarkerTracker *> MarkerTracker::markerTrackers;
// Guards the registry alone; each tracker's frame data has its own myMutex.
SDL_mutex *MarkerTracker::myStaticMutex = Utilities::createMutex();

namespace {

// The motion thresholds are given per thirtieth of a second.
const double THIRTIETH_OF_A_SECOND = 0.03333333333333333;

// Landmarks of the 68-point model averaged for each marker; Left and Right are
// the performer's own sides, and a landmark listed twice weighs twice.
const std::vector<int> &landmarksForMarkerType(MarkerType markerType) {
	// A marker point is the plain mean of its list, so {24, 24, 25, 23} gives landmark 24 a weight
	// of 2/4 and landmarks 25 and 23 a weight of 1/4 each.
	static const std::vector<int> eyelidLeftTop = {43, 44}, eyelidLeftBottom = {47, 46};
	static const std::vector<int> eyelidRightTop = {37, 38}, eyelidRightBottom = {41, 40};
	static const std::vector<int> eyebrowLeftInner = {23, 22}, eyebrowLeftMiddle = {24, 24, 25, 23}, eyebrowLeftOuter = {25, 26};
	static const std::vector<int> eyebrowRightInner = {20, 21}, eyebrowRightMiddle = {19, 19, 18, 20}, eyebrowRightOuter = {18, 17};
	static const std::vector<int> lipsLeftCorner = {54, 64}, lipsLeftTop = {52, 53}, lipsLeftBottom = {56, 55};
	static const std::vector<int> lipsRightCorner = {48, 60}, lipsRightTop = {50, 49}, lipsRightBottom = {58, 59};
	static const std::vector<int> jaw = {7, 8, 9};
	switch(markerType.type) {
	case EyelidLeftTop:
		return eyelidLeftTop;
	case EyelidLeftBottom:
		return eyelidLeftBottom;
	case EyelidRightTop:
		return eyelidRightTop;
	case EyelidRightBottom:
		return eyelidRightBottom;
	case EyebrowLeftInner:
		return eyebrowLeftInner;
	case EyebrowLeftMiddle:
		return eyebrowLeftMiddle;
	case EyebrowLeftOuter:
		return eyebrowLeftOuter;
	case EyebrowRightInner:
		return eyebrowRightInner;
	case EyebrowRightMiddle:
		return eyebrowRightMiddle;
	case EyebrowRightOuter:
		return eyebrowRightOuter;
	case LipsLeftCorner:
		return lipsLeftCorner;
	case LipsLeftTop:
		return lipsLeftTop;
	case LipsLeftBottom:
		return lipsLeftBottom;
	case LipsRightCorner:
		return lipsRightCorner;
	case LipsRightTop:
		return lipsRightTop;
	case LipsRightBottom:
		return lipsRightBottom;
	case Jaw:
		return jaw;
	// Reached for NoMarkerAssigned, which the constructor already refuses, or for any type not
	// listed above.
	default:
		throw std::logic_error("Unsupported marker type!");
	}
}

// The left and right markers of one kind share a color.
cv::Scalar overlayColorForMarkerType(MarkerType markerType) {
	switch(markerType.type) {
	case EyelidLeftTop:
	case EyelidRightTop:
	case LipsLeftCorner:
	case LipsRightCorner:
		return cv::Scalar(0, 127, 255);
	case EyelidLeftBottom:
	case EyelidRightBottom:
		return cv::Scalar(0, 255, 255);
	case EyebrowLeftInner:
	case EyebrowRightInner:
		return cv::Scalar(255, 0, 0);
	case EyebrowLeftMiddle:
	case EyebrowRightMiddle:
		return cv::Scalar(255, 0, 127);
	case EyebrowLeftOuter:
	case EyebrowRightOuter:
		return cv::Scalar(255, 0, 255);
	case LipsLeftTop:
	case LipsRightTop:
		return cv::Scalar(127, 0, 255);
	case LipsLeftBottom:
	case LipsRightBottom:
		return cv::Scalar(127, 127, 255);
	case Jaw:
		return cv::Scalar(0, 255, 0);
	// Any type not listed gets this fallback instead of an error, so drawing never throws here.
	default:
		return cv::Scalar(0, 0, 255);
	}
}

bool isFinitePoint(cv::Point3d point) {
	return std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z);
}

} // namespace

MarkerTracker::MarkerTracker(json config, MarkerType markerType, FaceMapper *faceMapper) : markerType(markerType), faceMapper(faceMapper), logger(NULL), myMutex(NULL) {
	// Checked before registering, so the registry never holds a NoMarkerAssigned tracker.
	if(markerType.type == NoMarkerAssigned) {
		throw std::invalid_argument("MarkerTracker class cannot be assigned NoMarkerAssigned");
	}
	// Registers first, so a type collision throws before anything has been allocated and there is
	// nothing to undo.
	registerMarkerTracker(this);
	// A tracker that fails from here on must not stay listed: the registry
	// would hand out a pointer to freed memory.
	try {
		if(faceMapper == NULL) {
			throw std::invalid_argument("faceMapper cannot be NULL");
		}
		// Every setting must be present and above zero; the first one that fails leads to the
		// catch below.
		json &section = config["Kwimbly"]["MarkerTracker"];
		pointSmoothingOverSeconds = readPositiveSetting(section, "pointSmoothingOverSeconds");
		pointSmoothingExponent = readPositiveSetting(section, "pointSmoothingExponent");
		pointMotionLowRejectionThreshold = readPositiveSetting(section, "pointMotionLowRejectionThreshold");
		pointMotionHighRejectionThreshold = readPositiveSetting(section, "pointMotionHighRejectionThreshold");
		markerRejectionResetAfterSeconds = readPositiveSetting(section, "markerRejectionResetAfterSeconds");

		frameServer = faceMapper->getFrameServer();
		faceTracker = faceMapper->getFaceTracker();

		// Placeholder only: lastMarkerPoint's timestamps are read only while lastMarkerPoint is
		// set.
		lastMarkerPoint.timestamps = FrameTimestamps{-1.0, -1.0, -1};
		myMutex = Utilities::createMutex();
		// The Logger constructor throws on a percent sign in the name, and that case is handled by
		// the catch below.
		logger = new Logger(("MarkerTracker<" + std::string(markerType.toString()) + ">").c_str());
	} catch(...) {
		// The logger is created last, so no path into this handler has a logger to delete.
		if(myMutex != NULL) {
			SDL_DestroyMutex(myMutex);
		}
		unregisterMarkerTracker(this);
		throw;
	}
	logger->debug1("MarkerTracker object constructed and ready to go!");
}

// The debug1 call can throw when the logger's lock fails, hence noexcept(false).
MarkerTracker::~MarkerTracker() noexcept(false) {
	logger->debug1("MarkerTracker object destructing...");
	// Unregistered before the mutex is destroyed, so getMarkerTrackerForType stops returning this
	// tracker first.
	unregisterMarkerTracker(this);
	SDL_DestroyMutex(myMutex);
	delete logger;
}

double MarkerTracker::readPositiveSetting(json &section, const char *key) {
	double value = section[key].get<double>();
	// Zero and negative values are rejected; the error names the key.
	if(value <= 0.0) {
		throw std::invalid_argument(std::string(key) + " cannot be less than or equal to zero");
	}
	return value;
}

void MarkerTracker::registerMarkerTracker(MarkerTracker *markerTracker) {
	SCOPED_LOCK(guard, myStaticMutex);
	for(MarkerTracker *registered : markerTrackers) {
		if(registered->markerType.type == markerTracker->markerType.type) {
			// Unlocked before throwing; the list is left unchanged.
			guard.unlock();
			throw std::invalid_argument("MarkerType collision trying to construct MarkerTracker");
		}
	}
	markerTrackers.push_back(markerTracker);
}

void MarkerTracker::unregisterMarkerTracker(MarkerTracker *markerTracker) {
	SCOPED_LOCK(guard, myStaticMutex);
	// Erase-remove drops every entry equal to the pointer, and does nothing when it is not listed.
	markerTrackers.erase(std::remove(markerTrackers.begin(), markerTrackers.end(), markerTracker), markerTrackers.end());
}

// Returns a copy taken under the lock, so callers iterate over it without holding myStaticMutex.
std::vector<MarkerTracker *> MarkerTracker::getMarkerTrackers() {
	SCOPED_LOCK(guard, myStaticMutex);
	return markerTrackers;
}

MarkerTracker *MarkerTracker::getMarkerTrackerForType(MarkerType markerType) {
	SCOPED_LOCK(guard, myStaticMutex);
	for(MarkerTracker *markerTracker : markerTrackers) {
		if(markerTracker->markerType.type == markerType.type) {
			return markerTracker;
		}
	}
	return NULL;
}

MarkerType MarkerTracker::getMarkerType() {
	return markerType;
}

// Overwrites any earlier entry for the same frame number with an unset point.
void MarkerTracker::handleFrameNew(int64_t frameNumber) {
	SCOPED_LOCK(guard, myMutex);
	markerPoints[frameNumber] = MarkerPoint();
}

void MarkerTracker::handleFrameGone(int64_t frameNumber) {
	SCOPED_LOCK(guard, myMutex);
	markerPoints.erase(frameNumber);
}

MarkerPoint MarkerTracker::getMarkerPoint(int64_t frameNumber) {
	SCOPED_LOCK(guard, myMutex);
	auto record = markerPoints.find(frameNumber);
	if(record == markerPoints.end()) {
		// Frames unknown to the map, never announced or already gone, read as an unset point.
		return MarkerPoint();
	}
	return record->second;
}

// Only the final filterMarkerPoint step takes myMutex; the face-tracker queries and the projection
// run without it.
void MarkerTracker::processFrame(int64_t frameNumber) {
	MarkerPoint candidate;
	placeMarkerPoint2d(candidate, faceTracker->getFacialFeatures(frameNumber));
	if(candidate.set) {
		FacialPose facialPose = faceTracker->getFacialPose(frameNumber);
		FacialCameraModel facialCameraModel = faceTracker->getFacialCameraModel();
		// Without a pose and a camera model there is no 3D point, so the candidate is stored
		// unset.
		if(facialPose.set && facialCameraModel.set) {
			FacialPlane facialPlane = faceTracker->getCalculatedFacialPlaneForWorkingFacialPose(frameNumber, markerType);
			placeMarkerPoint3d(candidate, facialPose, facialCameraModel, facialPlane);
		} else {
			candidate.set = false;
		}
	}
	WorkingFrame *workingFrame = frameServer->getWorkingFrame(frameNumber);
	filterMarkerPoint(frameNumber, candidate, workingFrame->frameTimestamps);
}

// An unset feature set leaves the candidate unset, and filterMarkerPoint then stores it unchanged.
void MarkerTracker::placeMarkerPoint2d(MarkerPoint &candidate, const FacialFeatures &facialFeatures) {
	if(!facialFeatures.set) {
		return;
	}
	std::list<cv::Point2d> points;
	for(int landmark : landmarksForMarkerType(markerType)) {
		points.push_back(facialFeatures.features.at(landmark));
	}
	candidate.point = Utilities::averagePoints(points);
	candidate.set = true;
}

void MarkerTracker::placeMarkerPoint3d(MarkerPoint &candidate, const FacialPose &facialPose, const FacialCameraModel &facialCameraModel, const FacialPlane &facialPlane) {
	cv::Mat imagePoint = (cv::Mat_<double>(3, 1) << candidate.point.x, candidate.point.y, 1.0);
	// The inverse camera matrix maps the homogeneous pixel (x, y, 1) to a ray direction from the
	// camera origin.
	cv::Mat rayMat = facialCameraModel.cameraMatrix.inv(cv::DECOMP_LU) * imagePoint;
	cv::Vec3d ray(rayMat.at<double>(0), rayMat.at<double>(1), rayMat.at<double>(2));
	cv::Vec3d intersection;
	// On failure the candidate keeps the 2D point and stays set, with point3d left as it was.
	if(!Utilities::rayPlaneIntersection(intersection, cv::Point3d(0.0, 0.0, 0.0), ray, cv::Point3d(facialPlane.planePoint), facialPlane.planeNormal)) {
		logger->error("Failed 3d ray/plane intersection with face plane! No update to 3d marker point.");
		return;
	}
	cv::Mat hit = (cv::Mat_<double>(3, 1) << intersection[0], intersection[1], intersection[2]);
	// Undoes the pose: R⁻¹ (hit − t) takes the camera-space hit into head coordinates.
	cv::Mat headPoint = facialPose.rotationMatrixInternal.inv(cv::DECOMP_LU) * (hit - facialPose.translationVectorInternal);
	candidate.point3d = cv::Point3d(headPoint.at<double>(0), headPoint.at<double>(1), headPoint.at<double>(2));
	logger->debug4("Recovered approximate 3D position: <%.03f, %.03f, %.03f>", candidate.point3d.x, candidate.point3d.y, candidate.point3d.z);
}

// An unset candidate is stored as it is; a set one is replaced by what smoothing returns, which
// can be the last accepted point.
void MarkerTracker::filterMarkerPoint(int64_t frameNumber, MarkerPoint candidate, FrameTimestamps frameTimestamps) {
	SCOPED_LOCK(guard, myMutex);
	if(candidate.set) {
		candidate = smoothMarkerPoint(candidate, frameTimestamps);
	}
	markerPoints[frameNumber] = candidate;
}

// Called with myMutex held, for a set candidate.
MarkerPoint MarkerTracker::smoothMarkerPoint(MarkerPoint candidate, FrameTimestamps frameTimestamps) {
	candidate.timestamps = frameTimestamps;
	// Frame length over 1/30 s: a frame lasting 1/60 s gives 0.5 and so halves both motion
	// thresholds.
	double frameTimeScale = (frameTimestamps.estimatedEndTimestamp - frameTimestamps.startTimestamp) / THIRTIETH_OF_A_SECOND;

	// NaN would pass every comparison below and then poison the average of
	// every frame inside the smoothing window.
	if(!isFinitePoint(candidate.point3d)) {
		logger->info("Dropping marker position that is not finite!");
		return rejectMarkerPoint(frameTimestamps);
	}
	if(lastMarkerPoint.set) {
		// Logged only; the frame is still smoothed.
		if(lastMarkerPoint.timestamps.frameNumber >= frameTimestamps.frameNumber) {
			logger->critical("MarkerTracker is being fed frames out of order! This will wreak havoc with smoothing code.");
		}
		double motion = Utilities::distance3d(candidate.point3d, lastMarkerPoint.point3d);
		// Measured from the last accepted, already smoothed point, not from the previous raw
		// candidate.
		if(motion > frameTimeScale * pointMotionHighRejectionThreshold) {
			logger->info("Dropping marker position due to high motion (%.02lf)!", motion);
			return rejectMarkerPoint(frameTimestamps);
		}
	}

	markerPointSmoothingBuffer.push_back(candidate);
	double windowStart = frameTimestamps.startTimestamp - pointSmoothingOverSeconds;
	// At least the newest entry stays. With a 0.5 s window and a frame starting at 10.0,
	// windowStart is 9.5, so an entry starting at 9.5 is dropped.
	while(markerPointSmoothingBuffer.size() > 1 && markerPointSmoothingBuffer.front().timestamps.startTimestamp <= windowStart) {
		markerPointSmoothingBuffer.pop_front();
	}
	// Each entry weighs the rise of a power curve over the window since the
	// entry before it; the newest reaches 1, so the weights add up to 1.
	double previous = 0.0;
	cv::Point3d sum(0.0, 0.0, 0.0);
	for(const MarkerPoint &entry : markerPointSmoothingBuffer) {
		// With a 1 s window and exponent 2, entries at t−0.5 and t get weights 0.25 and 1, so they
		// add 0.25 and 0.75 of their points.
		double weight = std::pow((entry.timestamps.startTimestamp - windowStart) / pointSmoothingOverSeconds, pointSmoothingExponent);
		sum += (weight - previous) * entry.point3d;
		previous = weight;
	}

	// A smoothed move under the low threshold gives back the earlier accepted point unchanged,
	// with its 2D point and timestamps, and lastMarkerPoint is not updated.
	if(lastMarkerPoint.set && Utilities::distance3d(sum, lastMarkerPoint.point3d) < frameTimeScale * pointMotionLowRejectionThreshold) {
		return lastMarkerPoint;
	}
	candidate.point3d = sum;
	lastMarkerPoint = candidate;
	return candidate;
}

// Called with myMutex held. The frame repeats the last accepted point; once
// the rejections have lasted long enough, the marker is unset altogether.
MarkerPoint MarkerTracker::rejectMarkerPoint(FrameTimestamps frameTimestamps) {
	// With a 2 s reset, a point accepted at 10.0 followed by a rejection at 12.0 unsets the
	// marker, and the unset point is returned.
	if(lastMarkerPoint.set) {
		double elapsed = frameTimestamps.startTimestamp - lastMarkerPoint.timestamps.startTimestamp;
		if(elapsed >= markerRejectionResetAfterSeconds) {
			logger->notice("Marker position has come back bad consistantly for %.02lf seconds! Unsetting the marker completely.", elapsed);
			lastMarkerPoint.set = false;
		}
	}
	return lastMarkerPoint;
}

void MarkerTracker::renderPreviewHUD(cv::Mat frame, int64_t frameNumber, int density, bool mirror) {
	// Found before taking the lock, since it does not depend on frame data.
	cv::Scalar color = overlayColorForMarkerType(markerType);
	SCOPED_LOCK(guard, myMutex);
	auto record = markerPoints.find(frameNumber);
	// Draws nothing for a density of zero or less, or for an unknown or unset frame.
	if(density <= 0 || record == markerPoints.end() || !record->second.set) {
		return;
	}
	cv::Point2d point = record->second.point;
	if(mirror) {
		// Mirrors across the frame width: x = 100 in a frame 640 wide is drawn at 540.
		point.x = (double)frame.cols - point.x;
	}
	Utilities::drawCrossMarker(frame, point, color, 10, 2);
}

} // namespace Kwimbly
