#include "FFmpegDriver.h"
#include "FaceDetector.h"
#include "FaceTracker.h"
#include "FrameServer.h"
#include "FrameStoreTestSupport.h"
#include "OutputDriver.h"
#include "PreviewHUD.h"
#include "SDLDriver.h"
#include "SphinxDriver.h"
#include "Status.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Kwimbly;
using KwimblyTest::LogCapture;
using KwimblyTest::TemporaryDirectory;
using KwimblyTest::waitUntil;

namespace {

const double FPS = 30.0;
const int SAMPLE_RATE = 16000;
const int AUDIO_FRAME_SAMPLES = 1024;
const double AUDIO_FRAME_SECONDS = AUDIO_FRAME_SAMPLES / (double)SAMPLE_RATE;
// The recogniser hears the audio in pieces of 10 ms, whatever the frames it
// came in. Video frames six pieces long see the loudness of their own pieces
// only.
const double PIECE_SECONDS = 0.01;
const double VIDEO_FRAME_SECONDS = 6 * PIECE_SECONDS;
// The log is written without colours.
const std::string LINE_END = "\n";
// Low latency keeps at most half a second of audio waiting for recognition
// and drops whole pieces beyond it, so more than this much stays.
const double LOW_LATENCY_KEPT_AUDIO_SECONDS = 0.5 - PIECE_SECONDS;

// A square wave: every sample has the same magnitude, so the level is exact.
std::vector<int16_t> squareWave(double seconds, int16_t amplitude) {
	std::vector<int16_t> samples((size_t)(seconds * SAMPLE_RATE));
	for(size_t i = 0; i < samples.size(); i++) {
		samples[i] = (i / 20) % 2 == 0 ? amplitude : (int16_t)-amplitude;
	}
	return samples;
}

// A tone whose pitch and loudness move like a voice's: the recogniser hears
// speech in it from start to end, without a pause.
std::vector<int16_t> voiceLikeTone(double seconds) {
	std::vector<int16_t> samples((size_t)(seconds * SAMPLE_RATE));
	for(size_t i = 0; i < samples.size(); i++) {
		double t = (double)i / SAMPLE_RATE;
		double voice = 0.4 * std::sin(2 * M_PI * (150 + 30 * std::sin(2 * M_PI * 0.5 * t)) * t) * (1 + 0.8 * std::sin(2 * M_PI * 4 * t));
		samples[i] = (int16_t)(32767 * (voice + 0.1 * std::sin(2 * M_PI * 900 * t)));
	}
	return samples;
}

void appendSamples(std::vector<int16_t> &samples, const std::vector<int16_t> &more) {
	samples.insert(samples.end(), more.begin(), more.end());
}

double weightSum(const json &phonemes) {
	double sum = 0.0;
	for(auto &entry : phonemes.items()) {
		sum += entry.value().get<double>();
	}
	return sum;
}

std::string talkingFace() {
	return KwimblyTest::sharedMediaDir() + "/talking_face.mp4";
}

// The sample's voice as the recogniser takes it: 16 kHz mono.
std::vector<int16_t> talkingFaceAudio() {
	TemporaryDirectory directory;
	KwimblyTest::CommandResult decoded = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -i '" + talkingFace() + "' -vn -ac 1 -ar 16000 -f s16le '" + directory.file("audio.raw") + "'");
	EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
	std::string bytes = KwimblyTest::readFile(directory.file("audio.raw"));
	std::vector<int16_t> samples(bytes.size() / 2);
	memcpy(samples.data(), bytes.data(), samples.size() * 2);
	return samples;
}

// How many frames start within [from, to) and how many of them show a mouth shape.
std::pair<int, int> movingFrames(const std::vector<json> &frames, double from, double to) {
	int inside = 0, moving = 0;
	for(const json &frame : frames) {
		double start = frame["meta"]["startTime"].get<double>();
		if(start >= from && start + 1 / FPS <= to) {
			inside++;
			moving += weightSum(frame["phonemes"]) > 0.0 ? 1 : 0;
		}
	}
	return {inside, moving};
}

void logPieces(SphinxDriver *driver, int level, const char *fmt, ...) {
	va_list arguments;
	va_start(arguments, fmt);
	SphinxDriver::sphinxLogCallback(driver, level, fmt, arguments);
	va_end(arguments);
}

// The frame store with the stages around lip sync as the main body builds
// them (the light HOG face detector, one worker per stage), on black frames.
class SphinxDriverTest : public ::testing::Test {
protected:
	SphinxDriverTest() : capture(LOG_SEVERITY_DEBUG4) {}

	~SphinxDriverTest() override {
		if(frameServer != NULL) {
			frameServer->stopHerderNow();
		}
		deleteComponents();
	}

