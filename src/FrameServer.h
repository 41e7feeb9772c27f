#pragma once

#include "Logger.h"
#include "Metrics.h"
#include "Status.h"
#include "Utilities.h"
#include "WorkerPool.h"

#include <SDL2/SDL.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kwimbly {

struct VideoFrameBacking;

struct FrameTimestamps {
	double startTimestamp;
	double estimatedEndTimestamp;
	int64_t frameNumber;
};

// A decoded frame as the media input hands it over; copies share the pixels.
struct VideoFrame {
	bool valid;
	FrameTimestamps frameTimestamps;
	VideoFrameBacking *frameBacking;
	cv::Mat frameCV;
};

enum WorkingFrameStatus : unsigned int {
	FRAME_STATUS_NEW = 0,
	FRAME_STATUS_REPLAY = 1,
	FRAME_STATUS_DETECTION = 2,
	FRAME_STATUS_TRACKING = 3,
	FRAME_STATUS_MAPPING = 4,
	FRAME_STATUS_PREVIEW_DISPLAY = 5,
	FRAME_STATUS_LIP_SYNC = 6,
	FRAME_STATUS_OUTPUT = 7,
	FRAME_STATUS_GONE = 8,
	FRAME_STATUS_MAX = 9
};

struct WorkingFrame {
	cv::Mat frame;
	cv::Mat detectionFrame;
	double detectionScaleFactor;
	cv::Mat previewFrame;
	SDL_mutex *previewFrameMutex;
	FrameTimestamps frameTimestamps;
	WorkingFrameStatus status;
	std::map<std::string, bool> checkpoints[FRAME_STATUS_MAX + 1];
};

struct FrameStatusChangeEventCallback {
	WorkingFrameStatus newStatus;
	void *userdata;
	std::function<void(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps)> callback;
};

struct FrameServerDrainedEventCallback {
	void *userdata;
	std::function<void(void *userdata)> callback;
};

// The frame store: owns every frame from insertion until the Herder destroys
// it, and moves each one status at a time as its checkpoints are set.
class FrameServer {
public:
	FrameServer(json config, Status *status, bool lowLatency);
	~FrameServer() noexcept(false);
	void setMirrorMode(bool mirrorMode);
	// Bytes of the images one working frame of this size holds: the frame,
	// its preview copy and its detection image.
	uint64_t estimateWorkingFrameBytes(int width, int height);
	void insertNewFrame(VideoFrame *videoFrame);
	void onFrameStatusChangeEvent(FrameStatusChangeEventCallback callback);
	void onFrameServerDrainedEvent(FrameServerDrainedEventCallback callback);
	void registerFrameStatusCheckpoint(WorkingFrameStatus status, std::string checkpointKey);
	void setWorkingFrameStatusCheckpoint(int64_t frameNumber, WorkingFrameStatus status, std::string checkpointKey);
	WorkingFrame *getWorkingFrame(int64_t frameNumber);
	bool isDrained();
	// Whether the capture waits for room in the store: the frames ahead must
	// move on before more of the input is read. Takes no lock.
	bool isCaptureWaitingForRoom() const;
	void setDraining();
	// Stops the Herder and waits for its thread: no listener is called afterwards.
	void stopHerderNow();
	static void checkStatusValue(WorkingFrameStatus status);
	static bool herderHandler(WorkerPoolWorker *worker);
	static void herderDeinitializer(WorkerPoolWorker *worker, void *userdata);

private:
	double getDetectionScale(int width, int height);
	WorkingFrame *createWorkingFrame(VideoFrame *videoFrame, bool mirror);
	size_t maxFramesWithImagesWithinBudget(int width, int height);
	void setWorkingFrameStatus(FrameTimestamps frameTimestamps, WorkingFrameStatus newStatus);
	void destroyFrame(int64_t frameNumber);
	void stopHerderIfDrained();
	bool waitForRoom(Utilities::ScopedMutexLock &guard, int64_t frameNumber, bool (FrameServer::*isFull)(size_t) const, size_t limit);
	bool isStoreFull(size_t maxFrames) const;
	bool isImageBudgetFull(size_t maxFramesWithImages) const;

	Status *status;
	bool lowLatency;
	bool draining;
	bool mirrorMode;
	std::atomic<bool> captureWaitingForRoom{false};
	int detectionBoundingBox;
	double detectionScaleFactor;
	Logger *logger;
	SDL_mutex *myMutex;
	Metrics *metrics;
	std::unordered_map<int64_t, WorkingFrame *> frameStore;
	std::vector<FrameStatusChangeEventCallback> frameStatusChangeEventCallbacks[FRAME_STATUS_MAX + 1];
	std::vector<std::string> checkpointKeys[FRAME_STATUS_MAX + 1];
	std::vector<FrameServerDrainedEventCallback> frameServerDrainedEventCallbacks;
	WorkerPool *herderWorkerPool;
};

} // namespace Kwimbly
