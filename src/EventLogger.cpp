#include "EventLogger.h"

#include "OutputDriver.h"
#include "StoppableReader.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Kwimbly {

namespace {

const char *REPLAY_CHECKPOINT = "eventLogger.ran";

bool isDirectory(const std::string &path) {
	struct stat info;
	return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// What the replay file holds is at fault (a line that does not parse, or whose
// members do not fit), not the program nor the reading.
bool isFaultOfTheFile(const std::exception &failure) {
	return dynamic_cast<const json::exception *>(&failure) != NULL || dynamic_cast<const std::invalid_argument *>(&failure) != NULL || dynamic_cast<const std::length_error *>(&failure) != NULL;
}

} // namespace

EventLogger::EventLogger(json config, std::string inEventsFilename, Status *status, OutputDriver *outputDriver, FrameServer *frameServer, double startSeconds)
	: inEventsFilename(inEventsFilename), startSeconds(startSeconds), status(status), outputDriver(outputDriver), frameServer(frameServer), logger(NULL), inEventsDescriptor(-1), inEventsBufferPosition(0), inEventsLineNumber(0),
	  inEventsStopped(false), workerPool(NULL), myMutex(NULL), replayActive(false), replayHold(false), nextReplayPacket(json::object()), replayRefused(false), lastReplayedFrameNumber(-1) {
	if(startSeconds < 0.0) {
		throw std::invalid_argument("you probably don't want your start seconds to be negative");
	}
	// Every recorded line would land on the first frame.
	if(!std::isfinite(startSeconds)) {
		throw std::invalid_argument("start seconds must be a finite number");
	}
	if(status == NULL) {
		throw std::invalid_argument("status cannot be NULL");
	}
	if(outputDriver == NULL) {
		throw std::invalid_argument("outputDriver cannot be NULL");
	}
	if(frameServer == NULL) {
		throw std::invalid_argument("frameServer cannot be NULL");
	}

	// Everything that can fail comes before the registrations, which the
	// frame store and the output driver keep for good.
	try {
		logger = new Logger("EventLogger");
		myMutex = Utilities::createMutex();
		if(!inEventsFilename.empty()) {
			openReplay(config);
		}
	} catch(...) {
		releaseResources();
		throw;
	}

	outputDriver->registerFrameData("events");
	if(replayActive) {
		frameServer->registerFrameStatusCheckpoint(FRAME_STATUS_REPLAY, REPLAY_CHECKPOINT);
		FrameServerDrainedEventCallback drainedListener;
		drainedListener.userdata = this;
		drainedListener.callback = frameServerDrainedEvent;
		frameServer->onFrameServerDrainedEvent(drainedListener);
	}
	for(WorkingFrameStatus listenedStatus : {FRAME_STATUS_NEW, FRAME_STATUS_REPLAY, FRAME_STATUS_LIP_SYNC, FRAME_STATUS_GONE}) {
		FrameStatusChangeEventCallback listener;
		listener.newStatus = listenedStatus;
		listener.userdata = this;
		listener.callback = handleFrameStatusChange;
		frameServer->onFrameStatusChangeEvent(listener);
	}
	logger->debug1("EventLogger object constructed and ready to go!");
}

void EventLogger::openReplay(json &config) {
	// A FIFO without a writer would hold up start-up here, out of reach of a
	// stop; its lines are waited for as they are read instead.
	inEventsDescriptor = StoppableReader::openWithoutWaiting(inEventsFilename);
	int error = inEventsDescriptor < 0 ? errno : isDirectory(inEventsFilename) ? EISDIR : 0;
	if(error != 0) {
		logger->error("Could not open the event file to replay \"%s\": %s", inEventsFilename.c_str(), strerror(error));
		throw std::invalid_argument("could not open inEvents for reading");
	}
	nextReplayPacket = json::object();
	replayActive = true;

	WorkerPoolParameters replayParameters;
	replayParameters.name = "EventLogger.Replay";
	replayParameters.numWorkersPerCPU = 0.0;
	replayParameters.numWorkers = 1;
	replayParameters.initializer = NULL;
	replayParameters.deinitializer = NULL;
	replayParameters.userdata = this;
	replayParameters.handler = replayWorkerHandler;
	workerPool = new WorkerPool(config, status, frameServer, &replayParameters);
}

EventLogger::~EventLogger() noexcept(false) {
	logger->debug1("EventLogger object destructing...");
	delete workerPool;
	workerPool = NULL;
	{
		SCOPED_LOCK(guard, myMutex);
		if(!replayFrames.empty()) {
			logger->error("Frames are still pending for replay! Woe is me!");
		}
		if(!pendingFrameEvents.empty()) {
			logger->error("Frame events are still pending! Woe is me!");
		}
	}
	releaseResources();
}

void EventLogger::releaseResources() {
	delete workerPool;
	workerPool = NULL;
	if(inEventsDescriptor >= 0) {
		close(inEventsDescriptor);
		inEventsDescriptor = -1;
	}
	if(myMutex != NULL) {
		SDL_DestroyMutex(myMutex);
		myMutex = NULL;
	}
	delete logger;
	logger = NULL;
}

void EventLogger::registerEventType(EventLoggerEventType eventType) {
	if(eventType.name.empty()) {
		throw std::invalid_argument("Event Type needs a name.");
	}
	SCOPED_LOCK(guard, myMutex);
	for(EventLoggerEventType &registered : eventTypes) {
		if(registered.name == eventType.name) {
			throw std::invalid_argument("Event Types must have UNIQUE names");
		}
	}
	eventTypes.push_back(eventType);
}

void EventLogger::logEvent(std::string eventName, json eventPayload, bool replayed, json sourcePacket, FrameTimestamps frameTimestamps) {
	SCOPED_LOCK(guard, myMutex);
	const EventLoggerEventType *eventType = NULL;
	for(EventLoggerEventType &registered : eventTypes) {
		if(registered.name == eventName) {
			eventType = &registered;
			break;
		}
	}
	if(eventType == NULL) {
		logger->warning("Encountered unsupported event type [%s]! Are you using an old version of Kwimbly?", eventName.c_str());
		return;
	}
	auto frameEvents = pendingFrameEvents.find(frameTimestamps.frameNumber);
	if(frameEvents == pendingFrameEvents.end()) {
		throw std::invalid_argument("logEvent() called with bad frame number!");
	}
	if(replayed && !eventType->replayCallback(eventName, eventPayload, sourcePacket)) {
		return;
	}

	json &events = frameEvents->second;
	auto present = events.find(eventName);
	if(present == events.end()) {
		events[eventName] = eventPayload;
	} else if(present->is_array() && eventPayload.is_array()) {
		present->insert(present->end(), eventPayload.begin(), eventPayload.end());
	} else if(present->is_boolean() && *present == eventPayload) {
		// The same flag raised twice for one frame (the Return key on a
		// replayed basis frame, say) is still one flag.
	} else {
		throw std::logic_error("trying to propagate logged event data multiple times for the same frame, but not in a supported manner");
	}
}

void EventLogger::handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps) {
	EventLogger *self = (EventLogger *)userdata;
	int64_t frameNumber = frameTimestamps.frameNumber;
	switch(newStatus) {
	case FRAME_STATUS_NEW: {
		SCOPED_LOCK(guard, self->myMutex);
		self->pendingFrameEvents[frameNumber] = json::object();
		if(self->replayActive) {
			self->replayFrames[frameNumber] = EventReplayFrameEntry{frameTimestamps, false};
		}
		break;
	}
	case FRAME_STATUS_REPLAY: {
		if(!self->replayActive) {
			break;
		}
		SCOPED_LOCK(guard, self->myMutex);
		auto entry = self->replayFrames.find(frameNumber);
		if(entry == self->replayFrames.end()) {
			throw std::logic_error("EventLogger has no replay entry for this frame!");
		}
		entry->second.ready = true;
		guard.unlock();
		self->workerPool->sendWorkerSignal();
		break;
	}
	case FRAME_STATUS_LIP_SYNC: {
		SCOPED_LOCK(guard, self->myMutex);
		auto events = self->pendingFrameEvents.find(frameNumber);
		if(events == self->pendingFrameEvents.end()) {
			throw std::logic_error("EventLogger has no events for this frame!");
		}
		self->outputDriver->insertFrameData("events", events->second, frameNumber);
		break;
	}
	case FRAME_STATUS_GONE: {
		SCOPED_LOCK(guard, self->myMutex);
		self->pendingFrameEvents.erase(frameNumber);
		break;
	}
	default:
		throw std::logic_error("Handler passed unsupported frame status change event!");
	}
}

