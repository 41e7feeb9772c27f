/*
 * Builds each frame's output as JSON and sends it strictly in frame order. A frame gets a record
 * at FRAME_STATUS_NEW and becomes ready once it has reached FRAME_STATUS_OUTPUT and every
 * registered frame-data key has been inserted. A single worker then adds the pose, marker
 * positions and basis flag, broadcasts the line over the WebSocket server and appends it to the
 * event file. Controller and basis events from the SDL driver wait in rawEvents until the next
 * displayed frame, and replayed events go straight into pending frames. workerMutex guards
 * pendingFrames and the keys, basisMutex the basis state, rawEventsMutex the event queue, and
 * outputFileMutex the file counters.
 */
#include "OutputDriver.h"

#include "EventLogger.h"
#include "FaceTracker.h"
#include "MarkerTracker.h"
#include "OutputDriverWebSocketServer.h"
#include "SDLDriver.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

namespace Kwimbly {

namespace {

// Both the registration and each per-frame set use this name, so they must stay identical.
const char *OUTPUT_CHECKPOINT = "outputDriver.ran";

} // namespace

// A frame with no registered keys needs only the output status to be ready.
bool OutputFrameContainer::isReady() {
	if(!atOutputStatus) {
		return false;
	}
	for(auto &awaited : waitingOn.items()) {
		if(awaited.value().get<bool>()) {
			return false;
		}
	}
	return true;
}

// All four collaborators are required. The pointer members start NULL so that releaseResources can
// tell what was created.
OutputDriver::OutputDriver(json config, std::string outputFilename, Status *status, FrameServer *frameServer, FaceTracker *faceTracker, SDLDriver *sdlDriver)
	: outputFilename(outputFilename), status(status), frameServer(frameServer), faceTracker(faceTracker), sdlDriver(sdlDriver), eventLogger(NULL), logger(NULL),
	  outputFileMutex(NULL), outputFileFailed(false), outputFileLines(0), webSocketServer(NULL), basisMutex(NULL), autoBasisTransmitted(false), workerPool(NULL), workerMutex(NULL),
	  lastOutputFrameNumber(-1), rawEventsMutex(NULL), newestPreviewFrameNumber(-1) {
	if(status == NULL) {
		throw std::invalid_argument("status cannot be NULL");
	}
	if(frameServer == NULL) {
		throw std::invalid_argument("frameServer cannot be NULL");
	}
	if(faceTracker == NULL) {
		throw std::invalid_argument("faceTracker cannot be NULL");
	}
	if(sdlDriver == NULL) {
		throw std::invalid_argument("sdlDriver cannot be NULL");
	}

	// Everything that can fail comes before the registrations, which the
	// frame store and the SDL driver keep for good.
	try {
		basisMutex = Utilities::createMutex();
		workerMutex = Utilities::createMutex();
		rawEventsMutex = Utilities::createMutex();
		outputFileMutex = Utilities::createMutex();
		logger = new Logger("OutputDriver");
		// Takes basisMutex because transmitFrame replaces lastBasisFrame from the worker or from a
		// replay.
		webSocketServer = new OutputDriverWebSocketServer(config, status, logger, [this]() {
			SCOPED_LOCK(guard, basisMutex);
			return serializeFrame(lastBasisFrame);
		});

		WorkerPoolParameters workerParameters;
		workerParameters.name = "OutputDriver";
		workerParameters.numWorkersPerCPU = 0.0;
		// A single worker is requested; workerHandler reads and writes lastOutputFrameNumber
		// without a lock.
		workerParameters.numWorkers = 1;
		workerParameters.initializer = NULL;
		workerParameters.deinitializer = NULL;
		workerParameters.userdata = this;
		workerParameters.handler = workerHandler;
		workerPool = new WorkerPool(config, status, frameServer, &workerParameters);
	} catch(...) {
		// Frees only what was created before the failure, since the rest is still NULL.
		releaseResources();
		throw;
	}

	FrameServerDrainedEventCallback drainedCallback;
	drainedCallback.userdata = this;
	drainedCallback.callback = frameServerDrainedEvent;
	frameServer->onFrameServerDrainedEvent(drainedCallback);

	sdlDriver->onBasisFlagEvent([this]() { queueBasisFlagEvent(); });
	sdlDriver->onJoystickButtonEvent([this](Uint32 relativeTimestamp, int deviceId, int buttonIndex, bool buttonPressed, double heldSeconds) {
		queueJoystickButtonEvent(relativeTimestamp, deviceId, buttonIndex, buttonPressed, heldSeconds);
	});
	sdlDriver->onJoystickAxisEvent([this](Uint32 relativeTimestamp, int deviceId, int axisIndex, double axisValue) {
		queueJoystickAxisEvent(relativeTimestamp, deviceId, axisIndex, axisValue);
	});
	sdlDriver->onJoystickHatEvent([this](Uint32 relativeTimestamp, int deviceId, int hatIndex, int hatX, int hatY) {
		queueJoystickHatEvent(relativeTimestamp, deviceId, hatIndex, hatX, hatY);
	});

	// NEW creates the frame's record, PREVIEW_DISPLAY attaches queued events, OUTPUT marks the
	// frame as waiting for the worker, and GONE erases the record.
	for(WorkingFrameStatus listenedStatus : {FRAME_STATUS_NEW, FRAME_STATUS_PREVIEW_DISPLAY, FRAME_STATUS_OUTPUT, FRAME_STATUS_GONE}) {
		FrameStatusChangeEventCallback listener;
		listener.newStatus = listenedStatus;
		listener.userdata = this;
		listener.callback = handleFrameStatusChange;
		frameServer->onFrameStatusChangeEvent(listener);
	}
	// Set by workerHandler once each frame has been sent.
	frameServer->registerFrameStatusCheckpoint(FRAME_STATUS_OUTPUT, OUTPUT_CHECKPOINT);

	logger->debug1("OutputDriver object constructed and ready to go!");
}

OutputDriver::~OutputDriver() noexcept(false) {
	logger->debug1("OutputDriver object destructing...");
	// The pool goes before the file is finished and the mutexes destroyed. Resetting it to NULL
	// stops releaseResources from deleting it twice.
	delete workerPool;
	workerPool = NULL;
	{
		SCOPED_LOCK(guard, workerMutex);
		if(!pendingFrames.empty()) {
			logger->error("Frames are still pending! Woe is me!");
		}
	}
	webSocketServer->stop();
	if(eventFile) {
		// Closes the file even after lost lines; false means a failed close or a lost write.
		bool finished = finishEventFile();
		// A run that failed or was stopped before its first frame, or could
		// not write a single line, leaves no empty event file behind to block
		// its rerun (the output video goes too); this run created the file,
		// so it is its own.
		if(eventFile->getLineCount() == 0 && remove(outputFilename.c_str()) == 0) {
			if(finished) {
				logger->notice("Removed the event file %s: the run %s before anything was written to it.", outputFilename.c_str(), status->getEmergency() ? "failed" : "ended");
			} else {
				logger->notice("Removed the event file %s: not a single line could be written to it.", outputFilename.c_str());
			}
		}
	}
	releaseResources();
}

void OutputDriver::releaseResources() {
	delete workerPool;
	workerPool = NULL;
	delete webSocketServer;
	webSocketServer = NULL;
	eventFile.reset();
	// Pointers to the members, so each one is reset to NULL after destruction and a second call
	// does nothing.
	for(SDL_mutex **mutex : {&rawEventsMutex, &basisMutex, &workerMutex, &outputFileMutex}) {
		if(*mutex != NULL) {
			SDL_DestroyMutex(*mutex);
			*mutex = NULL;
		}
	}
	delete logger;
	logger = NULL;
}

// Every line went to the file as it was written; a failed write was taken
// back then, and each line that is not in the file is counted as lost.
// Returns whether the file is complete.
bool OutputDriver::finishEventFile() {
	// Starts out incomplete if a write was already lost.
	bool complete = !outputFileFailed;
	if(!eventFile->close()) {
		logger->error("Could not finish the event file \"%s\": %s", outputFilename.c_str(), strerror(errno));
		status->setOutputLost();
		complete = false;
	}
	// outputFileLines counts every line handed over, skipped ones included. Example: 100 handed
	// over with 97 in the file reports 3 lost.
	uint64_t lostLines = outputFileLines - eventFile->getLineCount();
	if(lostLines > 0) {
		logger->error("%lu lines could not be written to the event file \"%s\"!", lostLines, outputFilename.c_str());
	}
	return complete;
}

// Created exclusively, like every output of the program: an existing entry of
// that name, a dangling symbolic link included, is never overwritten.
void OutputDriver::createEventFile() {
	// An empty name means no event file; frames then go only to the WebSocket server.
	if(outputFilename.empty()) {
		return;
	}
	eventFile = EventFile::create(outputFilename);
	if(!eventFile) {
		// errno is saved before logging, which may change it. EEXIST separates an existing entry
		// from other failures.
		int error = errno;
		logger->error("Could not create the event file \"%s\": %s", outputFilename.c_str(), strerror(error));
		if(error == EEXIST) {
			throw std::invalid_argument("Refusing to overwrite outEventData. Specified file already exists!");
		}
		throw std::invalid_argument("could not open outputFile for writing");
	}
}

// A frame copies the keys into waitingOn at FRAME_STATUS_NEW, so frames already pending do not
// wait for a key registered later.
void OutputDriver::registerFrameData(std::string key) {
	SCOPED_LOCK(guard, workerMutex);
	frameDataKeys.push_back(key);
}

// Each registered key is accepted once per frame. An unknown frame, an unregistered key or a
// second insert throws; otherwise the key stops blocking readiness.
void OutputDriver::insertFrameData(std::string key, json value, int64_t frameNumber) {
	SCOPED_LOCK(guard, workerMutex);
	auto record = pendingFrames.find(frameNumber);
	if(record == pendingFrames.end()) {
		throw std::runtime_error("Somebody is trying to insert frame data into a frame number which does not exist!");
	}
	json &waitingOn = record->second.waitingOn;
	auto awaited = waitingOn.find(key);
	if(awaited == waitingOn.end()) {
		throw std::runtime_error("Somebody is trying to insert frame data which was not previously registered!");
	}
	if(!awaited->get<bool>()) {
		throw std::runtime_error("Somebody is trying to insert frame data which was already inserted!");
	}
	record->second.frame[key] = value;
	*awaited = false;
}

void OutputDriver::handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps) {
	// A static callback; userdata is the driver that registered it.
	OutputDriver *self = (OutputDriver *)userdata;
	int64_t frameNumber = frameTimestamps.frameNumber;
	switch(newStatus) {
	case FRAME_STATUS_NEW: {
		SCOPED_LOCK(guard, self->workerMutex);
		self->logger->debug4("handleFrameStatusChange() Frame #%ld appearing as new! Queue depth is now %lu", frameNumber, (unsigned long)self->pendingFrames.size());
		OutputFrameContainer container;
		container.atOutputStatus = false;
		container.outputProcessed = false;
		container.frameTimestamps = frameTimestamps;
		container.waitingOn = json::object();
		for(const std::string &key : self->frameDataKeys) {
			container.waitingOn[key] = true;
		}
		container.frame = json::object();
		// A second NEW for the same number replaces the record and drops any data already
		// inserted.
		self->pendingFrames[frameNumber] = container;
		break;
	}
	case FRAME_STATUS_PREVIEW_DISPLAY:
		self->attachRawEvents(frameTimestamps);
		break;
	case FRAME_STATUS_OUTPUT: {
		SCOPED_LOCK(guard, self->workerMutex);
		self->logger->debug4("handleFrameStatusChange() Frame #%ld waiting on me. Queue depth is now %lu", frameNumber, (unsigned long)self->pendingFrames.size());
		self->findPendingFrame(frameNumber).atOutputStatus = true;
		// Unlocked before signalling, so the woken worker is not held up on workerMutex.
		guard.unlock();
		self->workerPool->sendWorkerSignal();
		break;
	}
	case FRAME_STATUS_GONE: {
		SCOPED_LOCK(guard, self->workerMutex);
		// Throws rather than erase a frame that was never sent, whose data would otherwise vanish.
		if(!self->findPendingFrame(frameNumber).outputProcessed) {
			throw std::logic_error("Frame is gone, but not yet processed!");
		}
		self->pendingFrames.erase(frameNumber);
		break;
	}
	default:
		throw std::logic_error("Handler passed unsupported frame status change event!");
	}
}

