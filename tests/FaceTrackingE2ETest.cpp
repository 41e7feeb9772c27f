#include "GroundTruthTestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

using KwimblyTest::agreement;
using KwimblyTest::Agreement;
using KwimblyTest::CommandResult;
using KwimblyTest::countOf;
using KwimblyTest::describe;
using KwimblyTest::runCommand;
using KwimblyTest::TemporaryDirectory;
using nlohmann::json;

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
	static int written = 0;
	std::ifstream stream(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json");
	nlohmann::json config = nlohmann::json::parse(stream);
	config["Kwimbly"]["FaceDetector"][key] = value;
	std::string path = directory.file("config-" + std::to_string(++written) + ".json");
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

// The published pose of each frame of an event file, by frame number.
std::map<long, json> posesByFrame(const std::string &eventFile) {
	std::map<long, json> poses;
	std::istringstream lines(KwimblyTest::readFile(eventFile));
	for(std::string line; std::getline(lines, line);) {
		json frame = json::parse(line);
		if(frame.contains("pose")) {
			poses[frame["meta"]["frameNumber"].get<long>()] = frame["pose"];
		}
	}
	return poses;
}

// The largest distance any marker moved from one frame to the next, in head
// coordinates (millimetres).
double largestMarkerStep(const std::string &eventFile) {
	double largest = 0.0;
	json previous;
	std::istringstream lines(KwimblyTest::readFile(eventFile));
	for(std::string line; std::getline(lines, line);) {
		json trackers = json::parse(line).value("trackers", json::object());
		for(const auto &marker : trackers.items()) {
			if(previous.contains(marker.key())) {
				const json &a = previous[marker.key()]["position"], &b = marker.value()["position"];
				double dx = a["x"].get<double>() - b["x"].get<double>(), dy = a["y"].get<double>() - b["y"].get<double>(), dz = a["z"].get<double>() - b["z"].get<double>();
				largest = std::max(largest, std::sqrt(dx * dx + dy * dy + dz * dz));
			}
		}
		previous = trackers;
	}
	return largest;
}

void expectCleanRun(const RunResult &run, const std::string &what) {
	EXPECT_EQ(run.exitCode, 0) << what << "\n" << KwimblyTest::logExcerpt(run.log);
	EXPECT_EQ(countOf(run.log, "NOTICE: Kwimbly: Goodbye!"), 1u) << what;
	EXPECT_EQ(countOf(run.log, "EMERGENCY"), 0u) << what;
	EXPECT_EQ(countOf(run.log, "still pending! Woe is me!"), 0u) << what;
}

// A choice of face detectors: the method the detector logs, and the option
// that picks it (none for the installed choice).
struct DetectorChoice {
	std::string method, configOption;
};

const DetectorChoice INSTALLED_DETECTORS = {"HOG, then DNN", ""};

DetectorChoice hogDetectorAlone(const TemporaryDirectory &directory) {
	return {"HOG", "-configFile='" + configWithFaceDetector(directory, "dlibFaceDetector", "") + "'"};
}

// The installed choice, the CNN alone and the HOG detector alone.
std::vector<DetectorChoice> everyDetectorChoice(const TemporaryDirectory &directory) {
	return {
		INSTALLED_DETECTORS,
		{"DNN", "-configFile='" + configWithFaceDetector(directory, "useHOGDetectorFirst", false) + "'"},
		hogDetectorAlone(directory),
	};
}

// A headless run of the clip with the detectors chosen, its events in the
// file given, checked for a clean end and for the detectors it used.
RunResult runWithDetectors(const DetectorChoice &detectors, const std::string &clip, const std::string &events) {
	RunResult run = kwimbly("-headless -inVideo='" + clip + "' -outEventData='" + events + "' " + detectors.configOption);
	expectCleanRun(run, detectors.method);
	EXPECT_EQ(countOf(run.log, "FaceDetector object constructed with Face Detection Method: " + detectors.method + "\n"), 1u) << detectors.method;
	return run;
}

} // namespace