bool EventLogger::replayWorkerHandler(WorkerPoolWorker *worker) {
	EventLogger *self = (EventLogger *)worker->userdata;
	FrameTimestamps frameTimestamps;
	{
		SCOPED_LOCK(guard, self->myMutex);
		auto oldest = self->replayFrames.end();
		for(auto entry = self->replayFrames.begin(); entry != self->replayFrames.end(); ++entry) {
			if(oldest == self->replayFrames.end() || entry->first < oldest->first) {
				oldest = entry;
			}
		}
		if(oldest == self->replayFrames.end() || oldest->first <= 0 || !oldest->second.ready) {
			return false;
		}
		frameTimestamps = oldest->second.frameTimestamps;
		self->replayFrames.erase(oldest);
	}

	int64_t frameNumber = frameTimestamps.frameNumber;
	if(frameNumber <= self->lastReplayedFrameNumber) {
		throw std::logic_error("EventLogger handling frames out of order!");
	}
	self->replayHold = false;
	self->lastReplayedFrameNumber = frameNumber;
	self->logger->debug4("EVENT REPLAY: Playing up to frame #%ld at time: %lf-%lf", frameNumber, frameTimestamps.startTimestamp, frameTimestamps.estimatedEndTimestamp);
	self->replayFrame(frameTimestamps);
	self->logger->debug4("DONE EVENT REPLAY: Finished frame #%ld at time: %lf-%lf", frameNumber, frameTimestamps.startTimestamp, frameTimestamps.estimatedEndTimestamp);
	self->frameServer->setWorkingFrameStatusCheckpoint(frameNumber, FRAME_STATUS_REPLAY, REPLAY_CHECKPOINT);
	return true;
}