// Every frame passes FRAME_STATUS_NEW first, so a missing record is a fault
// of the caller. Called with workerMutex held.
OutputFrameContainer &OutputDriver::findPendingFrame(int64_t frameNumber) {
	auto record = pendingFrames.find(frameNumber);
	if(record == pendingFrames.end()) {
		throw std::logic_error("OutputDriver has no record of this frame!");
	}
	return record->second;
}

void OutputDriver::frameServerDrainedEvent(void *userdata) {
	OutputDriver *self = (OutputDriver *)userdata;
	self->logger->debug2("Got notification that FrameServer has drained!");
}

bool OutputDriver::workerHandler(WorkerPoolWorker *worker) {
	OutputDriver *self = (OutputDriver *)worker->userdata;
	OutputFrameContainer *container = NULL;
	int64_t frameNumber = -1;
	{
		SCOPED_LOCK(guard, self->workerMutex);
		for(auto &entry : self->pendingFrames) {
			// Finds the smallest unprocessed frame number, whatever order the records come in.
			if(!entry.second.outputProcessed && (container == NULL || entry.first < frameNumber)) {
				container = &entry.second;
				frameNumber = entry.first;
			}
		}
		// Returns false when no frame was output.
		if(container == NULL) {
			return false;
		}
		// Frames go out strictly in order: a later frame never overtakes this one.
		if(!container->isReady()) {
			self->logger->debug4("BLOCKED on frame %ld because it is not ready!", frameNumber);
			return false;
		}
	}

	self->logger->debug4("Output Worker Thread handling frame #%ld", frameNumber);
	// Its only writer is this single worker.
	if(frameNumber <= self->lastOutputFrameNumber) {
		throw std::logic_error("OutputDriver handling frames out of order!");
	}
	self->lastOutputFrameNumber = frameNumber;
	// Runs without workerMutex, so frames keep arriving meanwhile. The container stays valid
	// because GONE erases only processed records.
	self->outputFrame(container);

	{
		SCOPED_LOCK(guard, self->workerMutex);
		// Marked only after sending, so a GONE that comes earlier throws instead of erasing a
		// frame in flight.
		container->outputProcessed = true;
	}
	self->frameServer->setWorkingFrameStatusCheckpoint(frameNumber, FRAME_STATUS_OUTPUT, OUTPUT_CHECKPOINT);
	return true;
}

