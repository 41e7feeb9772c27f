#include "AudioPacketClock.h"

#include <gtest/gtest.h>

#include <vector>

using Kwimbly::AudioPacketClock;

namespace {

const int64_t NONE = AV_NOPTS_VALUE;

struct ReadPacket {
	int64_t pts;
	int64_t duration;
	// What the decoder tells of it; 0 samples when it cannot tell.
	int samples;
	int sampleRate;
};

struct Timed {
	int64_t pts;
	int64_t duration;
	bool operator==(const Timed &other) const { return pts == other.pts && duration == other.duration; }
};

std::ostream &operator<<(std::ostream &stream, const Timed &timed) {
	return stream << "(" << timed.pts << ", " << timed.duration << ")";
}

struct ClockCase {
	const char *name;
	std::vector<ReadPacket> read;
	// In the MPEG-TS time base, 1/90000.
	std::vector<Timed> timed;
	// As for AVI, whose reader may time packets wrongly after the first.
	bool everyPacketBySamples = false;
};

} // namespace

TEST(AudioPacketClock, PacketsWithoutATimeFollowTheirPredecessorByItsSamples) {
	std::vector<ClockCase> cases = {
		// 1024 samples at 16 kHz are 5760 units.
		{"frames of PES packets after the first", {{0, 0, 1024, 16000}, {NONE, 0, 1024, 16000}, {NONE, 0, 1024, 16000}, {17280, 0, 1024, 16000}, {NONE, 0, 1024, 16000}},
			{{0, 5760}, {5760, 5760}, {11520, 5760}, {17280, 5760}, {23040, 5760}}},
		// 1024 samples at 44.1 kHz are 2089.8 units: counted in samples,
		// the tenth frame starts at 18808, not at nine rounded durations.
		{"durations that the time base cannot hold", {{0, 0, 1024, 44100}, {NONE, 0, 1024, 44100}, {NONE, 0, 1024, 44100}, {NONE, 0, 1024, 44100}, {NONE, 0, 1024, 44100}, {NONE, 0, 1024, 44100}, {NONE, 0, 1024, 44100}, {NONE, 0, 1024, 44100}, {NONE, 0, 1024, 44100}, {NONE, 0, 1024, 44100}},
			{{0, 2090}, {2090, 2090}, {4180, 2090}, {6269, 2090}, {8359, 2090}, {10449, 2090}, {12539, 2090}, {14629, 2090}, {16718, 2090}, {18808, 2090}}},
		{"times and durations that the input gives are kept", {{1000, 5000, 1024, 16000}, {7000, 0, 1024, 16000}, {NONE, 0, 1024, 16000}},
			{{1000, 5000}, {7000, 5760}, {12760, 5760}}},
		{"a change of sample rate", {{0, 0, 1024, 16000}, {NONE, 0, 1024, 48000}, {NONE, 0, 1024, 48000}},
			{{0, 5760}, {5760, 1920}, {7680, 1920}}},
		// Nothing to count from: the packets are placed in the output.
		{"a stream that gives no time", {{NONE, 0, 1024, 16000}, {NONE, 0, 1024, 16000}},
			{{NONE, 5760}, {NONE, 5760}}},
		// AVI's reader counts a packet larger than the header's block size as
		// two frames: the third packet would start 5760 units late.
		{"every packet of a stream timed by its samples", {{0, 0, 1024, 16000}, {5760, 0, 1024, 16000}, {17280, 0, 1024, 16000}, {23040, 0, 1024, 16000}},
			{{0, 5760}, {5760, 5760}, {11520, 5760}, {17280, 5760}}, true},
		{"a packet whose samples the decoder cannot tell", {{0, 0, 1024, 16000}, {NONE, 0, 0, 16000}, {NONE, 0, 1024, 16000}, {23040, 0, 1024, 16000}, {NONE, 0, 1024, 16000}},
			{{0, 5760}, {5760, 0}, {NONE, 5760}, {23040, 5760}, {28800, 5760}}},
	};
	for(const ClockCase &c : cases) {
		SCOPED_TRACE(c.name);
		AudioPacketClock clock;
		if(c.everyPacketBySamples) {
			clock.timeEveryPacketBySamples();
		}
		std::vector<Timed> timed;
		for(const ReadPacket &read : c.read) {
			AVPacket *packet = av_packet_alloc();
			ASSERT_NE(packet, nullptr);
			packet->pts = read.pts;
			packet->dts = read.pts;
			packet->duration = read.duration;
			clock.stampBeforeDecoding(packet);
			clock.noteDecodedSamples(packet, read.samples, read.sampleRate, AVRational{1, 90000});
			EXPECT_EQ(packet->dts, packet->pts);
			timed.push_back({packet->pts, packet->duration});
			av_packet_free(&packet);
		}
		EXPECT_EQ(timed, c.timed);
	}
}
