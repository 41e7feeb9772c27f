/*
 * Runs the mapping stage. For each frame that reaches FRAME_STATUS_MAPPING, one pool worker calls
 * processFrame on every marker tracker, strictly in frame order, and then sets the stage's
 * checkpoint on the frame. Frame status events add, mark and remove entries in a map of working
 * frames kept under myMutex, and the worker takes the oldest entry in it that is not yet done. The
 * trackers also hear of new and gone frames directly from the status handler. The preview draws
 * each tracker's own overlay and then a mini-map of all the marker points.
 */
#include "FaceMapper.h"

#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace Kwimbly {

namespace {

// Registered in the constructor for FRAME_STATUS_MAPPING, and set on a frame by handleFrameMapping
// once every tracker has processed it.
const char *MAPPER_CHECKPOINT = "faceMapper.ran";

// The mini-map tells the performer's sides apart at the highest density.
cv::Scalar miniMapColorForMarkerType(MarkerType markerType, int density) {
	// At density 4 or below every marker is white. Above it, left-side markers take one colour and
	// right-side markers another, while the jaw and any type not listed stay white.
	if(density <= 4) {
		return cv::Scalar(255, 255, 255);
	}
	switch(markerType.type) {
	case EyelidLeftTop:
	case EyelidLeftBottom:
	case EyebrowLeftInner:
	case EyebrowLeftMiddle:
	case EyebrowLeftOuter:
	case LipsLeftCorner:
	case LipsLeftTop:
	case LipsLeftBottom:
		return cv::Scalar(255, 0, 0);
	case EyelidRightTop:
	case EyelidRightBottom:
	case EyebrowRightInner:
	case EyebrowRightMiddle:
	case EyebrowRightOuter:
	case LipsRightCorner:
	case LipsRightTop:
	case LipsRightBottom:
		return cv::Scalar(0, 0, 255);
	default:
		return cv::Scalar(255, 255, 255);
	}
}

} // namespace

