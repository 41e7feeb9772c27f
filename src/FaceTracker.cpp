/*
 * Finds 68 facial landmarks on each frame and turns eight of them into a smoothed head pose. Frame
 * status events give each frame a blank record; on FRAME_STATUS_TRACKING the frame is queued for a
 * pool of predictor workers, each with its own copy of the landmark model, which read the
 * detector's face box, predict the landmarks and store them in the frame's record. A single
 * assignment worker then takes frames strictly in frame order, solves the pose with OpenCV's
 * solvePnP, rejects, smooths and holds poses, and sets the frame's checkpoint. Records live in
 * outputFrames under myMutex, while the pose state, camera model and assignment queue live under
 * myAssignmentMutex. Callers read a frame's features, pose and facial planes until that frame is
 * gone.
 */
#include "FaceTracker.h"

#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace Kwimbly {

namespace {

// The stommion reads parts 62 and 66 of the 68-point layout.
const unsigned long LANDMARK_PARTS = 68;
// A part counts as absent only when both of its coordinates equal this value.
const long PART_NOT_PRESENT = 0x7FFFFFFF;
// Where the landmarks lie in the boxes the shape predictor was trained on:
// their top edge this far below the box's, in box heights.
const double LANDMARKS_BELOW_BOX_TOP = 0.07;
// Up to two searches follow the first one, so one frame costs up to three shape-predictor calls.
const int LANDMARK_REFINEMENTS = 2;
// A search box whose sides all move by at most this share of its height.
const double LANDMARK_SEARCH_SETTLED = 0.02;

// Mirrors the x and y turns of a rotation: S × R × S with S = diag(-1, -1, 1).
cv::Mat mirrorXYTurns(const cv::Mat &rotation) {
	// S is a half turn about z and is its own inverse. Applying this twice therefore gives back
	// the original rotation, and the result matches negating the x and y parts of a rotation
	// vector, as calculateFacialPose does.
	cv::Mat S = (cv::Mat_<double>(3, 3) << -1, 0, 0, 0, -1, 0, 0, 0, 1);
	return S * rotation * S;
}

cv::Point3d pointFromVector(const cv::Mat &vector) {
	return cv::Point3d(vector.at<double>(0), vector.at<double>(1), vector.at<double>(2));
}

bool allFinite(const cv::Mat &matrix) {
	// With quiet set, this returns false on NaN or infinity instead of throwing.
	return cv::checkRange(matrix, true);
}

FacialPose unsetFacialPose() {
	return FacialPose{cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat(), cv::Vec3d(0, 0, 0), 0.0, false};
}

// The rotation closest to a matrix (in the Frobenius norm): a weighted mean
// of rotations is no rotation, and the angle measure reads such a matrix as
// turned away from itself.
cv::Mat nearestRotation(const cv::Mat &matrix) {
	cv::Mat singularValues, u, vt;
	// The SVD gives M = U Σ Vᵀ, and U Vᵀ drops the scaling. When that product is a reflection
	// (determinant −1), flipping the direction of the smallest singular value turns it into a
	// rotation.
	cv::SVD::compute(matrix, singularValues, u, vt);
	cv::Mat rotation = u * vt;
	if(cv::determinant(rotation) < 0.0) {
		cv::Mat flip = cv::Mat::eye(3, 3, CV_64F);
		flip.at<double>(2, 2) = -1.0;
		rotation = u * flip * vt;
	}
	return rotation;
}

// A head facing the camera (no rotation) whose model points cover as much of
// the image as the landmarks do: its depth is the one the face's size implies.
void frontalPoseGuess(const std::vector<cv::Point3d> &modelPoints, const std::vector<cv::Point2d> &imagePoints, const cv::Mat &cameraMatrix, cv::Mat &rotationVector, cv::Mat &translationVector) {
	cv::Point3d modelCentre(0, 0, 0);
	cv::Point2d imageCentre(0, 0);
	for(size_t i = 0; i < modelPoints.size(); i++) {
		modelCentre += modelPoints[i] * (1.0 / modelPoints.size());
		imageCentre += imagePoints[i] * (1.0 / imagePoints.size());
	}
	double modelSpread = 0.0, imageSpread = 0.0;
	for(size_t i = 0; i < modelPoints.size(); i++) {
		cv::Point2d modelOffset(modelPoints[i].x - modelCentre.x, modelPoints[i].y - modelCentre.y);
		modelSpread += modelOffset.dot(modelOffset);
		imageSpread += (imagePoints[i] - imageCentre).dot(imagePoints[i] - imageCentre);
	}
	double focalLength = cameraMatrix.at<double>(0, 0);
	// The depth scales the focal length by the ratio of the model's spread (x and y only) to the
	// image's. Example: for an RMS model radius of 60 mm, an RMS image radius of 120 pixels and a
	// focal length of 640, depth = 640 × 60 / 120 = 320 mm.
	double depth = focalLength * std::sqrt(modelSpread / imageSpread);
	// The image centre is back-projected to that depth and the model centre subtracted, so the
	// model's centre lands on the ray through the landmarks' centre.
	double x = (imageCentre.x - cameraMatrix.at<double>(0, 2)) * depth / focalLength - modelCentre.x;
	double y = (imageCentre.y - cameraMatrix.at<double>(1, 2)) * depth / focalLength - modelCentre.y;
	rotationVector = cv::Mat::zeros(3, 1, CV_64F);
	// The z value puts the model's centre, not its origin, at the computed depth.
	translationVector = (cv::Mat_<double>(3, 1) << x, y, depth - modelCentre.z);
}

const char *LANDMARK_MODEL_KEY = "/Kwimbly/FaceTracker/dlibFaceLandmarks";
const char *SOLVE_PNP_VERTICES_PATH = "/Kwimbly/FaceTracker/solvePnPVertices";
// Millimetres: a kilometre is no head, and coordinates far larger overflow
// the pose solver's arithmetic, which then stops the run on an assertion.
const double MAX_VERTEX_COORDINATE = 1.0e6;
// Singular values this much smaller than the largest count as zero.
const double VERTEX_SPREAD_TOLERANCE = 1.0e-9;

// Points that all lie on one line (or in one point) leave the head free to
// turn about that line: the solver still returns a pose for every frame, but
// a meaningless one. Points in one plane are enough for it.
void requireSolvableVertices(const std::vector<cv::Point3d> &vertices) {
	cv::Point3d centre(0, 0, 0);
	for(const cv::Point3d &vertex : vertices) {
		centre += vertex * (1.0 / vertices.size());
	}
	cv::Mat offsets((int)vertices.size(), 3, CV_64F);
	for(size_t i = 0; i < vertices.size(); i++) {
		cv::Point3d offset = vertices[i] - centre;
		offsets.at<double>((int)i, 0) = offset.x;
		offsets.at<double>((int)i, 1) = offset.y;
		offsets.at<double>((int)i, 2) = offset.z;
	}
	cv::Mat spread;
	// The singular values of the centred points come in descending order, and only the largest two
	// are compared. A set lying in a plane passes, while a collinear set fails; coincident points
	// give 0 ≤ 0 and fail as well.
	cv::SVD::compute(offsets, spread, cv::SVD::NO_UV);
	if(spread.at<double>(1) <= VERTEX_SPREAD_TOLERANCE * spread.at<double>(0)) {
		throw std::invalid_argument(Utilities::settingMessage(SOLVE_PNP_VERTICES_PATH, "The vertices all lie on one line (or in one point); the head pose cannot be solved from them."));
	}
}

FaceTrackerWorkingFrame blankWorkingFrame(int64_t frameNumber) {
	// A record with no landmarks, no solver points and an unset pose. A predictor's output
	// replaces it, and frames without a usable face keep it.
	return FaceTrackerWorkingFrame{frameNumber, {}, {}, FacialFeatures{{}, false}, false, unsetFacialPose()};
}

} // namespace

