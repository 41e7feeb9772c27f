#include "FFmpegDriver.h"
#include "TestSupport.h"
#include "Utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <cstddef>
#include <functional>
#include <map>
#include <future>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace Kwimbly;
using KwimblyTest::countOf;
using KwimblyTest::CommandResult;
using KwimblyTest::lastPacketEnds;
using KwimblyTest::LogCapture;
using KwimblyTest::PacketEnds;
using KwimblyTest::TemporaryDirectory;
using KwimblyTest::runCommand;

namespace {

// The driver only stores the frame server's address; it never uses it.
FrameServer *frameServerStandIn() {
	alignas(std::max_align_t) static unsigned char bytes[16];
	return reinterpret_cast<FrameServer *>(bytes);
}

bool waitFor(const std::function<bool()> &condition, int seconds) {
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while(!condition()) {
		if(std::chrono::steady_clock::now() > deadline) {
			return false;
		}
		SDL_Delay(10);
	}
	return true;
}

// Records what one audio consumer receives; callbacks come on a demuxer thread.
class AudioRecorder {
public:
	AudioRecorder(uint64_t layout, int channels, int rate) : layout(layout), channels(channels), rate(rate) {}

	AudioFrameCallback registration() {
		AudioFrameCallback callback;
		callback.channelLayout = layout;
		callback.sampleFormat = AV_SAMPLE_FMT_S16;
		callback.sampleRate = rate;
		callback.userdata = this;
		callback.audioFrameCallback = [](void *userdata, uint8_t *buf, int audioSamples, int audioBytes, double timestamp) {
			static_cast<AudioRecorder *>(userdata)->receive(buf, audioSamples, audioBytes, timestamp);
		};
		callback.isDrainedCallback = [](void *userdata) {
			AudioRecorder *self = static_cast<AudioRecorder *>(userdata);
			std::lock_guard<std::mutex> lock(self->mutex);
			self->drainedCount++;
		};
		return callback;
	}

	double channelRms(int channel) {
		std::lock_guard<std::mutex> lock(mutex);
		double sum = 0.0;
		size_t count = 0;
		for(size_t i = (size_t)channel; i < pcm.size(); i += (size_t)channels) {
			sum += (double)pcm[i] * pcm[i];
			count++;
		}
		return count == 0 ? 0.0 : std::sqrt(sum / count);
	}

	const uint64_t layout;
	const int channels;
	const int rate;
	std::mutex mutex;
	long samples = 0;
	long bytes = 0;
	int callbacks = 0;
	int drainedCount = 0;
	bool timestampsNonDecreasing = true;
	bool bytesMatchSamples = true;
	std::vector<int16_t> pcm;

private:
	void receive(uint8_t *buf, int audioSamples, int audioBytes, double timestamp) {
		std::lock_guard<std::mutex> lock(mutex);
		if(callbacks > 0 && timestamp < lastTimestamp) {
			timestampsNonDecreasing = false;
		}
		if(audioBytes != audioSamples * channels * 2) {
			bytesMatchSamples = false;
		}
		lastTimestamp = timestamp;
		if(callbacks == 0) {
			firstTimestamp = timestamp;
		}
		callbacks++;
		samples += audioSamples;
		bytes += audioBytes;
		const int16_t *values = reinterpret_cast<const int16_t *>(buf);
		pcm.insert(pcm.end(), values, values + audioBytes / 2);
	}

	double lastTimestamp = 0.0;

public:
	double firstTimestamp = -1.0;
};

bool writeAll(int fileDescriptor, const char *data, size_t size) {
	while(size > 0) {
		ssize_t written = write(fileDescriptor, data, size);
		if(written < 0) {
			if(errno == EINTR) {
				continue;
			}
			return false;
		}
		data += written;
		size -= (size_t)written;
	}
	return true;
}

// Takes frames the way the capture thread does and keeps them, until it
// holds the count given; false if that takes more than a minute.
bool holdFramesUntil(FFmpegDriver &driver, std::deque<VideoFrame> &held, size_t count) {
	return waitFor([&] {
		VideoFrame frame;
		driver.pollForNextVideoFrame(&frame);
		if(frame.valid) {
			held.push_back(frame);
		}
		return held.size() >= count;
	}, 60);
}

struct DrainedFrames {
	std::vector<FrameTimestamps> timestamps;
	bool imagesWellFormed = true;
	bool finished = false;
};

// Takes frames the way the capture thread does, handing each to the function
// given before it is released, until the demuxers have ended; false if that
// takes more than two minutes.
bool takeEveryFrame(FFmpegDriver &driver, const std::function<void(const VideoFrame &frame)> &take) {
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
	while(std::chrono::steady_clock::now() < deadline) {
		VideoFrame frame;
		bool running = driver.pollForNextVideoFrame(&frame);
		if(frame.valid) {
			take(frame);
			driver.releaseVideoFrame(frame);
		} else if(!running) {
			return true;
		} else {
			SDL_Delay(1);
		}
	}
	return false;
}

DrainedFrames drainFrames(FFmpegDriver &driver, int width, int height) {
	DrainedFrames result;
	result.finished = takeEveryFrame(driver, [&](const VideoFrame &frame) {
		result.timestamps.push_back(frame.frameTimestamps);
		if(frame.frameCV.cols != width || frame.frameCV.rows != height || frame.frameCV.type() != CV_8UC3 || cv::sum(frame.frameCV)[0] + cv::sum(frame.frameCV)[2] <= 0) {
			result.imagesWellFormed = false;
		}
	});
	return result;
}

struct StreamCounts {
	long videoFrames = 0;
	long videoPackets = 0;
	long audioFrames = 0;
	long audioPackets = 0;
	std::string errors;
};

StreamCounts countFramesAndPackets(const std::string &path, const std::string &options = "") {
	CommandResult probe = runCommand("ffprobe -v error " + options + " -count_frames -count_packets -show_entries stream=index,codec_type,nb_read_frames,nb_read_packets -of csv=p=0 '" + path + "'");
	StreamCounts counts;
	counts.errors = probe.err;
	std::set<std::string> seen;
	std::istringstream lines(probe.out);
	std::string line;
	while(std::getline(lines, line)) {
		std::istringstream fields(line);
		std::string index, type, frames, packets;
		std::getline(fields, index, ',');
		std::getline(fields, type, ',');
		std::getline(fields, frames, ',');
		std::getline(fields, packets, ',');
		// Streams inside a program are listed twice.
		if(!seen.insert(index).second) {
			continue;
		}
		if(type == "video") {
			counts.videoFrames += std::atol(frames.c_str());
			counts.videoPackets += std::atol(packets.c_str());
		} else if(type == "audio") {
			counts.audioFrames += std::atol(frames.c_str());
			counts.audioPackets += std::atol(packets.c_str());
		}
	}
	return counts;
}

// An input and the options it is opened with; probeOptions tell ffprobe the same.
struct InputSpec {
	std::string path;
	std::string format;
	std::string size;
	std::string channels;
	std::string rate;
	std::string codec;
	std::string probeOptions;
};

InputSpec plainFile(const std::string &path) {
	return InputSpec{path, "", "", "", "", "", ""};
}

void openVideo(FFmpegDriver &driver, const std::string &path, bool tryAudio, const std::string &channelMap = "") {
	driver.openInputMedia(path, AVMEDIA_TYPE_VIDEO, "", "", "", "", "", channelMap, tryAudio);
}

void openAudio(FFmpegDriver &driver, const std::string &path, const std::string &channelMap = "") {
	driver.openInputMedia(path, AVMEDIA_TYPE_AUDIO, "", "", "", "", "", channelMap, true);
}

// Upright: the top left quarter white, the top right one grey, the bottom half
// black.
const std::string QUADRANT_PICTURE = "drawbox=x=0:y=0:w=iw/2:h=ih/2:color=white:t=fill,drawbox=x=iw/2:y=0:w=iw/2:h=ih/2:color=gray:t=fill";

} // namespace

