#include "AudioStartTrimmer.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

using Kwimbly::AudioStartTrimmer;

namespace {

// Sample n of channel c holds n + CHANNEL_STEP * c: what is left of a frame
// tells where each of its channels starts.
const int CHANNEL_STEP = 3000;

// A decoded frame of the given channels whose samples count up from
// firstSample.
AVFrame *makeFrame(AVSampleFormat format, int channels, int sampleRate, int samples, int firstSample) {
	AVFrame *frame = av_frame_alloc();
	frame->format = format;
	frame->sample_rate = sampleRate;
	frame->nb_samples = samples;
	av_channel_layout_default(&frame->ch_layout, channels);
	EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
	for(int i = 0; i < samples; i++) {
		for(int c = 0; c < channels; c++) {
			int16_t value = (int16_t)(firstSample + i + CHANNEL_STEP * c);
			if(format == AV_SAMPLE_FMT_S16) {
				((int16_t *)frame->extended_data[0])[channels * i + c] = value;
			} else {
				((float *)frame->extended_data[c])[i] = value;
			}
		}
	}
	return frame;
}

struct Taken {
	int samples;
	double timestamp;
	// Each channel's first sample, through the frame's data and, for
	// planar frames, through its extended data.
	std::vector<int> firstSamples, firstExtendedSamples;
};

AudioStartTrimmer::FrameTaker recordInto(std::vector<Taken> *taken) {
	return [taken](AVFrame *frame, double timestamp) {
		Taken piece = {frame->nb_samples, timestamp, {}, {}};
		int channels = frame->ch_layout.nb_channels;
		for(int c = 0; c < channels && frame->nb_samples > 0; c++) {
			if(frame->format == AV_SAMPLE_FMT_S16) {
				piece.firstSamples.push_back(((int16_t *)frame->data[0])[c]);
				piece.firstExtendedSamples.push_back(((int16_t *)frame->extended_data[0])[c]);
			} else {
				piece.firstSamples.push_back(c < AV_NUM_DATA_POINTERS ? (int)((float *)frame->data[c])[0] : (int)((float *)frame->extended_data[c])[0]);
				piece.firstExtendedSamples.push_back((int)((float *)frame->extended_data[c])[0]);
			}
		}
		taken->push_back(piece);
	};
}

std::vector<int> channelsStartingAt(int firstSample, int channels) {
	std::vector<int> samples;
	for(int c = 0; c < channels; c++) {
		samples.push_back(firstSample + CHANNEL_STEP * c);
	}
	return samples;
}

struct Layout {
	AVSampleFormat format;
	int channels;
};

// Accepts a frame of the given samples and start, and lets it go.
void accept(AudioStartTrimmer *trimmer, const Layout &layout, int sampleRate, int samples, int firstSample, double timestamp, std::optional<double> videoStart, std::vector<Taken> *taken) {
	AVFrame *frame = makeFrame(layout.format, layout.channels, sampleRate, samples, firstSample);
	trimmer->accept(frame, timestamp, videoStart, recordInto(taken));
	av_frame_free(&frame);
}

} // namespace

// MPEG-TS plays AAC's priming, 1024 samples, before the video, whose start
// it stores to 1/90000 s: 2090 units at 44.1 kHz, a tenth of a sample late.
// The audio held until the video's start is known then starts with the
// sample that the MP4 of the same take starts with; packed and planar alike.
TEST(AudioStartTrimmer, AudioBeforeTheVideoIsLeftOutToTheNearestInputSample) {
	const double videoStart = 2090.0 / 90000.0;
	// Frames of more than eight channels list their planes apart.
	for(Layout layout : {Layout{AV_SAMPLE_FMT_S16, 2}, Layout{AV_SAMPLE_FMT_FLTP, 2}, Layout{AV_SAMPLE_FMT_FLTP, 10}}) {
		SCOPED_TRACE(std::string(av_get_sample_fmt_name(layout.format)) + ", " + std::to_string(layout.channels) + " channels");
		AudioStartTrimmer trimmer;
		std::vector<Taken> taken;
		// Two frames decoded before the first picture: one wholly before the
		// video, one that straddles its start.
		accept(&trimmer, layout, 44100, 1000, 0, 0.0, std::nullopt, &taken);
		accept(&trimmer, layout, 44100, 1024, 1000, 1000.0 / 44100, std::nullopt, &taken);
		EXPECT_TRUE(taken.empty()) << "held until the video's start is known";
		EXPECT_TRUE(trimmer.getIsHolding());

		trimmer.release(videoStart, recordInto(&taken));
		EXPECT_FALSE(trimmer.getIsHolding());
		accept(&trimmer, layout, 44100, 1024, 2024, 2024.0 / 44100, videoStart, &taken);
		ASSERT_EQ(taken.size(), 2u);
		EXPECT_EQ(taken[0].samples, 1000);
		EXPECT_EQ(taken[0].firstSamples, channelsStartingAt(1024, layout.channels));
		EXPECT_EQ(taken[0].firstExtendedSamples, channelsStartingAt(1024, layout.channels));
		EXPECT_DOUBLE_EQ(taken[0].timestamp, 1024.0 / 44100);
		EXPECT_EQ(taken[1].samples, 1024) << "audio after the start is kept whole";
		EXPECT_EQ(taken[1].firstSamples, channelsStartingAt(2024, layout.channels));
		EXPECT_DOUBLE_EQ(taken[1].timestamp, 2024.0 / 44100);
	}
}

TEST(AudioStartTrimmer, SamplesBeforeTheStartAreCountedToTheNearest) {
	struct Case {
		double videoStart, timestamp;
		int sampleRate;
		int64_t before;
	};
	const std::vector<Case> cases = {
		{1.0, 2.0, 48000, 0},
		{1.0, 1.0, 48000, 0},
		{2090.0 / 90000.0, 0.0, 44100, 1024},
		// Matroska's millisecond: 23 ms of 1024 samples at 44.1 kHz.
		{0.023, 0.0, 44100, 1014},
		{1024.0 / 48000.0 - 0.4 / 48000.0, 0.0, 48000, 1024},
		{1024.0 / 48000.0 - 0.6 / 48000.0, 0.0, 48000, 1023},
	};
	for(const Case &c : cases) {
		EXPECT_EQ(AudioStartTrimmer::countSamplesBefore(c.videoStart, c.timestamp, c.sampleRate), c.before) << c.videoStart << " " << c.timestamp;
	}
}

// Audio long before the video is not the video's: of what waits for the
// video's start, only the newest minute is kept.
TEST(AudioStartTrimmer, HoldsAtMostAMinuteOfTheNewestAudio) {
	AudioStartTrimmer trimmer;
	std::vector<Taken> taken;
	const int second = 16000;
	for(int i = 0; i < 90; i++) {
		accept(&trimmer, Layout{AV_SAMPLE_FMT_S16, 1}, second, second, i, (double)i, std::nullopt, &taken);
	}
	trimmer.release(0.0, recordInto(&taken));
	ASSERT_EQ(taken.size(), 60u);
	EXPECT_EQ(taken.front().timestamp, 30.0);
	EXPECT_EQ(taken.back().timestamp, 89.0);
}