	static json testConfig() {
		json config = json::parse(KwimblyTest::readFile(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json"));
		json &kwimbly = config["Kwimbly"];
		kwimbly["FaceDetector"]["dlibFaceDetector"] = "";
		kwimbly["FaceDetector"]["numWorkers"] = 1;
		kwimbly["FaceTracker"]["numWorkers"] = 1;
		kwimbly["Metrics"]["reportEverySeconds"] = 3600.0;
		kwimbly["SDLDriver"]["joystick"]["enabled"] = false;
		kwimbly["OutputDriver"]["websocketServerEnabled"] = false;
		kwimbly["OutputDriver"]["websocketServerPort"] = 8080;
		return config;
	}

	// Lip flapping on "MBP" that is the loudness itself, speech or not.
	static json linearLipFlappingConfig() {
		json config = testConfig();
		json &lipFlapping = config["Kwimbly"]["SphinxDriver"]["lipFlapping"];
		lipFlapping["targetPhoneme"] = "MBP";
		lipFlapping["responseThreshold"] = 0.0;
		lipFlapping["nonLinearResponse"] = 1.0;
		lipFlapping["notInSpeechScale"] = 1.0;
		return config;
	}

	void startComponents(json config, bool lowLatency) {
		status = new Status(lowLatency);
		frameServer = new FrameServer(config, status, lowLatency);
		previewHUD = new PreviewHUD(config, status, frameServer, false);
		ffmpegDriver = new FFmpegDriver(status, frameServer, lowLatency, false);
		sdlDriver = new SDLDriver(config, status, frameServer, ffmpegDriver, true, false);
		faceDetector = new FaceDetector(config, status, frameServer);
		faceTracker = new FaceTracker(config, status, sdlDriver, frameServer, faceDetector);
		outputDriver = new OutputDriver(config, events.file("events.jsonl"), status, frameServer, faceTracker, sdlDriver);
	}

	void start(json config, bool lowLatency) {
		startComponents(config, lowLatency);
		sphinxDriver = new SphinxDriver(config, status, frameServer, ffmpegDriver, sdlDriver, outputDriver, previewHUD, lowLatency);
		outputDriver->createEventFile();
	}

	void deleteComponents() {
		delete sphinxDriver;
		delete outputDriver;
		delete faceTracker;
		delete faceDetector;
		delete sdlDriver;
		delete ffmpegDriver;
		delete previewHUD;
		delete frameServer;
		delete status;
		sphinxDriver = NULL;
		outputDriver = NULL;
		faceTracker = NULL;
		faceDetector = NULL;
		sdlDriver = NULL;
		ffmpegDriver = NULL;
		previewHUD = NULL;
		frameServer = NULL;
		status = NULL;
	}

	// Drains the store and deletes the stages as the main body does, then
	// returns the event file's objects.
	std::vector<json> finish() {
		frameServer->setDraining();
		EXPECT_TRUE(waitUntil([this]() { return frameServer->isDrained() || status->getEmergency(); }, 900.0));
		EXPECT_FALSE(status->getEmergency());
		frameServer->stopHerderNow();
		deleteComponents();
		std::vector<json> frames;
		std::istringstream lines(KwimblyTest::readFile(events.file("events.jsonl")));
		for(std::string line; std::getline(lines, line);) {
			frames.push_back(json::parse(line));
		}
		return frames;
	}

	// In audio frames of 1024 samples, as the media input delivers them;
	// delay seconds later than their place among the samples.
	void feedAudio(const std::vector<int16_t> &samples, size_t from, size_t to, double delay = 0.0) {
		for(size_t at = from; at < to; at += AUDIO_FRAME_SAMPLES) {
			int count = (int)std::min<size_t>(AUDIO_FRAME_SAMPLES, to - at);
			SphinxDriver::FFmpegDriverAudioFrameCallback(sphinxDriver, (uint8_t *)(samples.data() + at), count, count * 2, (double)at / SAMPLE_RATE + delay);
		}
	}

	void insertFrame(int64_t frameNumber, double frameSeconds) {
		VideoFrame frame{true, {(frameNumber - 1) * frameSeconds, frameNumber * frameSeconds, frameNumber}, NULL, cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(0))};
		frameServer->insertNewFrame(&frame);
	}

	// Video and audio in step, as the media input hands them over offline.
	// The audio from sample gapAt on comes gapSeconds later than its place
	// among the samples.
	void feedClip(const std::vector<int16_t> &samples, int frames, size_t gapAt = SIZE_MAX, double gapSeconds = 0.0) {
		auto delayAt = [&](size_t at) { return at >= gapAt ? gapSeconds : 0.0; };
		size_t fed = 0;
		for(int frameNumber = 1; frameNumber <= frames; frameNumber++) {
			while(fed < samples.size() && (double)fed / SAMPLE_RATE + delayAt(fed) < frameNumber / FPS) {
				size_t next = std::min({samples.size(), fed + AUDIO_FRAME_SAMPLES, fed < gapAt ? gapAt : SIZE_MAX});
				feedAudio(samples, fed, next, delayAt(fed));
				fed = next;
			}
			insertFrame(frameNumber, 1 / FPS);
		}
		feedAudio(samples, fed, samples.size(), delayAt(fed));
		SphinxDriver::FFmpegDriverAudioDrainedCallback(sphinxDriver);
	}

	// Notes the frames that reach the last status.
	void recordGoneFrames() {
		FrameStatusChangeEventCallback listener;
		listener.newStatus = FRAME_STATUS_GONE;
		listener.userdata = NULL;
		listener.callback = [this](void *, WorkingFrameStatus, FrameTimestamps timestamps) {
			std::lock_guard<std::mutex> lock(goneMutex);
			gone.insert(timestamps.frameNumber);
		};
		frameServer->onFrameStatusChangeEvent(listener);
	}

	bool waitForGoneFrames(size_t count) {
		return waitUntil([&]() {
			std::lock_guard<std::mutex> lock(goneMutex);
			return gone.size() == count;
		}, 600.0);
	}

	bool waitForLog(const std::string &text) {
		return waitUntil([&]() { return capture.contents().find(text) != std::string::npos; }, 600.0);
	}

	// Its deinitializer logs as it begins, and stops the recogniser and
	// reports the audio it dropped after that, on its own thread.
	bool waitForTheRecognitionWorkerToEnd() {
		return waitForLog("WorkerPool<SphinxDriver.Recognition>: Thread #1 Done.");
	}

	LogCapture capture;
	TemporaryDirectory events;
	Status *status = NULL;
	FrameServer *frameServer = NULL;
	PreviewHUD *previewHUD = NULL;
	FFmpegDriver *ffmpegDriver = NULL;
	SDLDriver *sdlDriver = NULL;
	FaceDetector *faceDetector = NULL;
	FaceTracker *faceTracker = NULL;
	OutputDriver *outputDriver = NULL;
	SphinxDriver *sphinxDriver = NULL;
	std::mutex goneMutex;
	std::set<int64_t> gone;
};

} // namespace

TEST_F(SphinxDriverTest, RecognisesRealSpeechIntoMouthShapesDuringSpeechOnly) {
	json sidecar = json::parse(KwimblyTest::readFile(talkingFace() + ".json"));
	std::vector<int16_t> samples = talkingFaceAudio();
	ASSERT_FALSE(samples.empty());

	start(testConfig(), false);
	// The whole clip arrives long before recognition is through with it; the
	// drain notice must not cost the audio still queued.
	int frames = sidecar["frames"].get<int>();
	feedClip(samples, frames);
	std::vector<json> output = finish();

	ASSERT_EQ(output.size(), (size_t)frames);
	double firstSpeech = sidecar["speech_intervals_s"][0][0].get<double>();
	double lastSpeech = sidecar["speech_intervals_s"].back()[1].get<double>();
	for(const json &frame : output) {
		double start = frame["meta"]["startTime"].get<double>();
		ASSERT_EQ(frame.at("phonemes").size(), 9u);
		if(start + 1 / FPS <= firstSpeech - 0.05 || start >= lastSpeech + 0.6) {
			EXPECT_EQ(weightSum(frame["phonemes"]), 0.0) << frame.dump();
		}
	}
	for(auto &interval : sidecar["speech_intervals_s"]) {
		double from = interval[0].get<double>() + 0.1, to = interval[1].get<double>() - 0.1;
		std::pair<int, int> frames = movingFrames(output, from, to);
		EXPECT_GT(frames.first, 0);
		EXPECT_GE(frames.second, frames.first * 8 / 10) << "speech from " << from << " s to " << to << " s";
	}

	std::string log = capture.contents();

	EXPECT_NE(log.find("DEBUG3: PocketSphinx: INFO: "), std::string::npos);
	EXPECT_NE(log.find("DEBUG1: SphinxDriver: Sphinx reported a phoneme (SIL) which we don't have in our mapping."), std::string::npos);
	EXPECT_EQ(log.find("EMERGENCY"), std::string::npos);
	EXPECT_EQ(log.find("ERROR: SphinxDriver:"), std::string::npos);
}

// The recogniser times its phones by the samples it has heard. Where the
// audio jumps (here four seconds of it are missing, between the sentences),
// the phones after the jump are timed from the audio's own time on: the
// mouth moves with the second sentence where it is, and rests in the gap.
TEST_F(SphinxDriverTest, PhonesAfterAGapInTheAudioAreWhereTheirAudioIs) {
	json sidecar = json::parse(KwimblyTest::readFile(talkingFace() + ".json"));
	std::vector<int16_t> samples = talkingFaceAudio();
	ASSERT_FALSE(samples.empty());
	const double cut = 3.2, gap = 4.0;
	ASSERT_GT(cut, sidecar["speech_intervals_s"][0][1].get<double>());
	ASSERT_LT(cut, sidecar["speech_intervals_s"][1][0].get<double>());

	start(testConfig(), false);
	int frames = (int)std::lround((sidecar["duration_s"].get<double>() + gap) * FPS);
	feedClip(samples, frames, (size_t)(cut * SAMPLE_RATE), gap);
	std::vector<json> output = finish();
	ASSERT_EQ(output.size(), (size_t)frames);

	const json &first = sidecar["speech_intervals_s"][0], &second = sidecar["speech_intervals_s"][1];
	std::pair<int, int> before = movingFrames(output, first[0].get<double>() + 0.1, first[1].get<double>() - 0.1);
	std::pair<int, int> after = movingFrames(output, second[0].get<double>() + gap + 0.1, second[1].get<double>() + gap - 0.1);
	std::pair<int, int> inTheGap = movingFrames(output, cut + 0.3, cut + gap - 0.3);
	EXPECT_GE(before.second, before.first * 8 / 10) << before.second << " of " << before.first << " frames of the first sentence move";
	EXPECT_GE(after.second, after.first * 8 / 10) << after.second << " of " << after.first << " frames of the second sentence move";
	EXPECT_GT(inTheGap.first, 0);
	EXPECT_EQ(inTheGap.second, 0) << "frames in the gap move";
}

TEST_F(SphinxDriverTest, PlaceholdersInLongSilenceLetFramesCompleteBeforeRecognitionEnds) {
	start(testConfig(), false);
	recordGoneFrames();

	// The utterance restarts with the first silent piece of audio, ending at
	// 0.01 s; then a placeholder marks each further second of silence: with
	// the pieces ending at 1.01, 2.01, 3.01 and 4.01 s. The first frame tells
	// where the video starts, which the audio waits for.
	insertFrame(1, 0.04);
	std::vector<int16_t> silence = squareWave(5.0, 0);
	feedAudio(silence, 0, silence.size());
	ASSERT_TRUE(waitUntil([&]() { return KwimblyTest::countOf(capture.contents(), "WARNING: SphinxDriver: Dropping an empty phoneme into the buffer to avoid blocking the pipeline.") == 4; }, 600.0));

	// Frames of 40 ms up to 4.0 s complete with recognition still running.
	for(int frameNumber = 2; frameNumber <= 100; frameNumber++) {
		insertFrame(frameNumber, 0.04);
	}
	ASSERT_TRUE(waitForGoneFrames(100));
	EXPECT_EQ(capture.contents().find("Recognition Worker Deinitializing..."), std::string::npos);

	SphinxDriver::FFmpegDriverAudioDrainedCallback(sphinxDriver);
	std::vector<json> output = finish();
	ASSERT_EQ(output.size(), 100u);
	for(const json &frame : output) {
		EXPECT_EQ(frame.at("phonemes"), SphinxDriver::createBlankPhonemes()) << frame.dump();
	}
	EXPECT_EQ(KwimblyTest::countOf(capture.contents(), "Dropping an empty phoneme"), 4u);
}

// Speech without a pause ends its utterance after a few seconds all the
// same: otherwise every frame would wait for its phones, and the recogniser's
// memory would grow, for as long as the speech lasts.
TEST_F(SphinxDriverTest, UnbrokenSpeechLetsFramesCompleteBeforeRecognitionEnds) {
	start(testConfig(), false);
	recordGoneFrames();
	std::vector<int16_t> voice = voiceLikeTone(7.0);
	feedAudio(voice, 0, voice.size());

	// Frames of 40 ms up to 4.0 s complete with recognition still running.
	for(int frameNumber = 1; frameNumber <= 100; frameNumber++) {
		insertFrame(frameNumber, 0.04);
	}
	ASSERT_TRUE(waitForGoneFrames(100));
	std::string log = capture.contents();
	EXPECT_EQ(log.find("Recognition Worker Deinitializing..."), std::string::npos);
	EXPECT_EQ(log.find("Dropping an empty phoneme"), std::string::npos) << "no silence ended the wait";

	SphinxDriver::FFmpegDriverAudioDrainedCallback(sphinxDriver);
	std::vector<json> output = finish();
	ASSERT_EQ(output.size(), 100u);
	int moving = 0;
	for(const json &frame : output) {
		moving += weightSum(frame.at("phonemes")) > 0.0 ? 1 : 0;
	}
	EXPECT_GE(moving, 50) << "the phones of the cut utterance reach the frames";
}

TEST_F(SphinxDriverTest, LowLatencyFlapsTheTargetShapeAndBoundsTheRecognitionQueue) {
	start(linearLipFlappingConfig(), true);

	std::vector<int16_t> samples = squareWave(16 * VIDEO_FRAME_SECONDS, 16384);
	appendSamples(samples, squareWave(16 * VIDEO_FRAME_SECONDS, 0));
	// The first frame tells where the video starts, which the audio waits for.
	insertFrame(1, VIDEO_FRAME_SECONDS);
	feedAudio(samples, 0, samples.size());
	SphinxDriver::FFmpegDriverAudioDrainedCallback(sphinxDriver);
	ASSERT_TRUE(waitForTheRecognitionWorkerToEnd());
	std::string log = capture.contents();
	EXPECT_NE(log.find("WARNING: SphinxDriver: Speech recognition is falling behind! Dropped the oldest "), std::string::npos);

	// Audio after the recogniser has stopped is refused, and so is a second drain notice.
	std::vector<int16_t> late = squareWave(AUDIO_FRAME_SECONDS, 100);
	feedAudio(late, 0, late.size());
	SphinxDriver::FFmpegDriverAudioDrainedCallback(sphinxDriver);
	log = capture.contents();
	EXPECT_NE(log.find("ERROR: SphinxDriver: Received an audio frame, but the recognition worker has already stopped! Dropping this audio frame!"), std::string::npos);
	EXPECT_NE(log.find("ERROR: SphinxDriver: Received notification that audio has drained, but the recognizer is already stopped!"), std::string::npos);

	for(int frameNumber = 2; frameNumber <= 32; frameNumber++) {
		insertFrame(frameNumber, VIDEO_FRAME_SECONDS);
	}
	std::vector<json> output = finish();
	ASSERT_EQ(output.size(), 32u);
	for(const json &frame : output) {
		json expected = SphinxDriver::createBlankPhonemes();
		if(frame["meta"]["frameNumber"].get<int>() <= 16) {
			expected["MBP"] = 16384 / 32767.0;
		}
		EXPECT_EQ(frame.at("phonemes"), expected) << frame.dump();
	}
}

// Recognition lags behind audio that comes in bursts; the warning about the
// audio it drops comes at most once a second, each line with the amount
// dropped since the previous one, the rest when recognition ends.
TEST_F(SphinxDriverTest, LowLatencyReportsDroppedAudioAtMostOnceASecond) {
	start(testConfig(), true);
	const int bursts = 3;
	const double burstSeconds = 32 * AUDIO_FRAME_SECONDS;
	std::vector<int16_t> samples = squareWave(bursts * burstSeconds, 16384);
	size_t burstSamples = samples.size() / bursts;
	insertFrame(1, AUDIO_FRAME_SECONDS);
	auto began = std::chrono::steady_clock::now();
	for(int burst = 0; burst < bursts; burst++) {
		if(burst > 0) {
			std::this_thread::sleep_for(std::chrono::milliseconds(1100));
		}
		feedAudio(samples, burst * burstSamples, (burst + 1) * burstSamples);
	}
	SphinxDriver::FFmpegDriverAudioDrainedCallback(sphinxDriver);
	ASSERT_TRUE(waitForTheRecognitionWorkerToEnd());
	double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

	std::string log = capture.contents();
	const std::regex line("WARNING: SphinxDriver: Speech recognition is falling behind! Dropped the oldest ([0-9.]+) s of audio since the last such warning; it will not be recognized\\.");
	int lines = 0;
	double reported = 0.0;
	for(std::sregex_iterator match(log.begin(), log.end(), line), end; match != end; ++match) {
		double seconds = std::stod((*match)[1]);
		EXPECT_GT(seconds, 0.0);
		reported += seconds;
		lines++;
	}
	// One line at the first drop, one at the first drop of each later burst
	// (a second has passed by then), perhaps one for the rest at the end.
	EXPECT_GE(lines, bursts);
	EXPECT_LE(lines, 2 + (int)elapsed);
	EXPECT_GT(reported, 0.0);
	// At least the half second kept queued after the last burst is recognised.
	EXPECT_LE(reported, bursts * burstSeconds - LOW_LATENCY_KEPT_AUDIO_SECONDS);
	finish();
}

// A live frame waits for the audio that covers it, but a second at most:
// audio that never comes holds back one frame by that much, and the frames
// after it not at all, until audio has caught up with them again.
TEST_F(SphinxDriverTest, LowLatencyFrameWhoseAudioNeverComesIsReleasedAfterTheBound) {
	start(linearLipFlappingConfig(), true);
	recordGoneFrames();
	const std::string gaveUp = "No audio came for frame #";
	std::vector<int16_t> samples = squareWave(8 * AUDIO_FRAME_SECONDS, 16384);

	// Frames 1 and 2 have their audio; 3 and 4 never get theirs.
	feedAudio(samples, 0, 2 * AUDIO_FRAME_SAMPLES);
	insertFrame(1, AUDIO_FRAME_SECONDS);
	insertFrame(2, AUDIO_FRAME_SECONDS);
	ASSERT_TRUE(waitForGoneFrames(2));
	auto began = std::chrono::steady_clock::now();
	insertFrame(3, AUDIO_FRAME_SECONDS);
	insertFrame(4, AUDIO_FRAME_SECONDS);
	ASSERT_TRUE(waitForGoneFrames(4));
	EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 1.0);
	EXPECT_EQ(KwimblyTest::countOf(capture.contents(), gaveUp), 1u) << "frame 4 waited too";
	EXPECT_TRUE(KwimblyTest::contains(capture.contents(), "INFO: SphinxDriver: No audio came for frame #3 within 1.0 s; frames go on without waiting for audio until it catches up."));

