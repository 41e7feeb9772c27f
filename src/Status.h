#pragma once

#include "Logger.h"

#include <SDL2/SDL.h>

namespace Kwimbly {

enum PreviewPositionInFrame {
	PREVIEW_POSITION_BOTTOM_LEFT = 0,
	PREVIEW_POSITION_BOTTOM_RIGHT = 1,
	PREVIEW_POSITION_TOP_RIGHT = 2
};

enum PreviewPositionMoveDirection {
	PREVIEW_MOVE_UP = 0,
	PREVIEW_MOVE_DOWN = 1,
	PREVIEW_MOVE_LEFT = 2,
	PREVIEW_MOVE_RIGHT = 3
};

// The process-wide run state. Any thread may call any accessor.
class Status {
public:
	// Preview overlay densities go from 0 to this.
	static constexpr int MAX_PREVIEW_DEBUG_DENSITY = 5;

	explicit Status(bool lowLatency);
	~Status();
	// An emergency stop: every thread stops at once, and the log waits for
	// its target no longer than Logger::stopWaitingForTarget allows.
	void setEmergency();
	bool getEmergency();
	// Start-up failed before anything ran: everything stops as after an
	// emergency stop (getEmergency reports it too), but nothing failed at run
	// time, so nothing is logged here: the main body reports the error, and
	// the pools it stops are not left to run by oversight.
	void setStartUpFailed();
	bool getStartUpFailed();
	// Some output (event file lines, packets of the output video) could not
	// be written; the run goes on, but does not end as a success.
	void setOutputLost();
	bool getOutputLost();
	// Some input was refused (a faulty line of a replayed event file): the
	// run stops as a quit does, so that what was read still goes through, but
	// does not end as a success.
	void setInputRefused();
	bool getInputRefused();
	void setIsRunning(bool running);
	bool getIsRunning();
	void setIsPaused(bool paused);
	bool toggleIsPaused();
	bool getIsPaused();
	void setPreviewPositionInFrame(PreviewPositionInFrame position);
	PreviewPositionInFrame movePreviewPositionInFrame(PreviewPositionMoveDirection direction);
	PreviewPositionInFrame getPreviewPositionInFrame();
	void setPreviewDebugDensity(int density);
	int incrementPreviewDebugDensity();
	int getPreviewDebugDensity();

private:
	bool lowLatency;
	bool emergency;
	bool startUpFailed;
	bool outputLost;
	bool inputRefused;
	bool isRunning;
	bool isPaused;
	int previewDebugDensity;
	PreviewPositionInFrame previewPositionInFrame;
	Logger *logger;
	SDL_mutex *myMutex;
};

} // namespace Kwimbly