void OutputDriver::outputFrame(OutputFrameContainer *container) {
	json &frame = container->frame;
	json &meta = frame["meta"];
	meta["frameNumber"] = container->frameTimestamps.frameNumber;
	meta["startTime"] = container->frameTimestamps.startTimestamp;
	// May already be true from a live or replayed basis event.
	if(!meta.contains("basis")) {
		meta["basis"] = false;
	}

	int64_t frameNumber = container->frameTimestamps.frameNumber;
	FacialPose facialPose = faceTracker->getFacialPose(frameNumber);
	std::vector<std::pair<MarkerType, MarkerPoint>> markerPoints;
	// Iterates over a copy of the registry, so its lock is not held while points are read.
	for(MarkerTracker *markerTracker : MarkerTracker::getMarkerTrackers()) {
		markerPoints.push_back(std::make_pair(markerTracker->getMarkerType(), markerTracker->getMarkerPoint(frameNumber)));
	}
	bool allPropertiesSet = addTrackingData(frame, facialPose, markerPoints);

	{
		SCOPED_LOCK(guard, basisMutex);
		// The first frame with the pose and every marker set carries the basis flag automatically,
		// once per driver. Any earlier basis, live or replayed, sets the same flag, so the
		// automatic one is then skipped.
		if(allPropertiesSet && !autoBasisTransmitted) {
			autoBasisTransmitted = true;
			meta["basis"] = true;
			logger->info("All properties set. Transmitting initial basis flag automatically.");
		}
		if(meta["basis"].get<bool>()) {
			autoBasisTransmitted = true;
			logger->info("Transmitting basis flag.");
		}
	}
	transmitFrame(frame);
}

