#include "RecordingStartShift.h"

#include <gtest/gtest.h>

#include <vector>

using Kwimbly::RecordingStartShift;

namespace {

const int VIDEO = 0, AUDIO = 1;

AVPacket *makePacket(int streamIndex, int64_t pts, int64_t dts) {
	AVPacket *packet = av_packet_alloc();
	packet->stream_index = streamIndex;
	packet->pts = pts;
	packet->dts = dts;
	return packet;
}

struct Stamp {
	int streamIndex;
	int64_t pts, dts;
	bool operator==(const Stamp &other) const { return streamIndex == other.streamIndex && pts == other.pts && dts == other.dts; }
};

std::ostream &operator<<(std::ostream &stream, const Stamp &stamp) {
	return stream << "(" << stamp.streamIndex << ": " << stamp.pts << ", " << stamp.dts << ")";
}

// Frees the packets.
std::vector<Stamp> stampsOf(const std::vector<AVPacket *> &packets) {
	std::vector<Stamp> stamps;
	for(AVPacket *packet : packets) {
		stamps.push_back({packet->stream_index, packet->pts, packet->dts});
		av_packet_free(&packet);
	}
	return stamps;
}

} // namespace

TEST(RecordingStartShift, CommonStepIsTheShortestTimeEveryTimeBaseCounts) {
	struct Case {
		std::vector<AVRational> timeBases;
		AVRational step;
	};
	const std::vector<Case> cases = {
		// NUT's units for 30 frames a second and 16 kHz audio.
		{{{1, 61440}, {1, 16000}}, {1, 640}},
		{{{1, 90000}, {1, 44100}}, {1, 900}},
		{{{1, 1000}, {1, 1000}}, {1, 1000}},
		{{{1001, 30000}, {1, 48000}}, {1001, 6000}},
		// None under a second.
		{{{1, 7}, {1, 11}}, {0, 1}},
	};
	for(const Case &c : cases) {
		AVRational step = RecordingStartShift::getCommonStep(c.timeBases);
		EXPECT_EQ(step.num, c.step.num) << c.timeBases[0].den << " " << c.timeBases[1].den;
		EXPECT_EQ(step.den, c.step.den) << c.timeBases[0].den << " " << c.timeBases[1].den;
	}
}

// The first picture decodes two frames, 4096 units, before it is shown: the
// recording moves 43/640 s later, 4128 video units and 1075 samples, where
// the writer would have moved the audio 1066 2/3 samples rounded up to 1067.
// Audio that comes before the first video packet waits for it.
TEST(RecordingStartShift, MovesEveryStreamByATimeEachCountsExactly) {
	RecordingStartShift shift;
	shift.prepare({{1, 61440}, {1, 16000}}, VIDEO);
	EXPECT_TRUE(shift.accept({makePacket(AUDIO, 0, 0)}).empty());
	std::vector<Stamp> first = stampsOf(shift.accept({makePacket(VIDEO, 0, -4096), makePacket(VIDEO, 8192, -2048)}));
	std::vector<Stamp> expected = {{AUDIO, 1075, 1075}, {VIDEO, 4128, 32}, {VIDEO, 12320, 2080}};
	EXPECT_EQ(first, expected);
	std::vector<Stamp> later = stampsOf(shift.accept({makePacket(AUDIO, 1024, 1024)}));
	expected = {{AUDIO, 2099, 2099}};
	EXPECT_EQ(later, expected);
	EXPECT_TRUE(shift.finish().empty());
}

TEST(RecordingStartShift, LeavesAloneWhatNeedsNoMove) {
	struct Case {
		const char *name;
		std::vector<AVRational> timeBases;
		std::vector<Stamp> packets;
	};
	const std::vector<Case> cases = {
		// The writer moves streams of one time base exactly itself.
		{"time bases alike", {{1, 1000}, {1, 1000}}, {{VIDEO, 0, -67}, {AUDIO, 0, 0}}},
		{"no time before the start", {{1, 61440}, {1, 16000}}, {{VIDEO, 0, 0}, {AUDIO, 0, 0}}},
	};
	for(const Case &c : cases) {
		RecordingStartShift shift;
		shift.prepare(c.timeBases, VIDEO);
		std::vector<AVPacket *> packets;
		for(const Stamp &stamp : c.packets) {
			packets.push_back(makePacket(stamp.streamIndex, stamp.pts, stamp.dts));
		}
		EXPECT_EQ(stampsOf(shift.accept(packets)), c.packets) << c.name;
	}
}

// An input whose video never comes still has its audio recorded, as it was.
TEST(RecordingStartShift, AudioWithoutVideoGoesOnUnmovedAtTheEnd) {
	RecordingStartShift shift;
	shift.prepare({{1, 61440}, {1, 16000}}, VIDEO);
	EXPECT_TRUE(shift.accept({makePacket(AUDIO, 0, 0), makePacket(AUDIO, 1024, 1024)}).empty());
	std::vector<Stamp> expected = {{AUDIO, 0, 0}, {AUDIO, 1024, 1024}};
	EXPECT_EQ(stampsOf(shift.finish()), expected);
}
