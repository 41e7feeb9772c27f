#include "FrameServer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace Kwimbly {

namespace {

const size_t LOW_LATENCY_MAX_FRAMES = 200;

// Offline no frame is dropped, so a decoder that outpaces tracking and speech
// recognition would hold the whole input in memory. A frame gives up its
// images once it has been displayed; the capture thread waits while the
// frames that still hold theirs would take more than this. That is still
// three seconds of 640x480 video ahead of the slowest stage, far more than
// the stages need to work in parallel.
const double OFFLINE_IMAGE_BUDGET_BYTES = 192.0 * 1024 * 1024;
const size_t OFFLINE_MIN_FRAMES_WITH_IMAGES = 8;
// What every component keeps for a frame besides its images (records,
// landmarks, marker points, the output under construction): a few KiB
// measured, with room to spare. It dominates for tiny frames.
const double WORKING_FRAME_RECORD_BYTES = 16.0 * 1024;

// Logged for the first frame of the process only.
bool scaleLineLogged = false;

int readIntegerKey(json &section, const char *key, const std::string &invalidMessage) {
	json &value = section[key];
	if(value.is_null()) {
		// A missing key fails like every other missing configuration key.
		return value.get<int>();
	}
	if(!value.is_number_integer()) {
		// A float or a string would otherwise be truncated or refused with a
		// type error that does not name the key.
		throw std::invalid_argument(invalidMessage);
	}
	if(value < INT_MIN || value > INT_MAX) {
		throw std::invalid_argument(invalidMessage);
	}
	return value.get<int>();
}

struct DetectionScaleSettings {
	int detectionBoundingBox;
	double detectionScaleFactor;
};

// One mode's sub-section, "LowLatency" or "Offline".
DetectionScaleSettings readDetectionScaleSettings(json &frameServerSection, const char *mode) {
	json &section = frameServerSection[mode];
	std::string sectionPath = std::string("/Kwimbly/FrameServer/") + mode;
	std::string boxInvalid = Utilities::settingMessage(sectionPath + "/detectionBoundingBox", "Detection Bounding Box is invalid.");
	std::string factorInvalid = Utilities::settingMessage(sectionPath + "/detectionScaleFactor", "Detection Scale Factor is invalid.");
	DetectionScaleSettings settings;
	settings.detectionBoundingBox = readIntegerKey(section, "detectionBoundingBox", boxInvalid);
	if(settings.detectionBoundingBox < 0) {
		throw std::invalid_argument(boxInvalid);
	}
	settings.detectionScaleFactor = section["detectionScaleFactor"].get<double>();
	if(settings.detectionScaleFactor < 0.0 || settings.detectionScaleFactor > 1.0) {
		throw std::invalid_argument(factorInvalid);
	}
	if(settings.detectionBoundingBox == 0 && settings.detectionScaleFactor == 0.0) {
		// Would make an empty detection image and stop the run at the first frame.
		throw std::invalid_argument(factorInvalid);
	}
	return settings;
}

} // namespace

FrameServer::FrameServer(json config, Status *status, bool lowLatency) : status(status), lowLatency(lowLatency) {
	logger = new Logger("FrameServer");
	if(status == NULL) {
		delete logger;
		throw std::invalid_argument("status cannot be NULL");
	}
	try {
		// Only the sub-section of the mode in use is read: a configuration
		// for one mode needs no section for the other.
		DetectionScaleSettings settings = readDetectionScaleSettings(config["Kwimbly"]["FrameServer"], lowLatency ? "LowLatency" : "Offline");
		detectionBoundingBox = settings.detectionBoundingBox;
		detectionScaleFactor = settings.detectionScaleFactor;
	} catch(...) {
		delete logger;
		throw;
	}
	try {
		myMutex = Utilities::createMutex();
	} catch(...) {
		delete logger;
		throw;
	}
	try {
		metrics = new Metrics(config, "FrameServer", false);
	} catch(...) {
		SDL_DestroyMutex(myMutex);
		delete logger;
		throw;
	}
	draining = false;
	mirrorMode = false;
	herderWorkerPool = NULL;

	WorkerPoolParameters herderParameters;
	herderParameters.name = "FrameServer.Herder";
	herderParameters.numWorkersPerCPU = 0.0;
	herderParameters.numWorkers = 1;
	herderParameters.initializer = NULL;
	herderParameters.deinitializer = herderDeinitializer;
	herderParameters.userdata = this;
	herderParameters.handler = herderHandler;
	herderWorkerPool = new WorkerPool(config, status, this, &herderParameters);

	logger->debug1("FrameServer constructed and ready to go!");
}

