#pragma once

#include "FrameServer.h"
#include "Logger.h"
#include "Status.h"
#include "Utilities.h"
#include "WorkerPool.h"

#include <SDL2/SDL.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

namespace Kwimbly {

class OutputDriver;

// Decides what a replayed event does; true records it in the frame's events.
typedef std::function<bool(std::string eventName, json eventPayload, json sourcePacket)> EventLoggerReplayCallback;

struct EventLoggerEventType {
	std::string name;
	EventLoggerReplayCallback replayCallback;
};

struct EventReplayFrameEntry {
	FrameTimestamps frameTimestamps;
	// The frame has reached FRAME_STATUS_REPLAY.
	bool ready;
};

// Collects the events of every frame for the output, and replays the events
// of a recorded event file in step with the video.
class EventLogger {
public:
	EventLogger(json config, std::string inEventsFilename, Status *status, OutputDriver *outputDriver, FrameServer *frameServer, double startSeconds);
	~EventLogger() noexcept(false);
	EventLogger(const EventLogger &) = delete;
	EventLogger &operator=(const EventLogger &) = delete;

	void registerEventType(EventLoggerEventType eventType);
	void logEvent(std::string eventName, json eventPayload, bool replayed, json sourcePacket, FrameTimestamps frameTimestamps);

	static void handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps);
	static bool replayWorkerHandler(WorkerPoolWorker *worker);
	static void frameServerDrainedEvent(void *userdata);

	// A longer line of an event file is refused. Raw joystick events that
	// gather while a run is paused all join one frame, so a frame's line can
	// reach megabytes; none comes near this.
	static constexpr size_t MAX_REPLAY_LINE_BYTES = 64 * 1024 * 1024;

private:
	void openReplay(json &config);
	void releaseResources();
	void replayFrame(FrameTimestamps frameTimestamps);
	void stopReplay(const std::exception &failure);
	bool readNextTimedPacket(json &packet);
	bool readNextPacket(json &packet);
	int readReplayByte();
	void processNextPacket(FrameTimestamps frameTimestamps);

	std::string inEventsFilename;
	double startSeconds;
	Status *status;
	OutputDriver *outputDriver;
	FrameServer *frameServer;
	Logger *logger;
	// Read directly, so that a wait on a source that sends nothing (a pipe
	// held open) can end when the run stops.
	int inEventsDescriptor;
	std::string inEventsBuffer;
	size_t inEventsBufferPosition;
	// Lines of the replay file read so far, to name a faulty one.
	int64_t inEventsLineNumber;
	// The run stopped while the source had nothing to give: nothing more is read.
	bool inEventsStopped;
	WorkerPool *workerPool;
	SDL_mutex *myMutex;
	std::list<EventLoggerEventType> eventTypes;
	std::unordered_map<int64_t, json> pendingFrameEvents;
	std::unordered_map<int64_t, EventReplayFrameEntry> replayFrames;
	bool replayActive;
	bool replayHold;
	json nextReplayPacket;
	// A faulty line stopped the replay: nothing more is read or applied.
	bool replayRefused;
	int64_t lastReplayedFrameNumber;
};

} // namespace Kwimbly
