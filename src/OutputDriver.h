#pragma once

#include "EventFile.h"
#include "FrameServer.h"
#include "Logger.h"
#include "MarkerType.h"
#include "Status.h"
#include "Utilities.h"
#include "WorkerPool.h"

#include <SDL2/SDL.h>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Kwimbly {

class EventLogger;
class FaceTracker;
struct FacialPose;
struct MarkerPoint;
class SDLDriver;
class OutputDriverWebSocketServer;

// One frame on its way to the output, from FRAME_STATUS_NEW to FRAME_STATUS_GONE.
struct OutputFrameContainer {
	bool atOutputStatus;
	bool outputProcessed;
	FrameTimestamps frameTimestamps;
	// One member per frame-data key: true while that key's data is awaited.
	json waitingOn;
	json frame;

	bool isReady();
};

// A basis flag or controller event waiting for the next frame to be displayed.
struct OutputRawEvent {
	std::string eventName;
	json payload;
};

// The end of every frame's road: collects the frame's data, builds its JSON
// object in frame order, and sends the same text to every WebSocket client
// and as one line to the event file.
class OutputDriver {
public:
	// The event file is named here but created only by createEventFile.
	OutputDriver(json config, std::string outputFilename, Status *status, FrameServer *frameServer, FaceTracker *faceTracker, SDLDriver *sdlDriver);
	~OutputDriver() noexcept(false);

	// Creates the event file named at construction, if one was; an existing
	// entry of that name is refused. Called before the first frame enters
	// the store.
	void createEventFile();

	// Every frame that enters the store afterwards waits for data under this key.
	void registerFrameData(std::string key);
	// Delivers one registered piece of a pending frame's data.
	void insertFrameData(std::string key, json value, int64_t frameNumber);

	// Registers the replayable "basis" and "controller" event types.
	void setEventLogger(EventLogger *eventLogger);
	// Marks one pending frame as a basis frame.
	void handleBasisFlagEvent(int64_t frameNumber);

	// Live input, queued until the next frame is displayed.
	void queueBasisFlagEvent();
	void queueJoystickButtonEvent(Uint32 relativeTimestamp, int deviceId, int buttonIndex, bool buttonPressed, double heldSeconds);
	void queueJoystickAxisEvent(Uint32 relativeTimestamp, int deviceId, int axisIndex, double axisValue);
	void queueJoystickHatEvent(Uint32 relativeTimestamp, int deviceId, int hatIndex, int hatX, int hatY);

	// Replay callbacks: true lets the event logger record the event for the frame.
	bool handleReplayedBasisEvent(std::string eventName, json eventPayload, json sourcePacket);
	bool handleReplayedControllerEvent(std::string eventName, json eventPayload, json sourcePacket);

	// The one text form of an output object: compact, ASCII-only, sorted keys.
	static std::string serializeFrame(const json &frame);
	// Adds the members "pose" and "trackers" that the frame's pose and marker
	// points (in registry order) make; true when the pose and every point are set.
	static bool addTrackingData(json &frame, const FacialPose &facialPose, const std::vector<std::pair<MarkerType, MarkerPoint>> &markerPoints);

	static void handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps);
	static void frameServerDrainedEvent(void *userdata);
	static bool workerHandler(WorkerPoolWorker *worker);

private:
	void releaseResources();
	void attachRawEvents(FrameTimestamps frameTimestamps);
	OutputFrameContainer &findPendingFrame(int64_t frameNumber);
	void outputFrame(OutputFrameContainer *container);
	void transmitFrame(json frame);
	void writeEventFileLine(const std::string &text, const json &frame);
	bool finishEventFile();
	void queueRawEvent(std::string eventName, json payload);

	std::string outputFilename;
	Status *status;
	FrameServer *frameServer;
	FaceTracker *faceTracker;
	SDLDriver *sdlDriver;
	EventLogger *eventLogger;
	Logger *logger;
	// Without one, empty.
	std::unique_ptr<EventFile> eventFile;
	// Serialises the appends of the output worker and the replay thread.
	SDL_mutex *outputFileMutex;
	// Set once a write has failed; nothing more is written after it.
	bool outputFileFailed;
	// Every line meant for the event file.
	uint64_t outputFileLines;
	OutputDriverWebSocketServer *webSocketServer;
	SDL_mutex *basisMutex;
	bool autoBasisTransmitted;
	json lastBasisFrame;
	WorkerPool *workerPool;
	SDL_mutex *workerMutex;
	std::list<std::string> frameDataKeys;
	// Node-based: the worker builds a frame through its address without the lock.
	std::unordered_map<int64_t, OutputFrameContainer> pendingFrames;
	int64_t lastOutputFrameNumber;
	SDL_mutex *rawEventsMutex;
	std::list<OutputRawEvent> rawEvents;
	// The newest frame that has reached FRAME_STATUS_PREVIEW_DISPLAY, under
	// rawEventsMutex; -1 before the first.
	int64_t newestPreviewFrameNumber;
};

} // namespace Kwimbly