// Test clips are made with the ffmpeg command line on first use, so that each
// test process makes only the ones it needs.
class FFmpegDriverMedia : public ::testing::Test {
public:
	static void SetUpTestSuite() {
		clips = new TemporaryDirectory();
	}

	static void TearDownTestSuite() {
		delete clips;
		clips = NULL;
	}

	static std::string clip(const std::string &name) {
		std::string path = clips->file(name);
		std::string command = clipCommand(name, path);
		if(!command.empty() && !Utilities::fileSystemEntryExists(path)) {
			CommandResult result = runCommand(command);
			EXPECT_EQ(result.exitCode, 0) << command << ": " << result.err;
		}
		return path;
	}

	// A copy of a Matroska clip whose first packets tell no duration.
	static std::string clipWithoutDefaultDuration(const std::string &name) {
		std::string path = clips->file("undurated-" + name);
		if(!Utilities::fileSystemEntryExists(path)) {
			KwimblyTest::writeFile(path, KwimblyTest::readFile(clip(name)));
			KwimblyTest::eraseMatroskaDefaultDuration(path);
		}
		return path;
	}

private:
	static std::string clipCommand(const std::string &name, const std::string &path) {
		const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
		const std::string video2s = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 ";
		const std::string sine2s = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 ";
		const std::string x264Fast = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
		const std::string x264BFrames = "-c:v libx264 -preset medium -bf 3 -pix_fmt yuv420p ";
		const std::string out = "'" + path + "'";
		if(name == "pcm.mkv") {
			return ffmpeg + video2s + sine2s + x264Fast + "-ac 2 -c:a pcm_s16le " + out;
		} else if(name == "bframes.mp4") {
			return ffmpeg + video2s + sine2s + x264BFrames + "-c:a aac -b:a 64k " + out;
		} else if(name == "opus.mkv") {
			return ffmpeg + video2s + sine2s + x264Fast + "-c:a libopus -f matroska " + out;
		} else if(name == "aac.ts") {
			return ffmpeg + video2s + sine2s + x264BFrames + "-c:a aac -b:a 64k -f mpegts " + out;
		} else if(name == "aac.avi") {
			return ffmpeg + video2s + sine2s + "-c:v mpeg4 -bf 2 -c:a aac -b:a 64k " + out;
		} else if(name == "mp3.avi") {
			// MP3's priming at 16 kHz (1105 samples) is longer than the
			// reordering delay: AVI's writer moves the video by it.
			return ffmpeg + video2s + "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 -c:v mpeg4 -bf 2 -c:a libmp3lame " + out;
		} else if(name == "offset.ts") {
			return ffmpeg + video2s + sine2s + x264BFrames + "-c:a mp2 -output_ts_offset 10 " + out;
		} else if(name == "video_only.mkv") {
			return ffmpeg + video2s + x264Fast + out;
		} else if(name == "intra.mkv") {
			return ffmpeg + video2s + sine2s + "-c:v mjpeg -c:a pcm_s16le " + out;
		} else if(name == "raw.h264") {
			return ffmpeg + video2s + x264BFrames + "-f h264 " + out;
		} else if(name == "raw.yuv") {
			return ffmpeg + video2s + "-f rawvideo -pix_fmt yuv420p " + out;
		} else if(name == "lr.wav") {
			return ffmpeg + "-f lavfi -i \"aevalsrc=sin(2*PI*440*t)|0:s=44100:d=3\" -c:a pcm_s16le " + out;
		} else if(name == "mono.wav") {
			return ffmpeg + sine2s + "-c:a pcm_s16le " + out;
		} else if(name == "six.wav") {
			return ffmpeg + "-f lavfi -i \"aevalsrc=0|sin(2*PI*440*t)|0|0|0|0:c=5.1:s=48000:d=2\" -c:a pcm_s16le " + out;
		} else if(name == "six.s16") {
			return ffmpeg + "-i '" + clip("six.wav") + "' -f s16le " + out;
		} else if(name == "bframes_long.mp4") {
			return ffmpeg + "-f lavfi -i testsrc=size=160x120:rate=25:duration=10 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 " + x264BFrames + "-c:a aac -b:a 64k " + out;
		} else if(name == "long.mkv") {
			return ffmpeg + "-f lavfi -i testsrc=size=160x120:rate=25:duration=10 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 " + x264Fast + "-ac 2 -c:a pcm_s16le " + out;
		} else if(name == "sparse-audio.mkv") {
			// About seven video packets to one audio packet, so that two read in a row are mostly video.
			return ffmpeg + "-f lavfi -i testsrc=size=160x120:rate=50:duration=10 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=10 " + x264Fast + "-c:a aac " + out;
		} else if(name == "stored90.h264" || name == "stored180.h264" || name == "stored90-80x60.h264") {
			// The picture as a player shows it, stored turned a quarter turn
			// clockwise (or twice), as a phone records it.
			std::string size = name == "stored90-80x60.h264" ? "80x60" : "160x120";
			std::string turn = name == "stored180.h264" ? "transpose=1,transpose=1" : "transpose=1";
			return ffmpeg + "-f lavfi -i color=black:size=" + size + ":rate=25:duration=1 -vf \"" + QUADRANT_PICTURE + "," + turn + "\" " + x264Fast + "-f h264 " + out;
		} else if(name == "stored90-shrinking.h264") {
			return "cat '" + clip("stored90.h264") + "' '" + clip("stored90-80x60.h264") + "' > " + out;
		} else if(name == "turned90.mp4" || name == "turned180.mp4" || name == "turned30.mp4" || name == "turned90-shrinking.mp4") {
			// The display matrix as the command line writes it for the
			// rotation tag; the index first, so that a pipe can be read.
			std::string stored = name == "turned180.mp4" ? "stored180.h264" : name == "turned90-shrinking.mp4" ? "stored90-shrinking.h264" : "stored90.h264";
			std::string rotation = name == "turned180.mp4" ? "180" : name == "turned30.mp4" ? "30" : "90";
			return ffmpeg + "-f h264 -r 25 -i '" + clip(stored) + "' -c copy -metadata:s:v:0 rotate=" + rotation + " -movflags +faststart " + out;
		} else if(name == "turned90-audio-first.mp4") {
			// A short probe that reads the first packet alone learns nothing of
			// the video but the size its header gives.
			return ffmpeg + sine2s + "-f h264 -r 25 -i '" + clip("stored90.h264") + "' -map 0:a -map 1:v -shortest -c:v copy -c:a aac -metadata:s:v:0 rotate=90 -movflags +faststart " + out;
		} else if(name == "change.mp2") {
			// Mono at 22050 Hz, then stereo at 48000 Hz, in one stream.
			std::string first = clips->file("first.mp2"), second = clips->file("second.mp2");
			return ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 -ac 1 -c:a mp2 '" + first + "' && "
				+ ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -c:a mp2 '" + second + "' && "
				+ "cat '" + first + "' '" + second + "' > " + out;
		}
		return "";
	}

	static TemporaryDirectory *clips;
};

TemporaryDirectory *FFmpegDriverMedia::clips = NULL;

struct InputCase {
	const char *name;
	InputSpec video;
	InputSpec audio;
	int width;
	int height;
	int frames;
	double fps;
	double audioSeconds;
	std::string remuxName;
	std::vector<std::string> expectedLog;
};

