/*
 * Checks the shared sample clips and their JSON sidecars against the media itself, using ffmpeg,
 * ffprobe and sha256sum run as commands. sampleClips lists each clip's expectations, clipPath and
 * readSidecar find the clip and its "<clip>.json", and audioLevels turns a clip's audio into 20 ms
 * RMS windows. The first test checks each sidecar's checksum, frame count and pinned values. The
 * second checks that its speech intervals match where the audio is loud. The third checks that the
 * noisy clip has the clean clip's video and intervals, with quieter or louder background as its
 * sidecar states.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;
using KwimblyTest::CommandResult;
using KwimblyTest::TemporaryDirectory;
using KwimblyTest::readFile;
using KwimblyTest::runCommand;

namespace {

// The face tracker's and lip sync's tests compare against these sidecars, so
// each must belong to its clip, cover every frame, place speech where the
// audio is, and agree with the clip's pixels (the checks the generator ran).
struct SampleClip {
	std::string name;
	// Video frames ffprobe must count, and the length of every per-frame ground-truth array.
	int frames;
	// Length the 20 ms audio windows must add up to, within 0.05 s.
	double seconds;
	// RMS (of full scale) of a 20 ms window above which it holds sound, not
	// the clip's background.
	double soundLevel;
	// Keys under ground_truth_per_frame, each an array with one entry per frame.
	std::vector<std::string> perFrameKeys;
	// JSON pointers and the values they must hold within 1e-6; a trailing number indexes an array,
	// so /roll_deg_clockwise/45 is frame index 45.
	std::vector<std::pair<std::string, double>> expectedValues;
	// JSON pointers whose values must be strictly below the bound.
	std::vector<std::pair<std::string, double>> upperBounds;
};

// Builds a fresh list on each call; both tests loop over it.
std::vector<SampleClip> sampleClips() {
	return {
		{"talking_face.mp4", 270, 9.0, 0.01, {"roll_deg_clockwise", "zoom", "face_center_px", "face_size_px"},
			{{"/ground_truth_per_frame/roll_deg_clockwise/45", 2.0054}, {"/ground_truth_per_frame/roll_deg_clockwise/135", -2.0054},
			 {"/face_detection_check/frames_with_face", 270}, {"/rotation_fill_pixels_visible", 0}},
			{{"/face_detection_check/haar_center_vs_ground_truth_px/max", 10.0}}},
		// Its 20 ms windows of noise alone reach 0.0097 of full scale.
		{"talking_face_noisy.mp4", 270, 9.0, 0.02, {"roll_deg_clockwise", "zoom", "face_center_px", "face_size_px"},
			{{"/ground_truth_per_frame/roll_deg_clockwise/45", 2.0054}, {"/ground_truth_per_frame/roll_deg_clockwise/135", -2.0054},
			 {"/face_detection_check/frames_with_face", 270}, {"/rotation_fill_pixels_visible", 0}, {"/room_noise/rms_dbfs", -45.0}},
			{{"/face_detection_check/haar_center_vs_ground_truth_px/max", 10.0}}},
		{"yawpitch_astronaut.mp4", 240, 8.0, 0.01, {"yaw_deg", "pitch_deg", "roll_deg_clockwise"},
			{{"/ground_truth_per_frame/yaw_deg/30", 20.0}, {"/ground_truth_per_frame/yaw_deg/90", -20.0},
			 {"/ground_truth_per_frame/pitch_deg/150", 15.0}, {"/ground_truth_per_frame/pitch_deg/210", -15.0},
			 {"/camera/fx", 640.0}, {"/camera/cx", 320.0}, {"/camera/cy", 240.0}, {"/face_check/frames_with_face", 240}},
			{{"/pose_recovery_check/max_abs_err_deg/yaw", 1.5}, {"/pose_recovery_check/max_abs_err_deg/pitch", 1.5}}},
	};
}

std::string clipPath(const SampleClip &clip) {
	return KwimblyTest::sharedMediaDir() + "/" + clip.name;
}

json readSidecar(const SampleClip &clip) {
	return json::parse(readFile(clipPath(clip) + ".json"));
}

// sha256sum prints the digest, a space, then the path; with no space or newline the whole text
// comes back.
std::string firstWord(const std::string &text) {
	return text.substr(0, text.find_first_of(" \n"));
}

// RMS of each 20 ms window of the clip's audio as mono 16 kHz.
std::vector<double> audioLevels(const std::string &path) {
	TemporaryDirectory directory;
	std::string raw = directory.file("audio.s16");
	// Raw signed 16-bit little-endian mono at 16 kHz, with no header.
	CommandResult decode = runCommand("ffmpeg -v error -i '" + path + "' -f s16le -ac 1 -ar 16000 '" + raw + "'");
	EXPECT_EQ(decode.exitCode, 0) << decode.err;
	std::string bytes = readFile(raw);
	// An odd trailing byte is dropped by the integer division.
	std::vector<int16_t> samples(bytes.size() / sizeof(int16_t));
	memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int16_t));
	// 320 samples at 16 kHz are 20 ms.
	const size_t window = 320;
	std::vector<double> levels;
	// A trailing partial window is dropped: 9.0 s gives 144000 samples and exactly 450 windows.
	for(size_t start = 0; start + window <= samples.size(); start += window) {
		double sum = 0;
		for(size_t i = start; i < start + window; i++) {
			// Dividing by 32768 maps -32768 to -1.0, so a full-scale square wave has RMS 1.0.
			double value = samples[i] / 32768.0;
			sum += value * value;
		}
		levels.push_back(std::sqrt(sum / window));
	}
	return levels;
}

} // namespace

TEST(SampleMedia, SidecarsBelongToTheirClipsAndCoverEveryFrame) {
	for(const SampleClip &clip : sampleClips()) {
		SCOPED_TRACE(clip.name);
		json sidecar = readSidecar(clip);
		CommandResult checksum = runCommand("sha256sum '" + clipPath(clip) + "'");
		ASSERT_EQ(checksum.exitCode, 0) << checksum.err;
		EXPECT_EQ(sidecar.at("sha256").get<std::string>(), firstWord(checksum.out));

		// The expected line is width, height, frame rate, then nb_read_frames, which -count_frames
		// fills by decoding every frame.
		CommandResult probe = runCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height,r_frame_rate -of csv=p=0 '" + clipPath(clip) + "'");
		EXPECT_EQ(probe.out, "640,480,30/1," + std::to_string(clip.frames) + "\n") << probe.err;
		EXPECT_EQ(sidecar.at("frames").get<int>(), clip.frames);

		for(const std::string &key : clip.perFrameKeys) {
			EXPECT_EQ(sidecar.at("ground_truth_per_frame").at(key).size(), (size_t)clip.frames) << key;
		}
		for(const auto &[pointer, value] : clip.expectedValues) {
			// at() throws if the pointer leads nowhere; integers are read as doubles.
			EXPECT_NEAR(sidecar.at(json::json_pointer(pointer)).get<double>(), value, 1e-6) << pointer;
		}
		for(const auto &[pointer, bound] : clip.upperBounds) {
			EXPECT_LT(sidecar.at(json::json_pointer(pointer)).get<double>(), bound) << pointer;
		}
	}
}

TEST(SampleMedia, SpeechIntervalsAreWhereTheClipsAudioIs) {
	// The margin shrinks intervals for the loudness-inside check and widens them for the
	// silence-outside check, so windows near an edge are judged by neither.
	const double windowSeconds = 0.02, margin = 0.05;
	for(const SampleClip &clip : sampleClips()) {
		SCOPED_TRACE(clip.name);
		std::vector<std::pair<double, double>> intervals = readSidecar(clip).at("speech_intervals_s");
		// The later checks index intervals 0 and 1 directly.
		ASSERT_EQ(intervals.size(), 2u);
		std::vector<double> levels = audioLevels(clipPath(clip));
		// 450 windows × 0.02 s = 9.0 s.
		EXPECT_NEAR(levels.size() * windowSeconds, clip.seconds, 0.05);

		std::vector<int> loudInside(intervals.size(), 0), windowsInside(intervals.size(), 0);
		std::vector<double> loudOutside;
		for(size_t window = 0; window < levels.size(); window++) {
			double start = window * windowSeconds, end = start + windowSeconds;
			bool nearSpeech = false;
			for(size_t i = 0; i < intervals.size(); i++) {
				const auto &[speechStart, speechEnd] = intervals[i];
				// With interval [1.0, 3.0], windows starting at or after 1.05 s and ending by 2.95
				// s count as inside.
				if(start >= speechStart + margin && end <= speechEnd - margin) {
					windowsInside[i]++;
					// The comparison adds 1 when loud, 0 otherwise.
					loudInside[i] += levels[window] > clip.soundLevel;
				}
				// True if the window overlaps any interval widened by the margin.
				nearSpeech = nearSpeech || (end > speechStart - margin && start < speechEnd + margin);
			}
			if(!nearSpeech && levels[window] > clip.soundLevel) {
				loudOutside.push_back(start);
			}
		}
		EXPECT_EQ(loudOutside.size(), 0u) << "sound outside the speech, first at " << (loudOutside.empty() ? 0 : loudOutside[0]) << " s";
		for(size_t i = 0; i < intervals.size(); i++) {
			EXPECT_GT(intervals[i].second - intervals[i].first, 2.0) << "interval " << i;
			// At least three quarters of the inner windows must be loud.
			EXPECT_GE(loudInside[i], 0.75 * windowsInside[i]) << "interval " << i;
		}
		// The intervals are ordered, start after 0.2 s, don't overlap, and end at least 0.5 s
		// before the clip does.
		EXPECT_GT(intervals[0].first, 0.2);
		EXPECT_LT(intervals[0].second, intervals[1].first);
		EXPECT_LT(intervals[1].second, clip.seconds - 0.5);
	}
}

// The noisy talking clip must be the talking clip with room noise where the
// other has digital silence, or the talking clip's facts would not hold for it.
TEST(SampleMedia, NoisyTalkingClipIsTheTalkingClipWithRoomNoise) {
	const std::string clean = KwimblyTest::sharedMediaDir() + "/talking_face.mp4", noisy = KwimblyTest::sharedMediaDir() + "/talking_face_noisy.mp4";
	// Stream copy into the md5 muxer hashes the encoded video packets without re-encoding, so
	// equal hashes mean identical video.
	CommandResult cleanVideo = runCommand("ffmpeg -v error -i '" + clean + "' -map 0:v -c copy -f md5 -");
	CommandResult noisyVideo = runCommand("ffmpeg -v error -i '" + noisy + "' -map 0:v -c copy -f md5 -");
	ASSERT_EQ(cleanVideo.exitCode, 0) << cleanVideo.err;
	EXPECT_EQ(noisyVideo.out, cleanVideo.out) << noisyVideo.err;

	json cleanFacts = json::parse(readFile(clean + ".json")), noisyFacts = json::parse(readFile(noisy + ".json"));
	EXPECT_EQ(noisyFacts.at("speech_intervals_s"), cleanFacts.at("speech_intervals_s"));

	// The background well away from speech, as RMS in dB of full scale.
	auto backgroundDbfs = [](const std::string &path, const json &intervals) {
		// A 0.3 s clearance keeps speech onsets and tails out of the background.
		const double windowSeconds = 0.02, clearance = 0.3;
		std::vector<double> levels = audioLevels(path);
		double sumOfSquares = 0.0;
		int windows = 0;
		for(size_t window = 0; window < levels.size(); window++) {
			double start = window * windowSeconds, end = start + windowSeconds;
			bool nearSpeech = false;
			for(const json &interval : intervals) {
				// A window is excluded if it overlaps any interval widened by the clearance.
				nearSpeech = nearSpeech || (end > interval[0].get<double>() - clearance && start < interval[1].get<double>() + clearance);
			}
			if(!nearSpeech) {
				sumOfSquares += levels[window] * levels[window];
				windows++;
			}
		}
		EXPECT_GT(windows, 50);
		// Mean power over the kept windows in decibels, so RMS 0.01 gives -40 dBFS; digital
		// silence gives log10(0), negative infinity, which still meets the -80 bound.
		return 10.0 * std::log10(sumOfSquares / windows);
	};
	EXPECT_LT(backgroundDbfs(clean, cleanFacts.at("speech_intervals_s")), -80.0);
	// Within 1.5 dB of the room noise level the noisy sidecar states.
	EXPECT_NEAR(backgroundDbfs(noisy, noisyFacts.at("speech_intervals_s")), noisyFacts.at("room_noise").at("rms_dbfs").get<double>(), 1.5);
}