struct FaceTrackerLandmarkModel {
	dlib::shape_predictor shapePredictor;
};

// Stored in the pool worker's userdata by initializePredictorWorker and deleted by
// deinitializePredictorWorker.
struct FaceTrackerPredictorWorker {
	FaceTracker *faceTracker;
	// The worker's own; shared only while other workers copy it at start-up.
	std::shared_ptr<const FaceTrackerLandmarkModel> landmarkModel;
};

FaceTracker::FaceTracker(json config, Status *status, SDLDriver *sdlDriver, FrameServer *frameServer, FaceDetector *faceDetector) : status(status), sdlDriver(sdlDriver), frameServer(frameServer), faceDetector(faceDetector) {
	// The settings are read before the NULL checks, so a bad or missing setting is reported ahead
	// of a bad pointer.
	json &section = config["Kwimbly"]["FaceTracker"];
	landmarkModelFileName = Utilities::resolveConfiguredFilePathOrThrow(section["dlibFaceLandmarks"].get<std::string>(), LANDMARK_MODEL_KEY);
	useFullSizedFrameForLandmarkDetection = section["useFullSizedFrameForLandmarkDetection"].get<bool>();
	workingFacialPose = unsetFacialPose();
	facialCameraModel = FacialCameraModel{cv::Mat(), cv::Mat(), false};
	lastPosedFrameNumber = -1;

	if(status == NULL) {
		throw std::invalid_argument("status cannot be NULL");
	}
	if(sdlDriver == NULL) {
		throw std::invalid_argument("sdlDriver cannot be NULL");
	}
	if(frameServer == NULL) {
		throw std::invalid_argument("frameServer cannot be NULL");
	}
	if(faceDetector == NULL) {
		throw std::invalid_argument("faceDetector cannot be NULL");
	}

	// Each of these must be above zero. A positive smoothing window is what keeps the newest pose
	// in the buffer when calculateFacialPose trims it.
	poseSmoothingOverSeconds = readPositiveSetting(section, "poseSmoothingOverSeconds");
	poseSmoothingExponent = readPositiveSetting(section, "poseSmoothingExponent");
	poseRotationLowRejectionThreshold = readPositiveSetting(section, "poseRotationLowRejectionThreshold");
	poseTranslationLowRejectionThreshold = readPositiveSetting(section, "poseTranslationLowRejectionThreshold");
	poseRotationLowRejectionThresholdInternal = readPositiveSetting(section, "poseRotationLowRejectionThresholdInternal");
	poseTranslationLowRejectionThresholdInternal = readPositiveSetting(section, "poseTranslationLowRejectionThresholdInternal");
	poseRotationHighRejectionThreshold = readPositiveSetting(section, "poseRotationHighRejectionThreshold");
	poseTranslationHighRejectionThreshold = readPositiveSetting(section, "poseTranslationHighRejectionThreshold");
	poseRejectionResetAfterSeconds = readPositiveSetting(section, "poseRejectionResetAfterSeconds");

	// These bounds are not checked against each other. A minimum above its maximum rejects every
	// pose.
	poseTranslationMaxX = section["poseTranslationMaxX"].get<double>();
	poseTranslationMinX = section["poseTranslationMinX"].get<double>();
	poseTranslationMaxY = section["poseTranslationMaxY"].get<double>();
	poseTranslationMinY = section["poseTranslationMinY"].get<double>();
	poseTranslationMaxZ = section["poseTranslationMaxZ"].get<double>();
	poseTranslationMinZ = section["poseTranslationMinZ"].get<double>();
	poseRotationPlusMinusX = section["poseRotationPlusMinusX"].get<double>();
	poseRotationPlusMinusY = section["poseRotationPlusMinusY"].get<double>();
	poseRotationPlusMinusZ = section["poseRotationPlusMinusZ"].get<double>();

	json &vertices = section["solvePnPVertices"];
	vertexNoseSellion = readVertex(vertices, "vertexNoseSellion");
	vertexEyeRightOuterCorner = readVertex(vertices, "vertexEyeRightOuterCorner");
	vertexEyeLeftOuterCorner = readVertex(vertices, "vertexEyeLeftOuterCorner");
	vertexRightEar = readVertex(vertices, "vertexRightEar");
	vertexLeftEar = readVertex(vertices, "vertexLeftEar");
	vertexNoseTip = readVertex(vertices, "vertexNoseTip");
	vertexStommion = readVertex(vertices, "vertexStommion");
	vertexMenton = readVertex(vertices, "vertexMenton");
	// The eight vertices pair one to one with the eight image points that storeFacialFeatures
	// gathers.
	requireSolvableVertices({vertexNoseSellion, vertexEyeRightOuterCorner, vertexEyeLeftOuterCorner, vertexRightEar, vertexLeftEar, vertexNoseTip, vertexStommion, vertexMenton});

	json &depthSlices = section["depthSlices"];
	// The depth slices give, in head-model z, the plane that each marker type is placed on (see
	// depthSliceForMarkerType) and the grids drawn in the preview.
	depthSliceA = depthSlices["A"].get<double>();
	depthSliceB = depthSlices["B"].get<double>();
	depthSliceC = depthSlices["C"].get<double>();
	depthSliceD = depthSlices["D"].get<double>();
	depthSliceE = depthSlices["E"].get<double>();
	depthSliceF = depthSlices["F"].get<double>();
	depthSliceG = depthSlices["G"].get<double>();
	depthSliceH = depthSlices["H"].get<double>();

	// After the settings, which cost nothing to check, and before anything
	// is created.
	landmarkModel = readLandmarkModel(landmarkModelFileName);
	// Counts the predictor workers that have taken a model; initializePredictorWorker compares it
	// with the pool size.
	landmarkModelsTaken = 0;

	logger = new Logger("FaceTracker");
	// Everything the catch below may free starts as NULL, so the catch frees only what was
	// actually built.
	predictorMetrics = NULL;
	assignmentMetrics = NULL;
	myMutex = NULL;
	myAssignmentMutex = NULL;
	predictorWorkerPool = NULL;
	assignmentWorkerPool = NULL;
	try {
		predictorMetrics = new Metrics(config, "FaceTracker.Predictor", false);
		assignmentMetrics = new Metrics(config, "FaceTracker.Assignment", false);
		myMutex = Utilities::createMutex();
		myAssignmentMutex = Utilities::createMutex();

		FrameStatusChangeEventCallback listener;
		listener.userdata = this;
		listener.callback = handleFrameStatusChange;
		// handleFrameStatusChange handles exactly these three statuses and throws on any other.
		for(WorkingFrameStatus listenedStatus : {FRAME_STATUS_NEW, FRAME_STATUS_TRACKING, FRAME_STATUS_GONE}) {
			listener.newStatus = listenedStatus;
			frameServer->onFrameStatusChangeEvent(listener);
		}
		// The checkpoint is set by handlePoseAssignment once a frame's pose has been stored.
		frameServer->registerFrameStatusCheckpoint(FRAME_STATUS_TRACKING, "faceTracker.ran");

		WorkerPoolParameters predictorParameters;
		predictorParameters.name = "FaceTracker.Predictor";
		predictorParameters.numWorkers = section["numWorkers"].get<int>();
		predictorParameters.numWorkersPerCPU = section["numWorkersPerCPU"].get<double>();
		predictorParameters.initializer = initializePredictorWorker;
		predictorParameters.deinitializer = deinitializePredictorWorker;
		predictorParameters.userdata = this;
		predictorParameters.handler = handleLandmarkPrediction;
		predictorParameters.configurationSection = "/Kwimbly/FaceTracker";
		predictorWorkerPool = new WorkerPool(config, status, frameServer, &predictorParameters);

		WorkerPoolParameters assignmentParameters;
		assignmentParameters.name = "FaceTracker.Assignment";
		// A single assignment worker means frames are posed one at a time, which the order check
		// in handlePoseAssignment relies on.
		assignmentParameters.numWorkers = 1;
		assignmentParameters.numWorkersPerCPU = 0.0;
		assignmentParameters.initializer = NULL;
		assignmentParameters.deinitializer = NULL;
		assignmentParameters.userdata = this;
		assignmentParameters.handler = handlePoseAssignment;
		assignmentWorkerPool = new WorkerPool(config, status, frameServer, &assignmentParameters);
	} catch(...) {
		// The assignment pool is the last thing built, so it never exists when this catch runs.
		delete predictorWorkerPool;
		for(SDL_mutex *mutex : {myAssignmentMutex, myMutex}) {
			if(mutex != NULL) {
				SDL_DestroyMutex(mutex);
			}
		}
		delete assignmentMetrics;
		delete predictorMetrics;
		delete logger;
		throw;
	}

	logger->debug1("FaceTracker object constructed and ready to go!");
}