void OutputDriver::queueRawEvent(std::string eventName, json payload) {
	SCOPED_LOCK(guard, this->rawEventsMutex);
	rawEvents.push_back(OutputRawEvent{eventName, payload});
}

void OutputDriver::queueBasisFlagEvent() {
	// Its payload is only a marker; attachRawEvents turns all queued basis events into one flag.
	queueRawEvent("basis", true);
}

void OutputDriver::queueJoystickButtonEvent(Uint32 relativeTimestamp, int deviceId, int buttonIndex, bool buttonPressed, double heldSeconds) {
	json event = {{"actionType", "button"}, {"buttonIndex", buttonIndex}, {"buttonPressed", buttonPressed}, {"deviceId", deviceId}, {"heldSeconds", heldSeconds}, {"relativeTimestamp", relativeTimestamp}};
	// A press has no held time yet.
	if(heldSeconds < 0.0) {
		event["heldSeconds"] = nullptr;
	}
	queueRawEvent("controller", event);
}

void OutputDriver::queueJoystickAxisEvent(Uint32 relativeTimestamp, int deviceId, int axisIndex, double axisValue) {
	queueRawEvent("controller", {{"actionType", "axis"}, {"axisIndex", axisIndex}, {"axisValue", axisValue}, {"deviceId", deviceId}, {"relativeTimestamp", relativeTimestamp}});
}