TEST_F(FFmpegDriverMedia, DecodesStampsResamplesAndRemuxesEveryKindOfInput) {
	InputSpec rawVideo = {clip("raw.yuv"), "rawvideo", "160x120", "", "25", "rawvideo", "-f rawvideo -video_size 160x120 -framerate 25"};
	InputSpec rawSixChannels = {clip("six.s16"), "s16le", "", "6", "48000", "pcm_s16le", "-f s16le -sample_rate 48000 -channels 6"};
	std::vector<InputCase> cases = {
		{"MKV with PCM", plainFile(clip("pcm.mkv")), {}, 160, 120, 50, 25, 2.0, "out.mkv", {}},
		{"MP4 with B-frames and AAC", plainFile(clip("bframes.mp4")), {}, 160, 120, 50, 25, 2.0, "out.mp4", {}},
		{"MPEG-TS starting at 11.4 s", plainFile(clip("offset.ts")), {}, 160, 120, 50, 25, 2.0, "out.mkv", {}},
		{"video only", plainFile(clip("video_only.mkv")), {}, 160, 120, 50, 25, 0.0, "out.mp4",
			{"Failed to open audio stream in", "NO AUDIO STREAM IS BEING COPIED TO THE OUTPUT!", "NO AUDIO STREAM IS PRESENT!"}},
		{"separate WAV, longer than the video", plainFile(clip("video_only.mkv")), plainFile(clip("lr.wav")), 160, 120, 50, 25, 3.0, "out.mkv", {}},
		{"separate six-channel WAV", plainFile(clip("video_only.mkv")), plainFile(clip("six.wav")), 160, 120, 50, 25, 2.0, "out.mkv", {}},
		{"raw video and raw six-channel PCM with every option", rawVideo, rawSixChannels, 160, 120, 50, 25, 2.0, "out.mkv", {}},
		{"separate audio whose format changes midway", plainFile(clip("video_only.mkv")), plainFile(clip("change.mp2")), 160, 120, 50, 25, 2.05, "out.mkv", {}},
		{"raw H.264 without timestamps", plainFile(clip("raw.h264")), {}, 160, 120, 50, 25, 0.0, "out.mp4", {"Input format has bad start time!"}},
		{"MJPEG in Matroska whose first packets tell no duration", plainFile(clipWithoutDefaultDuration("intra.mkv")), {}, 160, 120, 50, 25, 2.0, "out.mkv", {}},
		{"talking face", plainFile(KwimblyTest::sharedMediaDir() + "/talking_face.mp4"), {}, 640, 480, 270, 30, 9.0, "out.mp4", {}},
		{"yaw and pitch sweeps", plainFile(KwimblyTest::sharedMediaDir() + "/yawpitch_astronaut.mp4"), {}, 640, 480, 240, 30, 8.0, "out.mp4", {}},
	};
	for(const InputCase &input : cases) {
		SCOPED_TRACE(input.name);
		bool separateAudio = !input.audio.path.empty();
		TemporaryDirectory output;
		std::string remuxed = output.file(input.remuxName);
		LogCapture capture(LOG_SEVERITY_DEBUG1);
		AudioRecorder mono(AV_CH_LAYOUT_MONO, 1, 16000);
		AudioRecorder stereo(AV_CH_LAYOUT_STEREO, 2, 44100);
		Status status(false);
		DrainedFrames frames;
		bool audioPresent;
		{
			FFmpegDriver driver(&status, frameServerStandIn(), false, false);
			driver.registerAudioFrameCallback(mono.registration());
			driver.registerAudioFrameCallback(stereo.registration());
			const InputSpec &video = input.video;
			driver.openInputMedia(video.path, AVMEDIA_TYPE_VIDEO, video.format, video.size, "", video.rate, video.codec, "", !separateAudio);
			if(separateAudio) {
				const InputSpec &audio = input.audio;
				driver.openInputMedia(audio.path, AVMEDIA_TYPE_AUDIO, audio.format, "", audio.channels, audio.rate, audio.codec, "", true);
			}
			audioPresent = driver.getIsAudioInputPresent();
			driver.openOutputMedia(remuxed);
			driver.rollWorkerThreads();
			frames = drainFrames(driver, input.width, input.height);
		}
		std::string log = capture.contents();

		EXPECT_TRUE(frames.finished);
		EXPECT_FALSE(status.getEmergency());
		EXPECT_TRUE(frames.imagesWellFormed);
		ASSERT_EQ(frames.timestamps.size(), (size_t)input.frames);
		for(size_t i = 0; i < frames.timestamps.size(); i++) {
			const FrameTimestamps &frame = frames.timestamps[i];
			EXPECT_EQ(frame.frameNumber, (int64_t)i + 1);
			// Raw H.264 tells no durations, a player shows each frame for the
			// stream's frame interval all the same.
			EXPECT_NEAR(frame.estimatedEndTimestamp - frame.startTimestamp, 1.0 / input.fps, 0.001) << "frame " << i + 1;
			if(i > 0) {
				EXPECT_GT(frame.startTimestamp, frames.timestamps[i - 1].startTimestamp) << "frame " << i + 1;
			}
		}
		EXPECT_LT(frames.timestamps.front().startTimestamp, 0.1);
		EXPECT_NEAR(frames.timestamps.back().startTimestamp, (input.frames - 1) / input.fps, 0.1);

		EXPECT_EQ(audioPresent, input.audioSeconds > 0);
		for(AudioRecorder *recorder : {&mono, &stereo}) {
			SCOPED_TRACE(recorder->rate);
			if(input.audioSeconds > 0) {
				EXPECT_EQ(recorder->drainedCount, 1);
				EXPECT_NEAR((double)recorder->samples, input.audioSeconds * recorder->rate, 0.03 * input.audioSeconds * recorder->rate);
				EXPECT_TRUE(recorder->bytesMatchSamples);
				EXPECT_TRUE(recorder->timestampsNonDecreasing);
			} else {
				EXPECT_EQ(recorder->callbacks, 0);
				EXPECT_EQ(recorder->drainedCount, 0);
			}
		}

		StreamCounts in = countFramesAndPackets(input.video.path, input.video.probeOptions);
		if(separateAudio) {
			StreamCounts separate = countFramesAndPackets(input.audio.path, input.audio.probeOptions);
			in.audioPackets = separate.audioPackets;
			in.audioFrames = separate.audioFrames;
		}
		StreamCounts out = countFramesAndPackets(remuxed);
		EXPECT_EQ(out.errors, "");
		EXPECT_EQ(out.videoPackets, in.videoPackets);
		EXPECT_EQ(out.videoFrames, in.videoFrames);
		EXPECT_EQ(out.audioPackets, input.audioSeconds > 0 ? in.audioPackets : 0);
		EXPECT_EQ(out.audioFrames, input.audioSeconds > 0 ? in.audioFrames : 0);

		EXPECT_EQ(countOf(log, "PACKET LOST"), 0u);
		EXPECT_EQ(countOf(log, "EMERGENCY"), 0u);
		EXPECT_EQ(countOf(log, "bad frame durations"), 0u);
		EXPECT_EQ(countOf(log, "corrupted packet"), 0u);
		EXPECT_EQ(countOf(log, "failed to multiplex"), 0u);
		for(const std::string &line : input.expectedLog) {
			EXPECT_NE(log.find(line), std::string::npos) << line;
		}
	}
}

struct ChannelMapCase {
	const char *audio;
	const char *map;
	uint64_t layout;
	std::vector<bool> loud;
};

TEST_F(FFmpegDriverMedia, ChannelMapFeedsTheChosenChannelToEveryOutputChannel) {
	// lr.wav: a tone on the left, silence on the right; six.wav: the tone on
	// front right only; mono.wav: the tone on its one channel.
	std::vector<ChannelMapCase> cases = {
		{"lr.wav", "", AV_CH_LAYOUT_STEREO, {true, false}},
		{"lr.wav", "left", AV_CH_LAYOUT_STEREO, {true, true}},
		{"lr.wav", "right", AV_CH_LAYOUT_STEREO, {false, false}},
		{"lr.wav", "left", AV_CH_LAYOUT_MONO, {true}},
		{"lr.wav", "right", AV_CH_LAYOUT_MONO, {false}},
		{"six.wav", "", AV_CH_LAYOUT_STEREO, {false, true}},
		{"six.wav", "right", AV_CH_LAYOUT_STEREO, {true, true}},
		{"six.wav", "left", AV_CH_LAYOUT_MONO, {false}},
		{"mono.wav", "left", AV_CH_LAYOUT_STEREO, {true, true}},
	};
	for(const ChannelMapCase &mapCase : cases) {
		SCOPED_TRACE(std::string(mapCase.audio) + " map \"" + mapCase.map + "\" channels " + std::to_string(mapCase.loud.size()));
		LogCapture capture(LOG_SEVERITY_INFO);
		AudioRecorder recorder(mapCase.layout, (int)mapCase.loud.size(), 16000);
		Status status(false);
		{
			FFmpegDriver driver(&status, frameServerStandIn(), false, false);
			driver.registerAudioFrameCallback(recorder.registration());
			openVideo(driver, clip("video_only.mkv"), false, mapCase.map);
			openAudio(driver, clip(mapCase.audio), mapCase.map);
			driver.rollWorkerThreads();
			EXPECT_TRUE(drainFrames(driver, 160, 120).finished);
		}
		EXPECT_FALSE(status.getEmergency());
		EXPECT_GT(recorder.samples, 16000);
		for(size_t channel = 0; channel < mapCase.loud.size(); channel++) {
			double rms = recorder.channelRms((int)channel);
			if(mapCase.loud[channel]) {
				EXPECT_GT(rms, 1000.0) << "channel " << channel;
			} else {
				EXPECT_LT(rms, 100.0) << "channel " << channel;
			}
		}
	}
}