FaceTracker::~FaceTracker() noexcept(false) {
	logger->debug1("FaceTracker object destructing...");
	// Both pools are stopped before the maps are checked and the mutexes destroyed, so no worker
	// touches them afterwards.
	delete predictorWorkerPool;
	delete assignmentWorkerPool;
	{
		SCOPED_LOCK(lock, myMutex);
		if(!pendingFrames.empty()) {
			logger->error("Frames are still pending! Woe is me!");
		}
		if(!outputFrames.empty()) {
			logger->error("Outputs are still pending! Woe is me!");
		}
	}
	{
		SCOPED_LOCK(lock, myAssignmentMutex);
		if(!assignmentFrames.empty()) {
			logger->error("Assignment Frames are still pending! Woe is me!");
		}
	}
	SDL_DestroyMutex(myMutex);
	SDL_DestroyMutex(myAssignmentMutex);
	delete predictorMetrics;
	delete assignmentMetrics;
	delete logger;
}

// Read once, at start-up: a file that is no such model stops start-up naming
// its key, before anything runs, instead of failing every predictor worker as
// it starts; and the 100 MB file is read once instead of once per worker.
std::shared_ptr<const FaceTrackerLandmarkModel> FaceTracker::readLandmarkModel(const std::string &path) {
	std::shared_ptr<FaceTrackerLandmarkModel> model = std::make_shared<FaceTrackerLandmarkModel>();
	try {
		dlib::deserialize(path) >> model->shapePredictor;
	} catch(std::exception &e) {
		throw std::runtime_error(Utilities::unreadableModelMessage(LANDMARK_MODEL_KEY, path, "a shape predictor model that dlib can read", e.what()));
	}
	// Requiring 68 parts guarantees that parts 62 and 66, which storeFacialFeatures reads for the
	// stommion, exist.
	if(model->shapePredictor.num_parts() != LANDMARK_PARTS) {
		throw std::runtime_error(Utilities::settingMessage(LANDMARK_MODEL_KEY, "The landmark model \"" + path + "\" predicts " + std::to_string(model->shapePredictor.num_parts()) + " parts; the tracker needs the 68-point layout."));
	}
	return model;
}

// The conversion's own error does not say which of the vertices is wrong.
cv::Point3d FaceTracker::readVertex(json &vertices, const char *key) {
	std::string keyPath = std::string(SOLVE_PNP_VERTICES_PATH) + "/" + key;
	cv::Point3d vertex;
	try {
		vertex = Utilities::point3dFromJSONArray(vertices[key]);
	} catch(std::invalid_argument &e) {
		throw std::invalid_argument(Utilities::settingMessage(keyPath, e.what()));
	}
	for(double coordinate : {vertex.x, vertex.y, vertex.z}) {
		// The test is written as a negated ≤ so that NaN, which fails every comparison, is
		// rejected too. A coordinate of 2e6 also fails.
		if(!(std::fabs(coordinate) <= MAX_VERTEX_COORDINATE)) {
			throw std::invalid_argument(Utilities::settingMessage(keyPath, "Vertex coordinates must be finite numbers of at most " + std::to_string((long)MAX_VERTEX_COORDINATE) + " millimetres either way."));
		}
	}
	return vertex;
}

double FaceTracker::readPositiveSetting(json &section, const char *key) {
	double value = section[key].get<double>();
	// Zero and negative values throw, with a message that names only the key.
	if(value <= 0.0) {
		throw std::invalid_argument(std::string(key) + " cannot be less than or equal to zero.");
	}
	return value;
}

FacialFeatures FaceTracker::getFacialFeatures(int64_t frameNumber) {
	SCOPED_LOCK(lock, myMutex);
	auto entry = outputFrames.find(frameNumber);
	// A frame is known only from FRAME_STATUS_NEW until FRAME_STATUS_GONE; any other number
	// throws.
	if(frameNumber < 0 || entry == outputFrames.end()) {
		lock.unlock();
		throw std::invalid_argument("FaceTracker::getFacialFeatures() passed invalid frame number");
	}
	// The value is copied out while the lock is still held.
	return entry->second.facialFeatures;
}