FaceMapper::FaceMapper(json config, Status *status, FrameServer *frameServer, FaceTracker *faceTracker, PreviewHUD *previewHUD)
	: status(status), frameServer(frameServer), faceTracker(faceTracker), previewHUD(previewHUD), logger(NULL), metrics(NULL),
	  eyelidLeftTop(NULL), eyelidRightTop(NULL), eyelidLeftBottom(NULL), eyelidRightBottom(NULL),
	  eyebrowLeftInner(NULL), eyebrowLeftMiddle(NULL), eyebrowLeftOuter(NULL), eyebrowRightInner(NULL), eyebrowRightMiddle(NULL), eyebrowRightOuter(NULL),
	  jaw(NULL), lipsLeftCorner(NULL), lipsRightCorner(NULL), lipsLeftTop(NULL), lipsRightTop(NULL), lipsLeftBottom(NULL), lipsRightBottom(NULL),
	  myMutex(NULL), lastHandledFrameNumber(-1), workerPool(NULL) {
	// These checks run before anything is allocated, so a throw here leaves nothing behind.
	if(status == NULL) {
		throw std::invalid_argument("status cannot be NULL");
	}
	if(frameServer == NULL) {
		throw std::invalid_argument("frameServer cannot be NULL");
	}
	if(faceTracker == NULL) {
		throw std::invalid_argument("faceTracker cannot be NULL");
	}
	if(previewHUD == NULL) {
		throw std::invalid_argument("previewHUD cannot be NULL");
	}

	// The logger is created outside the try block, so the catch below has to delete it itself.
	logger = new Logger("FaceMapper");
	// Trackers already built must leave the marker registry when a later one fails.
	try {
		metrics = new Metrics(config, "FaceMapper", true);

		// This order is the order of the marker registry, which the output follows.
		eyelidLeftTop = new MarkerTracker(config, MarkerType(EyelidLeftTop), this);
		eyelidRightTop = new MarkerTracker(config, MarkerType(EyelidRightTop), this);
		eyelidLeftBottom = new MarkerTracker(config, MarkerType(EyelidLeftBottom), this);
		eyelidRightBottom = new MarkerTracker(config, MarkerType(EyelidRightBottom), this);
		eyebrowLeftInner = new MarkerTracker(config, MarkerType(EyebrowLeftInner), this);
		eyebrowRightInner = new MarkerTracker(config, MarkerType(EyebrowRightInner), this);
		eyebrowLeftMiddle = new MarkerTracker(config, MarkerType(EyebrowLeftMiddle), this);
		eyebrowRightMiddle = new MarkerTracker(config, MarkerType(EyebrowRightMiddle), this);
		eyebrowLeftOuter = new MarkerTracker(config, MarkerType(EyebrowLeftOuter), this);
		eyebrowRightOuter = new MarkerTracker(config, MarkerType(EyebrowRightOuter), this);
		jaw = new MarkerTracker(config, MarkerType(Jaw), this);
		lipsLeftCorner = new MarkerTracker(config, MarkerType(LipsLeftCorner), this);
		lipsRightCorner = new MarkerTracker(config, MarkerType(LipsRightCorner), this);
		lipsLeftTop = new MarkerTracker(config, MarkerType(LipsLeftTop), this);
		lipsRightTop = new MarkerTracker(config, MarkerType(LipsRightTop), this);
		lipsLeftBottom = new MarkerTracker(config, MarkerType(LipsLeftBottom), this);
		lipsRightBottom = new MarkerTracker(config, MarkerType(LipsRightBottom), this);

		// Each tracker appears here once. This vector does not own them: deleteMarkerTrackers
		// frees them through the member pointers.
		trackers = {eyelidLeftTop, eyelidLeftBottom, eyelidRightTop, eyelidRightBottom,
		            eyebrowLeftInner, eyebrowLeftMiddle, eyebrowLeftOuter, eyebrowRightInner, eyebrowRightMiddle, eyebrowRightOuter,
		            jaw, lipsLeftCorner, lipsRightCorner, lipsLeftTop, lipsRightTop, lipsLeftBottom, lipsRightBottom};

		myMutex = Utilities::createMutex();

		// Only these three statuses are registered. handleFrameStatusChange throws on any other,
		// so a status added here needs a case there as well.
		registerFrameStatusListener(FRAME_STATUS_NEW);
		registerFrameStatusListener(FRAME_STATUS_MAPPING);
		registerFrameStatusListener(FRAME_STATUS_GONE);
		frameServer->registerFrameStatusCheckpoint(FRAME_STATUS_MAPPING, MAPPER_CHECKPOINT);

		WorkerPoolParameters parameters;
		parameters.name = "FaceMapper";
		// No per-CPU share and a single worker mean handleFrameMapping never runs twice at once.
		// That is what lets it read and write lastHandledFrameNumber without the mutex.
		parameters.numWorkersPerCPU = 0.0;
		parameters.numWorkers = 1;
		parameters.initializer = NULL;
		parameters.deinitializer = NULL;
		parameters.userdata = this;
		parameters.handler = handleFrameMapping;
		workerPool = new WorkerPool(config, status, frameServer, &parameters);
	} catch(...) {
		// Deleting a NULL pointer does nothing, so trackers not yet built are simply passed over.
		// The rethrow hands the original exception to the caller.
		deleteMarkerTrackers();
		if(myMutex != NULL) {
			SDL_DestroyMutex(myMutex);
		}
		delete metrics;
		delete logger;
		throw;
	}

	logger->debug1("FaceMapper object constructed and ready to go!");
}

FaceMapper::~FaceMapper() noexcept(false) {
	logger->debug1("FaceMapper object destructing...");
	// The pool is deleted first, so that no worker is still inside a tracker when the trackers are
	// deleted below.
	delete workerPool;
	{
		SCOPED_LOCK(guard, myMutex);
		// Entries leave the map only on FRAME_STATUS_GONE, so any entry left here belongs to a
		// frame that was never released.
		if(!workingFrames.empty()) {
			logger->error("Frames are still pending! Woe is me!");
		}
	}
	deleteMarkerTrackers();
	SDL_DestroyMutex(myMutex);
	delete metrics;
	delete logger;
}

