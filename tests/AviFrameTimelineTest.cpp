#include "AviFrameTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

using Kwimbly::AviFrameTimeline;
using Kwimbly::VideoFrame;

namespace {

VideoFrame frameAt(int64_t frameNumber, double start, double tick) {
	VideoFrame frame = {};
	frame.valid = true;
	frame.frameTimestamps = {start, start + tick, frameNumber};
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

// Decoding times in ticks of 1/60 s, two to a frame as copies count them; the
// decoder gives a frame for each packet but those it cannot decode, `delay`
// packets later, and the rest when it is drained. Each frame comes with the
// time the timeline tells and a duration of one tick, as AVI packets say.
std::vector<Placed> play(bool holdFramesBack, const std::vector<int64_t> &decodingTicks, int delay, const std::set<size_t> &undecodable) {
	const double tick = 1.0 / 60.0;
	AviFrameTimeline timeline(holdFramesBack, 2 * tick);
	std::vector<Placed> placed;
	int64_t frameNumber = 0;
	auto decode = [&](size_t packet) {
		if(undecodable.count(packet) == 0) {
			int64_t start = timeline.takeNextFrameTimestamp();
			collect(timeline.place(frameAt(++frameNumber, start * tick, tick)), &placed);
		}
	};
	for(size_t sent = 0; sent < decodingTicks.size(); sent++) {
		timeline.noteDecodingTimestamp(decodingTicks[sent], delay);
		if(sent >= (size_t)delay) {
			decode(sent - delay);
		}
	}
	for(size_t packet = decodingTicks.size() - std::min(decodingTicks.size(), (size_t)delay); packet < decodingTicks.size(); packet++) {
		decode(packet);
	}
	collect(timeline.finish(), &placed);
	return placed;
}

} // namespace

// AVI stores decoding times only: the frames the decoder gives are shown at
// those times in order, and each lasts until the next one starts (the last
// as long as the one before it), not the one tick its packet says. Offline a
// frame waits for the next to tell its end; live input holds nothing back,
// and each frame lasts as long as the one before it. Where no frame tells a
// duration, a frame lasts the stream's frame interval. A packet whose frame
// the decoder never gives does not move the frames after it.
TEST(AviFrameTimeline, PlacesFramesAtTheDecodingTimesInOrder) {
	const double tick = 1.0 / 60.0;
	struct Case {
		const char *name;
		bool holdFramesBack;
		std::vector<int64_t> decodingTicks;
		int delay;
		std::set<size_t> undecodable;
		std::vector<Placed> placed;
	};
	std::vector<Case> cases = {
		{"frames reordered for decoding (B-frames), offline", true, {0, 2, 4, 6}, 2, {},
			{{1, 0, 2 * tick}, {2, 2 * tick, 4 * tick}, {3, 4 * tick, 6 * tick}, {4, 6 * tick, 8 * tick}}},
		{"frames in order (MJPEG), a variable frame rate, offline", true, {0, 2, 6, 7}, 0, {},
			{{1, 0, 2 * tick}, {2, 2 * tick, 6 * tick}, {3, 6 * tick, 7 * tick}, {4, 7 * tick, 8 * tick}}},
		{"a single frame", true, {0}, 0, {}, {{1, 0, 2 * tick}}},
		{"live input", false, {0, 2, 6, 7}, 0, {},
			{{1, 0, 2 * tick}, {2, 2 * tick, 4 * tick}, {3, 6 * tick, 10 * tick}, {4, 7 * tick, 8 * tick}}},
		{"a first key frame the decoder cannot use, and a damaged frame", true, {0, 2, 4, 6, 8, 10, 12, 14}, 2, {0, 3},
			{{1, 2 * tick, 4 * tick}, {2, 4 * tick, 8 * tick}, {3, 8 * tick, 10 * tick}, {4, 10 * tick, 12 * tick}, {5, 12 * tick, 14 * tick}, {6, 14 * tick, 16 * tick}}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(play(c.holdFramesBack, c.decodingTicks, c.delay, c.undecodable), c.placed);
	}
}

// A packet without a decoding time keeps its place: its frame gets none and
// is left to the caller, and the frames after it keep theirs.
TEST(AviFrameTimeline, FrameWithoutADecodingTimeGetsNone) {
	AviFrameTimeline timeline(true, 0.0);
	timeline.noteDecodingTimestamp(AV_NOPTS_VALUE, 2);
	timeline.noteDecodingTimestamp(4, 2);
	EXPECT_EQ(timeline.takeNextFrameTimestamp(), AV_NOPTS_VALUE);
	EXPECT_EQ(timeline.takeNextFrameTimestamp(), 4);
	EXPECT_EQ(timeline.takeNextFrameTimestamp(), AV_NOPTS_VALUE);
	EXPECT_TRUE(timeline.finish().empty());
}
