#include "TestSupport.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <set>

using KwimblyTest::CommandResult;
using KwimblyTest::runCommand;
using KwimblyTest::TemporaryDirectory;

namespace {

TemporaryDirectory *clips = NULL;

std::string clip(const std::string &name) {
	return clips->file(name);
}

void makeClip(const std::string &name, const std::string &ffmpegArguments) {
	CommandResult made = runCommand("ffmpeg -hide_banner -loglevel error -y " + ffmpegArguments + " '" + clip(name) + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
}

struct RunResult {
	int exitCode;
	std::string log;
};

// Runs the binary from the source tree (where the installed configuration is
// found) with its log, at the most detailed filter, in a file.
RunResult kwimbly(const std::string &options, const std::string &shellPrefix = "", const std::string &shellSuffix = "") {
	TemporaryDirectory directory;
	std::string logFile = directory.file("run.log");
	CommandResult result = runCommand("cd '" + KwimblyTest::sourceDir() + "' && " + shellPrefix + "timeout 120 '" + KwimblyTest::kwimblyBinary() + "' -outLogColors=false -v=4 -outLogFile='" + logFile + "' " + options + shellSuffix);
	return RunResult{result.exitCode, KwimblyTest::readFile(logFile) + result.err};
}

// Frame numbers that reached the last status, from the frame store's log lines.
std::set<long> framesGone(const std::string &log) {
	std::set<long> frames;
	std::regex gone(R"(Setting Frame #(\d+) Status to 8 \.\.\.)");
	for(auto match = std::sregex_iterator(log.begin(), log.end(), gone); match != std::sregex_iterator(); ++match) {
		frames.insert(std::stol((*match)[1]));
	}
	return frames;
}

std::set<long> framesOneTo(long last) {
	std::set<long> frames;
	for(long frame = 1; frame <= last; frame++) {
		frames.insert(frame);
	}
	return frames;
}

bool contains(const std::string &text, const std::string &needle) {
	return text.find(needle) != std::string::npos;
}

void expectCleanRun(const RunResult &run, const std::string &what) {
	EXPECT_EQ(run.exitCode, 0) << what;
	EXPECT_TRUE(contains(run.log, "NOTICE: Kwimbly: Starting up...")) << what;
	EXPECT_TRUE(contains(run.log, "INFO: FrameServer: Set to draining!")) << what;
	EXPECT_TRUE(contains(run.log, "NOTICE: Kwimbly: Goodbye!")) << what;
	EXPECT_FALSE(contains(run.log, "EMERGENCY")) << what;
	EXPECT_FALSE(contains(run.log, "Here be dragons!")) << what;
}

class MainBody : public ::testing::Test {
protected:
	static void SetUpTestSuite() {
		clips = new TemporaryDirectory();
		makeClip("video-only.mkv", "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -c:v ffv1");
		makeClip("speech.wav", "-f lavfi -i sine=frequency=300:sample_rate=16000:duration=2");
		makeClip("with-audio.mp4", "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
		makeClip("stream.nut", "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 -c:v mpeg4 -c:a pcm_s16le");
	}
	static void TearDownTestSuite() {
		delete clips;
		clips = NULL;
	}
};

} // namespace

TEST_F(MainBody, TalkingFaceRunsEveryFrameThroughAndCopiesTheInput) {
	TemporaryDirectory output;
	std::string outVideo = output.file("copy.mkv");
	RunResult run = kwimbly("-headless -inVideo='" + KwimblyTest::sharedMediaDir() + "/talking_face.mp4' -outVideo='" + outVideo + "'");
	expectCleanRun(run, "talking face");
	EXPECT_EQ(framesGone(run.log), framesOneTo(270));
	EXPECT_TRUE(contains(run.log, "INFO: Kwimbly: FFmpeg Demuxer thread finished."));
	EXPECT_FALSE(contains(run.log, "Creating Preview SDL Window")) << "headless runs open no window";

	CommandResult probe = runCommand("ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames -of csv=p=0 '" + outVideo + "'");
	EXPECT_EQ(probe.exitCode, 0) << probe.err;
	EXPECT_TRUE(contains(probe.out, "video,270")) << probe.out;
	EXPECT_TRUE(contains(probe.out, "audio,")) << probe.out;
	EXPECT_EQ(probe.err, "");
}

TEST_F(MainBody, EveryKindOfInputRunsToTheEnd) {
	struct Case {
		std::string name, options, shellPrefix;
		bool hasAudio;
	};
	std::vector<Case> cases = {
		{"video only", "-headless -inVideo='" + clip("video-only.mkv") + "'", "", false},
		{"separate audio input", "-headless -inVideo='" + clip("video-only.mkv") + "' -inAudio='" + clip("speech.wav") + "'", "", true},
		{"audio ignored", "-headless -inVideo='" + clip("with-audio.mp4") + "' -inAudio=ignore", "", false},
		{"standard input", "-headless -inVideo=-", "cat '" + clip("stream.nut") + "' | ", true},
	};
	for(const Case &c : cases) {
		RunResult run = kwimbly(c.options, c.shellPrefix);
		expectCleanRun(run, c.name);
		EXPECT_EQ(framesGone(run.log), framesOneTo(50)) << c.name;
		EXPECT_EQ(contains(run.log, "NO AUDIO STREAM IS PRESENT!"), !c.hasAudio) << c.name;
	}
}

TEST_F(MainBody, PreviewWindowShowsEveryFrame) {
	RunResult run = kwimbly("-inVideo='" + clip("with-audio.mp4") + "' -previewAudio", "SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy ");
	expectCleanRun(run, "preview window");
	EXPECT_TRUE(contains(run.log, "INFO: SDLDriver: Creating Preview SDL Window <160x120> \"Kwimbly! Preview Window\""));
	EXPECT_TRUE(contains(run.log, "INFO: SDLDriver: Creating Preview Video SDL Texture <160x120>"));
	EXPECT_EQ(framesGone(run.log), framesOneTo(50)) << "every frame passes the preview checkpoint";
}

TEST_F(MainBody, LiveInputPlaysItsAudioAndQuitsOnRequest) {
	// A live source: the media library paces both streams to the wall clock.
	TemporaryDirectory directory;
	std::string played = directory.file("played.raw");
	std::string liveInput = "-inVideoFormat=lavfi '-inVideo=testsrc=size=160x120:rate=25,realtime[out0];sine=frequency=440:sample_rate=44100,arealtime[out1]'";
	// SDL turns a termination request into a quit request, as closing the window does.
	RunResult run = kwimbly(liveInput + " -previewAudio",
		"SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + played + "' ",
		" & pid=$!; sleep 3; kill -TERM $pid; wait $pid");
	expectCleanRun(run, "live input");
	EXPECT_TRUE(contains(run.log, "INFO: Status: Running is set to FALSE..."));
	std::set<long> gone = framesGone(run.log);
	ASSERT_GT(gone.size(), 25u);
	EXPECT_LT(gone.size(), 200u) << "the run ended on the quit request, not on its own";
	EXPECT_EQ(gone, framesOneTo(*gone.rbegin())) << "no frame is lost on the way out";

	std::string samples = KwimblyTest::readFile(played);
	size_t audible = 0;
	for(size_t at = 0; at + 1 < samples.size(); at += 2) {
		int16_t sample = (int16_t)((uint8_t)samples[at] | ((uint8_t)samples[at + 1] << 8));
		audible += std::abs(sample) > 1000;
	}
	EXPECT_GT(audible, 44100u) << "less than half a second of the tone was played";
}

TEST_F(MainBody, StartUpFailuresEndWithExitCodeOne) {
	TemporaryDirectory directory;
	std::string existing = directory.file("existing.mkv");
	KwimblyTest::writeFile(existing, "precious");
	struct Case {
		std::string options, message;
	};
	std::vector<Case> cases = {
		{"-headless -inVideo='" + directory.file("missing.mp4") + "'", "CRITICAL: Main: Uncaught exception in parent thread:"},
		{"-headless -inVideo='" + clip("video-only.mkv") + "' -outVideo='" + existing + "'", "CRITICAL: Main: Uncaught exception in parent thread: Refusing to overwrite outVideo. Specified file already exists!"},
		{"-headless -inVideo='" + clip("video-only.mkv") + "' -inAudio='" + directory.file("missing.wav") + "'", "CRITICAL: Main: Uncaught exception in parent thread:"},
	};
	for(const Case &c : cases) {
		RunResult run = kwimbly(c.options);
		EXPECT_EQ(run.exitCode, 1) << c.options << "\n" << run.log;
		EXPECT_TRUE(contains(run.log, c.message)) << c.options;
	}
	EXPECT_EQ(KwimblyTest::readFile(existing), "precious");
}