FacialPose FaceTracker::getFacialPose(int64_t frameNumber) {
	SCOPED_LOCK(lock, myMutex);
	auto entry = outputFrames.find(frameNumber);
	if(frameNumber < 0 || entry == outputFrames.end()) {
		lock.unlock();
		throw std::invalid_argument("FaceTracker::getFacialPose() passed invalid frame number");
	}
	return entry->second.facialPose;
}

FacialCameraModel FaceTracker::getFacialCameraModel() {
	SCOPED_LOCK(lock, myAssignmentMutex);
	// Until the first frame has been posed, the model is unset: empty matrices with set false.
	return facialCameraModel;
}

void FaceTracker::handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps) {
	FaceTracker *self = (FaceTracker *)userdata;
	int64_t frameNumber = frameTimestamps.frameNumber;
	switch(newStatus) {
	default:
		throw std::logic_error("Handler passed unsupported frame status change event!");
	case FRAME_STATUS_NEW: {
		{
			SCOPED_LOCK(lock, self->myMutex);
			// FRAME_STATUS_NEW resets both records. The assignment task starts not ready, so the
			// assignment worker stops at this frame until its prediction has been stored.
			self->outputFrames[frameNumber] = blankWorkingFrame(frameNumber);
		}
		SCOPED_LOCK(lock, self->myAssignmentMutex);
		self->assignmentFrames[frameNumber] = FaceTrackerAssignmentTask{frameNumber, false};
		break;
	}
	case FRAME_STATUS_TRACKING: {
		{
			SCOPED_LOCK(lock, self->myMutex);
			self->logger->debug4("handleFrameStatusChange() Frame #%ld waiting on me. Queue depth is now %lu", (long)frameNumber, (unsigned long)self->pendingFrames.size());
			// The queue is first in, first out. Several predictors may still finish out of order,
			// and the assignment worker restores the order.
			self->pendingFrames.push_back(frameNumber);
		}
		self->predictorWorkerPool->sendWorkerSignal();
		break;
	}
	case FRAME_STATUS_GONE: {
		SCOPED_LOCK(lock, self->myMutex);
		// Only the output record is dropped here; the assignment entry is erased when the frame is
		// posed.
		self->outputFrames.erase(frameNumber);
		break;
	}
	}
}

// Each worker predicts with a model of its own: the first to start takes the
// one read at construction, the others copy it, outside the lock and side by
// side (a copy only reads it, as prediction does), so that there are never
// more models than workers. The tracker lets go of its reference once the
// last worker has taken its model.
void FaceTracker::initializePredictorWorker(WorkerPoolWorker *worker, void *userdata) {
	FaceTracker *self = (FaceTracker *)userdata;
	std::shared_ptr<const FaceTrackerLandmarkModel> model;
	bool first;
	{
		SCOPED_LOCK(lock, self->myMutex);
		// The model is copied into a local before the reset below, so the copy made after the lock
		// stays valid even once the tracker has let go. Example: with three workers, the third to
		// take the lock brings the count to 3 and releases the tracker's pointer.
		model = self->landmarkModel;
		first = self->landmarkModelsTaken == 0;
		if(++self->landmarkModelsTaken == worker->parent->getNumWorkers()) {
			self->landmarkModel.reset();
		}
	}
	std::unique_ptr<FaceTrackerPredictorWorker> predictorWorker(new FaceTrackerPredictorWorker());
	predictorWorker->faceTracker = self;
	// The first worker shares the object read at construction, and each later worker deep-copies
	// the predictor from it.
	predictorWorker->landmarkModel = first ? model : std::make_shared<const FaceTrackerLandmarkModel>(*model);
	worker->userdata = predictorWorker.release();
}

void FaceTracker::deinitializePredictorWorker(WorkerPoolWorker *worker, void *userdata) {
	(void)userdata;
	delete (FaceTrackerPredictorWorker *)worker->userdata;
	worker->userdata = NULL;
}

bool FaceTracker::handleLandmarkPrediction(WorkerPoolWorker *worker) {
	FaceTracker *self = ((FaceTrackerPredictorWorker *)worker->userdata)->faceTracker;
	int64_t frameNumber;
	{
		SCOPED_LOCK(lock, self->myMutex);
		if(self->pendingFrames.empty()) {
			// A false return tells the pool that no frame was waiting.
			return false;
		}
		frameNumber = self->pendingFrames.front();
		self->pendingFrames.pop_front();
	}
	MetricsTick tick = self->predictorMetrics->startClock();
	// The frame's images are read without myMutex, and the prediction runs unlocked.
	WorkingFrame *workingFrame = self->frameServer->getWorkingFrame(frameNumber);
	FaceTrackerWorkingFrame record = blankWorkingFrame(frameNumber);
	self->predictFacialFeatures(worker, workingFrame, &record);
	{
		SCOPED_LOCK(lock, self->myMutex);
		// The finished record replaces the blank one in a single assignment, so readers never see
		// half of it.
		self->outputFrames[frameNumber] = record;
	}
	{
		SCOPED_LOCK(lock, self->myAssignmentMutex);
		// Marks the frame as ready. The assignment worker may be blocked on exactly this frame,
		// hence the signal that follows.
		self->assignmentFrames[frameNumber].readyForAssignment = true;
	}
	self->assignmentWorkerPool->sendWorkerSignal();
	self->predictorMetrics->endClock(tick, false);
	return true;
}

FaceBoxCorners FaceTracker::landmarkSearchRectangle(cv::Rect2d box) {
	// The right and bottom corners are x + width and y + height, truncated toward zero like the
	// others.
	return FaceBoxCorners{(long)box.x, (long)box.y, (long)(box.x + box.width), (long)(box.y + box.height)};
}

