#pragma once

#include "FaceDetector.h"
#include "FrameServer.h"
#include "Logger.h"
#include "MarkerType.h"
#include "Metrics.h"
#include "Status.h"
#include "Utilities.h"
#include "WorkerPool.h"

#include <SDL2/SDL.h>
#include <cstdint>
#include <list>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kwimbly {

class SDLDriver;

// The 68 landmarks of one frame in full-frame pixels, in the shape
// predictor's part order.
struct FacialFeatures {
	std::vector<cv::Point2d> features;
	bool set;
};

// The head pose of one frame. Copies may share matrix data: a stored pose's
// matrices are replaced, never written in place.
struct FacialPose {
	// Published: camera coordinates in head-model units.
	cv::Mat translationVector;
	// Published: the solver's rotation with the x and y turns mirrored.
	cv::Mat rotationMatrix;
	// Head model to camera, for the facial plane and the markers.
	cv::Mat translationVectorInternal;
	cv::Mat rotationMatrixInternal;
	cv::Vec3d facialPlaneNormal;
	// Start of the frame whose measurement this pose is.
	double timestamp;
	bool set;
};

struct FacialCameraModel {
	cv::Mat cameraMatrix;
	cv::Mat distortionCoefficients;
	bool set;
};

// A plane through the head in camera coordinates; the normal has unit length
// only as far as the internal rotation is orthonormal.
struct FacialPlane {
	cv::Vec3d planePoint;
	cv::Vec3d planeNormal;
};

struct FaceTrackerWorkingFrame {
	int64_t frameNumber;
	std::vector<cv::Point2d> solvePnPImagePoints;
	std::vector<cv::Point3d> solvePnPModelPoints;
	FacialFeatures facialFeatures;
	bool solvePnPPointsSet;
	FacialPose facialPose;
};

struct FaceTrackerAssignmentTask {
	int64_t frameNumber;
	bool readyForAssignment;
};

// Holds one predictor worker's own shape predictor; defined where dlib is.
struct FaceTrackerPredictorWorker;
// The shape predictor as read from the model file.
struct FaceTrackerLandmarkModel;

// Landmarks, head pose, facial plane and camera model of every frame.
// Landmarks are predicted on a pool of workers in any order; one assignment
// worker then solves and filters the pose strictly in frame order.
class FaceTracker {
public:
	FaceTracker(json config, Status *status, SDLDriver *sdlDriver, FrameServer *frameServer, FaceDetector *faceDetector);
	~FaceTracker() noexcept(false);
	FacialFeatures getFacialFeatures(int64_t frameNumber);
	FacialPose getFacialPose(int64_t frameNumber);
	FacialCameraModel getFacialCameraModel();
	FacialPlane getCalculatedFacialPlaneForWorkingFacialPose(int64_t frameNumber, MarkerType markerType);
	void renderPreviewHUD(cv::Mat frame, int64_t frameNumber, int density, bool mirror);

	static void handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps);
	static void initializePredictorWorker(WorkerPoolWorker *worker, void *userdata);
	static void deinitializePredictorWorker(WorkerPoolWorker *worker, void *userdata);
	static bool handleLandmarkPrediction(WorkerPoolWorker *worker);
	static bool handlePoseAssignment(WorkerPoolWorker *worker);
	void predictFacialFeatures(WorkerPoolWorker *worker, WorkingFrame *workingFrame, FaceTrackerWorkingFrame *record);
	// Fills the record from the predictor's parts (in image pixels of the
	// image they were predicted on, divided by scale for full-frame pixels).
	void storeFacialFeatures(const std::vector<cv::Point2l> &parts, double scale, FaceTrackerWorkingFrame *record);
	// The rectangle the shape predictor searches, each side truncated.
	static FaceBoxCorners landmarkSearchRectangle(cv::Rect2d box);
	// The rectangle to search again, placed on a first prediction's parts;
	// false when a part is missing or the parts span no area.
	static bool refinedLandmarkSearchRectangle(const std::vector<cv::Point2l> &parts, FaceBoxCorners *corners);
	// Whether landmarks found in one search box would ask for nearly the same box.
	static bool landmarkSearchSettled(const FaceBoxCorners &searched, const FaceBoxCorners &next);
	void initializeFacialCameraModel(cv::Mat frame);
	void calculateFacialPose(WorkingFrame *workingFrame, FaceTrackerWorkingFrame *record);
	void calculateFacialPlaneNormal(WorkingFrame *workingFrame, FaceTrackerWorkingFrame *record);
	// The configured depth of the plane a marker lies on.
	double depthSliceForMarkerType(MarkerType markerType);
	// The plane through the head-model point (0, 0, depth) placed by the
	// internal pose, facing the way the face does.
	static FacialPlane facialPlaneAtDepth(const FacialPose &pose, double depth);