	// Audio that has caught up covers frames 5 and 6; frame 7 waits again.
	feedAudio(samples, 4 * AUDIO_FRAME_SAMPLES, 6 * AUDIO_FRAME_SAMPLES);
	insertFrame(5, AUDIO_FRAME_SECONDS);
	insertFrame(6, AUDIO_FRAME_SECONDS);
	insertFrame(7, AUDIO_FRAME_SECONDS);
	ASSERT_TRUE(waitForGoneFrames(7));
	EXPECT_EQ(KwimblyTest::countOf(capture.contents(), gaveUp), 2u);
	EXPECT_TRUE(KwimblyTest::contains(capture.contents(), gaveUp + "7 "));

	SphinxDriver::FFmpegDriverAudioDrainedCallback(sphinxDriver);
	std::vector<json> output = finish();
	ASSERT_EQ(output.size(), 7u);
	for(const json &frame : output) {
		int64_t frameNumber = frame["meta"]["frameNumber"].get<int64_t>();
		json expected = SphinxDriver::createBlankPhonemes();
		if(frameNumber != 3 && frameNumber != 4 && frameNumber != 7) {
			expected["MBP"] = 16384 / 32767.0;
		}
		EXPECT_EQ(frame.at("phonemes"), expected) << frame.dump();
	}
}