struct OpenFailureCase {
	const char *name;
	std::function<void(FFmpegDriver &)> open;
	bool invalidArgument;
	std::string message;
	std::string logLine;
};

TEST_F(FFmpegDriverMedia, RefusesBadInputsWithClearErrors) {
	std::vector<OpenFailureCase> cases = {
		{"empty name", [](FFmpegDriver &d) { openVideo(d, "", true); }, true, "specified input video/audio file must be a valid input filename", ""},
		{"unknown format", [](FFmpegDriver &d) { d.openInputMedia(clip("pcm.mkv"), AVMEDIA_TYPE_VIDEO, "nosuchformat", "", "", "", "", "", true); }, true, "specified input video/audio format could not be resolved", ""},
		{"unknown codec", [](FFmpegDriver &d) { d.openInputMedia(clip("pcm.mkv"), AVMEDIA_TYPE_VIDEO, "", "", "", "", "nosuchcodec", "", true); }, true, "specified input video/audio codec could not be resolved", ""},
		{"channel map with a capital", [](FFmpegDriver &d) { openVideo(d, clip("pcm.mkv"), true, "Left"); }, true, "invalid inputAudioChannelMap specified!", ""},
		{"missing file", [](FFmpegDriver &d) { openVideo(d, clip("missing.mkv"), true); }, false, "input file could not be opened", "ERROR: FFmpegDriver: input file could not be opened AVERROR:"},
		{"no video stream", [](FFmpegDriver &d) { openVideo(d, clip("mono.wav"), true); }, false, "failed to openCodecContext()", "WARNING: FFmpegDriver: failed to find video stream in input file"},
		{"second video input", [](FFmpegDriver &d) { openVideo(d, clip("pcm.mkv"), true); openVideo(d, clip("pcm.mkv"), true); }, false, "double initialization of media input context!", ""},
		{"second audio stream", [](FFmpegDriver &d) { openVideo(d, clip("pcm.mkv"), true); openAudio(d, clip("lr.wav")); }, false, "Trying to open an audio context, but one is already open?!", ""},
		{"right channel of mono audio", [](FFmpegDriver &d) { openVideo(d, clip("video_only.mkv"), false, "right"); openAudio(d, clip("mono.wav"), "right"); }, true, "inputAudioChannelMap names a channel that the input audio does not have!", ""},
		{"URL with credentials", [](FFmpegDriver &d) { openVideo(d, "http://kwimbly:s3cret@127.0.0.1:9/clip.mkv", true); }, false, "input file could not be opened", "Opening input media http://***@127.0.0.1:9/clip.mkv..."},
	};
	for(const OpenFailureCase &failure : cases) {
		SCOPED_TRACE(failure.name);
		LogCapture capture(LOG_SEVERITY_DEBUG4);
		Status status(false);
		std::string caught;
		bool wasInvalidArgument = false;
		{
			FFmpegDriver driver(&status, frameServerStandIn(), false, false);
			try {
				failure.open(driver);
			} catch(std::invalid_argument &exception) {
				caught = exception.what();
				wasInvalidArgument = true;
			} catch(std::runtime_error &exception) {
				caught = exception.what();
			}
		}
		std::string log = capture.contents();
		EXPECT_EQ(caught, failure.message);
		EXPECT_EQ(wasInvalidArgument, failure.invalidArgument);
		EXPECT_NE(log.find(failure.logLine), std::string::npos) << failure.logLine;
		EXPECT_EQ(log.find("s3cret"), std::string::npos);
	}
}

struct OutputFailureCase {
	const char *name;
	const char *fileName;
	std::function<void(const TemporaryDirectory &)> prepare;
	bool invalidArgument;
	std::string message;
};

TEST_F(FFmpegDriverMedia, OutputRefusalLosesNothingAndLeavesNoFile) {
	std::vector<OutputFailureCase> cases = {
		{"existing file", "taken.mkv", [](const TemporaryDirectory &dir) { KwimblyTest::writeFile(dir.file("taken.mkv"), "precious"); }, true, "Refusing to overwrite outVideo. Specified file already exists!"},
		{"dangling symbolic link", "link.mkv", [](const TemporaryDirectory &dir) { ASSERT_EQ(symlink(dir.file("target.mkv").c_str(), dir.file("link.mkv").c_str()), 0); }, true, "Refusing to overwrite outVideo. Specified file already exists!"},
		{"unknown container", "out.nosuchcontainer", [](const TemporaryDirectory &) {}, false, "failed initializing format context for output media!"},
		{"codec the container cannot hold", "out.mp4", [](const TemporaryDirectory &) {}, true, "MP4 files cannot hold the input's audio stream (pcm_s16le): its writer knows no codec tag for pcm_s16le, and the input gives none. Record to .mkv or .mov or .nut instead."},
	};
	for(const OutputFailureCase &failure : cases) {
		SCOPED_TRACE(failure.name);
		TemporaryDirectory dir;
		failure.prepare(dir);
		LogCapture capture(LOG_SEVERITY_INFO);
		Status status(false);
		std::string caught;
		bool wasInvalidArgument = false;
		{
			FFmpegDriver driver(&status, frameServerStandIn(), false, false);
			openVideo(driver, clip("pcm.mkv"), true);
			try {
				driver.openOutputMedia(dir.file(failure.fileName));
			} catch(std::invalid_argument &exception) {
				caught = exception.what();
				wasInvalidArgument = true;
			} catch(std::runtime_error &exception) {
				caught = exception.what();
			}
		}
		EXPECT_EQ(caught, failure.message);
		EXPECT_EQ(wasInvalidArgument, failure.invalidArgument);
		CommandResult listing = runCommand("ls -A '" + dir.path() + "'");
		std::string expected = std::string(failure.name) == "existing file" ? "taken.mkv\n" : std::string(failure.name) == "dangling symbolic link" ? "link.mkv\n" : "";
		EXPECT_EQ(listing.out, expected);
		if(std::string(failure.name) == "existing file") {
			EXPECT_EQ(KwimblyTest::readFile(dir.file("taken.mkv")), "precious");
		}
	}
}

namespace {

// Takes every 160x120 frame of a clip opened offline, or live through the
// pipe protocol from an open file; its audio is decoded for the recorder
// given, else left out.
DrainedFrames drainClip(const std::string &path, bool live, AudioRecorder *recorder) {
	Status status(live);
	int file = open(path.c_str(), O_RDONLY);
	EXPECT_GE(file, 0) << path;
	DrainedFrames frames;
	{
		FFmpegDriver driver(&status, frameServerStandIn(), live, false);
		if(recorder != nullptr) {
			driver.registerAudioFrameCallback(recorder->registration());
		}
		openVideo(driver, live ? "pipe:" + std::to_string(file) : path, recorder != nullptr);
		driver.rollWorkerThreads();
		frames = drainFrames(driver, 160, 120);
	}
	close(file);
	return frames;
}

} // namespace