// Applies the packet held from an earlier frame, then reads on until a line
// belongs to a later frame. Lines are read and parsed without myMutex, which
// the frame store's threads wait on.
void EventLogger::replayFrame(FrameTimestamps frameTimestamps) {
	if(replayRefused) {
		return;
	}
	try {
		{
			SCOPED_LOCK(guard, myMutex);
			processNextPacket(frameTimestamps);
		}
		json packet;
		while(!replayHold && readNextTimedPacket(packet)) {
			SCOPED_LOCK(guard, myMutex);
			nextReplayPacket = packet;
			processNextPacket(frameTimestamps);
		}
	} catch(std::exception &e) {
		stopReplay(e);
		return;
	}
	if(replayHold) {
		logger->debug4("HOLDING...");
	}
}

// The run has ended with a line held for a frame that never came (its time
// lies beyond the end of the input): neither it nor any line after it was
// replayed. The file is read one line ahead at most, so the line held is the
// last one read.
void EventLogger::frameServerDrainedEvent(void *userdata) {
	EventLogger *self = (EventLogger *)userdata;
	SCOPED_LOCK(guard, self->myMutex);
	if(self->replayRefused || self->nextReplayPacket.empty()) {
		return;
	}
	std::string startTime = self->nextReplayPacket["meta"]["startTime"].dump();
	self->logger->warning("Event replay ended with line %ld of \"%s\" (meta.startTime %s) still waiting for a frame that never came: the lines from there on were not replayed.", self->inEventsLineNumber, self->inEventsFilename.c_str(), startTime.c_str());
}

// Called while the failure is being handled. A faulty line of the file stops
// the run as a quit does: the frames read so far go through, with the events
// of the lines before it, and the output keeps every whole line. Any other
// failure is passed on.
void EventLogger::stopReplay(const std::exception &failure) {
	logger->error("Event replay stopped at line %ld of \"%s\": %s", inEventsLineNumber, inEventsFilename.c_str(), failure.what());
	if(!isFaultOfTheFile(failure)) {
		throw;
	}
	{
		SCOPED_LOCK(guard, myMutex);
		replayRefused = true;
		nextReplayPacket = json::object();
	}
	status->setInputRefused();
}

