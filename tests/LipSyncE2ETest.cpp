#include "MouthFigures.h"
#include "TestSupport.h"
#include "Utilities.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using Kwimbly::json;
using KwimblyTest::CommandResult;
using KwimblyTest::configWithTheLightFaceDetector;
using KwimblyTest::MouthFigures;
using KwimblyTest::mouthFigures;
using KwimblyTest::TemporaryDirectory;

namespace {

const std::vector<std::string> MOUTH_SHAPES = {"AI", "E", "FV", "L", "MBP", "O", "U", "WQ", "etc"};

struct RunResult {
	int exitCode;
	std::string log;
	std::vector<json> frames;
	bool eventFileLeft;
};

// A headless run of the binary from the source tree (where the installed
// configuration is found), with its log and its event file in a directory;
// `feed`, when given, is a command whose output the run reads as its input.
RunResult kwimbly(const std::string &options, const std::string &feed = "") {
	TemporaryDirectory directory;
	std::string logFile = directory.file("run.log"), events = directory.file("events.jsonl");
	CommandResult result = KwimblyTest::runCommand("cd '" + KwimblyTest::sourceDir() + "' && " + (feed.empty() ? "" : feed + " | ") + "timeout 900 '" + KwimblyTest::kwimblyBinary() + "' -headless -outLogColors=false -v=1 -outLogFile='" + logFile + "' -outEventData='" + events + "' " + options);
	RunResult run{result.exitCode, KwimblyTest::readFile(logFile) + result.err, {}, std::ifstream(events).good()};
	std::istringstream lines(KwimblyTest::readFile(events));
	for(std::string line; std::getline(lines, line);) {
		run.frames.push_back(json::parse(line));
	}
	return run;
}

// The talking sample, and its variant with room noise where the sample has
// digital silence between sentences.
const std::vector<std::string> TALKING_CLIPS = {"talking_face.mp4", "talking_face_noisy.mp4"};

std::string sampleClip(const std::string &name = "talking_face.mp4") {
	return KwimblyTest::sharedMediaDir() + "/" + name;
}

json sidecar(const std::string &name = "talking_face.mp4") {
	return json::parse(KwimblyTest::readFile(sampleClip(name) + ".json"));
}

double weightSum(const json &phonemes) {
	double sum = 0.0;
	for(const std::string &shape : MOUTH_SHAPES) {
		sum += phonemes.at(shape).get<double>();
	}
	return sum;
}

bool inLeadInSilence(const json &frame, double frameSeconds, const json &facts) {
	return frame["meta"]["startTime"].get<double>() + frameSeconds <= facts["speech_intervals_s"][0][0].get<double>() - 0.05;
}

} // namespace

TEST(LipSync, OfflineMouthShapesMoveDuringSpeechAndRestInSilence) {
	json facts = sidecar();
	double frameSeconds = 1.0 / facts["fps"].get<double>();
	RunResult run = kwimbly("-inVideo='" + sampleClip() + "'");
	ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
	ASSERT_EQ(run.frames.size(), facts["frames"].get<size_t>());
	EXPECT_NE(run.log.find("DEBUG1: SphinxDriver: SphinxDriver object constructed in OFFLINE (preston blair phoneme breakdown) mode!"), std::string::npos);
	EXPECT_EQ(run.log.find("EMERGENCY"), std::string::npos);
	EXPECT_EQ(run.log.find("ERROR: SphinxDriver:"), std::string::npos) << KwimblyTest::logExcerpt(run.log);

	for(const json &frame : run.frames) {
		ASSERT_TRUE(frame.contains("phonemes")) << frame.dump();
		ASSERT_EQ(frame["phonemes"].size(), MOUTH_SHAPES.size());
		if(inLeadInSilence(frame, frameSeconds, facts)) {
			EXPECT_EQ(weightSum(frame["phonemes"]), 0.0) << frame.dump();
		}
	}
	for(const json &interval : facts["speech_intervals_s"]) {
		double from = interval[0].get<double>() + 0.1, to = interval[1].get<double>() - 0.1;
		int inside = 0, moving = 0;
		for(const json &frame : run.frames) {
			double start = frame["meta"]["startTime"].get<double>();
			if(start >= from && start + frameSeconds <= to) {
				inside++;
				moving += weightSum(frame["phonemes"]) > 0.0 ? 1 : 0;
			}
		}
		EXPECT_GT(inside, 0);
		EXPECT_GE(moving, inside * 8 / 10) << "speech from " << from << " s to " << to << " s";
	}
}