TEST_F(SphinxDriverTest, MeterShowsLevelLipFlappingAndHeldPeak) {
	json config = testConfig();
	json &lipFlapping = config["Kwimbly"]["SphinxDriver"]["lipFlapping"];
	lipFlapping["responseThreshold"] = 0.0;
	lipFlapping["nonLinearResponse"] = 2.0;
	lipFlapping["notInSpeechScale"] = 1.0;
	config["Kwimbly"]["SphinxDriver"]["PreviewHUD"] = {{"vuMeterWidth", 20}, {"vuMeterWarningThreshold", 0.9}, {"vuMeterPeakHoldSeconds", 3600.0}};
	// The overlay rectangle of a 400 x 350 image: (200, 50) and 200 x 300.
	config["Kwimbly"]["PreviewHUD"]["previewWidthPercentage"] = 0.5;
	config["Kwimbly"]["PreviewHUD"]["previewRatio"] = 1.5;
	start(config, true);
	status->setPreviewPositionInFrame(PREVIEW_POSITION_BOTTOM_RIGHT);
	// Frames wait on display, as the preview holds them, with their records.
	std::mutex displayedMutex;
	std::set<int64_t> displayed;
	frameServer->registerFrameStatusCheckpoint(FRAME_STATUS_PREVIEW_DISPLAY, "test.displayed");
	FrameStatusChangeEventCallback listener;
	listener.newStatus = FRAME_STATUS_PREVIEW_DISPLAY;
	listener.userdata = NULL;
	listener.callback = [&](void *, WorkingFrameStatus, FrameTimestamps timestamps) {
		std::lock_guard<std::mutex> lock(displayedMutex);
		displayed.insert(timestamps.frameNumber);
	};
	frameServer->onFrameStatusChangeEvent(listener);

	// Frame 1 half scale, frame 2 silent, frame 3 with one full-scale sample.
	std::vector<int16_t> samples = squareWave(VIDEO_FRAME_SECONDS, 16384);
	appendSamples(samples, squareWave(VIDEO_FRAME_SECONDS, 0));
	std::vector<int16_t> peak = squareWave(VIDEO_FRAME_SECONDS, 0);
	peak[100] = -32768;
	appendSamples(samples, peak);
	insertFrame(1, VIDEO_FRAME_SECONDS);
	feedAudio(samples, 0, samples.size());
	SphinxDriver::FFmpegDriverAudioDrainedCallback(sphinxDriver);
	ASSERT_TRUE(waitForTheRecognitionWorkerToEnd());
	for(int frameNumber = 2; frameNumber <= 3; frameNumber++) {
		insertFrame(frameNumber, VIDEO_FRAME_SECONDS);
	}
	ASSERT_TRUE(waitUntil([&]() {
		std::lock_guard<std::mutex> lock(displayedMutex);
		return displayed.size() == 3;
	}));

	auto render = [&](long frameNumber, int density) {
		cv::Mat image(350, 400, CV_8UC3, cv::Scalar::all(0));
		sphinxDriver->renderPreviewHUD(image, frameNumber, density, true);
		return image;
	};
	auto area = [](cv::Mat image, cv::Scalar color) {
		cv::Mat mask;
		cv::inRange(image, color, color, mask);
		return cv::boundingRect(mask);
	};
	const cv::Scalar green(0, 255, 0), orange(0, 165, 255), blue(255, 64, 0), red(0, 0, 255);

	EXPECT_EQ(cv::countNonZero(render(1, 0).reshape(1)), 0);

	cv::Mat image = render(1, 1);
	EXPECT_EQ(area(image, green), cv::Rect(200, 200, 10, 150));
	EXPECT_EQ(area(image, blue), cv::Rect(210, 275, 10, 75));
	EXPECT_EQ(area(image, red), cv::Rect());
	EXPECT_EQ(area(image, orange), cv::Rect());

	EXPECT_EQ(cv::countNonZero(render(2, 5).reshape(1)), 0);

	image = render(3, 1);
	EXPECT_EQ(area(image, red), cv::Rect(200, 50, 20, 20));
	// Full scale: both bars full height, under the square.
	EXPECT_EQ(area(image, orange), cv::Rect(200, 70, 10, 280));
	EXPECT_EQ(area(image, blue), cv::Rect(210, 70, 10, 280));
	// The square stays lit for the hold time after the peak.
	image = render(1, 1);
	EXPECT_EQ(area(image, red), cv::Rect(200, 50, 20, 20));
	EXPECT_EQ(area(image, green), cv::Rect(200, 200, 10, 150));

	for(int64_t frameNumber = 1; frameNumber <= 3; frameNumber++) {
		frameServer->setWorkingFrameStatusCheckpoint(frameNumber, FRAME_STATUS_PREVIEW_DISPLAY, "test.displayed");
	}
	EXPECT_EQ(finish().size(), 3u);
}