FrameServer::~FrameServer() noexcept(false) {
	logger->debug1("FrameServer object destructing...");
	LOCK_MUTEX(myMutex);
	if(!draining) {
		logger->warning("Was never set to draining! You should always drain the FrameServer before destructing it.");
	}
	UNLOCK_MUTEX(myMutex);

	// Draining is marked only once the Herder has stopped: an empty store
	// marked earlier would look drained to the Herder's deinitializer, which
	// would then report a drain to listeners that may already be destroyed.
	delete herderWorkerPool;
	herderWorkerPool = NULL;

	LOCK_MUTEX(myMutex);
	draining = true;
	if(!frameStore.empty()) {
		logger->error("Frames are still sitting in the frame store! Draining did not complete!");
	}
	UNLOCK_MUTEX(myMutex);

	for(auto &entry : frameStore) {
		SDL_DestroyMutex(entry.second->previewFrameMutex);
		delete entry.second;
	}
	frameStore.clear();
	SDL_DestroyMutex(myMutex);
	delete metrics;
	delete logger;
}

void FrameServer::checkStatusValue(WorkingFrameStatus status) {
	if((unsigned int)status > FRAME_STATUS_MAX) {
		throw std::invalid_argument("passed invalid WorkingFrameStatus!");
	}
}

void FrameServer::setMirrorMode(bool mirrorMode) {
	LOCK_MUTEX(myMutex);
	this->mirrorMode = mirrorMode;
	UNLOCK_MUTEX(myMutex);
}

// Waits, without the lock, until the store has room; false when an emergency
// stop came first (the store then stops moving, and waiting on would hang).
bool FrameServer::waitForRoom(Utilities::ScopedMutexLock &guard, int64_t frameNumber, bool (FrameServer::*isFull)(size_t) const, size_t limit) {
	while((this->*isFull)(limit)) {
		captureWaitingForRoom = true;
		guard.unlock();
		if(status->getEmergency()) {
			logger->warning("Emergency stop while waiting for room in the frame store; frame #%ld is not inserted.", (long)frameNumber);
			return false;
		}
		SDL_Delay(5);
		guard.lock();
	}
	captureWaitingForRoom = false;
	return true;
}

bool FrameServer::isCaptureWaitingForRoom() const {
	return captureWaitingForRoom;
}

bool FrameServer::isStoreFull(size_t maxFrames) const {
	return frameStore.size() >= maxFrames;
}

bool FrameServer::isImageBudgetFull(size_t maxFramesWithImages) const {
	size_t framesWithImages = 0;
	for(const auto &entry : frameStore) {
		framesWithImages += entry.second->status <= FRAME_STATUS_PREVIEW_DISPLAY;
	}
	return framesWithImages >= maxFramesWithImages;
}

void FrameServer::insertNewFrame(VideoFrame *videoFrame) {
	MetricsTick tick = metrics->startClock();
	SCOPED_LOCK(guard, myMutex);
	if(draining) {
		throw std::logic_error("Can't insert new frame while draining!");
	}

	int64_t newFrameNumber = videoFrame->frameTimestamps.frameNumber;
	if(lowLatency) {
		if(isStoreFull(LOW_LATENCY_MAX_FRAMES)) {
			logger->error("FrameStore has hit the maximum allowable queue depth of %d! Main loop is now BLOCKED! If this happens a lot, consider some tuning.", (int)LOW_LATENCY_MAX_FRAMES);
		}
		if(!waitForRoom(guard, newFrameNumber, &FrameServer::isStoreFull, LOW_LATENCY_MAX_FRAMES)) {
			return;
		}
	} else if(!waitForRoom(guard, newFrameNumber, &FrameServer::isImageBudgetFull, maxFramesWithImagesWithinBudget(videoFrame->frameCV.cols, videoFrame->frameCV.rows))) {
		return;
	}

	// The copies take long on a busy machine, and every thread that looks a
	// frame up or sets a checkpoint waits while the store's mutex is held, so
	// they are made without it. Only the capture thread inserts frames, so the
	// room found above is still there afterwards.
	bool mirror = mirrorMode;
	guard.unlock();
	WorkingFrame *workingFrame = createWorkingFrame(videoFrame, mirror);
	try {
		guard.lock();
		if(draining) {
			throw std::logic_error("Can't insert new frame while draining!");
		}
		for(unsigned int s = 0; s <= FRAME_STATUS_MAX; s++) {
			for(const std::string &key : checkpointKeys[s]) {
				workingFrame->checkpoints[s][key] = false;
			}
		}
		workingFrame->status = FRAME_STATUS_NEW;
		frameStore[workingFrame->frameTimestamps.frameNumber] = workingFrame;
	} catch(...) {
		SDL_DestroyMutex(workingFrame->previewFrameMutex);
		delete workingFrame;
		throw;
	}
	if(!scaleLineLogged) {
		logger->debug1("Scaled current frame <%dx%d> down to <%dx%d> for detection", workingFrame->frame.cols, workingFrame->frame.rows, workingFrame->detectionFrame.cols, workingFrame->detectionFrame.rows);
		scaleLineLogged = true;
	}

	int64_t frameNumber = workingFrame->frameTimestamps.frameNumber;
	logger->debug4("Inserted new working frame %ld into frame store. Frame store size is now %lu", (long)frameNumber, (unsigned long)frameStore.size());

	setWorkingFrameStatus(workingFrame->frameTimestamps, FRAME_STATUS_NEW);
	metrics->endClock(tick, false);
	if(herderWorkerPool != NULL) {
		herderWorkerPool->sendWorkerSignal();
	}
}