// Room noise (the noisy sample's is pink, 45 dB below full scale) must not
// move the mouth, however the recogniser hears it; speech must. Offline every
// frame waits for its audio to be recognised, so the figures are the same on
// any machine. A frame's loudness is that of its own audio: in the sample's
// speech, 17 of the 165 frames (the pauses between words, and stops) stay
// under responseThreshold and rest.
TEST(LipSync, OfflineMouthsMoveInSpeechAndRestInRoomNoise) {
	for(const std::string &clip : TALKING_CLIPS) {
		SCOPED_TRACE(clip);
		json facts = sidecar(clip);
		RunResult run = kwimbly("-inVideo='" + sampleClip(clip) + "'");
		ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
		ASSERT_EQ(run.frames.size(), facts["frames"].get<size_t>());
		MouthFigures figures = mouthFigures(run.frames, facts);
		ASSERT_GT(figures.speech, 100);
		ASSERT_GT(figures.silence, 50);
		EXPECT_GE(figures.speaking, 0.85 * figures.speech) << figures.speaking << " of " << figures.speech << " frames in speech show a mouth shape";
		EXPECT_GE(figures.resting, 0.95 * figures.silence) << figures.resting << " of " << figures.silence << " frames in silence rest; the first that does not:\n" << figures.restlessInSilence;
	}
}

// Fed live, a frame takes its loudness from its audio as that arrives, not
// from speech recognition, which runs slower than real time: the mouth moves
// with the voice however far recognition lags, and room noise does not move it.
TEST(LipSync, LowLatencyMouthsMoveInSpeechAndRestInRoomNoise) {
	for(const std::string &clip : TALKING_CLIPS) {
		SCOPED_TRACE(clip);
		json facts = sidecar(clip);
		RunResult run = kwimbly("-lowLatency -inVideo=-", "ffmpeg -hide_banner -loglevel error -nostdin -re -i '" + sampleClip(clip) + "' -c copy -f nut -");
		ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
		MouthFigures figures = mouthFigures(run.frames, facts);
		ASSERT_GT(figures.silence, 0);
		EXPECT_GE(figures.resting, 0.95 * figures.silence) << figures.resting << " of " << figures.silence << " frames in silence rest; the first that does not:\n" << figures.restlessInSilence;
		ASSERT_GT(figures.speech, 100);
		EXPECT_GE(figures.speaking, 0.8 * figures.speech) << figures.speaking << " of " << figures.speech << " frames in speech show a mouth shape";
	}
}