void OutputDriver::queueJoystickHatEvent(Uint32 relativeTimestamp, int deviceId, int hatIndex, int hatX, int hatY) {
	queueRawEvent("controller", {{"actionType", "hat"}, {"deviceId", deviceId}, {"hatIndex", hatIndex}, {"hatX", hatX}, {"hatY", hatY}, {"relativeTimestamp", relativeTimestamp}});
}

// Every event queued since the previous displayed frame joins this one,
// grouped by name in the order they came. Frames that the frame store moves
// on together reach this status in no particular order: an older frame that
// comes after a newer one leaves the events to the next newer frame, so that
// an event never lands on a frame older than one already shown.
void OutputDriver::attachRawEvents(FrameTimestamps frameTimestamps) {
	std::map<std::string, json> groups;
	{
		SCOPED_LOCK(guard, rawEventsMutex);
		// The newest number and the queue share rawEventsMutex, so two frames reaching display
		// together cannot both take the same events. Example: frame 7 then frame 6 arrive; frame 6
		// returns and its events wait for frame 8.
		if(frameTimestamps.frameNumber < newestPreviewFrameNumber) {
			return;
		}
		newestPreviewFrameNumber = frameTimestamps.frameNumber;
		for(OutputRawEvent &event : rawEvents) {
			groups[event.eventName].push_back(event.payload);
		}
		rawEvents.clear();
	}

	for(auto &group : groups) {
		json payload = group.second;
		// However many basis events were queued, the frame gets one flag and the log gets one
		// payload of true.
		if(group.first == "basis") {
			handleBasisFlagEvent(frameTimestamps.frameNumber);
			payload = true;
		} else {
			SCOPED_LOCK(guard, workerMutex);
			// Sets the frame's value under that name to an array of payloads in arrival order,
			// replacing any earlier value.
			findPendingFrame(frameTimestamps.frameNumber).frame[group.first] = group.second;
		}
		// Logged against this frame's timestamps, so a replay puts them back on the same frame.
		if(eventLogger != NULL) {
			eventLogger->logEvent(group.first, payload, false, json::object(), frameTimestamps);
		}
	}
}

void OutputDriver::handleBasisFlagEvent(int64_t frameNumber) {
	logger->debug1("Got a Basis Flag event for Frame #%lu. Handling...", (unsigned long)frameNumber);
	SCOPED_LOCK(guard, workerMutex);
	findPendingFrame(frameNumber).frame["meta"]["basis"] = true;
}

void OutputDriver::setEventLogger(EventLogger *eventLogger) {
	if(eventLogger == NULL) {
		throw std::invalid_argument("eventLogger cannot be NULL");
	}
	this->eventLogger = eventLogger;
	// A replay hands each recorded packet back with its payload; both handlers assume the current
	// input numbers its frames as the recording did.
	eventLogger->registerEventType(EventLoggerEventType{"basis", [this](std::string eventName, json eventPayload, json sourcePacket) {
		return handleReplayedBasisEvent(eventName, eventPayload, sourcePacket);
	}});
	eventLogger->registerEventType(EventLoggerEventType{"controller", [this](std::string eventName, json eventPayload, json sourcePacket) {
		return handleReplayedControllerEvent(eventName, eventPayload, sourcePacket);
	}});
}

bool OutputDriver::handleReplayedBasisEvent(std::string eventName, json eventPayload, json sourcePacket) {
	if(eventName != "basis" || !eventPayload.get<bool>()) {
		logger->error("Got an unsupported basis replay event!");
		return false;
	}
	logger->info("Received replayed Basis Flag event. Rebroadcasting...");
	json &meta = sourcePacket.at("meta");
	int64_t frameNumber = meta.at("frameNumber").get<int64_t>();
	// A packet from within the input flags the pending frame of the same number. If that frame has
	// no record, findPendingFrame throws.
	if(meta.at("startTime").get<double>() >= 0.0 && frameNumber >= 0) {
		handleBasisFlagEvent(frameNumber);
		return true;
	}
	// Recorded before the start of the new input: it goes out on its own, at once.
	auto basis = meta.find("basis");
	if(basis == meta.end() || !basis->is_boolean()) {
		throw std::invalid_argument("a basis event recorded before the start of the input (a negative meta.startTime) goes out as a frame of its own, which needs a boolean meta.basis");
	}
	// Sent as frame -1 at time -1. Setting autoBasisTransmitted stops a second, automatic basis
	// from following.
	meta["frameNumber"] = -1;
	meta["startTime"] = -1.0;
	{
		SCOPED_LOCK(guard, this->basisMutex);
		autoBasisTransmitted = true;
	}
	transmitFrame(sourcePacket);
	return false;
}

