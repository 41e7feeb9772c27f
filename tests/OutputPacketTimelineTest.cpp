#include "OutputPacketTimeline.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

using Kwimbly::OutputPacketTimeline;

namespace {

const int64_t NONE = AV_NOPTS_VALUE;

struct Timestamps {
	int64_t pts;
	int64_t dts;
	bool operator==(const Timestamps &other) const { return pts == other.pts && dts == other.dts; }
};

std::ostream &operator<<(std::ostream &stream, const Timestamps &timestamps) {
	return stream << "(" << timestamps.pts << ", " << timestamps.dts << ")";
}

struct TimelineCase {
	const char *name;
	int64_t duration;
	// Presentation and decoding timestamps of the packets as read, in order.
	std::vector<Timestamps> read;
	std::vector<Timestamps> written;
	uint64_t lost;
};

void collect(OutputPacketTimeline::Result result, std::vector<Timestamps> *written, uint64_t *lost, uint64_t *leftOut = nullptr) {
	for(AVPacket *packet : result.ready) {
		written->push_back({packet->pts, packet->dts});
		av_packet_free(&packet);
	}
	*lost += result.lost;
	if(leftOut != nullptr) {
		*leftOut += result.leftOut;
	}
}

struct Packet {
	int64_t pts, dts, duration;
};

// Every packet through the timeline, then what the end of the input flushes.
void feed(OutputPacketTimeline &timeline, const std::vector<Packet> &read, std::vector<Timestamps> *written, uint64_t *lost, uint64_t *leftOut = nullptr) {
	for(const Packet &packet : read) {
		AVPacket *copy = av_packet_alloc();
		ASSERT_NE(copy, nullptr);
		copy->pts = packet.pts;
		copy->dts = packet.dts;
		copy->duration = packet.duration;
		collect(timeline.accept(copy), written, lost, leftOut);
	}
	collect(timeline.flush(), written, lost, leftOut);
}

void feed(const std::vector<Packet> &read, std::vector<Timestamps> *written, uint64_t *lost) {
	OutputPacketTimeline timeline;
	feed(timeline, read, written, lost);
}

} // namespace

TEST(OutputPacketTimeline, KeepsEveryPacketThatCanBePlacedInDecodingOrder) {
	std::vector<TimelineCase> cases = {
		// Matroska stores presentation times only; the demuxer cannot tell the
		// decoding times of the first packets of a stream with B-frames.
		{"reordered frames from the start", 33, {{64, NONE}, {197, NONE}, {131, 64}, {97, 97}, {164, 131}}, {{64, -2}, {197, 31}, {131, 64}, {97, 97}, {164, 131}}, 0},
		{"stream joined midway", 33, {{200, NONE}, {133, 67}, {100, 100}}, {{200, 34}, {133, 67}, {100, 100}}, 0},
		{"closer together where the packet before leaves less room", 10, {{0, 0}, {50, NONE}, {40, NONE}, {30, 12}}, {{0, 0}, {50, 4}, {40, 8}, {30, 12}}, 0},
		{"input ends before it tells the decoding times", 33, {{64, NONE}, {197, NONE}}, {{64, 31}, {197, 64}}, 0},
		{"raw stream without timestamps", 40, {{NONE, NONE}, {NONE, NONE}, {NONE, NONE}}, {{0, 0}, {40, 40}, {80, 80}}, 0},
		{"decoding time repeated, or after the presentation", 1, {{0, 0}, {10, 5}, {20, 5}, {3, 4}, {30, 6}}, {{0, 0}, {10, 5}, {30, 6}}, 2},
		{"no room between the neighbours", 1, {{0, 0}, {50, NONE}, {40, NONE}, {30, 1}}, {{0, 0}, {30, 1}}, 2},
	};
	for(const TimelineCase &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Packet> read;
		for(const Timestamps &timestamps : c.read) {
			read.push_back({timestamps.pts, timestamps.dts, c.duration});
		}
		std::vector<Timestamps> written;
		uint64_t lost = 0;
		feed(read, &written, &lost);
		EXPECT_EQ(written, c.written);
		EXPECT_EQ(lost, c.lost);
	}
}

// A stream none of whose packets has a decoding time does not keep them all
// waiting until the input ends.
TEST(OutputPacketTimeline, PacketsDoNotWaitForeverForADecodingTime) {
	OutputPacketTimeline timeline;
	std::vector<Timestamps> written;
	uint64_t lost = 0;
	for(int64_t at = 0; at < 100; at++) {
		AVPacket *packet = av_packet_alloc();
		ASSERT_NE(packet, nullptr);
		packet->pts = at * 2;
		packet->duration = 2;
		collect(timeline.accept(packet), &written, &lost);
	}
	EXPECT_GE(written.size(), 60u);
	collect(timeline.flush(), &written, &lost);
	ASSERT_EQ(written.size(), 100u);
	EXPECT_EQ(lost, 0u);
	for(size_t at = 1; at < written.size(); at++) {
		EXPECT_EQ(written[at].pts, (int64_t)at * 2);
		EXPECT_GT(written[at].dts, written[at - 1].dts);
		EXPECT_LE(written[at].dts, written[at].pts);
	}
}