TEST(LipSync, LowLatencyFlapsOnlyTheTargetShape) {
	json facts = sidecar();
	double frameSeconds = 1.0 / facts["fps"].get<double>();
	RunResult run = kwimbly("-lowLatency -inVideo='" + sampleClip() + "'");
	ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
	ASSERT_FALSE(run.frames.empty());
	EXPECT_NE(run.log.find("DEBUG1: SphinxDriver: SphinxDriver object constructed in LOW LATENCY (lip flapping) mode!"), std::string::npos);
	EXPECT_EQ(run.log.find("EMERGENCY"), std::string::npos);

	json configuration = json::parse(KwimblyTest::readFile(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json"));
	std::string target = configuration["Kwimbly"]["SphinxDriver"]["lipFlapping"]["targetPhoneme"].get<std::string>();
	int flapping = 0;
	for(const json &frame : run.frames) {
		const json &phonemes = frame.at("phonemes");
		for(const std::string &shape : MOUTH_SHAPES) {
			if(shape != target) {
				EXPECT_EQ(phonemes.at(shape).get<double>(), 0.0) << frame.dump();
			}
		}
		if(inLeadInSilence(frame, frameSeconds, facts)) {
			EXPECT_EQ(phonemes.at(target).get<double>(), 0.0) << frame.dump();
		}
		flapping += phonemes.at(target).get<double>() > 0.0 ? 1 : 0;
	}
	EXPECT_GT(flapping, 0);
}

// A threshold below 0 leaves no loudness below it: the live mouth stays open
// in silence by (-threshold / (1 - threshold)) ^ nonLinearResponse, scaled by
// notInSpeechScale while the recogniser hears no speech.
TEST(LipSync, LowLatencyMouthStaysOpenInSilenceBelowAThresholdBelowZero) {
	TemporaryDirectory directory;
	json facts = sidecar();
	double frameSeconds = 1.0 / facts["fps"].get<double>();
	std::string clip = directory.file("start.mkv");
	CommandResult made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -i '" + sampleClip() + "' -t 1.5 -c:v ffv1 -c:a pcm_s16le '" + clip + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
	json configuration = json::parse(KwimblyTest::readFile(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json"));
	json &lipFlapping = configuration["Kwimbly"]["SphinxDriver"]["lipFlapping"];
	lipFlapping["responseThreshold"] = -0.25;
	KwimblyTest::writeFile(directory.file("config.json"), configuration.dump());
	std::string target = lipFlapping["targetPhoneme"].get<std::string>();
	double silence = std::pow(0.25 / 1.25, lipFlapping["nonLinearResponse"].get<double>());
	double silenceWithoutSpeech = silence * lipFlapping["notInSpeechScale"].get<double>();

	RunResult run = kwimbly("-lowLatency -configFile='" + directory.file("config.json") + "' -inVideo='" + clip + "'");
	ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
	int inSilence = 0;
	for(const json &frame : run.frames) {
		if(inLeadInSilence(frame, frameSeconds, facts)) {
			inSilence++;
			double value = frame["phonemes"].at(target).get<double>();
			EXPECT_TRUE(std::fabs(value - silenceWithoutSpeech) < 1e-9 || std::fabs(value - silence) < 1e-9) << frame.dump();
		}
	}
	EXPECT_GT(inSilence, 0);
}

// Offline, a frame's mouth waits for its audio to be recognised. Frames with
// no audio at all must not wait for good: at 1280x720 the frames that hold
// their images fill the store after about 64, and the demuxer's buffers after
// about 60 more, far before the end of the video and its drain notice.
TEST(LipSync, VideoWithoutAudioForSomeFramesRunsToTheEnd) {
	TemporaryDirectory directory;
	struct Case {
		std::string name, audioInput;
	};
	const std::vector<Case> cases = {
		{"audio that ends early", "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=0.5"},
		{"audio that starts late", "-itsoffset 15 -f lavfi -i sine=frequency=440:sample_rate=16000:duration=1"},
	};
	for(const Case &c : cases) {
		std::string clip = directory.file(c.name + ".mkv");
		CommandResult made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=20:size=1280x720:rate=10 " + c.audioInput + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_s16le '" + clip + "'");
		ASSERT_EQ(made.exitCode, 0) << made.err;
		RunResult run = kwimbly("-inVideo='" + clip + "'");
		EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << KwimblyTest::logExcerpt(run.log);
		ASSERT_EQ(run.frames.size(), 200u) << c.name;
		for(const json &frame : run.frames) {
			EXPECT_TRUE(frame.contains("phonemes")) << c.name << ": " << frame.dump();
		}
	}
}

TEST(LipSync, NoAudioNoMouthShapes) {
	TemporaryDirectory directory;
	std::string clip = directory.file("with-audio.mp4");
	CommandResult made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=1:size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=16000:duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" + clip + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
	RunResult run = kwimbly("-inAudio=ignore -inVideo='" + clip + "'");
	ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
	ASSERT_EQ(run.frames.size(), 25u);
	for(const json &frame : run.frames) {
		EXPECT_FALSE(frame.contains("phonemes")) << frame.dump();
	}
	EXPECT_EQ(run.log.find("SphinxDriver"), std::string::npos);
}

// Each of these would otherwise be found out only when the run first needs it,
// seconds into the take.
TEST(LipSync, BadSettingsStopStartUp) {
	const std::string mouthShapes = "(\"AI\", \"E\", \"O\", \"U\", \"MBP\", \"FV\", \"L\", \"WQ\" or \"etc\")";
	struct Case {
		std::string name, options;
		std::function<void(json &)> edit;
		std::string message;
	};
	const std::vector<Case> cases = {
		{"response threshold of full scale", "", [](json &s) { s["lipFlapping"]["responseThreshold"] = 1.0; }, "(/Kwimbly/SphinxDriver/lipFlapping/responseThreshold) responseThreshold must be less than 1.0"},
		{"live target that is no mouth shape", "-lowLatency", [](json &s) { s["lipFlapping"]["targetPhoneme"] = "ZZ"; }, "targetPhoneme must be a mouth shape " + mouthShapes + ", but is \"ZZ\""},
		{"phone mapped to an unknown mouth shape", "", [](json &s) { s["sphinx"]["prestonBlairPhonemeMapping"]["AA"] = "OO"; }, "prestonBlairPhonemeMapping entry \"AA\" must be a mouth shape " + mouthShapes + ", but is \"OO\""},
		{"phone mapped to a number", "", [](json &s) { s["sphinx"]["prestonBlairPhonemeMapping"]["AA"] = 3; }, "prestonBlairPhonemeMapping entry \"AA\" must be a mouth shape " + mouthShapes + ", but is 3"},
		{"missing mapping", "", [](json &s) { s["sphinx"].erase("prestonBlairPhonemeMapping"); }, "(/Kwimbly/SphinxDriver/sphinx/prestonBlairPhonemeMapping) type must be object, but is null"},
		{"missing key", "", [](json &s) { s["lipFlapping"].erase("notInSpeechScale"); }, "(/Kwimbly/SphinxDriver/lipFlapping/notInSpeechScale) type must be number, but is null"},
		{"mistyped key", "-lowLatency", [](json &s) { s["PreviewHUD"]["vuMeterWidth"] = "wide"; }, "(/Kwimbly/SphinxDriver/PreviewHUD/vuMeterWidth) type must be number, but is string"},
	};
	TemporaryDirectory directory;
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		json configuration = json::parse(KwimblyTest::readFile(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json"));
		c.edit(configuration["Kwimbly"]["SphinxDriver"]);
		KwimblyTest::writeFile(directory.file("bad.json"), configuration.dump());
		RunResult run = kwimbly(c.options + " -configFile='" + directory.file("bad.json") + "' -inVideo='" + sampleClip() + "'");
		EXPECT_EQ(run.exitCode, 1);
		size_t failure = run.log.find("ERROR: Kwimbly: ");
		ASSERT_NE(failure, std::string::npos) << KwimblyTest::logExcerpt(run.log);
		std::string failureLine = run.log.substr(failure, run.log.find('\n', failure) - failure);
		EXPECT_TRUE(KwimblyTest::contains(failureLine, c.message)) << failureLine;
		EXPECT_FALSE(run.eventFileLeft);
		EXPECT_FALSE(KwimblyTest::contains(run.log, "CRITICAL")) << KwimblyTest::logExcerpt(run.log);
		EXPECT_FALSE(KwimblyTest::contains(run.log, "EMERGENCY")) << KwimblyTest::logExcerpt(run.log);
	}
}

// An acoustic model's feature parameters may set any normalisation the
// recogniser takes: each runs, and moves the mouth in speech. The light face
// detector: the faces do not matter here.
TEST(LipSync, EveryFeatureNormalisationTheRecogniserTakesRuns) {
	const std::vector<std::pair<std::string, std::string>> settings = {
		{"no cepstral mean normalisation", "s/^-cmn batch$/-cmn none/"},
		{"a live cepstral mean", "s/^-cmn batch$/-cmn live/"},
		{"gain control by the loudest frame", "s/^-agc none$/-agc max/"},
	};
	json facts = sidecar();
	json installed = json::parse(KwimblyTest::readFile(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json"));
	std::string acousticModel = installed["Kwimbly"]["SphinxDriver"]["sphinx"]["hiddenMarkovModel"].get<std::string>();
	TemporaryDirectory directory;
	for(const auto &setting : settings) {
		SCOPED_TRACE(setting.first);
		std::string model = directory.file("model");
		CommandResult copied = KwimblyTest::runCommand("rm -rf '" + model + "' && cp -r '" + acousticModel + "' '" + model + "' && sed -i '" + setting.second + "' '" + model + "/feat.params' && ! cmp -s '" + acousticModel + "/feat.params' '" + model + "/feat.params'");
		ASSERT_EQ(copied.exitCode, 0) << "the setting changed: " << copied.err;
		json configuration = installed;
		configuration["Kwimbly"]["SphinxDriver"]["sphinx"]["hiddenMarkovModel"] = model;
		configuration["Kwimbly"]["FaceDetector"]["dlibFaceDetector"] = "";
		KwimblyTest::writeFile(directory.file("config.json"), configuration.dump());
		RunResult run = kwimbly("-configFile='" + directory.file("config.json") + "' -inVideo='" + sampleClip() + "'");
		ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
		ASSERT_EQ(run.frames.size(), facts["frames"].get<size_t>());
		MouthFigures figures = mouthFigures(run.frames, facts);
		ASSERT_GT(figures.speech, 100);
		// Recognition without mean normalisation hears less of the speech
		// (three quarters of its frames here).
		EXPECT_GE(figures.speaking, 0.5 * figures.speech) << figures.speaking << " of " << figures.speech << " frames in speech show a mouth shape";
	}
}

namespace {

// The sizes of a file's first audio packets, as its reader hands them over.
std::string firstAudioPacketSizes(const std::string &path) {
	CommandResult probe = KwimblyTest::runCommand("ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 -read_intervals '%+#3' '" + path + "'");
	EXPECT_EQ(probe.exitCode, 0) << probe.err;
	return probe.out;
}

// Compares two runs' mouths frame by frame, reporting the first few that
// differ; returns how many do.
int countOtherMouths(const std::vector<json> &reference, const std::vector<json> &frames) {
	int otherMouths = 0;
	for(size_t at = 0; at < frames.size() && at < reference.size(); at++) {
		const json &expected = reference[at]["phonemes"], &mouth = frames[at]["phonemes"];
		if(!KwimblyTest::getIsSameMouth(mouth, expected) && otherMouths++ < 5) {
			ADD_FAILURE() << "frame " << at + 1 << " has another mouth: " << mouth.dump() << " instead of " << expected.dump();
		}
	}
	return otherMouths;
}

// How long the first audio starts before the first video, as the media
// library tells it.
double audioLead(const std::string &path) {
	CommandResult probe = KwimblyTest::runCommand("ffprobe -v error -show_entries stream=codec_type,start_time -of csv=p=0 '" + path + "'");
	EXPECT_EQ(probe.exitCode, 0) << probe.err;
	std::map<std::string, double> starts;
	std::istringstream lines(probe.out);
	// MPEG-TS lists its streams again under its programs, after a blank line.
	for(std::string line; std::getline(lines, line);) {
		size_t comma = line.find(',');
		if(comma != std::string::npos) {
			starts[line.substr(0, comma)] = std::stod(line.substr(comma + 1));
		}
	}
	return starts["video"] - starts["audio"];
}

} // namespace

// A webcam take (MJPEG, with 48 kHz stereo PCM as webcams send it) gives the
// same mouths in any container that holds it: Matroska's reader hands its PCM
// over in packets of 63 or 64 ms, QuickTime's and AVI's in others (1024
// samples, some fewer), and the recogniser would hear it otherwise. So does
// the take recorded by a run and replayed. NUT keeps Matroska's packets, but
// not its frame durations, rounded to the millisecond: frames end up to a
// millisecond apart, where the sample's pieces of audio begin.
TEST(LipSync, TheSameVoiceGivesTheSameMouthsInAnyContainer) {
	TemporaryDirectory directory;
	std::string config = "-configFile='" + configWithTheLightFaceDetector(directory) + "' ";
	std::string take = directory.file("take.mkv");
	CommandResult made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -i '" + sampleClip() + "' -c:v mjpeg -q:v 5 -c:a pcm_s16le -ar 48000 -ac 2 '" + take + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
	RunResult reference = kwimbly(config + "-inVideo='" + take + "'");
	ASSERT_EQ(reference.exitCode, 0) << KwimblyTest::logExcerpt(reference.log);
	ASSERT_EQ(reference.frames.size(), sidecar()["frames"].get<size_t>());

	struct Case {
		std::string name, extension;
		// Recorded by a run of the take, or copied by FFmpeg.
		bool recorded;
		bool otherPackets;
	};
	const std::vector<Case> cases = {
		{"the same encode in QuickTime", ".mov", false, true},
		{"the take recorded to NUT", ".nut", true, false},
		{"the take recorded to AVI", ".avi", true, true},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string copy = directory.file("copy" + c.extension);
		if(c.recorded) {
			RunResult recording = kwimbly(config + "-inVideo='" + take + "' -outVideo='" + copy + "'");
			ASSERT_EQ(recording.exitCode, 0) << KwimblyTest::logExcerpt(recording.log);
		} else {
			CommandResult copied = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -i '" + take + "' -c copy '" + copy + "'");
			ASSERT_EQ(copied.exitCode, 0) << copied.err;
		}
		if(c.otherPackets) {
			ASSERT_NE(firstAudioPacketSizes(copy), firstAudioPacketSizes(take)) << "the readers hand the audio over alike";
		}
		RunResult run = kwimbly(config + "-inVideo='" + copy + "'");
		ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
		ASSERT_EQ(run.frames.size(), reference.frames.size());
		for(size_t at = 0; at < run.frames.size(); at++) {
			ASSERT_NEAR(run.frames[at]["meta"]["startTime"].get<double>(), reference.frames[at]["meta"]["startTime"].get<double>(), 0.001) << "frame " << at + 1;
		}
		EXPECT_EQ(countOtherMouths(reference.frames, run.frames), 0) << "frames with another mouth";
	}
}

// AAC's encoder primes the audio with a frame before its first real sample,
// which MP4 hides with an edit list and MPEG-TS and Matroska play: copied
// there, the sample's voice starts 64 ms before its video, where in the MP4
// it starts with it. At the rates cameras record, 44.1 and 48 kHz, that frame
// is a fraction of a sample long once resampled for the recogniser: the audio
// before the video is left out before it is resampled. A recording to
// Matroska leaves out an audio packet that straddles the input's start (here
// of the sample cut 30 ms in, as camera footage has one), so that its audio
// starts 34 ms after its video. Each gives its source's mouths, frame for
// frame: the recogniser hears the audio on a grid counted from where the
// video starts.
TEST(LipSync, TheSameVoiceGivesTheSameMouthsWhereverItsAudioStarts) {
	TemporaryDirectory directory;
	std::string config = "-configFile='" + configWithTheLightFaceDetector(directory) + "' ";
	std::string cut = directory.file("cut.mp4"), recording = directory.file("cut.mkv");
	CommandResult made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -ss 0.03 -i '" + sampleClip() + "' -c:v libx264 -preset ultrafast -c:a copy '" + cut + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
	RunResult take = kwimbly(config + "-inVideo='" + cut + "' -outVideo='" + recording + "'");
	ASSERT_EQ(take.exitCode, 0) << KwimblyTest::logExcerpt(take.log);
	RunResult sample = kwimbly(config + "-inVideo='" + sampleClip() + "'");
	ASSERT_EQ(sample.exitCode, 0) << KwimblyTest::logExcerpt(sample.log);
	std::map<int, std::string> atRate;
	std::map<int, RunResult> sampleAtRate;
	for(int rate : {44100, 48000}) {
		atRate[rate] = directory.file("sample" + std::to_string(rate) + ".mp4");
		made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -i '" + sampleClip() + "' -c:v copy -c:a aac -ar " + std::to_string(rate) + " '" + atRate[rate] + "'");
		ASSERT_EQ(made.exitCode, 0) << made.err;
		sampleAtRate[rate] = kwimbly(config + "-inVideo='" + atRate[rate] + "'");
		ASSERT_EQ(sampleAtRate[rate].exitCode, 0) << KwimblyTest::logExcerpt(sampleAtRate[rate].log);
	}

	struct Case {
		std::string name, source, copy;
		const RunResult &reference;
	};
	const std::vector<Case> cases = {
		{"the sample copied into MPEG-TS", sampleClip(), directory.file("copy.ts"), sample},
		{"the sample copied into Matroska", sampleClip(), directory.file("copy.mkv"), sample},
		{"the sample's voice at 44.1 kHz copied into MPEG-TS", atRate[44100], directory.file("copy44100.ts"), sampleAtRate[44100]},
		{"the sample's voice at 48 kHz copied into MPEG-TS", atRate[48000], directory.file("copy48000.ts"), sampleAtRate[48000]},
		{"a cut of the sample recorded to Matroska", cut, recording, take},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if(c.copy != recording) {
			CommandResult copied = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -i '" + c.source + "' -c copy '" + c.copy + "'");
			ASSERT_EQ(copied.exitCode, 0) << copied.err;
		}
		ASSERT_GT(std::fabs(audioLead(c.copy) - audioLead(c.source)), 0.02) << "the audio starts where it did";
		RunResult run = kwimbly(config + "-inVideo='" + c.copy + "'");
		ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
		ASSERT_EQ(run.frames.size(), c.reference.frames.size());
		EXPECT_EQ(countOtherMouths(c.reference.frames, run.frames), 0) << "frames with another mouth";
	}
}

// Opus starts with its encoder's pre-skip, which the decoder leaves out; the
// first sound after it is the start. An MP4 of Opus encoded from 16 kHz audio
// counts in 1/16000 s, and its reader tells the pre-skip in those units
// where the decoder counts at 48 kHz; Matroska's reader starts the track
// where the pre-skip begins, where MP4's and Ogg's start it at its sound.
// The same encode in MP4, WebM and Ogg gives the same mouths at the same
// times, at either rate.
TEST(LipSync, TheSameOpusEncodeGivesTheSameMouthsInMP4WebMAndOgg) {
	TemporaryDirectory directory;
	std::string config = "-configFile='" + configWithTheLightFaceDetector(directory) + "' ";
	struct Encode {
		std::string name, options;
	};
	const std::vector<Encode> encodes = {
		{"opus-from-16kHz", ""},
		{"opus-at-48kHz", "-ar 48000"},
	};
	for(const Encode &encode : encodes) {
		SCOPED_TRACE(encode.name);
		std::string take = directory.file(encode.name + ".mp4");
		CommandResult made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -t 3 -i '" + sampleClip() + "' -c:v copy -c:a libopus " + encode.options + " '" + take + "'");
		ASSERT_EQ(made.exitCode, 0) << made.err;
		RunResult reference = kwimbly(config + "-inVideo='" + take + "'");
		ASSERT_EQ(reference.exitCode, 0) << KwimblyTest::logExcerpt(reference.log);
		for(std::string extension : {".webm", ".opus"}) {
			SCOPED_TRACE(extension);
			std::string audio = take + extension;
			made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -i '" + take + "' -vn -c:a copy '" + audio + "'");
			ASSERT_EQ(made.exitCode, 0) << made.err;
			RunResult run = kwimbly(config + "-inVideo='" + take + "' -inAudio='" + audio + "'");
			ASSERT_EQ(run.exitCode, 0) << KwimblyTest::logExcerpt(run.log);
			ASSERT_EQ(run.frames.size(), reference.frames.size());
			for(size_t at = 0; at < run.frames.size(); at++) {
				ASSERT_EQ(run.frames[at]["meta"]["startTime"], reference.frames[at]["meta"]["startTime"]) << "frame " << at + 1;
			}
			EXPECT_EQ(countOtherMouths(reference.frames, run.frames), 0) << "frames with another mouth";
		}
	}
}