// Live inputs come as streams: each clip is read through the pipe protocol
// from an open file, so that nothing can seek back over what was probed.
// The short probe of low-latency mode reads one packet: it learns neither the
// audio's parameters in MPEG-TS nor the input's start time in Matroska, and
// what it read must still reach the decoders. The frames start where the
// same clip read offline puts them: MPEG-TS sends the audio that starts
// before the video (AAC's priming) after the video's first packet, and the
// probe of Matroska gives the start of the first packet it reads (an Opus
// packet that holds the encoder's pre-skip) to every stream.
TEST_F(FFmpegDriverMedia, LowLatencyOpensStreamsWithTheirAudioAndFirstFrame) {
	struct Case {
		const char *name;
		std::string clipName;
	};
	const std::vector<Case> cases = {
		{"MPEG-TS with AAC and B-frames", "aac.ts"},
		{"Matroska with PCM", "pcm.mkv"},
		{"Matroska with Opus", "opus.mkv"},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::map<int64_t, double> offlineStarts;
		for(const FrameTimestamps &timestamps : drainClip(clip(c.clipName), false, nullptr).timestamps) {
			offlineStarts[timestamps.frameNumber] = timestamps.startTimestamp;
		}
		ASSERT_EQ(offlineStarts.size(), 50u);
		LogCapture capture(LOG_SEVERITY_DEBUG4);
		AudioRecorder recorder(AV_CH_LAYOUT_MONO, 1, 16000);
		Status status(true);
		int file = open(clip(c.clipName).c_str(), O_RDONLY);
		ASSERT_GE(file, 0);
		DrainedFrames frames;
		bool audioPresent = false;
		{
			FFmpegDriver driver(&status, frameServerStandIn(), true, false);
			driver.registerAudioFrameCallback(recorder.registration());
			openVideo(driver, "pipe:" + std::to_string(file), true);
			audioPresent = driver.getIsAudioInputPresent();
			driver.rollWorkerThreads();
			frames = drainFrames(driver, 160, 120);
		}
		close(file);

		std::string log = capture.contents();
		EXPECT_TRUE(audioPresent);
		EXPECT_TRUE(frames.finished);
		EXPECT_FALSE(status.getEmergency());
		EXPECT_EQ(countOf(log, "Error decoding video frame"), 0u);
		char firstFrame[128];
		snprintf(firstFrame, sizeof(firstFrame), "DEBUG4: FFmpegDriver: Inserted a VideoFrame with timestamps: %.4lf - (estimated) %.4lf", offlineStarts[1], offlineStarts[1] + 0.04);
		EXPECT_NE(log.find(firstFrame), std::string::npos) << firstFrame;
		// Frames taken too late may be dropped, but the numbers count every
		// decoded frame from the first, and the last is never dropped.
		ASSERT_FALSE(frames.timestamps.empty());
		for(const FrameTimestamps &timestamps : frames.timestamps) {
			EXPECT_NEAR(timestamps.startTimestamp, offlineStarts[timestamps.frameNumber], 0.0001) << "frame " << timestamps.frameNumber;
		}
		EXPECT_EQ(frames.timestamps.back().frameNumber, 50);
		EXPECT_EQ(recorder.drainedCount, 1);
		EXPECT_NEAR((double)recorder.samples, 2.0 * 16000, 0.05 * 2.0 * 16000);
		EXPECT_EQ(log.find("bad frame durations within the AUDIO stream"), std::string::npos);
		EXPECT_NE(log.find("NOTICE: FFmpegDriver: avformat_open_input() rejected 2 option(s)!"), std::string::npos);
		// The capture devices' options; the others are the demuxers' own.
		EXPECT_NE(log.find("NOTICE: FFmpegDriver: Dictionary: fragment_size,512;timestamps,mono2abs"), std::string::npos);
	}
}

// AAC's first frame is its encoder's priming, which MP4 marks for the decoder
// to skip and AVI cannot: the decoder's first frame is left out, live (where
// the short probe has not told the frame's length) as offline, and the audio
// and the frames (with B-frames here) start together at the input's start.
TEST_F(FFmpegDriverMedia, AviAudioStartsAfterItsPrimingLiveAsOffline) {
	for(bool live : {false, true}) {
		SCOPED_TRACE(live ? "live, through a pipe" : "offline");
		AudioRecorder recorder(AV_CH_LAYOUT_MONO, 1, 44100);
		DrainedFrames frames = drainClip(clip("aac.avi"), live, &recorder);
		ASSERT_TRUE(frames.finished);
		ASSERT_EQ(frames.timestamps.size(), 50u);
		for(const FrameTimestamps &timestamps : frames.timestamps) {
			EXPECT_NEAR(timestamps.startTimestamp, (timestamps.frameNumber - 1) / 25.0, 0.001);
		}
		EXPECT_NEAR(recorder.firstTimestamp, 0.0, 1e-6);
		// The sine from its first sample on: the priming would come first, and
		// more than a frame's worth of samples.
		ASSERT_GE(recorder.pcm.size(), 1024u);
		double firstFrameRms = 0.0;
		for(size_t at = 0; at < 1024; at++) {
			firstFrameRms += (double)recorder.pcm[at] * recorder.pcm[at] / 1024;
		}
		EXPECT_GT(std::sqrt(firstFrameRms), 0.5 * recorder.channelRms(0));
		// The encoder fills its last frame up.
		EXPECT_GE(recorder.samples, 2 * 44100);
		EXPECT_LT(recorder.samples, 2 * 44100 + 1024);
	}
}

// AVI's writer moves an encoder's video later by the MP3's priming, rounded up
// to whole frames, and stores its first packet a frame early: the frames
// start where the priming ends, as the encoder had them, whether the audio is
// decoded or not, offline and live.
TEST_F(FFmpegDriverMedia, AviFramesStartWhereTheirAudiosPrimingEnds) {
	struct Case {
		const char *name;
		bool live, audioDecoded;
	};
	const std::vector<Case> cases = {
		{"offline", false, true},
		{"offline, the audio left out", false, false},
		{"live, through a pipe", true, true},
	};
	const double primingEnd = 1105.0 / 16000.0;
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AudioRecorder recorder(AV_CH_LAYOUT_MONO, 1, 16000);
		DrainedFrames frames = drainClip(clip("mp3.avi"), c.live, c.audioDecoded ? &recorder : nullptr);
		ASSERT_TRUE(frames.finished);
		ASSERT_EQ(frames.timestamps.size(), 50u);
		for(const FrameTimestamps &timestamps : frames.timestamps) {
			EXPECT_NEAR(timestamps.startTimestamp, primingEnd + (timestamps.frameNumber - 1) / 25.0, 0.001) << "frame " << timestamps.frameNumber;
		}
	}
}

namespace {

// Raw frames of 160x120 in 4:2:0, written into a pipe one batch at a time.
class RawVideoPipe {
public:
	RawVideoPipe() {
		signal(SIGPIPE, SIG_IGN);
		if(pipe(ends) != 0) {
			throw std::runtime_error("pipe() failed");
		}
	}

	~RawVideoPipe() {
		closeWriting();
		close(ends[0]);
	}

	std::string url() const { return "pipe:" + std::to_string(ends[0]); }

	bool writeFrames(int count) {
		std::string frame(160 * 120 * 3 / 2, '\x40');
		for(int i = 0; i < count; i++) {
			if(!writeAll(ends[1], frame.data(), frame.size())) {
				return false;
			}
		}
		return true;
	}

	void closeWriting() {
		if(ends[1] >= 0) {
			close(ends[1]);
			ends[1] = -1;
		}
	}

private:
	int ends[2];
};

// Declared after the driver, so that a failed assertion cannot leave the
// driver joining a demuxer that waits for input.
struct InputEndsAtScopeExit {
	RawVideoPipe &input;
	~InputEndsAtScopeExit() { input.closeWriting(); }
};

} // namespace

