/*
 * Keeps the run's shared flags and preview settings behind one SDL mutex, so that every getter and
 * setter locks it for its single read or write. Setters that also stop the run (emergency, failed
 * start-up, refused input) call setIsRunning while they still hold the lock; SDL's mutexes let the
 * holding thread take them again, so the change lands in one locked step. Each flag is logged on
 * its first change only, which keeps repeated calls from different threads quiet. The lowLatency
 * flag, fixed at construction, is the only thing that can refuse a setter.
 */
#include "Status.h"

#include "Utilities.h"

#include <stdexcept>

namespace Kwimbly {

// The mutex and logger must exist before the setters below, which lock and log. The fields are
// seeded with the opposite of their starting values so that setIsRunning(true) and
// setIsPaused(false) see a change and log the initial state.
Status::Status(bool lowLatency) : lowLatency(lowLatency) {
	myMutex = Utilities::createMutex();
	logger = new Logger("Status");
	logger->debug1("Status object constructed and ready to go!");
	emergency = false;
	startUpFailed = false;
	outputLost = false;
	inputRefused = false;
	isRunning = false;
	isPaused = true;
	setIsRunning(true);
	setIsPaused(false);
	setPreviewPositionInFrame(PREVIEW_POSITION_BOTTOM_RIGHT);
	previewDebugDensity = 0;
}

Status::~Status() {
	logger->debug1("Status object destructing...");
	SDL_DestroyMutex(myMutex);
	delete logger;
}

void Status::setEmergency() {
	// First, and without a lock: the line below, and every later one, may
	// find a log target that no longer takes lines.
	Logger::stopWaitingForTarget();
	LOCK_MUTEX(myMutex);
	// The emergency is logged only on its first call; later calls still set the flags again, but
	// quietly.
	if(!emergency) {
		logger->emergency("Initiated Emergency Stop");
	}
	emergency = true;
	// This call locks myMutex again while this thread holds it.
	setIsRunning(false);
	UNLOCK_MUTEX(myMutex);
}

bool Status::getEmergency() {
	LOCK_MUTEX(myMutex);
	bool value = emergency;
	UNLOCK_MUTEX(myMutex);
	return value;
}

void Status::setStartUpFailed() {
	LOCK_MUTEX(myMutex);
	startUpFailed = true;
	// A failed start-up also raises the emergency flag, so code that only checks getEmergency
	// stops as well.
	emergency = true;
	setIsRunning(false);
	UNLOCK_MUTEX(myMutex);
}

bool Status::getStartUpFailed() {
	LOCK_MUTEX(myMutex);
	bool value = startUpFailed;
	UNLOCK_MUTEX(myMutex);
	return value;
}

void Status::setOutputLost() {
	LOCK_MUTEX(myMutex);
	if(!outputLost) {
		logger->error("Output was lost: the run will end with exit code 1.");
	}
	outputLost = true;
	UNLOCK_MUTEX(myMutex);
}

bool Status::getOutputLost() {
	LOCK_MUTEX(myMutex);
	bool value = outputLost;
	UNLOCK_MUTEX(myMutex);
	return value;
}

void Status::setInputRefused() {
	LOCK_MUTEX(myMutex);
	if(!inputRefused) {
		logger->error("Input was refused: the run stops and will end with exit code 1.");
	}
	inputRefused = true;
	setIsRunning(false);
	UNLOCK_MUTEX(myMutex);
}

bool Status::getInputRefused() {
	LOCK_MUTEX(myMutex);
	bool value = inputRefused;
	UNLOCK_MUTEX(myMutex);
	return value;
}

void Status::setIsRunning(bool running) {
	LOCK_MUTEX(myMutex);
	// Logs only when the value actually changes; setting the same value again is silent.
	if(running != isRunning) {
		logger->info("Running is set to %s...", running ? "TRUE" : "FALSE");
	}
	isRunning = running;
	UNLOCK_MUTEX(myMutex);
}

bool Status::getIsRunning() {
	LOCK_MUTEX(myMutex);
	bool value = isRunning;
	UNLOCK_MUTEX(myMutex);
	return value;
}

void Status::setIsPaused(bool paused) {
	LOCK_MUTEX(myMutex);
	// In low latency a request to pause is refused and isPaused keeps its value, while a request
	// to resume is always applied.
	if(paused && lowLatency) {
		logger->warning("Processing cannot be set to PAUSED in lowLatency mode.");
	} else {
		isPaused = paused;
		logger->info("Processing is set to %s...", paused ? "PAUSED" : "RESUMED");
	}
	UNLOCK_MUTEX(myMutex);
}

bool Status::toggleIsPaused() {
	LOCK_MUTEX(myMutex);
	// In low latency with isPaused false, setIsPaused(true) is refused, so this returns false and
	// the state is unchanged.
	setIsPaused(!isPaused);
	bool value = isPaused;
	UNLOCK_MUTEX(myMutex);
	return value;
}

bool Status::getIsPaused() {
	LOCK_MUTEX(myMutex);
	bool value = isPaused;
	UNLOCK_MUTEX(myMutex);
	return value;
}

void Status::setPreviewPositionInFrame(PreviewPositionInFrame position) {
	LOCK_MUTEX(myMutex);
	previewPositionInFrame = position;
	UNLOCK_MUTEX(myMutex);
}

PreviewPositionInFrame Status::movePreviewPositionInFrame(PreviewPositionMoveDirection direction) {
	LOCK_MUTEX(myMutex);
	// Only three positions exist. Up always goes to top right, and left always goes to bottom
	// left, even from top right. Down moves only from top right, and right only from bottom left,
	// in both cases to bottom right. So from top right, right leaves it where it is.
	switch(direction) {
	case PREVIEW_MOVE_UP:
		previewPositionInFrame = PREVIEW_POSITION_TOP_RIGHT;
		break;
	case PREVIEW_MOVE_DOWN:
		if(previewPositionInFrame == PREVIEW_POSITION_TOP_RIGHT) {
			previewPositionInFrame = PREVIEW_POSITION_BOTTOM_RIGHT;
		}
		break;
	case PREVIEW_MOVE_LEFT:
		previewPositionInFrame = PREVIEW_POSITION_BOTTOM_LEFT;
		break;
	case PREVIEW_MOVE_RIGHT:
		if(previewPositionInFrame == PREVIEW_POSITION_BOTTOM_LEFT) {
			previewPositionInFrame = PREVIEW_POSITION_BOTTOM_RIGHT;
		}
		break;
	}
	PreviewPositionInFrame value = previewPositionInFrame;
	UNLOCK_MUTEX(myMutex);
	return value;
}

PreviewPositionInFrame Status::getPreviewPositionInFrame() {
	LOCK_MUTEX(myMutex);
	PreviewPositionInFrame value = previewPositionInFrame;
	UNLOCK_MUTEX(myMutex);
	return value;
}

void Status::setPreviewDebugDensity(int density) {
	LOCK_MUTEX(myMutex);
	// Clamps to the range 0 to MAX_PREVIEW_DEBUG_DENSITY: -3 becomes 0 and 9 becomes 5.
	previewDebugDensity = density < 0 ? 0 : (density > MAX_PREVIEW_DEBUG_DENSITY ? MAX_PREVIEW_DEBUG_DENSITY : density);
	logger->info("Preview Debug Density set to %d", previewDebugDensity);
	UNLOCK_MUTEX(myMutex);
}

int Status::incrementPreviewDebugDensity() {
	LOCK_MUTEX(myMutex);
	previewDebugDensity++;
	// Cycles from 5 back to 0, so repeated presses step through every density.
	if(previewDebugDensity > MAX_PREVIEW_DEBUG_DENSITY) {
		previewDebugDensity = 0;
	}
	logger->info("Preview Debug Density set to %d", previewDebugDensity);
	int value = previewDebugDensity;
	UNLOCK_MUTEX(myMutex);
	return value;
}

int Status::getPreviewDebugDensity() {
	LOCK_MUTEX(myMutex);
	int value = previewDebugDensity;
	UNLOCK_MUTEX(myMutex);
	return value;
}

} // namespace Kwimbly
