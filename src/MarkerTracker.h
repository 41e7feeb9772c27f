#pragma once

#include "FrameServer.h"
#include "Logger.h"
#include "MarkerType.h"
#include "Utilities.h"

#include <SDL2/SDL.h>
#include <cstdint>
#include <list>
#include <opencv2/core.hpp>
#include <unordered_map>
#include <vector>

namespace Kwimbly {

class FaceMapper;
class FaceTracker;
struct FacialFeatures;
struct FacialPose;
struct FacialCameraModel;
struct FacialPlane;

// One marker in one frame. When set is false the other fields mean nothing.
struct MarkerPoint {
	// Full-frame pixels, as decoded (never mirrored).
	cv::Point2d point = cv::Point2d(0.0, 0.0);
	// The head's own coordinates, in the units of the face tracker's model.
	cv::Point3d point3d = cv::Point3d(0.0, 0.0, 0.0);
	// A held or rejected frame carries those of the last accepted frame.
	FrameTimestamps timestamps = FrameTimestamps{0.0, 0.0, 0};
	bool set = false;
};

// Follows one facial feature through the video: the mean of a few landmarks,
// lifted onto the facial plane of its kind, expressed in head coordinates and
// filtered over time. Every live tracker is listed in a process-wide registry
// that the output reads; no two live trackers share a marker type.
class MarkerTracker {
public:
	MarkerTracker(json config, MarkerType markerType, FaceMapper *faceMapper);
	~MarkerTracker() noexcept(false);
	MarkerType getMarkerType();
	void handleFrameNew(int64_t frameNumber);
	void handleFrameGone(int64_t frameNumber);
	// Frames must come in increasing frame number: the smoothing carries state.
	void processFrame(int64_t frameNumber);
	// A frame without a record reads as an unset point.
	MarkerPoint getMarkerPoint(int64_t frameNumber);
	void renderPreviewHUD(cv::Mat frame, int64_t frameNumber, int density, bool mirror);

	// The three steps of processFrame, callable on their own so that each can
	// be checked on chosen landmarks, poses and timestamps.
	void placeMarkerPoint2d(MarkerPoint &candidate, const FacialFeatures &facialFeatures);
	// The pose and the camera model must be set.
	void placeMarkerPoint3d(MarkerPoint &candidate, const FacialPose &facialPose, const FacialCameraModel &facialCameraModel, const FacialPlane &facialPlane);
	// Rejects, smooths or holds the candidate and stores the outcome as the frame's record.
	void filterMarkerPoint(int64_t frameNumber, MarkerPoint candidate, FrameTimestamps frameTimestamps);

	// Copies, so that callers iterate without the registry's lock.
	static std::vector<MarkerTracker *> getMarkerTrackers();
	static MarkerTracker *getMarkerTrackerForType(MarkerType markerType);

private:
	static void registerMarkerTracker(MarkerTracker *markerTracker);
	static void unregisterMarkerTracker(MarkerTracker *markerTracker);
	double readPositiveSetting(json &section, const char *key);
	MarkerPoint smoothMarkerPoint(MarkerPoint candidate, FrameTimestamps frameTimestamps);
	MarkerPoint rejectMarkerPoint(FrameTimestamps frameTimestamps);

	MarkerType markerType;
	FaceMapper *faceMapper;
	double pointSmoothingOverSeconds;
	double pointSmoothingExponent;
	double pointMotionLowRejectionThreshold;
	double pointMotionHighRejectionThreshold;
	double markerRejectionResetAfterSeconds;
	Logger *logger;
	FrameServer *frameServer;
	FaceTracker *faceTracker;
	SDL_mutex *myMutex;
	std::list<MarkerPoint> markerPointSmoothingBuffer;
	MarkerPoint lastMarkerPoint;
	std::unordered_map<int64_t, MarkerPoint> markerPoints;

	static std::vector<MarkerTracker *> markerTrackers;
	static SDL_mutex *myStaticMutex;
};

} // namespace Kwimbly