TEST_F(SphinxDriverTest, RefusesBadSettingsAndMissingComponents) {
	startComponents(testConfig(), false);
	struct Case {
		std::string name;
		std::function<void(json &)> edit;
		std::string message;
	};
	const std::vector<Case> refused = {
		{"response threshold of full scale", [](json &c) { c["Kwimbly"]["SphinxDriver"]["lipFlapping"]["responseThreshold"] = 1.0; }, "(/Kwimbly/SphinxDriver/lipFlapping/responseThreshold) responseThreshold must be less than 1.0"},
		{"response threshold above full scale", [](json &c) { c["Kwimbly"]["SphinxDriver"]["lipFlapping"]["responseThreshold"] = 1.5; }, "(/Kwimbly/SphinxDriver/lipFlapping/responseThreshold) responseThreshold must be less than 1.0"},
		{"influence below 0", [](json &c) { c["Kwimbly"]["SphinxDriver"]["sphinx"]["influenceOfLipFlappingOnResult"] = -0.01; }, "influenceOfLipFlappingOnResult must be between 0.0 and 1.0"},
		{"influence above 1", [](json &c) { c["Kwimbly"]["SphinxDriver"]["sphinx"]["influenceOfLipFlappingOnResult"] = 1.01; }, "influenceOfLipFlappingOnResult must be between 0.0 and 1.0"},
		{"target phoneme that is no mouth shape", [](json &c) { c["Kwimbly"]["SphinxDriver"]["lipFlapping"]["targetPhoneme"] = "ZZ"; }, "targetPhoneme must be a mouth shape (\"AI\", \"E\", \"O\", \"U\", \"MBP\", \"FV\", \"L\", \"WQ\" or \"etc\"), but is \"ZZ\""},
		{"target phoneme in the wrong case", [](json &c) { c["Kwimbly"]["SphinxDriver"]["lipFlapping"]["targetPhoneme"] = "ai"; }, "targetPhoneme must be a mouth shape (\"AI\", \"E\", \"O\", \"U\", \"MBP\", \"FV\", \"L\", \"WQ\" or \"etc\"), but is \"ai\""},
		{"phone mapped to an unknown mouth shape", [](json &c) { c["Kwimbly"]["SphinxDriver"]["sphinx"]["prestonBlairPhonemeMapping"]["OW"] = "OO"; }, "prestonBlairPhonemeMapping entry \"OW\" must be a mouth shape (\"AI\", \"E\", \"O\", \"U\", \"MBP\", \"FV\", \"L\", \"WQ\" or \"etc\"), but is \"OO\""},
		{"phone mapped to a number", [](json &c) { c["Kwimbly"]["SphinxDriver"]["sphinx"]["prestonBlairPhonemeMapping"]["B"] = 3; }, "prestonBlairPhonemeMapping entry \"B\" must be a mouth shape (\"AI\", \"E\", \"O\", \"U\", \"MBP\", \"FV\", \"L\", \"WQ\" or \"etc\"), but is 3"},
	};
	for(const Case &c : refused) {
		SCOPED_TRACE(c.name);
		json config = testConfig();
		c.edit(config);
		try {
			SphinxDriver driver(config, status, frameServer, ffmpegDriver, sdlDriver, outputDriver, previewHUD, false);
			FAIL() << "no exception";
		} catch(const std::invalid_argument &e) {
			EXPECT_EQ(e.what(), c.message);
		}
	}

	json missing = testConfig();
	missing["Kwimbly"]["SphinxDriver"]["PreviewHUD"].erase("vuMeterPeakHoldSeconds");
	EXPECT_THROW(SphinxDriver(missing, status, frameServer, ffmpegDriver, sdlDriver, outputDriver, previewHUD, false), json::type_error);
	// The mapping is looked up phone by phone during the run.
	for(json mapping : {json(), json::array({"AI"}), json("AI")}) {
		json notAMapping = testConfig();
		notAMapping["Kwimbly"]["SphinxDriver"]["sphinx"]["prestonBlairPhonemeMapping"] = mapping;
		EXPECT_THROW(SphinxDriver(notAMapping, status, frameServer, ffmpegDriver, sdlDriver, outputDriver, previewHUD, false), json::type_error) << mapping.dump();
	}
	for(const char *key : {"hiddenMarkovModel", "allPhoneLM"}) {
		json noModel = testConfig();
		noModel["Kwimbly"]["SphinxDriver"]["sphinx"][key] = "no-such-model";
		try {
			SphinxDriver driver(noModel, status, frameServer, ffmpegDriver, sdlDriver, outputDriver, previewHUD, false);
			ADD_FAILURE() << "no exception for " << key;
		} catch(const std::runtime_error &e) {
			EXPECT_EQ(e.what(), "(/Kwimbly/SphinxDriver/sphinx/" + std::string(key) + ") File or directory does not exist: \"no-such-model\"");
		}
	}

	json config = testConfig();
	const std::vector<std::pair<std::string, std::function<void()>>> missingComponents = {
		{"status cannot be NULL", [&]() { SphinxDriver(config, NULL, frameServer, ffmpegDriver, sdlDriver, outputDriver, previewHUD, false); }},
		{"frameServer cannot be NULL", [&]() { SphinxDriver(config, status, NULL, ffmpegDriver, sdlDriver, outputDriver, previewHUD, false); }},
		{"ffmpegDriver cannot be NULL", [&]() { SphinxDriver(config, status, frameServer, NULL, sdlDriver, outputDriver, previewHUD, false); }},
		{"sdlDriver cannot be NULL", [&]() { SphinxDriver(config, status, frameServer, ffmpegDriver, NULL, outputDriver, previewHUD, false); }},
		{"outputDriver cannot be NULL", [&]() { SphinxDriver(config, status, frameServer, ffmpegDriver, sdlDriver, NULL, previewHUD, false); }},
		{"previewHUD cannot be NULL", [&]() { SphinxDriver(config, status, frameServer, ffmpegDriver, sdlDriver, outputDriver, NULL, false); }},
	};
	for(auto &missingComponent : missingComponents) {
		try {
			missingComponent.second();
			ADD_FAILURE() << "no exception for " << missingComponent.first;
		} catch(const std::invalid_argument &e) {
			EXPECT_EQ(e.what(), missingComponent.first);
		}
	}

	// The limits of the influence are allowed, and so is a threshold below 0
	// (silence then opens the mouth a little).
	const std::vector<std::function<void(json &)>> allowed = {
		[](json &c) { c["Kwimbly"]["SphinxDriver"]["sphinx"]["influenceOfLipFlappingOnResult"] = 0.0; },
		[](json &c) { c["Kwimbly"]["SphinxDriver"]["sphinx"]["influenceOfLipFlappingOnResult"] = 1.0; },
		[](json &c) { c["Kwimbly"]["SphinxDriver"]["lipFlapping"]["responseThreshold"] = -0.01; },
		[](json &c) { c["Kwimbly"]["SphinxDriver"]["lipFlapping"]["responseThreshold"] = -1e300; },
	};
	for(const std::function<void(json &)> &edit : allowed) {
		json allowedConfig = testConfig();
		edit(allowedConfig);
		sphinxDriver = new SphinxDriver(allowedConfig, status, frameServer, ffmpegDriver, sdlDriver, outputDriver, previewHUD, false);
		delete sphinxDriver;
		sphinxDriver = NULL;
	}
	EXPECT_NE(capture.contents().find("DEBUG1: SphinxDriver: SphinxDriver object constructed in OFFLINE (preston blair phoneme breakdown) mode!"), std::string::npos);
}