// A frame that the capture thread leaves waiting for longer than a tenth of a
// second is dropped when a newer one comes; the newest is never dropped.
TEST_F(FFmpegDriverMedia, LowLatencyDropsAFrameThatWaitedTooLong) {
	LogCapture capture(LOG_SEVERITY_DEBUG4);
	Status status(true);
	RawVideoPipe input;
	ASSERT_TRUE(input.writeFrames(1));
	std::vector<int64_t> taken;
	{
		FFmpegDriver driver(&status, frameServerStandIn(), true, false);
		InputEndsAtScopeExit inputEnds{input};
		driver.openInputMedia(input.url(), AVMEDIA_TYPE_VIDEO, "rawvideo", "160x120", "", "25", "", "", false);
		driver.rollWorkerThreads();
		ASSERT_TRUE(waitFor([&] { return capture.contents().find("Inserted a VideoFrame with timestamps: 0.0000") != std::string::npos; }, 60));
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		ASSERT_TRUE(input.writeFrames(2));
		input.closeWriting();
		ASSERT_TRUE(waitFor([&] { return capture.contents().find("VIDEO Demuxer Thread quitting...") != std::string::npos; }, 60));
		for(const FrameTimestamps &timestamps : drainFrames(driver, 160, 120).timestamps) {
			taken.push_back(timestamps.frameNumber);
		}
	}
	std::string log = capture.contents();
	ASSERT_FALSE(taken.empty());
	EXPECT_GT(taken.front(), 1);
	EXPECT_EQ(taken.back(), 3);
	size_t dropped = countOf(log, "INFO: FFmpegDriver: Dropped 1 frame(s)!") + 2 * countOf(log, "INFO: FFmpegDriver: Dropped 2 frame(s)!");
	EXPECT_EQ(taken.size() + dropped, 3u);
}

TEST_F(FFmpegDriverMedia, PausedDemuxerReadsNothingUntilResumed) {
	LogCapture capture(LOG_SEVERITY_INFO);
	Status status(false);
	status.setIsPaused(true);
	FFmpegDriver driver(&status, frameServerStandIn(), false, false);
	openVideo(driver, clip("pcm.mkv"), true);
	driver.rollWorkerThreads();
	SDL_Delay(300);
	VideoFrame frame;
	EXPECT_TRUE(driver.pollForNextVideoFrame(&frame));
	EXPECT_FALSE(frame.valid);
	status.setIsPaused(false);
	EXPECT_EQ(drainFrames(driver, 160, 120).timestamps.size(), 50u);
}

// Every frame buffer held by the capture side: the demuxer waits, resumes
// when one comes back, and still ends on quit and on an emergency stop.
TEST_F(FFmpegDriverMedia, DemuxerWaitsForFreeBuffersAndStillStops) {
	for(bool emergency : {false, true}) {
		SCOPED_TRACE(emergency ? "emergency stop" : "quit");
		LogCapture capture(LOG_SEVERITY_DEBUG1);
		Status status(false);
		FFmpegDriver driver(&status, frameServerStandIn(), false, false);
		openVideo(driver, clip("long.mkv"), true);
		driver.rollWorkerThreads();

		std::deque<VideoFrame> held;
		auto blockedWarnings = [&] { return countOf(capture.contents(), "VIDEO Demuxer Thread is BLOCKED"); };

		ASSERT_TRUE(holdFramesUntil(driver, held, 60));
		ASSERT_TRUE(waitFor([&] { return blockedWarnings() == 1; }, 120));
		driver.releaseVideoFrame(held.front());
		held.pop_front();
		ASSERT_TRUE(holdFramesUntil(driver, held, 60));
		EXPECT_EQ(held.back().frameTimestamps.frameNumber, 61);
		ASSERT_TRUE(waitFor([&] { return blockedWarnings() == 2; }, 120));

		if(emergency) {
			status.setEmergency();
		} else {
			status.setIsRunning(false);
		}
		EXPECT_TRUE(waitFor([&] {
			VideoFrame frame;
			return !driver.pollForNextVideoFrame(&frame) && !frame.valid;
		}, 120));
		if(emergency) {
			EXPECT_NE(capture.contents().find("VIDEO Demuxer thread honoring emergency stop."), std::string::npos);
		}
		for(VideoFrame &frame : held) {
			driver.releaseVideoFrame(frame);
		}
	}
}

// Offline, a stop before the end of the input still hands out every frame
// whose packet went into the output video, those the decoder holds back
// (reordered frames) included, and the output's audio is read on until it
// covers the last frame. Here every frame buffer is held when the run stops,
// so the demuxer is waiting well before the end of the clip.
TEST_F(FFmpegDriverMedia, StopHandsOutEveryFrameWhosePacketIsInTheOutput) {
	TemporaryDirectory dir;
	std::string output = dir.file("stopped.mkv");
	LogCapture capture(LOG_SEVERITY_INFO);
	Status status(false);
	size_t framesHandedOut = 0;
	{
		FFmpegDriver driver(&status, frameServerStandIn(), false, false);
		openVideo(driver, clip("bframes_long.mp4"), true);
		driver.openOutputMedia(output);
		driver.rollWorkerThreads();
		std::deque<VideoFrame> held;
		ASSERT_TRUE(holdFramesUntil(driver, held, 60));
		ASSERT_TRUE(waitFor([&] { return countOf(capture.contents(), "VIDEO Demuxer Thread is BLOCKED") == 1; }, 120));
		status.setIsRunning(false);
		for(VideoFrame &frame : held) {
			driver.releaseVideoFrame(frame);
		}
		DrainedFrames rest = drainFrames(driver, 160, 120);
		ASSERT_TRUE(rest.finished);
		framesHandedOut = held.size() + rest.timestamps.size();
		EXPECT_GT(rest.timestamps.size(), 0u) << "the decoder held frames back when the run stopped";
	}
	EXPECT_LT(framesHandedOut, 250u) << "the run stopped before the end of the clip";
	StreamCounts counts = countFramesAndPackets(output);
	EXPECT_EQ(counts.errors, "");
	EXPECT_EQ(counts.videoFrames, (long)framesHandedOut);
	PacketEnds ends = lastPacketEnds(output);
	EXPECT_GE(ends.audio, ends.video - 0.001) << "the audio covers every frame";
	EXPECT_FALSE(status.getEmergency());
}

// An output video that got nothing is only a header that no player opens.
TEST_F(FFmpegDriverMedia, StopBeforeAnythingIsReadLeavesNoOutputFile) {
	TemporaryDirectory dir;
	std::string output = dir.file("empty.mkv");
	LogCapture capture(LOG_SEVERITY_INFO);
	Status status(false);
	{
		FFmpegDriver driver(&status, frameServerStandIn(), false, false);
		openVideo(driver, clip("pcm.mkv"), true);
		driver.openOutputMedia(output);
		ASSERT_TRUE(Utilities::fileSystemEntryExists(output));
		status.setIsRunning(false);
		driver.rollWorkerThreads();
		EXPECT_EQ(drainFrames(driver, 160, 120).timestamps.size(), 0u);
	}
	EXPECT_FALSE(Utilities::fileSystemEntryExists(output));
	EXPECT_NE(capture.contents().find("NOTICE: FFmpegDriver: Removed the output video file " + output + ": the run ended before anything was written to it."), std::string::npos);
}

// The demuxer reads the audio of the video's own input from the same
// container: while every frame buffer is in use, that read must not decode a
// video packet into a new buffer, or the buffers grow with the input's length.
TEST_F(FFmpegDriverMedia, FrameBuffersStayAtTheirCountWhileTheCaptureLags) {
	LogCapture capture(LOG_SEVERITY_NOTICE);
	Status status(false);
	FFmpegDriver driver(&status, frameServerStandIn(), false, false);
	openVideo(driver, clip("sparse-audio.mkv"), true);
	driver.rollWorkerThreads();

	std::deque<VideoFrame> held;
	ASSERT_TRUE(holdFramesUntil(driver, held, 60));
	// The capture hands one buffer back at a time, as it does while it waits
	// for room in the frame store.
	for(int cycle = 0; cycle < 300; cycle++) {
		driver.releaseVideoFrame(held.front());
		held.pop_front();
		ASSERT_TRUE(holdFramesUntil(driver, held, 60)) << "cycle " << cycle;
	}
	EXPECT_EQ(held.back().frameTimestamps.frameNumber, 360) << "no frame is lost";
	EXPECT_EQ(countOf(capture.contents(), "Out of spare frames in the video frame buffer!"), 0u);

	for(VideoFrame &frame : held) {
		driver.releaseVideoFrame(frame);
	}
	status.setIsRunning(false);
	EXPECT_TRUE(waitFor([&] {
		VideoFrame frame;
		return !driver.pollForNextVideoFrame(&frame) && !frame.valid;
	}, 120));
}