void FaceMapper::deleteMarkerTrackers() {
	// The loop walks the member pointers rather than trackers, so it also frees trackers built
	// before the vector was filled. It sets each pointer to NULL, so a second call deletes nothing
	// twice.
	for(MarkerTracker **tracker : {&eyelidLeftTop, &eyelidLeftBottom, &eyelidRightTop, &eyelidRightBottom,
	                               &eyebrowLeftInner, &eyebrowLeftMiddle, &eyebrowLeftOuter, &eyebrowRightInner, &eyebrowRightMiddle, &eyebrowRightOuter,
	                               &jaw, &lipsLeftCorner, &lipsRightCorner, &lipsLeftTop, &lipsRightTop, &lipsLeftBottom, &lipsRightBottom}) {
		delete *tracker;
		*tracker = NULL;
	}
	trackers.clear();
}

void FaceMapper::registerFrameStatusListener(WorkingFrameStatus newStatus) {
	FrameStatusChangeEventCallback listener;
	listener.newStatus = newStatus;
	listener.userdata = this;
	listener.callback = handleFrameStatusChange;
	frameServer->onFrameStatusChangeEvent(listener);
}

FrameServer *FaceMapper::getFrameServer() {
	return frameServer;
}

FaceTracker *FaceMapper::getFaceTracker() {
	return faceTracker;
}

void FaceMapper::handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps) {
	FaceMapper *self = (FaceMapper *)userdata;
	int64_t frameNumber = frameTimestamps.frameNumber;
	self->logger->debug4("Handling Frame Status Change for Frame Number %ld to Status %d", frameNumber, (int)newStatus);
	switch(newStatus) {
	case FRAME_STATUS_NEW: {
		SCOPED_LOCK(guard, self->myMutex);
		// A new entry is neither ready nor done. The trackers are told only after the lock is
		// dropped, so their handlers never run under myMutex.
		self->workingFrames[frameNumber] = FaceMapperWorkingFrame{frameNumber, false, false};
		guard.unlock();
		for(MarkerTracker *tracker : self->trackers) {
			tracker->handleFrameNew(frameNumber);
		}
		break;
	}
	case FRAME_STATUS_MAPPING: {
		self->logger->debug4("handleFrameStatusChange() Frame #%ld entered MAPPING.", frameNumber);
		SCOPED_LOCK(guard, self->myMutex);
		// operator[] creates the entry if the frame never passed through NEW. Setting the fields
		// one by one keeps an existing done flag.
		FaceMapperWorkingFrame &workingFrame = self->workingFrames[frameNumber];
		workingFrame.frameNumber = frameNumber;
		workingFrame.ready = true;
		guard.unlock();
		// This wakes the single mapping worker, which may still find that this frame is not the
		// oldest unfinished one.
		self->workerPool->sendWorkerSignal();
		break;
	}
	case FRAME_STATUS_GONE: {
		SCOPED_LOCK(guard, self->myMutex);
		// Erasing a number that is not in the map does nothing. A worker still mapping this frame
		// checks for the entry again before marking it done.
		self->workingFrames.erase(frameNumber);
		guard.unlock();
		for(MarkerTracker *tracker : self->trackers) {
			tracker->handleFrameGone(frameNumber);
		}
		break;
	}
	default:
		throw std::logic_error("Handler passed unsupported frame status change event!");
	}
}