void FaceTracker::predictFacialFeatures(WorkerPoolWorker *worker, WorkingFrame *workingFrame, FaceTrackerWorkingFrame *record) {
	FacialDetectionBox detection = faceDetector->getFacialDetectionBox(record->frameNumber);
	// Without a face, the record stays blank, and calculateFacialPose then holds or unsets the
	// pose.
	if(!detection.present) {
		return;
	}
	// By default the detection image is used with its scale factor. When configured, the full
	// frame is used with its own box and a scale of 1.
	cv::Mat image = workingFrame->detectionFrame;
	cv::Rect2d box = detection.box;
	double scale = workingFrame->detectionScaleFactor;
	if(useFullSizedFrameForLandmarkDetection) {
		image = workingFrame->frame;
		box = detection.boxNormalSize;
		scale = 1.0;
	}
	// An empty box (a face clipped away, or a size adjustment of 0) would
	// put every landmark at the origin and give an absurd pose.
	if(box.width <= 0.0 || box.height <= 0.0) {
		logger->debug3("Frame #%ld has an empty face box; no landmarks.", (long)record->frameNumber);
		return;
	}

	const dlib::shape_predictor &shapePredictor = ((FaceTrackerPredictorWorker *)worker->userdata)->landmarkModel->shapePredictor;
	dlib::cv_image<dlib::bgr_pixel> dlibImage(image);
	auto predictParts = [&](FaceBoxCorners corners) {
		dlib::full_object_detection shape = shapePredictor(dlibImage, dlib::rectangle(corners.left, corners.top, corners.right, corners.bottom));
		std::vector<cv::Point2l> parts(shape.num_parts());
		for(unsigned long i = 0; i < shape.num_parts(); i++) {
			parts[i] = cv::Point2l(shape.part(i).x(), shape.part(i).y());
		}
		return parts;
	};
	// The predictor was trained on boxes that sit on the face as the HOG
	// detector's do. The CNN detector's boxes sit higher and fit the face
	// more or less closely depending on its size, and both detectors' boxes
	// move in coarse steps, so landmarks found in the detector's box shake
	// with it. Found again in a box placed on the landmarks as the training
	// boxes sat on theirs, they follow the face alone. The eyebrows can still
	// move that box by a tenth of its height, so the search is repeated while
	// the box moves, at most twice (each search costs as much as a HOG
	// detection).
	FaceBoxCorners searched = landmarkSearchRectangle(box), refined;
	std::vector<cv::Point2l> parts = predictParts(searched);
	// The search repeats at most twice. It stops early when refinement fails (a part is missing or
	// the landmark span is empty) or when the new box would move by no more than 2% of its height.
	for(int search = 0; search < LANDMARK_REFINEMENTS && refinedLandmarkSearchRectangle(parts, &refined) && !landmarkSearchSettled(searched, refined); search++) {
		searched = refined;
		parts = predictParts(searched);
	}
	storeFacialFeatures(parts, scale, record);
}

bool FaceTracker::refinedLandmarkSearchRectangle(const std::vector<cv::Point2l> &parts, FaceBoxCorners *corners) {
	// A false return keeps the landmarks from the last search.
	if(parts.empty()) {
		return false;
	}
	long left = LONG_MAX, top = LONG_MAX, right = LONG_MIN, bottom = LONG_MIN;
	for(const cv::Point2l &part : parts) {
		// Any missing part stops the refinement.
		if(part.x == PART_NOT_PRESENT && part.y == PART_NOT_PRESENT) {
			return false;
		}
		left = std::min(left, part.x);
		top = std::min(top, part.y);
		right = std::max(right, part.x);
		bottom = std::max(bottom, part.y);
	}
	// A landmark span of zero width or height gives no box.
	if(right <= left || bottom <= top) {
		return false;
	}
	// In the training boxes the landmarks span the box's width, and a height
	// equal to the box's that starts 7% of it below the box's top edge.
	long raise = std::lround(LANDMARKS_BELOW_BOX_TOP * (double)(bottom - top));
	*corners = FaceBoxCorners{left, top - raise, right, bottom - raise};
	// For landmarks spanning y = 100 to 300, the raise is lround(0.07 × 200) = 14, giving a box
	// from 86 to 286 that keeps the landmarks' left and right edges.
	return true;
}

bool FaceTracker::landmarkSearchSettled(const FaceBoxCorners &searched, const FaceBoxCorners &next) {
	// Example: a box 200 pixels high counts as settled when no side moved more than 4 pixels.
	long moved = std::max({std::labs(next.left - searched.left), std::labs(next.top - searched.top), std::labs(next.right - searched.right), std::labs(next.bottom - searched.bottom)});
	return (double)moved <= LANDMARK_SEARCH_SETTLED * (double)(searched.bottom - searched.top);
}

void FaceTracker::storeFacialFeatures(const std::vector<cv::Point2l> &parts, double scale, FaceTrackerWorkingFrame *record) {
	// The solver points are rebuilt from scratch. The features are zeroed to the part count, so an
	// early return leaves the remaining entries at the origin.
	record->solvePnPImagePoints.clear();
	record->solvePnPModelPoints.clear();
	record->facialFeatures.features.assign(parts.size(), cv::Point2d(0.0, 0.0));

	auto isPresent = [](const cv::Point2l &part) { return !(part.x == PART_NOT_PRESENT && part.y == PART_NOT_PRESENT); };
	for(size_t index = 0; index < parts.size(); index++) {
		if(!isPresent(parts[index])) {
			// A missing part ends the pass: both set flags stay false, so the solver points
			// gathered so far are never used.
			return;
		}
		// Dividing by the scale turns detection-image pixels into full-frame pixels: at a scale of
		// 0.5, a part at x = 200 becomes 400.
		cv::Point2d landmark((double)parts[index].x / scale, (double)parts[index].y / scale);
		record->facialFeatures.features[index] = landmark;
		const cv::Point3d *vertex = NULL;
		// Seven landmark indices of the 68-point layout are paired with head-model vertices; the
		// stommion is added as the eighth pair after the loop.
		switch(index) {
		case 0:
			vertex = &vertexRightEar;
			break;
		case 8:
			vertex = &vertexMenton;
			break;
		case 16:
			vertex = &vertexLeftEar;
			break;
		case 27:
			vertex = &vertexNoseSellion;
			break;
		case 30:
			vertex = &vertexNoseTip;
			break;
		case 36:
			vertex = &vertexEyeRightOuterCorner;
			break;
		case 45:
			vertex = &vertexEyeLeftOuterCorner;
			break;
		}
		if(vertex != NULL) {
			record->solvePnPModelPoints.push_back(*vertex);
			record->solvePnPImagePoints.push_back(landmark);
		}
	}

	// The flags are set only here, after all parts were present. The stommion lies a third of the
	// way from the upper lip to the lower one: an upper lip at y = 300 and a lower lip at 330 give
	// 310.
	if(parts.size() > 66 && isPresent(parts[62]) && isPresent(parts[66])) {
		cv::Point2d upperLip((double)parts[62].x / scale, (double)parts[62].y / scale);
		cv::Point2d lowerLip((double)parts[66].x / scale, (double)parts[66].y / scale);
		cv::Point2d stommion((lowerLip.x + 2.0 * upperLip.x) / 3.0, (lowerLip.y + 2.0 * upperLip.y) / 3.0);
		record->solvePnPImagePoints.push_back(stommion);
		record->solvePnPModelPoints.push_back(vertexStommion);
		record->solvePnPPointsSet = true;
		record->facialFeatures.set = true;
	}
}

