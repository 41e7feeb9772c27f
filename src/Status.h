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
	explicit Status(bool lowLatency);
	~Status();
	void setEmergency();
	bool getEmergency();
	// Some output (event file lines, packets of the output video) could not
	// be written; the run goes on, but does not end as a success.
	void setOutputLost();
	bool getOutputLost();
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
	bool outputLost;
	bool isRunning;
	bool isPaused;
	int previewDebugDensity;
	PreviewPositionInFrame previewPositionInFrame;
	Logger *logger;
	SDL_mutex *myMutex;
};

} // namespace Kwimbly