// The clip rolls a photo by about 2 degrees either way while it zooms and
// pans: the published roll (z) follows the roll as far as it swings, the depth
// the inverse size of the face, and the markers, fixed on the photo, stay put
// in head coordinates. Whichever detector found the face, the landmarks are
// found again on the face itself, so the figures hold also on a busy machine,
// where frames reuse detections up to resultGoodForSeconds old (roll 0.995 to
// 0.997 with a gain of 0.97 to 1.04 and steps of 0.8 to 1.1 mm seen).
TEST(FaceTrackingE2E, TalkingFaceHasAPoseInEveryFrameThatFollowsItsRollAndZoomWithEachChoiceOfDetectors) {
	TemporaryDirectory directory;
	std::string clip = KwimblyTest::sharedMediaDir() + "/talking_face.mp4";
	json truth = KwimblyTest::sidecar("talking_face.mp4")["ground_truth_per_frame"];
	for(const DetectorChoice &c : everyDetectorChoice(directory)) {
		std::string events = directory.file(c.method + ".jsonl");
		RunResult run = runWithDetectors(c, clip, events);
		EXPECT_EQ(framesGone(run.log), 270u) << c.method;
		EXPECT_EQ(countOf(run.log, "Lost face completely!"), 0u) << c.method;

		std::map<long, json> poses = posesByFrame(events);
		ASSERT_EQ(poses.size(), 270u) << c.method << ": a pose for every frame";
		std::vector<double> roll, rollTruth, depth, inverseFaceSize;
		for(const auto &entry : poses) {
			size_t i = (size_t)entry.first - 1;
			roll.push_back(entry.second["rotation"]["z"].get<double>());
			rollTruth.push_back(truth["roll_deg_clockwise"][i].get<double>());
			depth.push_back(entry.second["translation"]["z"].get<double>());
			inverseFaceSize.push_back(1.0 / truth["face_size_px"][i].get<double>());
		}
		Agreement rollAgreement = agreement(roll, rollTruth), depthAgreement = agreement(depth, inverseFaceSize);
		std::cout << c.method << " " << describe("roll (degrees)", rollAgreement) << "\n"
				  << c.method << " " << describe("depth vs 1/face size", depthAgreement) << "\n";
		double markerStep = largestMarkerStep(events);
		std::cout << c.method << " largest marker step " << markerStep << " mm\n";
		EXPECT_GT(rollAgreement.correlation, 0.98) << c.method;
		EXPECT_GT(rollAgreement.gain, 0.9) << c.method;
		EXPECT_LT(rollAgreement.gain, 1.1) << c.method;
		EXPECT_LT(rollAgreement.meanError, 0.3) << c.method;
		EXPECT_GT(depthAgreement.correlation, 0.95) << c.method;
		EXPECT_LT(markerStep, 2.0) << c.method;
	}
}