bool FaceTracker::handlePoseAssignment(WorkerPoolWorker *worker) {
	FaceTracker *self = (FaceTracker *)worker->userdata;
	int64_t frameNumber = -1;
	{
		SCOPED_LOCK(lock, self->myAssignmentMutex);
		if(!self->assignmentFrames.empty()) {
			// The map is unordered, so the lowest frame number is found by a linear scan.
			auto lowest = self->assignmentFrames.begin();
			for(auto entry = self->assignmentFrames.begin(); entry != self->assignmentFrames.end(); ++entry) {
				if(entry->first < lowest->first) {
					lowest = entry;
				}
			}
			// Order is strict: if the lowest frame is not ready, nothing runs, even when later
			// frames are.
			if(lowest->second.readyForAssignment) {
				frameNumber = lowest->first;
				// The entry is erased when taken, so each frame is posed only once.
				self->assignmentFrames.erase(lowest);
			} else {
				self->logger->debug4("BLOCKED on frame %ld because it is not ready!", (long)lowest->first);
			}
		}
	}
	if(frameNumber < 0) {
		return false;
	}
	FaceTrackerWorkingFrame record;
	{
		SCOPED_LOCK(lock, self->myMutex);
		record = self->outputFrames[frameNumber];
	}

	self->logger->debug4("Face Tracker Assignment Thread handling frame #%ld", (long)frameNumber);
	// Frames leave the assignment map lowest first and one worker takes them, so this throw fires
	// only if a frame number arrives behind an earlier one.
	if(frameNumber <= self->lastPosedFrameNumber) {
		throw std::logic_error("FaceTracker handling frames out of order!");
	}
	self->lastPosedFrameNumber = frameNumber;

	MetricsTick tick = self->assignmentMetrics->startClock();
	WorkingFrame *workingFrame = self->frameServer->getWorkingFrame(frameNumber);
	{
		SCOPED_LOCK(lock, self->myAssignmentMutex);
		// The camera model is built from the first posed frame's size and kept for all later
		// frames.
		if(!self->facialCameraModel.set) {
			self->initializeFacialCameraModel(workingFrame->frame);
		}
		// The pose comes first because the normal is computed from the pose just stored in the
		// record.
		self->calculateFacialPose(workingFrame, &record);
		self->calculateFacialPlaneNormal(workingFrame, &record);
	}
	{
		SCOPED_LOCK(lock, self->myMutex);
		self->outputFrames[frameNumber] = record;
	}
	// The checkpoint is set only after the record is stored, so a reader after the checkpoint sees
	// the pose.
	self->frameServer->setWorkingFrameStatusCheckpoint(frameNumber, FRAME_STATUS_TRACKING, "faceTracker.ran");
	self->assignmentMetrics->endClock(tick, false);
	return true;
}

void FaceTracker::calculateFacialPose(WorkingFrame *workingFrame, FaceTrackerWorkingFrame *record) {
	// Without solver points the working pose is marked unset, and the record keeps its blank,
	// unset pose. The next solved pose then skips the high-rejection test.
	if(!record->solvePnPPointsSet) {
		workingFacialPose.set = false;
		return;
	}

	cv::Mat rotationVector, translationVector;
	solveFacialPose(*record, rotationVector, translationVector);

	FacialPose newPose = unsetFacialPose();
	// The published rotation negates the x and y parts of the solver's rotation vector.
	cv::Mat publishedRotationVector = (cv::Mat_<double>(3, 1) << -rotationVector.at<double>(0), -rotationVector.at<double>(1), rotationVector.at<double>(2));
	cv::Rodrigues(publishedRotationVector, newPose.rotationMatrix);
	newPose.translationVector = translationVector;
	newPose.timestamp = workingFrame->frameTimestamps.startTimestamp;
	// The scale is the frame's duration in thirtieths of a second, so every threshold below is per
	// 1/30 s. A frame lasting 1/15 s gives 2, doubling each threshold, while a 1/60 s frame halves
	// them.
	double scale = (workingFrame->frameTimestamps.estimatedEndTimestamp - workingFrame->frameTimestamps.startTimestamp) / (1.0 / 30.0);
	bool good = true;

	// NaN passes every comparison below: a solution that is not finite is
	// rejected by itself.
	if(!allFinite(rotationVector) || !allFinite(translationVector)) {
		logger->info("Dropping facial pose due to a solution that is not a finite number!");
		good = false;
	} else {
		if(workingFacialPose.set) {
			// The raw new pose is compared with the working pose, which may itself be smoothed or
			// held.
			double rotation = Utilities::rotationMatrixAngleDifference(workingFacialPose.rotationMatrix, newPose.rotationMatrix);
			double movement = Utilities::distance3d(pointFromVector(workingFacialPose.translationVector), pointFromVector(newPose.translationVector));
			if(rotation > scale * poseRotationHighRejectionThreshold || movement > scale * poseTranslationHighRejectionThreshold) {
				logger->info("Dropping facial pose due to high rotation (%.02lf) or high motion (%.02lf)!", rotation, movement);
				good = false;
			}
		}
		cv::Point3d t = pointFromVector(translationVector);
		if(t.x < poseTranslationMinX || t.x > poseTranslationMaxX || t.y < poseTranslationMinY || t.y > poseTranslationMaxY || t.z < poseTranslationMinZ || t.z > poseTranslationMaxZ) {
			logger->info("Dropping facial pose due to out of bounds translation: <%.02f, %.02f, %.02f>", t.x, t.y, t.z);
			good = false;
		}
		// Each Euler angle of the raw published rotation must lie within plus or minus its own
		// limit.
		cv::Vec3d angles = Utilities::rotationMatrixToEulerAngles(newPose.rotationMatrix, true, true);
		if(std::fabs(angles[0]) > poseRotationPlusMinusX || std::fabs(angles[1]) > poseRotationPlusMinusY || std::fabs(angles[2]) > poseRotationPlusMinusZ) {
			logger->info("Dropping facial pose due to out of bounds angle: <%.02f, %.02f, %.02f>", angles[0], angles[1], angles[2]);
			good = false;
		}
	}

	if(good) {
		facialPoseSmoothingBuffer.push_back(newPose);
		double windowStart = newPose.timestamp - poseSmoothingOverSeconds;
		// The newest pose lies a positive window after windowStart, so this loop always stops
		// before the buffer is empty.
		while(facialPoseSmoothingBuffer.front().timestamp <= windowStart) {
			facialPoseSmoothingBuffer.pop_front();
		}
		cv::Mat smoothedTranslation = cv::Mat::zeros(3, 1, CV_64F);
		cv::Mat smoothedRotation = cv::Mat::zeros(3, 3, CV_64F);
		double previous = 0.0;
		for(const FacialPose &entry : facialPoseSmoothingBuffer) {
			// The weights are cumulative: each pose adds the rise in weight since the one before,
			// so the weights sum to the newest pose's weight of 1. With a 1 s window, exponent 2
			// and poses 0.5 s and 0 s old, the older pose gets 0.25 and the newest 0.75.
			double weight = std::pow((entry.timestamp - windowStart) / poseSmoothingOverSeconds, poseSmoothingExponent);
			smoothedTranslation += (weight - previous) * entry.translationVector;
			smoothedRotation += (weight - previous) * entry.rotationMatrix;
			previous = weight;
		}
		// Timestamps that go backwards can make a weight NaN.
		if(!allFinite(smoothedTranslation) || !allFinite(smoothedRotation)) {
			logger->info("Dropping facial pose due to smoothing weights that are not finite numbers!");
			// The rejected pose is taken back out of the buffer, so it does not enter later means.
			facialPoseSmoothingBuffer.pop_back();
			good = false;
		} else {
			newPose.translationVector = smoothedTranslation;
			newPose.rotationMatrix = nearestRotation(smoothedRotation);
		}
	}

	if(!good) {
		// With no working pose, the record keeps its blank, unset pose.
		if(!workingFacialPose.set) {
			return;
		}
		// This is measured from the last accepted pose, since the working pose changes only on
		// acceptance. Example: with a 2 s reset, a last good pose at 10.0 and a bad frame at 12.1,
		// 2.1 s have passed, so the pose is unset and the copy below carries set false.
		double heldSeconds = newPose.timestamp - workingFacialPose.timestamp;
		if(heldSeconds >= poseRejectionResetAfterSeconds) {
			logger->notice("Facial pose has come back bad consistantly for %.02lf seconds! Unsetting the face pose completely.", heldSeconds);
			workingFacialPose.set = false;
		}
		FacialPose held = workingFacialPose;
		// cv::Mat assignment shares pixel data, so the deep copies keep the record from sharing
		// matrices with the working pose.
		held.translationVector = workingFacialPose.translationVector.clone();
		held.rotationMatrix = workingFacialPose.rotationMatrix.clone();
		held.translationVectorInternal = workingFacialPose.translationVectorInternal.clone();
		held.rotationMatrixInternal = workingFacialPose.rotationMatrixInternal.clone();
		record->facialPose = held;
		return;
	}

	newPose.set = true;
	cv::Vec3d smoothedAngles = Utilities::rotationMatrixToEulerAngles(newPose.rotationMatrix, true, true);
	logger->debug3("Facial Pose Angle: <%.02f, %.02f, %.02f>; Translation: <%.02f, %.02f, %.02f>", smoothedAngles[0], smoothedAngles[1], smoothedAngles[2], newPose.translationVector.at<double>(0), newPose.translationVector.at<double>(1), newPose.translationVector.at<double>(2));
	newPose.translationVectorInternal = newPose.translationVector.clone();
	// The published rotation has its x and y turns mirrored for the output;
	// placing points of the head model needs the solver's own rotation.
	newPose.rotationMatrixInternal = mirrorXYTurns(newPose.rotationMatrix);

	if(workingFacialPose.set) {
		// This is a dead band: a change smaller than its threshold keeps the previous value, with
		// published and internal parts held separately. Because each comparison is against the
		// held value, slow drift stays held until it adds up to the threshold and then jumps.
		if(Utilities::rotationMatrixAngleDifference(workingFacialPose.rotationMatrix, newPose.rotationMatrix) < scale * poseRotationLowRejectionThreshold) {
			newPose.rotationMatrix = workingFacialPose.rotationMatrix.clone();
		}
		if(Utilities::distance3d(pointFromVector(workingFacialPose.translationVector), pointFromVector(newPose.translationVector)) < scale * poseTranslationLowRejectionThreshold) {
			newPose.translationVector = workingFacialPose.translationVector.clone();
		}
		if(Utilities::rotationMatrixAngleDifference(workingFacialPose.rotationMatrixInternal, newPose.rotationMatrixInternal) < scale * poseRotationLowRejectionThresholdInternal) {
			newPose.rotationMatrixInternal = workingFacialPose.rotationMatrixInternal.clone();
		}
		if(Utilities::distance3d(pointFromVector(workingFacialPose.translationVectorInternal), pointFromVector(newPose.translationVectorInternal)) < scale * poseTranslationLowRejectionThresholdInternal) {
			newPose.translationVectorInternal = workingFacialPose.translationVectorInternal.clone();
		}
	}
	record->facialPose = newPose;
	// The working pose, including any held parts, becomes the reference for the next frame's
	// checks. It carries no facial plane normal, which is worked out on the record.
	workingFacialPose = newPose;
}