WorkingFrame *FrameServer::createWorkingFrame(VideoFrame *videoFrame, bool mirror) {
	WorkingFrame *workingFrame = new WorkingFrame();
	workingFrame->previewFrameMutex = NULL;
	try {
		workingFrame->previewFrameMutex = Utilities::createMutex();
		workingFrame->frame = videoFrame->frameCV.clone();
		if(mirror) {
			cv::flip(workingFrame->frame, workingFrame->previewFrame, 1);
		} else {
			workingFrame->previewFrame = workingFrame->frame.clone();
		}
		workingFrame->frameTimestamps = videoFrame->frameTimestamps;
		double scale = getDetectionScale(workingFrame->frame.cols, workingFrame->frame.rows);
		workingFrame->detectionScaleFactor = scale;
		cv::resize(workingFrame->frame, workingFrame->detectionFrame, cv::Size(), scale, scale, cv::INTER_LINEAR);
	} catch(...) {
		if(workingFrame->previewFrameMutex != NULL) {
			SDL_DestroyMutex(workingFrame->previewFrameMutex);
		}
		delete workingFrame;
		throw;
	}
	return workingFrame;
}

uint64_t FrameServer::estimateWorkingFrameBytes(int width, int height) {
	double scale = getDetectionScale(width, height);
	uint64_t detectionBytes = (uint64_t)std::llround(width * scale) * (uint64_t)std::llround(height * scale) * 3;
	return 2 * (uint64_t)width * (uint64_t)height * 3 + detectionBytes;
}

// The detection image is scaled to the configured box, so for a small frame
// it is the largest of the three images.
size_t FrameServer::maxFramesWithImagesWithinBudget(int width, int height) {
	double bytesPerFrame = (double)estimateWorkingFrameBytes(width, height) + WORKING_FRAME_RECORD_BYTES;
	return std::max(OFFLINE_MIN_FRAMES_WITH_IMAGES, (size_t)(OFFLINE_IMAGE_BUDGET_BYTES / bytesPerFrame));
}

double FrameServer::getDetectionScale(int width, int height) {
	if(detectionBoundingBox > 0) {
		return (double)detectionBoundingBox / (double)(width >= height ? width : height);
	}
	return detectionScaleFactor;
}

void FrameServer::onFrameStatusChangeEvent(FrameStatusChangeEventCallback callback) {
	checkStatusValue(callback.newStatus);
	LOCK_MUTEX(myMutex);
	frameStatusChangeEventCallbacks[callback.newStatus].push_back(callback);
	UNLOCK_MUTEX(myMutex);
}

void FrameServer::onFrameServerDrainedEvent(FrameServerDrainedEventCallback callback) {
	LOCK_MUTEX(myMutex);
	frameServerDrainedEventCallbacks.push_back(callback);
	UNLOCK_MUTEX(myMutex);
}

void FrameServer::registerFrameStatusCheckpoint(WorkingFrameStatus status, std::string checkpointKey) {
	checkStatusValue(status);
	if(status == FRAME_STATUS_GONE) {
		throw std::invalid_argument("Somebody tried to register a checkpoint for FRAME_STATUS_GONE, but this doesn't make sense because FRAME_STATUS_GONE means the frame is about to be cleaned up.");
	}
	LOCK_MUTEX(myMutex);
	checkpointKeys[status].push_back(checkpointKey);
	UNLOCK_MUTEX(myMutex);
}