private:
	static std::shared_ptr<const FaceTrackerLandmarkModel> readLandmarkModel(const std::string &path);
	double readPositiveSetting(json &section, const char *key);
	static cv::Point3d readVertex(json &vertices, const char *key);
	// The solver's rotation and translation of the record's point pairs, in
	// front of the camera wherever the solver can find such a pose.
	void solveFacialPose(const FaceTrackerWorkingFrame &record, cv::Mat &rotationVector, cv::Mat &translationVector);

	std::string landmarkModelFileName;
	// Read at construction and handed to the predictor workers as they
	// start; let go of once the last has taken it. Both under myMutex.
	std::shared_ptr<const FaceTrackerLandmarkModel> landmarkModel;
	int landmarkModelsTaken;
	bool useFullSizedFrameForLandmarkDetection;
	Status *status;
	SDLDriver *sdlDriver;
	FrameServer *frameServer;
	FaceDetector *faceDetector;
	double poseSmoothingOverSeconds;
	double poseSmoothingExponent;
	double poseRotationLowRejectionThreshold;
	double poseTranslationLowRejectionThreshold;
	double poseRotationLowRejectionThresholdInternal;
	double poseTranslationLowRejectionThresholdInternal;
	double poseRotationHighRejectionThreshold;
	double poseTranslationHighRejectionThreshold;
	double poseRejectionResetAfterSeconds;
	double poseTranslationMaxX;
	double poseTranslationMinX;
	double poseTranslationMaxY;
	double poseTranslationMinY;
	double poseTranslationMaxZ;
	double poseTranslationMinZ;
	double poseRotationPlusMinusX;
	double poseRotationPlusMinusY;
	double poseRotationPlusMinusZ;
	cv::Point3d vertexNoseSellion;
	cv::Point3d vertexEyeRightOuterCorner;
	cv::Point3d vertexEyeLeftOuterCorner;
	cv::Point3d vertexRightEar;
	cv::Point3d vertexLeftEar;
	cv::Point3d vertexNoseTip;
	cv::Point3d vertexMenton;
	cv::Point3d vertexStommion;
	double depthSliceA;
	double depthSliceB;
	double depthSliceC;
	double depthSliceD;
	double depthSliceE;
	double depthSliceF;
	double depthSliceG;
	double depthSliceH;
	Logger *logger;
	Metrics *predictorMetrics;
	Metrics *assignmentMetrics;
	std::list<FacialPose> facialPoseSmoothingBuffer;
	FacialPose workingFacialPose;
	FacialCameraModel facialCameraModel;
	SDL_mutex *myMutex;
	SDL_mutex *myAssignmentMutex;
	std::list<int64_t> pendingFrames;
	std::unordered_map<int64_t, FaceTrackerAssignmentTask> assignmentFrames;
	std::unordered_map<int64_t, FaceTrackerWorkingFrame> outputFrames;
	// The pose stage's last frame, carried from call to call.
	int64_t lastPosedFrameNumber;
	WorkerPool *predictorWorkerPool;
	WorkerPool *assignmentWorkerPool;
};

} // namespace Kwimbly
