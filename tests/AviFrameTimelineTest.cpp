#include "AviFrameTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

using Kwimbly::AviAudioPriming;
using Kwimbly::AviFrameTimeline;
using Kwimbly::VideoFrame;

namespace {

const AVRational HALF_FRAME_TICKS = {1, 60};
const AVRational FRAME_TICKS = {1, 30};
// AAC's priming frame at 16 kHz, which the program skips, and MP3's, which it
// plays.
const AviAudioPriming AAC_PRIMING = {1024.0 / 16000.0, 1024.0 / 16000.0};
const AviAudioPriming MP3_PRIMING = {1105.0 / 16000.0, 0.0};

VideoFrame frameNumbered(int64_t frameNumber) {
	VideoFrame frame = {};
	frame.valid = true;
	frame.frameTimestamps = {0.0, 1.0 / 60.0, frameNumber};
	return frame;
}

struct Placed {
	int64_t frameNumber;
	double start, end;
	bool operator==(const Placed &other) const { return frameNumber == other.frameNumber && std::abs(start - other.start) < 1e-9 && std::abs(end - other.end) < 1e-9; }
};

std::ostream &operator<<(std::ostream &stream, const Placed &placed) {
	return stream << "#" << placed.frameNumber << " " << placed.start << "-" << placed.end;
}

void collect(const std::vector<VideoFrame> &frames, std::vector<Placed> *placed) {
	for(const VideoFrame &frame : frames) {
		placed->push_back({frame.frameTimestamps.frameNumber, frame.frameTimestamps.startTimestamp, frame.frameTimestamps.estimatedEndTimestamp});
	}
}

struct Stream {
	AVRational timeBase;
	// As the file's index tells it; 0 for a pipe.
	int64_t frameStepTicks;
	std::vector<int64_t> decodingTicks;
	// Frames the decoder holds back to reorder them: it gives the frame of a
	// packet once it has taken that many more, and the rest when drained.
	int delay;
	AviAudioPriming priming;
	// Packets whose frame the decoder never gives.
	std::set<size_t> undecodable;
};

std::vector<Placed> play(bool holdFramesBack, const Stream &stream) {
	AviFrameTimeline timeline(holdFramesBack, stream.frameStepTicks, stream.timeBase, stream.priming);
	std::vector<Placed> placed;
	int64_t frameNumber = 0;
	auto decode = [&](size_t packet) {
		if(stream.undecodable.count(packet) == 0) {
			collect(timeline.place(frameNumbered(++frameNumber)), &placed);
		}
	};
	const std::vector<int64_t> &ticks = stream.decodingTicks;
	for(size_t sent = 0; sent < ticks.size(); sent++) {
		timeline.noteDecodingTimestamp(ticks[sent], stream.delay);
		if(sent >= (size_t)stream.delay) {
			decode(sent - stream.delay);
		}
	}
	for(size_t packet = ticks.size() - std::min(ticks.size(), (size_t)stream.delay); packet < ticks.size(); packet++) {
		decode(packet);
	}
	collect(timeline.finish(), &placed);
	return placed;
}

// Frames one 30th of a second apart from the start given, each lasting
// until the next.
std::vector<Placed> everyFrameFrom(double start, int frames) {
	std::vector<Placed> placed;
	for(int at = 0; at < frames; at++) {
		placed.push_back({at + 1, start + at / 30.0, start + (at + 1) / 30.0});
	}
	return placed;
}

} // namespace