void FaceTracker::solveFacialPose(const FaceTrackerWorkingFrame &record, cv::Mat &rotationVector, cv::Mat &translationVector) {
	const cv::Mat &cameraMatrix = facialCameraModel.cameraMatrix, &distortion = facialCameraModel.distortionCoefficients;
	// Without an extrinsic guess, the solver starts from its own estimate. The results are
	// converted to double so the at<double> reads that follow are valid.
	cv::solvePnP(record.solvePnPModelPoints, record.solvePnPImagePoints, cameraMatrix, distortion, rotationVector, translationVector, false, cv::SOLVEPNP_ITERATIVE);
	rotationVector.convertTo(rotationVector, CV_64F);
	translationVector.convertTo(translationVector, CV_64F);
	// A positive z puts the head in front of the camera, and that solution is kept.
	if(translationVector.at<double>(2) > 0.0) {
		return;
	}
	// The solver's own first estimate can settle on the mirror image of the
	// head behind the camera (a broad face seen close up, an open mouth). A
	// face in view is in front of the camera: start again from a pose there.
	if(workingFacialPose.set) {
		// The second solve starts from the last accepted pose in the solver's own frame, or from a
		// frontal guess when there is none.
		cv::Rodrigues(workingFacialPose.rotationMatrixInternal, rotationVector);
		translationVector = workingFacialPose.translationVectorInternal.clone();
	} else {
		frontalPoseGuess(record.solvePnPModelPoints, record.solvePnPImagePoints, cameraMatrix, rotationVector, translationVector);
	}
	logger->debug3("Head pose solved behind the camera; solving again from a pose in front of it.");
	// This solve starts from the guess above, and its result is kept whatever its depth.
	cv::solvePnP(record.solvePnPModelPoints, record.solvePnPImagePoints, cameraMatrix, distortion, rotationVector, translationVector, true, cv::SOLVEPNP_ITERATIVE);
}

void FaceTracker::initializeFacialCameraModel(cv::Mat frame) {
	SCOPED_LOCK(lock, myAssignmentMutex);
	// Example: a 1280×720 frame gives a focal length of 1280 and a centre of (640, 360); integer
	// division rounds an odd size down.
	double focalLength = (double)frame.cols;
	cv::Point2d center((double)(frame.cols / 2), (double)(frame.rows / 2));
	facialCameraModel.cameraMatrix = Utilities::generateCameraMatrix(focalLength, center);
	// Four zero coefficients, so no lens distortion is modelled.
	facialCameraModel.distortionCoefficients = cv::Mat::zeros(4, 1, CV_64F);
	facialCameraModel.set = true;
}

void FaceTracker::calculateFacialPlaneNormal(WorkingFrame *workingFrame, FaceTrackerWorkingFrame *record) {
	(void)workingFrame;
	if(!record->facialPose.set) {
		return;
	}
	// This is the head's −z axis in camera coordinates: with no rotation it is (0, 0, −1). It is
	// computed for every frame whose pose is set, held poses included.
	cv::Mat normal = record->facialPose.rotationMatrixInternal * (cv::Mat_<double>(3, 1) << 0.0, 0.0, -1.0);
	record->facialPose.facialPlaneNormal = cv::Vec3d(normal.at<double>(0), normal.at<double>(1), normal.at<double>(2));
}

