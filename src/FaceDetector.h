#pragma once

#include "FrameServer.h"
#include "Logger.h"
#include "Metrics.h"
#include "Status.h"
#include "Utilities.h"
#include "WorkerPool.h"

#include <SDL2/SDL.h>
#include <cstdint>
#include <list>
#include <opencv2/core.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kwimbly {

// The face box a frame was given: copied out to callers.
struct FacialDetectionBox {
	// In detection-image pixels, after the size adjustment and clipping.
	cv::Rect2d box;
	// The same box in full-frame pixels.
	cv::Rect2d boxNormalSize;
	// The frame the detection ran on, not necessarily the one holding the record.
	FrameTimestamps frameTimestamps;
	bool set;
	bool present;
};

struct FaceDetectionTask {
	int64_t frameNumber;
	FrameTimestamps frameTimestamps;
	double detectionScaleFactor;
	// A private deep copy: the frame store releases the frame's images later.
	cv::Mat detectionFrame;
};

struct FaceDetectionAssignmentFrame {
	int64_t frameNumber;
	bool ready;
};

// A rectangle with inclusive integer corners, as dlib gives and takes them.
struct FaceBoxCorners {
	long left;
	long top;
	long right;
	long bottom;
};

// Holds the dlib detectors of one detection worker; defined where dlib is.
struct FaceDetectionWorkerState;
// The CNN detector's network as read from the model file.
struct FaceDetectionModel;

// Gives every frame one face box. Detection runs on the frames' detection
// images on a pool of workers, each with its own detector; one assignment
// worker hands the newest usable result to the frames in frame order.
class FaceDetector {
public:
	FaceDetector(json config, Status *status, FrameServer *frameServer);
	~FaceDetector() noexcept(false);
	FacialDetectionBox getFacialDetectionBox(int64_t frameNumber);
	void renderPreviewHUD(cv::Mat previewFrame, int64_t frameNumber, int previewDebugDensity, bool mirrorMode);
	static void handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps);
	static bool handleFrameAssignment(WorkerPoolWorker *worker);
	static bool handleDetectionTask(WorkerPoolWorker *worker);
	static void initializeDetectionWorker(WorkerPoolWorker *worker, void *userdata);
	static void deinitializeDetectionWorker(WorkerPoolWorker *worker, void *userdata);
	static void doDetection(WorkerPoolWorker *worker, FaceDetectionTask task);
	// The largest candidate (the first wins ties), scaled about its centre,
	// clipped to the image, and in full-frame pixels; present is false
	// without candidates.
	static FacialDetectionBox chooseFacialDetectionBox(const std::vector<FaceBoxCorners> &candidates, cv::Size imageSize, double faceBoxSizeAdjustment, double detectionScaleFactor);

private:
	void storeDetectionResult(FacialDetectionBox result);

	std::string modelFileName;
	// Read at construction, NULL for the HOG detector alone; each detection
	// worker runs a copy of its own.
	FaceDetectionModel *detectionModel;
	double resultGoodForSeconds;
	double faceBoxSizeAdjustment;
	bool usingDNN;
	// The HOG detector runs first, the CNN only where it finds no face.
	bool usingHOGFirst;
	Status *status;
	FrameServer *frameServer;
	Metrics *detectionMetrics;
	Metrics *assignmentMetrics;
	Logger *logger;
	SDL_mutex *myMutex;
	std::list<FaceDetectionTask> detectionTasks;
	SDL_mutex *detectionsMutex;
	std::unordered_map<int64_t, FacialDetectionBox> detections;
	FacialDetectionBox latestDetection;
	bool latestDetectionLostFace;
	SDL_mutex *myAssignmentMutex;
	std::unordered_map<int64_t, FaceDetectionAssignmentFrame> assignmentFrames;
	// State of the single assignment worker, carried from call to call.
	int64_t workingFrameNumber;
	int64_t lastTaskFrameNumber;
	int64_t lastBlockedFrameNumber;
	int64_t lastAssignedFrameNumber;
	MetricsTick workingFrameTick;
	WorkerPool *detectionWorkerPool;
	WorkerPool *assignmentWorkerPool;
};

} // namespace Kwimbly
