/*
 * Checks the Status object's run, pause, emergency and preview-overlay state through its getters,
 * setters and toggles, and through the log lines each change writes. Each test first routes
 * logging into a LogCapture file, then reads it back after the calls, so both the order and the
 * count of lines can be checked.
 */
#include "Status.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace Kwimbly;
using KwimblyTest::countOf;
using KwimblyTest::LogCapture;

TEST(Status, StartsRunningAndResumedInBothModes) {
	for(bool lowLatency : {false, true}) {
		LogCapture capture(LOG_SEVERITY_DEBUG1);
		Status status(lowLatency);
		std::string log = capture.contents();
		// A missing line makes find return npos, the largest size_t, so EXPECT_LT fails when an
		// earlier line is missing; the EXPECT_NE on resumed covers the one case the chain cannot
		// catch, a missing last line.
		size_t constructed = log.find("DEBUG1: Status: Status object constructed and ready to go!");
		size_t running = log.find("INFO: Status: Running is set to TRUE...");
		size_t resumed = log.find("INFO: Status: Processing is set to RESUMED...");
		EXPECT_LT(constructed, running);
		EXPECT_LT(running, resumed);
		EXPECT_NE(resumed, std::string::npos);
		EXPECT_TRUE(status.getIsRunning());
		EXPECT_FALSE(status.getIsPaused());
		EXPECT_FALSE(status.getEmergency());
		EXPECT_EQ(status.getPreviewDebugDensity(), 0);
		EXPECT_EQ(status.getPreviewPositionInFrame(), PREVIEW_POSITION_BOTTOM_RIGHT);
	}
}

TEST(Status, RunningLogsOnlyChangesAndPausingLogsEveryTime) {
	LogCapture capture(LOG_SEVERITY_INFO);
	Status status(false);
	status.setIsRunning(true);
	status.setIsPaused(false);
	EXPECT_TRUE(status.toggleIsPaused());
	EXPECT_FALSE(status.toggleIsPaused());
	std::string log = capture.contents();
	// The constructor already logged Running TRUE and one RESUMED. setIsRunning(true) changes
	// nothing and logs nothing, while setIsPaused(false) logs RESUMED again; the two toggles then
	// add one PAUSED and a third RESUMED.
	EXPECT_EQ(countOf(log, "Running is set to"), 1u);
	EXPECT_EQ(countOf(log, "Processing is set to RESUMED..."), 3u);
	EXPECT_EQ(countOf(log, "Processing is set to PAUSED..."), 1u);
}

TEST(Status, LowLatencyRefusesToPause) {
	LogCapture capture(LOG_SEVERITY_INFO);
	Status status(true);
	EXPECT_FALSE(status.toggleIsPaused());
	status.setIsPaused(true);
	EXPECT_FALSE(status.getIsPaused());
	// The toggle and the setter are each refused with their own warning, hence two.
	EXPECT_EQ(countOf(capture.contents(), "WARNING: Status: Processing cannot be set to PAUSED in lowLatency mode."), 2u);
}

TEST(Status, EmergencyIsLoggedOnceAndStopsTheRun) {
	LogCapture capture(LOG_SEVERITY_INFO);
	Status status(false);
	status.setEmergency();
	status.setEmergency();
	EXPECT_TRUE(status.getEmergency());
	EXPECT_FALSE(status.getIsRunning());
	std::string log = capture.contents();
	// The second setEmergency writes neither line again, and the emergency line comes before
	// Running FALSE.
	EXPECT_EQ(countOf(log, "EMERGENCY: Status: Initiated Emergency Stop"), 1u);
	EXPECT_EQ(countOf(log, "Running is set to FALSE..."), 1u);
	EXPECT_LT(log.find("Initiated Emergency Stop"), log.find("Running is set to FALSE..."));
}

// Whatever asks sees a stopped run that failed; the log shows no emergency,
// since the main body reports the start-up error itself.
TEST(Status, FailedStartUpStopsLikeAnEmergencyWithoutItsLine) {
	// The most detailed filter, so any EMERGENCY line at all would be captured.
	LogCapture capture(LOG_SEVERITY_DEBUG4);
	Status status(false);
	EXPECT_FALSE(status.getStartUpFailed());
	status.setStartUpFailed();
	EXPECT_TRUE(status.getStartUpFailed());
	EXPECT_TRUE(status.getEmergency());
	EXPECT_FALSE(status.getIsRunning());
	EXPECT_EQ(countOf(capture.contents(), "EMERGENCY"), 0u);
}

TEST(Status, DensityClampsWhenSetAndWrapsWhenStepped) {
	LogCapture capture(LOG_SEVERITY_INFO);
	Status status(false);
	status.setPreviewDebugDensity(-3);
	EXPECT_EQ(status.getPreviewDebugDensity(), 0);
	status.setPreviewDebugDensity(9);
	EXPECT_EQ(status.getPreviewDebugDensity(), 5);
	status.setPreviewDebugDensity(0);
	std::vector<int> stepped;
	for(int i = 0; i < 6; i++) {
		stepped.push_back(status.incrementPreviewDebugDensity());
	}
	// Stepping from 0 climbs to 5, then wraps back to 0 on the sixth step.
	EXPECT_EQ(stepped, std::vector<int>({1, 2, 3, 4, 5, 0}));
	std::string log = capture.contents();
	EXPECT_NE(log.find("Preview Debug Density set to 5"), std::string::npos);
	// Nine lines: one for each of the three setPreviewDebugDensity calls, clamped ones included,
	// and one for each of the six steps.
	EXPECT_EQ(countOf(log, "Preview Debug Density set to"), 9u);
}

TEST(Status, OverlayMovesBetweenThreeCorners) {
	const PreviewPositionInFrame BL = PREVIEW_POSITION_BOTTOM_LEFT, BR = PREVIEW_POSITION_BOTTOM_RIGHT, TR = PREVIEW_POSITION_TOP_RIGHT;
	struct Case {
		PreviewPositionMoveDirection direction;
		PreviewPositionInFrame fromBL, fromBR, fromTR;
	};
	// Each row gives, for one direction, where the overlay lands from bottom-left, bottom-right
	// and top-right; the out-of-range direction 7 leaves every corner where it was.
	std::vector<Case> table = {
		{PREVIEW_MOVE_UP, TR, TR, TR},
		{PREVIEW_MOVE_DOWN, BL, BR, BR},
		{PREVIEW_MOVE_LEFT, BL, BL, BL},
		{PREVIEW_MOVE_RIGHT, BR, BR, TR},
		{(PreviewPositionMoveDirection)7, BL, BR, TR},
	};
	Status status(false);
	// One Status serves every row, since each check first sets its starting corner; the last check
	// confirms that the getter agrees with what the move returned.
	for(const Case &c : table) {
		status.setPreviewPositionInFrame(BL);
		EXPECT_EQ(status.movePreviewPositionInFrame(c.direction), c.fromBL);
		status.setPreviewPositionInFrame(BR);
		EXPECT_EQ(status.movePreviewPositionInFrame(c.direction), c.fromBR);
		status.setPreviewPositionInFrame(TR);
		EXPECT_EQ(status.movePreviewPositionInFrame(c.direction), c.fromTR);
		EXPECT_EQ(status.getPreviewPositionInFrame(), c.fromTR);
	}
}