// Reads on to the next line that has a time (a line such as {} does nothing);
// false at the end of the source. A time before an earlier line's is a late
// line, not a fault: it lands on the frame being replayed.
bool EventLogger::readNextTimedPacket(json &packet) {
	do {
		if(!readNextPacket(packet)) {
			return false;
		}
	} while(packet.empty());
	// The library would read a boolean as a number.
	if(!packet.at("meta").at("startTime").is_number()) {
		throw std::invalid_argument("meta.startTime is not a number");
	}
	return true;
}

// False at the end of the file, and once the run has stopped while the
// source had nothing more to give (a pipe held open by an idle writer), or
// an emergency stop has begun. A line cut off by such a stop is dropped: the
// rest of it never came.
bool EventLogger::readNextPacket(json &packet) {
	std::string line;
	bool lineStarted = false;
	for(int c = readReplayByte(); c >= 0; c = readReplayByte()) {
		if(!lineStarted) {
			lineStarted = true;
			inEventsLineNumber++;
		}
		if(c == '\n') {
			break;
		}
		if(line.size() >= MAX_REPLAY_LINE_BYTES) {
			throw std::length_error("the line is longer than " + std::to_string(MAX_REPLAY_LINE_BYTES) + " bytes");
		}
		line.push_back((char)c);
	}
	if(!lineStarted || status->getEmergency()) {
		return false;
	}
	if(inEventsStopped) {
		logger->notice("The run stopped while line %ld of \"%s\" was still incomplete; it is not replayed.", inEventsLineNumber, inEventsFilename.c_str());
		return false;
	}
	packet = Utilities::parseJSON(line);
	return true;
}

// The next byte of the replay source, or -1 at its end, and from the moment
// the run has stopped and the source has nothing ready.
int EventLogger::readReplayByte() {
	if(inEventsBufferPosition == inEventsBuffer.size()) {
		if(inEventsStopped) {
			return -1;
		}
		StoppableReader reader(inEventsDescriptor, [this]() { return status->getEmergency() || !status->getIsRunning(); });
		char chunk[65536];
		size_t count = 0;
		switch(reader.read(chunk, sizeof(chunk), &count)) {
		case STOPPABLE_READ_DATA:
			inEventsBuffer.assign(chunk, count);
			inEventsBufferPosition = 0;
			break;
		case STOPPABLE_READ_END:
			return -1;
		case STOPPABLE_READ_STOPPED:
			logger->notice("The run stopped while \"%s\" had nothing more to give; it is not read any further.", inEventsFilename.c_str());
			inEventsStopped = true;
			return -1;
		case STOPPABLE_READ_FAILED:
			throw std::runtime_error(std::string("could not read inEvents: ") + strerror(errno));
		}
	}
	return (unsigned char)inEventsBuffer[inEventsBufferPosition++];
}

void EventLogger::processNextPacket(FrameTimestamps frameTimestamps) {
	if(nextReplayPacket.empty()) {
		return;
	}
	double frameStart = frameTimestamps.startTimestamp;
	double half = (frameTimestamps.estimatedEndTimestamp - frameStart) * 0.5;
	double middle = frameTimestamps.estimatedEndTimestamp - half;
	double packetTime = nextReplayPacket["meta"]["startTime"].get<double>() - startSeconds;
	if(packetTime >= middle) {
		replayHold = true;
		return;
	}
	if(packetTime >= 0.0 && packetTime < frameStart - half) {
		logger->error("EVENT REPLAY PACKET VERY LATE! Processing anyway... [packetTime: %lf, currentFrameStart: %lf, currentFrameEnd: %lf]", packetTime, frameStart, middle);
	}
	// The replay callbacks act on the frame being replayed.
	nextReplayPacket["meta"]["frameNumber"] = frameTimestamps.frameNumber;

	json events = nextReplayPacket.contains("events") ? nextReplayPacket["events"] : json();
	if(!events.is_null() && !(events.is_array() && events.empty())) {
		for(auto &event : events.get<json::object_t>()) {
			logEvent(event.first, event.second, true, nextReplayPacket, frameTimestamps);
		}
	}
	nextReplayPacket = json::object();
}

} // namespace Kwimbly
