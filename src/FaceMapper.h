#pragma once

#include "FrameServer.h"
#include "Logger.h"
#include "MarkerTracker.h"
#include "Metrics.h"
#include "PreviewHUD.h"
#include "Status.h"
#include "Utilities.h"
#include "WorkerPool.h"

#include <SDL2/SDL.h>
#include <cstdint>
#include <opencv2/core.hpp>
#include <unordered_map>
#include <vector>

namespace Kwimbly {

class FaceTracker;

struct FaceMapperWorkingFrame {
	int64_t frameNumber;
	// The frame has reached FRAME_STATUS_MAPPING.
	bool ready;
	// The trackers have processed it.
	bool done;
};

// The mapping stage: owns the 17 marker trackers and runs all of them on every
// frame, in frame order, on one worker; draws their crosses and a mini-map.
class FaceMapper {
public:
	FaceMapper(json config, Status *status, FrameServer *frameServer, FaceTracker *faceTracker, PreviewHUD *previewHUD);
	~FaceMapper() noexcept(false);
	FrameServer *getFrameServer();
	FaceTracker *getFaceTracker();
	void renderPreviewHUD(cv::Mat frame, int64_t frameNumber, int density, bool mirror);
	static void handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps);
	static bool handleFrameMapping(WorkerPoolWorker *worker);

private:
	void deleteMarkerTrackers();
	void registerFrameStatusListener(WorkingFrameStatus newStatus);

	Status *status;
	FrameServer *frameServer;
	FaceTracker *faceTracker;
	PreviewHUD *previewHUD;
	Logger *logger;
	Metrics *metrics;
	MarkerTracker *eyelidLeftTop;
	MarkerTracker *eyelidRightTop;
	MarkerTracker *eyelidLeftBottom;
	MarkerTracker *eyelidRightBottom;
	MarkerTracker *eyebrowLeftInner;
	MarkerTracker *eyebrowLeftMiddle;
	MarkerTracker *eyebrowLeftOuter;
	MarkerTracker *eyebrowRightInner;
	MarkerTracker *eyebrowRightMiddle;
	MarkerTracker *eyebrowRightOuter;
	MarkerTracker *jaw;
	MarkerTracker *lipsLeftCorner;
	MarkerTracker *lipsRightCorner;
	MarkerTracker *lipsLeftTop;
	MarkerTracker *lipsRightTop;
	MarkerTracker *lipsLeftBottom;
	MarkerTracker *lipsRightBottom;
	// The same trackers in processing and drawing order; not a second owner.
	std::vector<MarkerTracker *> trackers;
	SDL_mutex *myMutex;
	std::unordered_map<int64_t, FaceMapperWorkingFrame> workingFrames;
	// Kept per object rather than per process, so that one process may build
	// the stage more than once (as the tests do).
	int64_t lastHandledFrameNumber;
	WorkerPool *workerPool;
};

} // namespace Kwimbly