TEST_F(FFmpegDriverMedia, NoAudioCallbackAfterStopAudioCallbacksNow) {
	LogCapture capture(LOG_SEVERITY_INFO);
	AudioRecorder recorder(AV_CH_LAYOUT_MONO, 1, 16000);
	Status status(false);
	{
		FFmpegDriver driver(&status, frameServerStandIn(), false, false);
		driver.registerAudioFrameCallback(recorder.registration());
		openVideo(driver, clip("pcm.mkv"), true);
		driver.stopAudioCallbacksNow();
		driver.rollWorkerThreads();
		EXPECT_EQ(drainFrames(driver, 160, 120).timestamps.size(), 50u);
	}
	EXPECT_EQ(recorder.callbacks, 0);
	EXPECT_EQ(recorder.drainedCount, 0);
}

// Standard input stalls for longer than the lock time-out while the capture
// side keeps polling: the run goes on as if nothing happened.
TEST_F(FFmpegDriverMedia, ReadsStandardInputThatStallsMidway) {
	std::string data = KwimblyTest::readFile(clip("long.mkv"));
	ASSERT_GT(data.size(), 100000u);
	signal(SIGPIPE, SIG_IGN);
	int savedStandardInput = dup(0);
	int pipeEnds[2];
	ASSERT_EQ(pipe(pipeEnds), 0);
	ASSERT_EQ(dup2(pipeEnds[0], 0), 0);
	close(pipeEnds[0]);

	std::promise<void> rolled;
	std::thread writer([&, rolledFuture = rolled.get_future()] {
		size_t firstPart = data.size() * 6 / 10;
		if(writeAll(pipeEnds[1], data.data(), firstPart)) {
			rolledFuture.wait_for(std::chrono::seconds(30));
			std::this_thread::sleep_for(std::chrono::milliseconds(4500));
			writeAll(pipeEnds[1], data.data() + firstPart, data.size() - firstPart);
		}
		close(pipeEnds[1]);
	});

	LogCapture capture(LOG_SEVERITY_INFO);
	AudioRecorder recorder(AV_CH_LAYOUT_MONO, 1, 16000);
	Status status(false);
	DrainedFrames frames;
	std::string failure;
	try {
		FFmpegDriver driver(&status, frameServerStandIn(), false, false);
		driver.registerAudioFrameCallback(recorder.registration());
		openVideo(driver, "pipe:0", true);
		driver.rollWorkerThreads();
		rolled.set_value();
		frames = drainFrames(driver, 160, 120);
	} catch(std::exception &exception) {
		failure = exception.what();
	}
	dup2(savedStandardInput, 0);
	close(savedStandardInput);
	writer.join();

	EXPECT_EQ(failure, "");
	EXPECT_FALSE(status.getEmergency());
	EXPECT_EQ(frames.timestamps.size(), 250u);
	EXPECT_EQ(recorder.drainedCount, 1);
	EXPECT_NEAR((double)recorder.samples, 10.0 * 16000, 0.03 * 10.0 * 16000);
	EXPECT_EQ(capture.contents().find("timed out"), std::string::npos);
}

namespace {

// The mean level (0 to 255) of each quarter of a frame: top left, top right,
// bottom left, bottom right.
std::vector<double> quadrantLevels(const cv::Mat &frame) {
	int halfWidth = frame.cols / 2, halfHeight = frame.rows / 2;
	std::vector<double> levels;
	for(const cv::Rect &quarter : {cv::Rect(0, 0, halfWidth, halfHeight), cv::Rect(halfWidth, 0, frame.cols - halfWidth, halfHeight), cv::Rect(0, halfHeight, halfWidth, frame.rows - halfHeight), cv::Rect(halfWidth, halfHeight, frame.cols - halfWidth, frame.rows - halfHeight)}) {
		cv::Scalar mean = cv::mean(frame(quarter));
		levels.push_back((mean[0] + mean[1] + mean[2]) / 3.0);
	}
	return levels;
}

struct PictureCheck {
	size_t frames = 0;
	size_t wrongSize = 0;
	size_t wrongPicture = 0;
	std::string firstWrong;
	bool finished = false;
};

// Compares each frame with the size and the quarter levels given, until the
// demuxers have ended.
PictureCheck checkPictures(FFmpegDriver &driver, cv::Size size, const std::vector<double> &levels) {
	PictureCheck check;
	check.finished = takeEveryFrame(driver, [&](const VideoFrame &frame) {
		check.frames++;
		std::ostringstream seen;
		seen << "frame " << frame.frameTimestamps.frameNumber << ": <" << frame.frameCV.cols << "x" << frame.frameCV.rows << ">";
		bool wrong = false;
		if(frame.frameCV.size() != size) {
			check.wrongSize++;
			wrong = true;
		} else {
			std::vector<double> seenLevels = quadrantLevels(frame.frameCV);
			for(size_t i = 0; i < levels.size(); i++) {
				seen << " " << (int)seenLevels[i];
				wrong = wrong || std::fabs(seenLevels[i] - levels[i]) > 20.0;
			}
			check.wrongPicture += wrong ? 1 : 0;
		}
		if(wrong && check.firstWrong.empty()) {
			check.firstWrong = seen.str();
		}
	});
	return check;
}

std::string rotationOf(const std::string &path) {
	return runCommand("ffprobe -v error -select_streams v -show_entries stream_side_data=rotation -of csv=p=0 '" + path + "'").out;
}

} // namespace

