#include "TestSupport.h"

#include <gtest/gtest.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

using KwimblyTest::CommandResult;
using KwimblyTest::countOf;
using KwimblyTest::runCommand;
using KwimblyTest::TemporaryDirectory;

namespace {

struct RunResult {
	int exitCode;
	std::string log;
};

RunResult kwimbly(const std::string &options) {
	TemporaryDirectory directory;
	std::string logFile = directory.file("run.log");
	CommandResult result = runCommand("cd '" + KwimblyTest::sourceDir() + "' && SDL_AUDIODRIVER=dummy timeout 600 '" + KwimblyTest::kwimblyBinary() + "' -outLogColors=false -v=4 -outLogFile='" + logFile + "' " + options);
	return RunResult{result.exitCode, KwimblyTest::readFile(logFile) + result.err};
}

// The installed configuration with one face detector setting changed.
std::string configWithFaceDetector(const TemporaryDirectory &directory, const std::string &key, nlohmann::json value) {
	std::ifstream stream(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json");
	nlohmann::json config = nlohmann::json::parse(stream);
	config["Kwimbly"]["FaceDetector"][key] = value;
	std::string path = directory.file("config.json");
	KwimblyTest::writeFile(path, config.dump());
	return path;
}

size_t framesGone(const std::string &log) {
	std::set<long> frames;
	std::regex gone(R"(Setting Frame #(\d+) Status to 8 \.\.\.)");
	for(auto match = std::sregex_iterator(log.begin(), log.end(), gone); match != std::sregex_iterator(); ++match) {
		frames.insert(std::stol((*match)[1]));
	}
	return frames.size();
}

void expectCleanRun(const RunResult &run, const std::string &what) {
	EXPECT_EQ(run.exitCode, 0) << what;
	EXPECT_EQ(countOf(run.log, "NOTICE: Kwimbly: Goodbye!"), 1u) << what;
	EXPECT_EQ(countOf(run.log, "EMERGENCY"), 0u) << what;
	EXPECT_EQ(countOf(run.log, "still pending! Woe is me!"), 0u) << what;
}

} // namespace

TEST(FaceTrackingE2E, TalkingFaceHasAFaceAndAPoseInEveryFrameWithEitherDetector) {
	TemporaryDirectory directory;
	std::string clip = KwimblyTest::sharedMediaDir() + "/talking_face.mp4";
	struct Case {
		std::string method, configOption;
	};
	std::vector<Case> cases = {
		{"DNN", ""},
		{"HOG", "-configFile='" + configWithFaceDetector(directory, "dlibFaceDetector", "") + "'"},
	};
	for(const Case &c : cases) {
		RunResult run = kwimbly("-headless -inVideo='" + clip + "' " + c.configOption);
		expectCleanRun(run, c.method);
		EXPECT_EQ(countOf(run.log, "FaceDetector object constructed with Face Detection Method: " + c.method), 1u) << c.method;
		EXPECT_EQ(framesGone(run.log), 270u) << c.method;
		EXPECT_EQ(countOf(run.log, "DEBUG3: FaceTracker: Facial Pose Angle: <"), 270u) << c.method << ": a pose for every frame";
		EXPECT_EQ(countOf(run.log, "Lost face completely!"), 0u) << c.method;
	}
}

TEST(FaceTrackingE2E, ClipWithoutAFaceRunsToTheEndWithoutAPose) {
	TemporaryDirectory directory;
	std::string clip = directory.file("no-face.mkv");
	CommandResult made = runCommand("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=25 -c:v ffv1 '" + clip + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
	RunResult run = kwimbly("-headless -inVideo='" + clip + "'");
	expectCleanRun(run, "no face");
	EXPECT_EQ(framesGone(run.log), 50u);
	EXPECT_EQ(countOf(run.log, "NOTICE: FaceDetector: Lost face completely! Will keep searching..."), 1u);
	EXPECT_EQ(countOf(run.log, "Facial Pose Angle"), 0u);
}

TEST(FaceTrackingE2E, MissingFaceDetectorModelStopsStartUp) {
	TemporaryDirectory directory;
	RunResult run = kwimbly("-headless -inVideo='" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -configFile='" + configWithFaceDetector(directory, "dlibFaceDetector", "no-such-model.dat") + "'");
	EXPECT_EQ(run.exitCode, 1);
	EXPECT_EQ(countOf(run.log, "CRITICAL: Main: Uncaught exception in parent thread: File or directory does not exist."), 1u) << run.log;
}

// A face box shrunk to nothing gives the shape predictor no face to work on:
// the frames keep no landmarks and no pose instead of an absurd one.
TEST(FaceTrackingE2E, EmptyFaceBoxesGiveNoLandmarksAndNoPose) {
	TemporaryDirectory directory;
	std::string clip = directory.file("short.mkv");
	CommandResult made = runCommand("ffmpeg -hide_banner -loglevel error -i '" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -frames:v 10 -an -c:v ffv1 '" + clip + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
	RunResult run = kwimbly("-headless -inVideo='" + clip + "' -configFile='" + configWithFaceDetector(directory, "faceBoxSizeAdjustment", 0.0) + "'");
	expectCleanRun(run, "empty face box");
	EXPECT_EQ(framesGone(run.log), 10u);
	EXPECT_EQ(countOf(run.log, "has an empty face box; no landmarks."), 10u);
	EXPECT_EQ(countOf(run.log, "Facial Pose Angle"), 0u);
}
