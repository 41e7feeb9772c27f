#include "AudioStartTrimmer.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using Kwimbly::AudioStartTrimmer;

namespace {

// A decoded stereo frame whose samples count up from firstSample, the left
// channel's positive and the right one's negative, so that what is left of
// it tells where it starts.
AVFrame *makeFrame(AVSampleFormat format, int sampleRate, int samples, int firstSample) {
	AVFrame *frame = av_frame_alloc();
	frame->format = format;
	frame->sample_rate = sampleRate;
	frame->nb_samples = samples;
	av_channel_layout_default(&frame->ch_layout, 2);
	EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
	for(int i = 0; i < samples; i++) {
		int16_t left = (int16_t)(firstSample + i), right = (int16_t)-(firstSample + i);
		if(format == AV_SAMPLE_FMT_S16) {
			((int16_t *)frame->data[0])[2 * i] = left;
			((int16_t *)frame->data[0])[2 * i + 1] = right;
		} else {
			((float *)frame->extended_data[0])[i] = left;
			((float *)frame->extended_data[1])[i] = right;
		}
	}
	return frame;
}

struct Taken {
	int samples;
	double timestamp;
	int firstLeft, firstRight;
};

AudioStartTrimmer::FrameTaker recordInto(std::vector<Taken> *taken) {
	return [taken](AVFrame *frame, double timestamp) {
		Taken piece = {frame->nb_samples, timestamp, 0, 0};
		if(frame->nb_samples > 0) {
			if(frame->format == AV_SAMPLE_FMT_S16) {
				piece.firstLeft = ((int16_t *)frame->extended_data[0])[0];
				piece.firstRight = ((int16_t *)frame->extended_data[0])[1];
			} else {
				piece.firstLeft = (int)((float *)frame->extended_data[0])[0];
				piece.firstRight = (int)((float *)frame->extended_data[1])[0];
			}
		}
		taken->push_back(piece);
	};
}

// Accepts a frame of the given samples and start, and lets it go.
void accept(AudioStartTrimmer *trimmer, AVSampleFormat format, int sampleRate, int samples, int firstSample, double timestamp, const double *videoStart, std::vector<Taken> *taken) {
	AVFrame *frame = makeFrame(format, sampleRate, samples, firstSample);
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
	for(AVSampleFormat format : {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP}) {
		SCOPED_TRACE(av_get_sample_fmt_name(format));
		AudioStartTrimmer trimmer;
		std::vector<Taken> taken;
		// Two frames decoded before the first picture: one wholly before the
		// video, one that straddles its start.
		accept(&trimmer, format, 44100, 1000, 0, 0.0, NULL, &taken);
		accept(&trimmer, format, 44100, 1024, 1000, 1000.0 / 44100, NULL, &taken);
		EXPECT_TRUE(taken.empty()) << "held until the video's start is known";
		EXPECT_TRUE(trimmer.getIsHolding());

		trimmer.release(videoStart, recordInto(&taken));
		EXPECT_FALSE(trimmer.getIsHolding());
		accept(&trimmer, format, 44100, 1024, 2024, 2024.0 / 44100, &videoStart, &taken);
		ASSERT_EQ(taken.size(), 2u);
		EXPECT_EQ(taken[0].samples, 1000);
		EXPECT_EQ(taken[0].firstLeft, 1024);
		EXPECT_EQ(taken[0].firstRight, -1024);
		EXPECT_DOUBLE_EQ(taken[0].timestamp, 1024.0 / 44100);
		EXPECT_EQ(taken[1].samples, 1024) << "audio after the start is kept whole";
		EXPECT_EQ(taken[1].firstLeft, 2024);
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
		accept(&trimmer, AV_SAMPLE_FMT_S16, second, second, i, (double)i, NULL, &taken);
	}
	trimmer.release(0.0, recordInto(&taken));
	ASSERT_EQ(taken.size(), 60u);
	EXPECT_EQ(taken.front().timestamp, 30.0);
	EXPECT_EQ(taken.back().timestamp, 89.0);
}