// A phone stores its pictures turned and says, in the stream's display
// matrix, how a player shows them. Whichever way the frames come (their size
// known from the header or only from the first decoded frame, a size that
// changes midway), they reach the capture side as the player shows them, and
// the recording keeps the matrix. A matrix that no quarter turn or flip
// makes leaves the frames as stored.
TEST_F(FFmpegDriverMedia, FramesComeAsTheDisplayMatrixShowsThem) {
	const std::vector<double> upright = {255, 128, 0, 0};
	struct Case {
		const char *name;
		std::string clipName;
		bool lowLatencyPipe;
		cv::Size size;
		std::vector<double> levels;
		size_t frames;
		std::vector<std::string> expectedLog;
	};
	const std::vector<Case> cases = {
		{"a quarter turn", "turned90.mp4", false, {160, 120}, upright, 25,
			{"INFO: FFmpegDriver: The input video's display matrix shows its <120x160> pictures turned 90 degrees counterclockwise: its frames are turned so, to <160x120>."}},
		{"half a turn", "turned180.mp4", false, {160, 120}, upright, 25,
			{"INFO: FFmpegDriver: The input video's display matrix shows its <160x120> pictures turned 180 degrees: its frames are turned so, to <160x120>."}},
		{"a quarter turn, then half the size", "turned90-shrinking.mp4", false, {160, 120}, upright, 50,
			{"new [ width = 60, height = 80, format = yuv420p ]. Its frames go on at <160x120>"}},
		{"a quarter turn read through a pipe with a short probe", "turned90-audio-first.mp4", true, {160, 120}, upright, 0,
			{"The first decoded frame tells the video frame size <120x160> and pixel format yuv420p.", "its frames are turned so, to <160x120>."}},
		{"30 degrees: as stored", "turned30.mp4", false, {120, 160}, {0, 255, 0, 128}, 25,
			{"WARNING: FFmpegDriver: The input video's display matrix (a turn of 30.00 degrees counterclockwise) is not a quarter turn or a flip; its frames are taken as stored, not as a player shows them."}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string input = clip(c.clipName);
		TemporaryDirectory output;
		std::string recording = output.file("recording.mp4");
		LogCapture capture(LOG_SEVERITY_DEBUG1);
		Status status(c.lowLatencyPipe);
		int file = -1;
		if(c.lowLatencyPipe) {
			file = open(input.c_str(), O_RDONLY);
			ASSERT_GE(file, 0);
		}
		PictureCheck check;
		{
			FFmpegDriver driver(&status, frameServerStandIn(), c.lowLatencyPipe, false);
			openVideo(driver, c.lowLatencyPipe ? "pipe:" + std::to_string(file) : input, false);
			driver.openOutputMedia(recording);
			driver.rollWorkerThreads();
			check = checkPictures(driver, c.size, c.levels);
		}
		if(file >= 0) {
			close(file);
		}
		std::string log = capture.contents();
		EXPECT_TRUE(check.finished);
		EXPECT_FALSE(status.getEmergency());
		if(c.frames > 0) {
			EXPECT_EQ(check.frames, c.frames);
		} else {
			EXPECT_GT(check.frames, 0u) << "frames may be dropped, never all";
		}
		EXPECT_EQ(check.wrongSize, 0u) << check.firstWrong;
		EXPECT_EQ(check.wrongPicture, 0u) << check.firstWrong;
		for(const std::string &line : c.expectedLog) {
			EXPECT_EQ(countOf(log, line), 1u) << line;
		}
		EXPECT_EQ(rotationOf(recording), rotationOf(input)) << "the recording keeps the display matrix";
		EXPECT_NE(rotationOf(recording), "");
	}
}

TEST(FFmpegDriver, ListsLibraryOptionsOnRequest) {
	LogCapture capture(LOG_SEVERITY_INFO);
	Status status(false);
	FFmpegDriver driver(&status, frameServerStandIn(), false, true);
	EXPECT_NE(capture.contents().find("INFO: FFmpegDriver: - AVFormatContext AVOption: probesize ("), std::string::npos);
}

namespace {

struct FakeLogObject {
	const AVClass *avClass;
	void *parent;
};

const char *fakeParentName(void *) {
	return "FakeParent";
}

const char *fakeChildName(void *) {
	return "FakeChild";
}

std::string pointerText(void *pointer) {
	char text[64];
	snprintf(text, sizeof(text), "%p", pointer);
	return text;
}

} // namespace

class AVLibBridge : public ::testing::Test {
protected:
	void SetUp() override {
		driver.reset(new FFmpegDriver(&status, frameServerStandIn(), false, false));
	}

	void TearDown() override {
		driver.reset();
	}

	Status status{false};
	std::unique_ptr<FFmpegDriver> driver;
};

TEST_F(AVLibBridge, MapsLibraryLevelsToSeverities) {
	struct LevelCase {
		int level;
		const char *severity;
	};
	std::vector<LevelCase> cases = {
		{AV_LOG_PANIC, "ALERT"}, {7, "ALERT"}, {AV_LOG_FATAL, "CRITICAL"}, {AV_LOG_ERROR, "ERROR"}, {23, "ERROR"},
		{AV_LOG_WARNING, "WARNING"}, {AV_LOG_INFO, "INFO"}, {AV_LOG_VERBOSE, NULL}, {AV_LOG_DEBUG, NULL},
		{AV_LOG_TRACE, NULL}, {AV_LOG_QUIET, NULL}, {33, NULL},
	};
	LogCapture capture(LOG_SEVERITY_DEBUG4);
	for(const LevelCase &levelCase : cases) {
		av_log(NULL, levelCase.level, "bridge level %d\n", levelCase.level);
	}
	std::string log = capture.contents();
	for(const LevelCase &levelCase : cases) {
		std::string message = "AVLib: bridge level " + std::to_string(levelCase.level) + "\n";
		if(levelCase.severity != NULL) {
			EXPECT_NE(log.find(std::string(levelCase.severity) + ": " + message), std::string::npos) << levelCase.level;
		} else {
			EXPECT_EQ(log.find(message), std::string::npos) << levelCase.level;
		}
	}
}

TEST_F(AVLibBridge, PrefixesParentAndObjectNames) {
	AVClass parentClass = {};
	parentClass.class_name = "FakeParentClass";
	parentClass.item_name = fakeParentName;
	parentClass.version = LIBAVUTIL_VERSION_INT;
	AVClass childClass = parentClass;
	childClass.class_name = "FakeChildClass";
	childClass.item_name = fakeChildName;
	childClass.parent_log_context_offset = offsetof(FakeLogObject, parent);
	FakeLogObject parent = {&parentClass, NULL};
	FakeLogObject child = {&childClass, &parent};
	FakeLogObject orphan = {&childClass, NULL};

	LogCapture capture(LOG_SEVERITY_INFO);
	av_log(&child, AV_LOG_WARNING, "careful now\n");
	av_log(&orphan, AV_LOG_WARNING, "on its own\n");
	std::string log = capture.contents();
	EXPECT_NE(log.find("WARNING: AVLib: [FakeParent @ " + pointerText(&parent) + "] [FakeChild @ " + pointerText(&child) + "] careful now\n"), std::string::npos) << log;
	EXPECT_NE(log.find("WARNING: AVLib: [FakeChild @ " + pointerText(&orphan) + "] on its own\n"), std::string::npos) << log;
}

TEST_F(AVLibBridge, AssemblesFragmentsFlushesCutLinesAndHidesCredentials) {
	LogCapture capture(LOG_SEVERITY_INFO);
	av_log(NULL, AV_LOG_WARNING, "first half, ");
	av_log(NULL, AV_LOG_WARNING, "second half\n");
	av_log(NULL, AV_LOG_ERROR, "dangling fragment  ");
	av_log(NULL, AV_LOG_WARNING, "after the fragment\n");
	av_log(NULL, AV_LOG_WARNING, "%s\n", "100%s literal %d");
	av_log(NULL, AV_LOG_ERROR, "Opening 'rtsp://cam:hunter2@192.0.2.5/live' failed\n");
	FFmpegDriver::logAVWrapper(AV_LOG_INFO, "wrapper line\n");
	std::string log = capture.contents();

	EXPECT_NE(log.find("WARNING: AVLib: first half, second half\n"), std::string::npos);
	size_t unexpected = log.find("ERROR: AVLib: UNEXPECTED END OF AVLOG CONTENT!");
	size_t dangling = log.find("ERROR: AVLib: dangling fragment\n");
	size_t after = log.find("WARNING: AVLib: after the fragment\n");
	EXPECT_NE(unexpected, std::string::npos);
	EXPECT_LT(unexpected, dangling);
	EXPECT_LT(dangling, after);
	EXPECT_NE(after, std::string::npos);
	EXPECT_NE(log.find("WARNING: AVLib: 100%s literal %d\n"), std::string::npos);
	EXPECT_NE(log.find("Opening 'rtsp://***@192.0.2.5/live' failed"), std::string::npos);
	EXPECT_EQ(log.find("hunter2"), std::string::npos);
	EXPECT_NE(log.find("INFO: AVLib: wrapper line\n"), std::string::npos);
}

TEST_F(AVLibBridge, SuppressesRunsOfIdenticalLines) {
	LogCapture capture(LOG_SEVERITY_INFO);
	for(int i = 0; i < 250; i++) {
		av_log(NULL, AV_LOG_WARNING, "repeated line\n");
	}
	av_log(NULL, AV_LOG_WARNING, "different line\n");
	for(int i = 0; i < 3; i++) {
		av_log(NULL, AV_LOG_WARNING, "triple line\n");
	}
	av_log(NULL, AV_LOG_WARNING, "after the triple\n");
	std::string log = capture.contents();

	EXPECT_EQ(countOf(log, "AVLib: repeated line"), 3u);
	EXPECT_EQ(countOf(log, "INFO: AVLib: Suppressed duplicate log entry 100 times(s)."), 2u);
	size_t remainder = log.find("INFO: AVLib: Suppressed duplicate log entry 47 times(s).");
	EXPECT_NE(remainder, std::string::npos);
	EXPECT_LT(remainder, log.find("AVLib: different line"));
	EXPECT_EQ(countOf(log, "AVLib: triple line"), 1u);
	size_t two = log.find("INFO: AVLib: Suppressed duplicate log entry 2 times(s).");
	EXPECT_NE(two, std::string::npos);
	EXPECT_LT(two, log.find("AVLib: after the triple"));
}