// A packet that tells neither its time nor its duration (an audio frame of
// an MPEG-TS stream whose parameters the demuxer does not know) follows the
// one before it by the duration the stream's packets last told.
TEST(OutputPacketTimeline, PacketsWithoutTimestampsOrDurationFollowByTheLastDurationTold) {
	struct Case {
		const char *name;
		std::vector<Packet> read;
		std::vector<Timestamps> written;
	};
	std::vector<Case> cases = {
		{"frames after the first of each PES packet", {{0, 0, 64}, {NONE, NONE, 0}, {NONE, NONE, 0}, {192, 192, 0}, {NONE, NONE, 0}},
			{{0, 0}, {64, 64}, {128, 128}, {192, 192}, {256, 256}}},
		{"the newest duration told", {{0, 0, 64}, {64, 64, 32}, {NONE, NONE, 0}}, {{0, 0}, {64, 64}, {96, 96}}},
		// Nothing tells how far apart they are: they are kept, in order.
		{"no duration ever told", {{NONE, NONE, 0}, {NONE, NONE, 0}, {NONE, NONE, 0}}, {{0, 0}, {1, 1}, {2, 2}}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Timestamps> written;
		uint64_t lost = 0;
		feed(c.read, &written, &lost);
		EXPECT_EQ(written, c.written);
		EXPECT_EQ(lost, 0u);
	}
}

// Matroska (milliseconds) holds packets that share a decoding time, and no
// time before its start. Joined takes have an audio packet of one sample at
// each join; camera footage starts its audio with priming that ends before
// the start or straddles it. What a container holds is kept; only what it
// cannot hold is lost, and audio before the start is left out, but AAC's
// priming frame in AVI, which is stored a frame later. Matroska's reader
// takes an Opus stream's codec delay off every time it reads: the packets
// are stored that much later, and judged by their own times, from the delay
// before the start on.
TEST(OutputPacketTimeline, KeepsWhatTheContainerHolds) {
	struct Case {
		const char *name;
		bool equalDecodingTimestamps;
		// Where packets before the start are left out, the earliest kept.
		std::optional<int64_t> earliestKept;
		int64_t readerDelay;
		std::vector<Packet> read;
		std::vector<Timestamps> written;
		uint64_t lost, leftOut;
	};
	std::vector<Case> cases = {
		{"a packet of one sample at a join, strict container", false, std::nullopt, 0, {{9024, 9024, 0}, {9024, 9024, 64}, {9088, 9088, 64}}, {{9024, 9024}, {9088, 9088}}, 1, 0},
		{"a packet of one sample at a join, Matroska", true, 0, 0, {{9024, 9024, 0}, {9024, 9024, 64}, {9088, 9088, 64}}, {{9024, 9024}, {9024, 9024}, {9088, 9088}}, 0, 0},
		{"priming before the start and a packet straddling it", true, 0, 0, {{-94, -94, 64}, {-30, -30, 64}, {34, 34, 64}}, {{34, 34}}, 0, 2},
		{"priming that ends exactly at the start", true, 0, 0, {{-64, -64, 64}, {0, 0, 64}, {64, 64, 64}}, {{0, 0}, {64, 64}}, 0, 1},
		{"a container that holds times before its start", false, std::nullopt, 0, {{-30, -30, 64}, {34, 34, 64}}, {{-30, -30}, {34, 34}}, 0, 0},
		// AVI keeps AAC's priming frame, stored a frame later.
		{"a priming frame kept and stored later", false, -64, 64, {{-128, -128, 64}, {-64, -64, 64}, {0, 0, 64}}, {{0, 0}, {64, 64}}, 0, 1},
		// The first packet holds the codec delay: stored from 0 on, it reads back where it was.
		{"Opus in Matroska", true, -7, 7, {{-27, -27, 20}, {-7, -7, 20}, {13, 13, 20}}, {{0, 0}, {20, 20}}, 0, 1},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		OutputPacketTimeline timeline;
		if(c.equalDecodingTimestamps) {
			timeline.allowEqualDecodingTimestamps();
		}
		if(c.earliestKept.has_value()) {
			timeline.leaveOutPacketsBefore(*c.earliestKept);
		}
		timeline.storeLaterBy(c.readerDelay);
		std::vector<Timestamps> written;
		uint64_t lost = 0, leftOut = 0;
		feed(timeline, c.read, &written, &lost, &leftOut);
		EXPECT_EQ(written, c.written);
		EXPECT_EQ(lost, c.lost);
		EXPECT_EQ(leftOut, c.leftOut);
	}
}