bool OutputDriver::handleReplayedControllerEvent(std::string eventName, json eventPayload, json sourcePacket) {
	if(eventName != "controller" || !eventPayload.is_array()) {
		logger->error("Got an unsupported controller replay event!");
		return false;
	}
	int64_t frameNumber = sourcePacket.at("meta").at("frameNumber").get<int64_t>();
	SCOPED_LOCK(guard, workerMutex);
	json &frame = findPendingFrame(frameNumber).frame;
	// Payloads from several packets for one frame are joined. Example: [a], then [b, c], gives [a,
	// b, c].
	auto controller = frame.find("controller");
	if(controller == frame.end()) {
		frame["controller"] = eventPayload;
	} else if(controller->is_array()) {
		controller->insert(controller->end(), eventPayload.begin(), eventPayload.end());
	} else {
		throw std::logic_error("trying to apply controller data multiple times for the same frame, but not using arrays?!");
	}
	return true;
}

bool OutputDriver::addTrackingData(json &frame, const FacialPose &facialPose, const std::vector<std::pair<MarkerType, MarkerPoint>> &markerPoints) {
	// Without a pose the frame cannot count as complete, but the markers that are set are still
	// written.
	bool allPropertiesSet = facialPose.set;
	if(facialPose.set) {
		cv::Vec3d rotation = Utilities::rotationMatrixToEulerAngles(facialPose.rotationMatrix, true, true);
		const cv::Mat &translation = facialPose.translationVector;
		frame["pose"] = {
			{"rotation", {{"x", rotation[0]}, {"y", rotation[1]}, {"z", rotation[2]}}},
			{"translation", {{"x", translation.at<double>(0)}, {"y", translation.at<double>(1)}, {"z", translation.at<double>(2)}}},
		};
	}
	json trackers = json::object();
	for(const std::pair<MarkerType, MarkerPoint> &marker : markerPoints) {
		const MarkerPoint &markerPoint = marker.second;
		// Unset markers are left out. With none set, the frame has no "trackers" key at all.
		if(!markerPoint.set) {
			allPropertiesSet = false;
			continue;
		}
		// Only the head-coordinate position is sent; the 2D pixel point stays inside the tracker.
		trackers[marker.first.toString()] = {{"position", {{"x", markerPoint.point3d.x}, {"y", markerPoint.point3d.y}, {"z", markerPoint.point3d.z}}}};
	}
	if(!trackers.empty()) {
		frame["trackers"] = trackers;
	}
	return allPropertiesSet;
}

std::string OutputDriver::serializeFrame(const json &frame) {
	// Compact, ASCII-only output with non-ASCII escaped. Invalid UTF-8 throws instead of being
	// replaced.
	return frame.dump(-1, ' ', true, json::error_handler_t::strict);
}

void OutputDriver::transmitFrame(json frame) {
	// Throws if meta.basis is missing. outputFrame always sets it, and the early replay path
	// checks it before sending.
	if(frame.at("meta").at("basis").get<bool>()) {
		SCOPED_LOCK(guard, basisMutex);
		// This is what the WebSocket server's callback serializes.
		lastBasisFrame = frame;
	}
	std::string text = serializeFrame(frame);
	webSocketServer->broadcast(text);
	if(eventFile) {
		writeEventFileLine(text, frame);
	}
}

void OutputDriver::writeEventFileLine(const std::string &text, const json &frame) {
	SCOPED_LOCK(guard, outputFileMutex);
	// Counted before the write, skipped lines included, so finishEventFile can report every lost
	// line.
	outputFileLines++;
	// After the first failure, every later line is skipped.
	if(outputFileFailed || eventFile->appendLine(text)) {
		return;
	}
	// The lines after a lost one would leave a gap that a replay takes for
	// frames without events: nothing more is written.
	outputFileFailed = true;
	logger->error("Could not write frame #%ld to the event file \"%s\": %s. No further frames are written to it.", frame.at("meta").at("frameNumber").get<int64_t>(), outputFilename.c_str(), strerror(errno));
	status->setOutputLost();
	// Logs a second error when the file could not be cut back to its last whole line.
	if(!eventFile->getIsWhole()) {
		logger->error("Could not cut the event file \"%s\" back to its last whole line.", outputFilename.c_str());
	}
}

} // namespace Kwimbly