// A block hides half of the face: the HOG detector finds no face, the CNN
// still finds it. With the installed choice, the HOG detector first and the
// CNN on the frames where it finds none, the face is tracked throughout.
TEST(FaceTrackingE2E, PartlyHiddenFaceIsFoundByTheCNNWhereTheHOGDetectorFindsNone) {
	TemporaryDirectory directory;
	std::string clip = directory.file("half-hidden.mkv");
	CommandResult made = runCommand("ffmpeg -hide_banner -loglevel error -i '" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -frames:v 60 -an -vf drawbox=x=200:y=40:w=115:h=330:color=0x806040:t=fill -c:v libx264 -crf 18 -pix_fmt yuv420p '" + clip + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
	struct Case {
		DetectorChoice detectors;
		bool found;
	};
	for(const Case &c : {Case{INSTALLED_DETECTORS, true}, Case{hogDetectorAlone(directory), false}}) {
		const std::string &method = c.detectors.method;
		std::string events = directory.file("events-" + std::to_string(c.found) + ".jsonl");
		RunResult run = runWithDetectors(c.detectors, clip, events);
		EXPECT_EQ(countOf(run.log, "Lost face completely!"), c.found ? 0u : 1u) << method;
		size_t poses = posesByFrame(events).size();
		if(c.found) {
			EXPECT_GE(poses, 54u) << method << ": a pose in nearly every frame";
		} else {
			EXPECT_EQ(poses, 0u) << method;
		}
	}
}

// The clip turns a portrait to the viewer's right and left, then down and up:
// the published yaw (y) follows the turn, the published pitch (x) the tilt with
// its sign mirrored. A flat photo shows only part of a turn to a head model
// with depth, so the figures are correlations. A busy machine makes frames
// reuse older detections, which costs the small pitch swing most (0.80 to
// 0.97 seen).
TEST(FaceTrackingE2E, PublishedYawAndPitchFollowTheTurnsOfAPortrait) {
	TemporaryDirectory directory;
	std::string events = directory.file("events.jsonl");
	RunResult run = kwimbly("-headless -inAudio=ignore -inVideo='" + KwimblyTest::sharedMediaDir() + "/yawpitch_astronaut.mp4' -outEventData='" + events + "'");
	expectCleanRun(run, "yaw and pitch");
	json truth = KwimblyTest::sidecar("yawpitch_astronaut.mp4")["ground_truth_per_frame"];
	std::map<long, json> poses = posesByFrame(events);
	ASSERT_EQ(poses.size(), 240u) << "a pose for every frame";
	std::vector<double> yaw, yawTruth, pitch, pitchTruth;
	for(const auto &entry : poses) {
		size_t i = (size_t)entry.first - 1;
		if(i < 120) {
			yaw.push_back(entry.second["rotation"]["y"].get<double>());
			yawTruth.push_back(truth["yaw_deg"][i].get<double>());
		} else {
			pitch.push_back(-entry.second["rotation"]["x"].get<double>());
			pitchTruth.push_back(truth["pitch_deg"][i].get<double>());
		}
	}
	Agreement yawAgreement = agreement(yaw, yawTruth), pitchAgreement = agreement(pitch, pitchTruth);
	std::cout << describe("yaw (degrees)", yawAgreement) << "\n" << describe("pitch (degrees, published x mirrored)", pitchAgreement) << "\n";
	EXPECT_GT(yawAgreement.correlation, 0.8);
	EXPECT_GT(pitchAgreement.correlation, 0.5);
}

// A close-up (1280x720, the face most of the frame's height) widened towards
// the sides, so that the jaw line is broad next to the eyes as on a
// wide-faced performer near the camera: the solver's first estimate of many
// frames lies behind the camera. Every frame still gets a pose in front of it.
TEST(FaceTrackingE2E, BroadCloseUpFaceHasAPoseInFrontOfTheCameraInEveryFrame) {
	TemporaryDirectory directory;
	std::string clip = directory.file("broad-close-up.mkv");
	CommandResult made = runCommand("ffmpeg -hide_banner -loglevel error -i '" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -frames:v 60 -an -vf \"crop=512:288:62:60,geq='p(W/2+(X-W/2)/(1+abs(X-W/2)/(W/2)),Y)',scale=1280:720:flags=bicubic\" -c:v libx264 -crf 18 -pix_fmt yuv420p '" + clip + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
	for(const DetectorChoice &c : everyDetectorChoice(directory)) {
		std::string events = directory.file(c.method + ".jsonl");
		RunResult run = runWithDetectors(c, clip, events);
		EXPECT_GT(countOf(run.log, "Head pose solved behind the camera; solving again from a pose in front of it."), 0u) << c.method << ": the clip shows the fault";
		EXPECT_EQ(countOf(run.log, "Dropping facial pose due to out of bounds"), 0u) << c.method;
		std::map<long, json> poses = posesByFrame(events);
		EXPECT_EQ(poses.size(), 60u) << c.method << ": a pose for every frame";
		for(const auto &entry : poses) {
			EXPECT_GT(entry.second["translation"]["z"].get<double>(), 100.0) << c.method << " frame " << entry.first;
			EXPECT_LT(std::fabs(entry.second["rotation"]["z"].get<double>()), 30.0) << c.method << " frame " << entry.first << ": upright";
		}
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
	EXPECT_EQ(countOf(run.log, "ERROR: Kwimbly: (/Kwimbly/FaceDetector/dlibFaceDetector) File or directory does not exist: \"no-such-model.dat\""), 1u) << KwimblyTest::logExcerpt(run.log);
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

namespace {

// Each frame's markers, by frame number.
std::map<long, json> markersByFrame(const std::string &eventFile) {
	std::map<long, json> markers;
	std::istringstream lines(KwimblyTest::readFile(eventFile));
	for(std::string line; std::getline(lines, line);) {
		json frame = json::parse(line);
		markers[frame["meta"]["frameNumber"].get<long>()] = frame.value("trackers", json::object());
	}
	return markers;
}

// The median distance between a marker of one run and the same marker in the
// same frame of the other, in head coordinates (millimetres), over the frames
// and markers present in both; NaN where there is none.
double medianMarkerDistance(const std::string &eventFile, const std::string &referenceEventFile) {
	std::map<long, json> markers = markersByFrame(eventFile), reference = markersByFrame(referenceEventFile);
	std::vector<double> distances;
	for(const auto &frame : markers) {
		auto other = reference.find(frame.first);
		if(other == reference.end()) {
			continue;
		}
		for(const auto &marker : frame.second.items()) {
			if(!other->second.contains(marker.key())) {
				continue;
			}
			const json &a = marker.value()["position"], &b = other->second[marker.key()]["position"];
			double dx = a["x"].get<double>() - b["x"].get<double>(), dy = a["y"].get<double>() - b["y"].get<double>(), dz = a["z"].get<double>() - b["z"].get<double>();
			distances.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
		}
	}
	if(distances.empty()) {
		return NAN;
	}
	std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
	return distances[distances.size() / 2];
}

// The display rotation of a file's video stream as ffprobe reads it
// (counterclockwise degrees), empty where it has none.
std::string rotationOf(const std::string &path) {
	std::string out = runCommand("ffprobe -v error -select_streams v -show_entries stream_side_data=rotation -of csv=p=0 '" + path + "'").out;
	return out.substr(0, out.find('\n'));
}

} // namespace

// A phone held upright stores the face lying on its side, held upside down
// standing on its head, with a display matrix that tells players to turn it
// back. Tracked as a player shows it, the markers are those of the upright
// take (a plain re-encode of it lies 0.3 mm away; the face taken as stored,
// 4.5 mm, and upside down it gets no pose at all). The recording keeps the
// matrix, so that it plays upright as the input does.
TEST(FaceTrackingE2E, PhoneVideoIsTrackedAsPlayersShowItAndItsRecordingKeepsTheRotation) {
	struct Case {
		const char *name;
		std::string storedTurn;
		std::string rotationTag;
		std::string probedRotation;
	};
	const std::vector<Case> cases = {
		{"held upright", "transpose=1", "90", "90"},
		{"held upside down", "transpose=1,transpose=1", "180", "-180"},
	};
	TemporaryDirectory directory;
	std::string sample = KwimblyTest::sharedMediaDir() + "/talking_face.mp4";
	std::string referenceEvents = directory.file("upright.jsonl");
	RunResult reference = kwimbly("-headless -inAudio=ignore -inVideo='" + sample + "' -outEventData='" + referenceEvents + "'");
	expectCleanRun(reference, "upright sample");
	ASSERT_EQ(posesByFrame(referenceEvents).size(), 270u);
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string stored = directory.file("stored-" + c.rotationTag + ".mp4"), phone = directory.file("phone-" + c.rotationTag + ".mp4");
		CommandResult made = runCommand("ffmpeg -hide_banner -loglevel error -nostdin -i '" + sample + "' -an -vf " + c.storedTurn + " -c:v libx264 -preset ultrafast '" + stored + "' && ffmpeg -hide_banner -loglevel error -nostdin -i '" + stored + "' -c copy -metadata:s:v:0 rotate=" + c.rotationTag + " '" + phone + "'");
		ASSERT_EQ(made.exitCode, 0) << made.err;
		std::string events = directory.file("phone-" + c.rotationTag + ".jsonl"), recording = directory.file("recording-" + c.rotationTag + ".mp4");
		RunResult run = kwimbly("-headless -inAudio=ignore -inVideo='" + phone + "' -outEventData='" + events + "' -outVideo='" + recording + "'");
		expectCleanRun(run, c.name);
		EXPECT_EQ(countOf(run.log, "its frames are turned so, to <640x480>."), 1u);
		EXPECT_EQ(posesByFrame(events).size(), 270u) << "a pose for every frame";
		double distance = medianMarkerDistance(events, referenceEvents);
		std::cout << c.name << ": markers " << distance << " mm from the upright take's (median)\n";
		EXPECT_LT(distance, 1.0);
		EXPECT_EQ(rotationOf(phone), c.probedRotation) << "the recipe gives the input its rotation";
		EXPECT_EQ(rotationOf(recording), c.probedRotation) << "the recording keeps it";
	}
}