bool FaceMapper::handleFrameMapping(WorkerPoolWorker *worker) {
	FaceMapper *self = (FaceMapper *)worker->userdata;

	// Only the oldest unfinished frame may go: the trackers' smoothing needs
	// frames in order, so a ready frame waits behind an older one that is not.
	SCOPED_LOCK(guard, self->myMutex);
	// Example: with frames 5 (done), 6 (not yet in MAPPING) and 7 (ready), the oldest unfinished
	// frame is 6. Nothing is selected, and 7 waits until 6 is ready.
	const FaceMapperWorkingFrame *oldest = NULL;
	for(const auto &entry : self->workingFrames) {
		if(!entry.second.done && (oldest == NULL || entry.second.frameNumber < oldest->frameNumber)) {
			oldest = &entry.second;
		}
	}
	// A frame numbered 0 or below is never selected, even when it is the oldest and ready.
	bool selected = oldest != NULL && oldest->frameNumber > 0 && oldest->ready;
	int64_t frameNumber = selected ? oldest->frameNumber : 0;
	guard.unlock();
	if(!selected) {
		// A false return tells the pool that this call found no work.
		return false;
	}

	self->logger->debug4("Thread #%d handling frame #%ld", worker->num, frameNumber);
	if(frameNumber <= self->lastHandledFrameNumber) {
		throw std::logic_error("FaceMapper handling frames out of order!");
	}
	// Frames are only ever selected in rising order, so this throw fires only if a frame is handed
	// out twice or behind a newer one.
	self->lastHandledFrameNumber = frameNumber;

	MetricsTick tick = self->metrics->startClock();
	for(MarkerTracker *tracker : self->trackers) {
		// Every tracker sees the frame in the order of the trackers vector, and all of them finish
		// before the checkpoint is set.
		tracker->processFrame(frameNumber);
	}
	self->metrics->endClock(tick, false);

	self->frameServer->setWorkingFrameStatusCheckpoint(frameNumber, FRAME_STATUS_MAPPING, MAPPER_CHECKPOINT);

	// Once released, the frame may already have gone and taken its entry along.
	SCOPED_LOCK(doneGuard, self->myMutex);
	auto entry = self->workingFrames.find(frameNumber);
	if(entry != self->workingFrames.end()) {
		entry->second.done = true;
	}
	return true;
}

void FaceMapper::renderPreviewHUD(cv::Mat frame, int64_t frameNumber, int density, bool mirror) {
	for(MarkerTracker *tracker : trackers) {
		tracker->renderPreviewHUD(frame, frameNumber, density, mirror);
	}
	// The trackers are called at every density and decide for themselves what to draw; only the
	// mini-map needs a positive density.
	if(density <= 0) {
		return;
	}

	cv::Rect2d miniMap;
	cv::Point2d center;
	previewHUD->createPreviewHUDRectangle(cv::Size(frame.cols, frame.rows), &miniMap, &center);
	// The mini-map's rectangle and centre come from the preview HUD; it gets a dark filled
	// background before the grid and markers are drawn on it.
	cv::rectangle(frame, cv::Rect(cvRound(miniMap.x), cvRound(miniMap.y), cvRound(miniMap.width), cvRound(miniMap.height)), cv::Scalar(20, 20, 20), cv::FILLED, cv::LINE_8);

	if(density > 4) {
		cv::Scalar gridColor(75, 75, 75);
		int left = (int)miniMap.x, right = (int)(miniMap.x + miniMap.width);
		for(int x = left; x < right; x += 15) {
			cv::line(frame, cv::Point(x, cvRound(miniMap.y)), cv::Point(x, cvRound(miniMap.y + miniMap.height)), gridColor, 1, cv::LINE_AA);
		}
		int top = (int)miniMap.y, bottom = (int)(miniMap.y + miniMap.height);
		for(int y = top; y < bottom; y += 15) {
			cv::line(frame, cv::Point(cvRound(miniMap.x), y), cv::Point(cvRound(miniMap.x + miniMap.width), y), gridColor, 1, cv::LINE_AA);
		}
	}

	// This maps 200 marker units to the mini-map's width. At a width of 300 pixels the scale is
	// 1.5, so a marker at x = 40 sits 60 pixels right of centre, or 60 pixels left of it when
	// mirrored.
	double scale = miniMap.width / 200.0;
	double xSign = mirror ? -1.0 : 1.0;
	for(MarkerTracker *tracker : trackers) {
		MarkerPoint markerPoint = tracker->getMarkerPoint(frameNumber);
		// Markers with no point for this frame are left out.
		if(!markerPoint.set) {
			continue;
		}
		// Only the x and y of the 3D point are drawn; z is dropped.
		cv::Point2d position(scale * markerPoint.point3d.x * xSign + center.x, scale * markerPoint.point3d.y + center.y);
		Utilities::drawCrossMarker(frame, position, miniMapColorForMarkerType(tracker->getMarkerType(), density), 5, 1);
	}
}

} // namespace Kwimbly