double FaceTracker::depthSliceForMarkerType(MarkerType markerType) {
	// Each marker type maps to one depth slice, shared by its left and right members; any other
	// type throws.
	switch(markerType.type) {
	case EyelidLeftTop:
	case EyelidLeftBottom:
	case EyelidRightTop:
	case EyelidRightBottom:
		return depthSliceG;
	case EyebrowLeftInner:
	case EyebrowRightInner:
		return depthSliceE;
	case EyebrowLeftMiddle:
	case EyebrowRightMiddle:
		return depthSliceF;
	case EyebrowLeftOuter:
	case EyebrowRightOuter:
		return depthSliceH;
	case LipsLeftCorner:
	case LipsRightCorner:
		return depthSliceD;
	case LipsLeftTop:
	case LipsRightTop:
		return depthSliceC;
	case LipsLeftBottom:
	case LipsRightBottom:
		return depthSliceB;
	case Jaw:
		return depthSliceA;
	default:
		throw std::runtime_error("Unsupported MarkerType!");
	}
}

FacialPlane FaceTracker::getCalculatedFacialPlaneForWorkingFacialPose(int64_t frameNumber, MarkerType markerType) {
	FacialPose pose;
	{
		SCOPED_LOCK(lock, myMutex);
		auto entry = outputFrames.find(frameNumber);
		if(frameNumber < 0 || entry == outputFrames.end()) {
			lock.unlock();
			throw std::invalid_argument("FaceTracker::getCalculatedFacialPlaneForWorkingFacialPose() passed invalid frame number");
		}
		// The pose is the one stored for this frame, read under the lock.
		pose = entry->second.facialPose;
	}
	// An unset pose, for example on a frame without a face, throws.
	if(!pose.set) {
		throw std::runtime_error("Can't do FaceTracker::getCalculatedFacialPlaneForWorkingFacialPose() when no working FacialPose is set.");
	}
	return facialPlaneAtDepth(pose, depthSliceForMarkerType(markerType));
}

FacialPlane FaceTracker::facialPlaneAtDepth(const FacialPose &pose, double depth) {
	// Example: with no rotation, an internal translation of (0, 0, 500) and a depth of 20, the
	// plane passes through (0, 0, 520).
	cv::Mat planePoint = pose.rotationMatrixInternal * (cv::Mat_<double>(3, 1) << 0.0, 0.0, depth) + pose.translationVectorInternal;
	return FacialPlane{cv::Vec3d(planePoint.at<double>(0), planePoint.at<double>(1), planePoint.at<double>(2)), pose.facialPlaneNormal};
}

void FaceTracker::renderPreviewHUD(cv::Mat frame, int64_t frameNumber, int density, bool mirror) {
	FaceTrackerWorkingFrame record;
	{
		SCOPED_LOCK(lock, myMutex);
		auto entry = outputFrames.find(frameNumber);
		// An unknown frame throws even at density 0, before anything is drawn.
		if(frameNumber < 0 || entry == outputFrames.end()) {
			lock.unlock();
			throw std::invalid_argument("FaceTracker::renderPreviewHUD() passed invalid frame number");
		}
		record = entry->second;
	}
	// The camera model is read under its own lock, and a pose is drawn only once that model is
	// set.
	FacialCameraModel cameraModel = getFacialCameraModel();
	if(density <= 0) {
		return;
	}
	auto drawnPoint = [&](cv::Point2d point) {
		if(mirror) {
			// Mirroring reflects x across the frame's width.
			point.x = (double)frame.cols - point.x;
		}
		return cv::Point(cvRound(point.x), cvRound(point.y));
	};
	const FacialPose &pose = record.facialPose;
	bool poseDrawable = pose.set && cameraModel.set;
	// Drawn in camera coordinates, so that the axes and grids turn with the
	// head; the published rotation has its x and y turns mirrored.
	cv::Mat drawnRotation = poseDrawable ? mirrorXYTurns(pose.rotationMatrix) : cv::Mat();

	if(poseDrawable) {
		// Three arrows, each 100 mm long, through the head origin, one along each model axis.
		std::vector<cv::Point3d> axisPoints = {{-50, 0, 0}, {50, 0, 0}, {0, 50, 0}, {0, -50, 0}, {0, 0, 50}, {0, 0, -50}};
		cv::Mat rotationVector;
		cv::Rodrigues(drawnRotation, rotationVector);
		std::vector<cv::Point2d> projected;
		// These are projected with the published translation and the rotation in camera
		// coordinates.
		cv::projectPoints(axisPoints, rotationVector, pose.translationVector, cameraModel.cameraMatrix, cameraModel.distortionCoefficients, projected);
		cv::arrowedLine(frame, drawnPoint(projected[0]), drawnPoint(projected[1]), cv::Scalar(0, 0, 255), 2, cv::LINE_AA, 0, 0.1);
		cv::arrowedLine(frame, drawnPoint(projected[2]), drawnPoint(projected[3]), cv::Scalar(255, 0, 0), 2, cv::LINE_AA, 0, 0.1);
		cv::arrowedLine(frame, drawnPoint(projected[4]), drawnPoint(projected[5]), cv::Scalar(0, 255, 0), 2, cv::LINE_AA, 0, 0.1);
	}

	// Landmarks are drawn only when solver points were set, which happens only when all 68 parts
	// were present.
	if(density >= 4 && record.solvePnPPointsSet) {
		for(const cv::Point2d &landmark : record.facialFeatures.features) {
			cv::Point2d drawn = mirror ? cv::Point2d((double)frame.cols - landmark.x, landmark.y) : landmark;
			Utilities::drawCrossMarker(frame, drawn, cv::Scalar(147, 20, 255), 5, 1);
		}
	}

	if(density >= 5 && poseDrawable) {
		std::vector<cv::Point3d> gridPoints;
		// Each slice adds 13 x positions and 13 y positions, two endpoints each: 52 points and 26
		// lines. The seven slices give 182 lines.
		for(double depth : {depthSliceA, depthSliceB, depthSliceC, depthSliceD, depthSliceE, depthSliceF, depthSliceG}) {
			for(int x = -150; x <= 150; x += 25) {
				gridPoints.push_back(cv::Point3d(x, 150, depth));
				gridPoints.push_back(cv::Point3d(x, -150, depth));
			}
			for(int y = -150; y <= 150; y += 25) {
				gridPoints.push_back(cv::Point3d(150, y, depth));
				gridPoints.push_back(cv::Point3d(-150, y, depth));
			}
		}
		std::vector<cv::Point2d> projected;
		cv::projectPoints(gridPoints, drawnRotation, pose.translationVector, cameraModel.cameraMatrix, cameraModel.distortionCoefficients, projected);
		// The points are consumed two at a time, in the pairs in which they were pushed.
		for(size_t i = 0; i + 1 < projected.size(); i += 2) {
			cv::line(frame, drawnPoint(projected[i]), drawnPoint(projected[i + 1]), cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
		}
	}
}

} // namespace Kwimbly