// A frame starts at the decoding time of the packet that gets it out of the
// decoder, as players show it. The writer's own moves are taken back: the
// reordering delay it starts the video later by (an MP4 copied in: the
// frames keep the MP4's times, AAC's skipped priming included), and the
// audio's priming it rounds up to whole ticks, storing the first packet at
// tick 0 (what encoders write). The first frame comes where the audio's
// priming ends, as encoders have it, and as a Matroska file copied in holds
// it to the tick. A frame the decoder never gives moves no other. Each frame
// lasts until the next one starts, the last as long as the one before it;
// live input holds nothing back, and a frame lasts as long as the one before
// it.
TEST(AviFrameTimeline, PlacesFramesWhereTheyAreShown) {
	const double tick = 1.0 / 60.0, mp3Start = MP3_PRIMING.seconds;
	struct Case {
		const char *name;
		bool holdFramesBack;
		Stream stream;
		std::vector<Placed> placed;
	};
	std::vector<Case> cases = {
		{"an MP4 with B-frames and AAC copied in", true, {HALF_FRAME_TICKS, 2, {0, 2, 4, 6, 8}, 2, AAC_PRIMING, {}}, everyFrameFrom(0.0, 5)},
		{"B-frames and PCM copied in", true, {HALF_FRAME_TICKS, 2, {0, 2, 4, 6, 8}, 2, {}, {}}, everyFrameFrom(0.0, 5)},
		{"B-frames and MP3 as encoders write them", true, {FRAME_TICKS, 1, {0, 2, 3, 4, 5}, 2, MP3_PRIMING, {}}, everyFrameFrom(mp3Start, 5)},
		{"MPEG-4 Part 2 with B-frames and MP3", true, {FRAME_TICKS, 1, {0, 3, 4, 5, 6}, 1, MP3_PRIMING, {}}, everyFrameFrom(mp3Start, 5)},
		{"MJPEG and MP3 through a pipe", true, {FRAME_TICKS, 0, {0, 4, 5, 6}, 0, MP3_PRIMING, {}}, everyFrameFrom(mp3Start, 4)},
		{"MJPEG and AAC copied in through a pipe", true, {HALF_FRAME_TICKS, 0, {0, 6, 8, 10}, 0, AAC_PRIMING, {}}, everyFrameFrom(0.0, 4)},
		{"a Matroska file copied in, its times rounded to the tick", true, {HALF_FRAME_TICKS, 2, {0, 2, 4, 6}, 2, MP3_PRIMING, {}}, everyFrameFrom(mp3Start, 4)},
		{"a variable frame rate", true, {HALF_FRAME_TICKS, 2, {0, 2, 6, 7}, 0, {}, {}},
			{{1, 0, 2 * tick}, {2, 2 * tick, 6 * tick}, {3, 6 * tick, 7 * tick}, {4, 7 * tick, 8 * tick}}},
		{"a single frame", true, {HALF_FRAME_TICKS, 2, {0}, 0, {}, {}}, everyFrameFrom(0.0, 1)},
		{"live input", false, {HALF_FRAME_TICKS, 0, {0, 2, 4, 8, 9}, 0, {}, {}},
			{{1, 0, 2 * tick}, {2, 2 * tick, 4 * tick}, {3, 4 * tick, 6 * tick}, {4, 8 * tick, 12 * tick}, {5, 9 * tick, 10 * tick}}},
		{"live B-frames and MP3", false, {FRAME_TICKS, 0, {0, 2, 3, 4, 5}, 2, MP3_PRIMING, {}}, everyFrameFrom(mp3Start, 5)},
		{"a first key frame the decoder cannot use, and a damaged frame", true, {HALF_FRAME_TICKS, 2, {0, 2, 4, 6, 8, 10, 12, 14}, 2, {}, {0, 3}},
			{{1, 2 * tick, 4 * tick}, {2, 4 * tick, 8 * tick}, {3, 8 * tick, 10 * tick}, {4, 10 * tick, 12 * tick}, {5, 12 * tick, 14 * tick}, {6, 14 * tick, 16 * tick}}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(play(c.holdFramesBack, c.stream), c.placed);
	}
}

// The show times that a recording into another container stores each packet
// at are known once the first packets have told the start.
TEST(AviFrameTimeline, TellsWhereEachPacketIsShown) {
	AviFrameTimeline timeline(true, 0, FRAME_TICKS, MP3_PRIMING);
	timeline.noteDecodingTimestamp(0, 0);
	timeline.noteDecodingTimestamp(4, 0);
	EXPECT_FALSE(timeline.getShowTimes().has_value());
	timeline.noteDecodingTimestamp(5, 0);
	std::optional<Kwimbly::AviShowTimes> showTimes = timeline.getShowTimes();
	ASSERT_TRUE(showTimes.has_value());
	EXPECT_NEAR(showTimes->getShowTime(0), MP3_PRIMING.seconds, 1e-9);
	EXPECT_NEAR(showTimes->getShowTime(4), MP3_PRIMING.seconds + 1 / 30.0, 1e-9);
	EXPECT_NEAR(showTimes->getShowTime(9), MP3_PRIMING.seconds + 6 / 30.0, 1e-9);
	EXPECT_NEAR(showTimes->frameInterval, 1 / 30.0, 1e-9);
}