void FrameServer::setWorkingFrameStatusCheckpoint(int64_t frameNumber, WorkingFrameStatus status, std::string checkpointKey) {
	checkStatusValue(status);
	SCOPED_LOCK(guard, myMutex);
	WorkingFrame *workingFrame;
	try {
		workingFrame = getWorkingFrame(frameNumber);
	} catch(std::exception &e) {
		logger->error("Caught exception: %s ... Rethrowing!", e.what());
		throw;
	}
	if(workingFrame->status != status) {
		throw std::logic_error("Trying to set a checkpoint on a status for a frame whose current status does not match!");
	}
	auto checkpoint = workingFrame->checkpoints[status].find(checkpointKey);
	if(checkpoint == workingFrame->checkpoints[status].end()) {
		throw std::logic_error("Trying to set a checkpoint on a status for a frame but that checkpoint was never registered!");
	}
	if(checkpoint->second) {
		throw std::logic_error("Trying to set a checkpoint on a status for a frame, but the checkpoint was already set!");
	}
	checkpoint->second = true;
	if(herderWorkerPool != NULL) {
		herderWorkerPool->sendWorkerSignal();
	}
}

WorkingFrame *FrameServer::getWorkingFrame(int64_t frameNumber) {
	SCOPED_LOCK(guard, myMutex);
	auto entry = frameStore.find(frameNumber);
	if(entry == frameStore.end()) {
		throw std::runtime_error("getWorkingFrame() called, but the referenced frame does not exist in the frame store!");
	}
	return entry->second;
}

void FrameServer::setWorkingFrameStatus(FrameTimestamps frameTimestamps, WorkingFrameStatus newStatus) {
	checkStatusValue(newStatus);
	SCOPED_LOCK(guard, myMutex);
	frameStore.at(frameTimestamps.frameNumber)->status = newStatus;
	logger->debug4("Setting Frame #%ld Status to %d ...", (long)frameTimestamps.frameNumber, (int)newStatus);
	for(FrameStatusChangeEventCallback &listener : frameStatusChangeEventCallbacks[newStatus]) {
		listener.callback(listener.userdata, newStatus, frameTimestamps);
	}
}

bool FrameServer::isDrained() {
	SCOPED_LOCK(guard, myMutex);
	return draining && frameStore.empty();
}

void FrameServer::setDraining() {
	SCOPED_LOCK(guard, myMutex);
	if(draining) {
		throw std::logic_error("Can't set draining while already draining!");
	}
	draining = true;
	logger->info("Set to draining!");
	stopHerderIfDrained();
}

void FrameServer::destroyFrame(int64_t frameNumber) {
	logger->debug4("Cleaning up GONE Frame #%ld ...", (long)frameNumber);
	WorkingFrame *workingFrame = frameStore.at(frameNumber);
	SDL_DestroyMutex(workingFrame->previewFrameMutex);
	delete workingFrame;
	frameStore.erase(frameNumber);
	stopHerderIfDrained();
}

void FrameServer::stopHerderIfDrained() {
	if(isDrained() && herderWorkerPool != NULL) {
		herderWorkerPool->stopWorkerNow();
	}
}

void FrameServer::stopHerderNow() {
	LOCK_MUTEX(myMutex);
	WorkerPool *herder = herderWorkerPool;
	herderWorkerPool = NULL;
	UNLOCK_MUTEX(myMutex);
	if(herder != NULL) {
		herder->stopWorkerNow();
		delete herder;
	}
}

bool FrameServer::herderHandler(WorkerPoolWorker *worker) {
	FrameServer *self = (FrameServer *)worker->userdata;
	SCOPED_LOCK(guard, self->myMutex);
	bool changed = false;
	std::vector<int64_t> gone;
	for(auto &entry : self->frameStore) {
		WorkingFrame *workingFrame = entry.second;
		if(workingFrame->status == FRAME_STATUS_GONE) {
			gone.push_back(entry.first);
			changed = true;
			continue;
		}
		bool held = false;
		for(const auto &checkpoint : workingFrame->checkpoints[workingFrame->status]) {
			if(!checkpoint.second) {
				held = true;
				break;
			}
		}
		if(held) {
			continue;
		}
		if(workingFrame->status == FRAME_STATUS_PREVIEW_DISPLAY) {
			workingFrame->frame.release();
			workingFrame->detectionFrame.release();
			workingFrame->previewFrame.release();
		}
		self->setWorkingFrameStatus(workingFrame->frameTimestamps, (WorkingFrameStatus)(workingFrame->status + 1));
		changed = true;
	}
	for(int64_t frameNumber : gone) {
		self->destroyFrame(frameNumber);
	}
	return changed;
}

void FrameServer::herderDeinitializer(WorkerPoolWorker *worker, void *userdata) {
	(void)worker;
	FrameServer *self = (FrameServer *)userdata;
	// The Herder also stops when the store is destroyed undrained; its
	// listeners may be gone by then, and nothing has drained.
	if(self->status->getEmergency() || !self->isDrained()) {
		return;
	}
	SCOPED_LOCK(guard, self->myMutex);
	for(FrameServerDrainedEventCallback &listener : self->frameServerDrainedEventCallbacks) {
		listener.callback(listener.userdata);
	}
}

} // namespace Kwimbly