TEST_F(SphinxDriverTest, FrameRecordsFollowTheStatusProtocol) {
	start(testConfig(), false);
	FrameTimestamps frame = {100.0, 100.04, 1000};
	SphinxDriver::handleFrameStatusChange(sphinxDriver, FRAME_STATUS_NEW, frame);
	try {
		SphinxDriver::handleFrameStatusChange(sphinxDriver, FRAME_STATUS_GONE, frame);
		FAIL() << "no exception";
	} catch(const std::logic_error &e) {
		EXPECT_STREQ(e.what(), "Frame is gone, but not yet processed by Lip Flapping worker!");
	}
	for(WorkingFrameStatus unsupported : {FRAME_STATUS_REPLAY, FRAME_STATUS_PREVIEW_DISPLAY, FRAME_STATUS_OUTPUT}) {
		try {
			SphinxDriver::handleFrameStatusChange(sphinxDriver, unsupported, frame);
			ADD_FAILURE() << "no exception for status " << unsupported;
		} catch(const std::logic_error &e) {
			EXPECT_STREQ(e.what(), "Handler passed unsupported frame status change event!");
		}
	}
}

TEST_F(SphinxDriverTest, LogBridgeJoinsPiecesIntoLinesBySeverity) {
	start(testConfig(), true);
	logPieces(sphinxDriver, 3, "first %s ", "half");
	EXPECT_EQ(capture.contents().find("first half"), std::string::npos);
	logPieces(sphinxDriver, 3, "and the rest %d\n", 42);
	logPieces(sphinxDriver, 1, "held info");
	logPieces(sphinxDriver, 4, "an error\n");
	logPieces(sphinxDriver, 4, "%s", std::string(600, 'x').c_str());
	logPieces(sphinxDriver, 4, "\n");
	std::string log = capture.contents();
	EXPECT_NE(log.find("WARNING: PocketSphinx: first half and the rest 42" + LINE_END), std::string::npos);
	size_t unexpected = log.find("ERROR: PocketSphinx: UNEXPECTED END OF SPHINX LOG CONTENT!");
	size_t held = log.find("DEBUG3: PocketSphinx: held info" + LINE_END);
	size_t error = log.find("ERROR: PocketSphinx: an error" + LINE_END);
	ASSERT_NE(unexpected, std::string::npos);
	ASSERT_NE(held, std::string::npos);
	ASSERT_NE(error, std::string::npos);
	EXPECT_LT(unexpected, held);
	EXPECT_LT(held, error);
	// A piece is cut to 511 characters.
	EXPECT_NE(log.find("ERROR: PocketSphinx: " + std::string(511, 'x') + LINE_END), std::string::npos);
	EXPECT_EQ(log.find(std::string(512, 'x')), std::string::npos);
}

class SphinxDriverDeathTest : public SphinxDriverTest {};

// The library ends the process with exit code 1 right after a FATAL line;
// the line reaches the log, and the process ends there, with that code,
// rather than by exit() under the program's threads.
TEST_F(SphinxDriverDeathTest, FatalLineEndsTheProcessOnceItIsLogged) {
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			start(testConfig(), true);
			Logger::setLoggingFilehandle(stderr);
			logPieces(sphinxDriver, 5, "the library gives up\n");
			fprintf(stderr, "the process went on\n");
		},
		::testing::ExitedWithCode(1), "CRITICAL: PocketSphinx: the library gives up");
}
