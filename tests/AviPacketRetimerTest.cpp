#include "AviPacketRetimer.h"

#include <gtest/gtest.h>

#include <vector>

using Kwimbly::AviPacketRetimer;
using Kwimbly::AviShowTimes;

namespace {

// The first packet read at tick 0 but written at 3, frames shown 0.1 s
// earlier than their ticks of 1/30 s say.
const AviShowTimes SHOW_TIMES = {0, 3, 1.0 / 30.0, 0.1, 1.0 / 30.0};
const AVRational MILLISECONDS = {1, 1000};

AVPacket *packetAt(int64_t decodingTicks) {
	AVPacket *packet = av_packet_alloc();
	packet->dts = decodingTicks;
	packet->pts = decodingTicks;
	packet->duration = 1;
	return packet;
}

struct Stored {
	int64_t pts, dts, duration;
	bool operator==(const Stored &other) const { return pts == other.pts && dts == other.dts && duration == other.duration; }
};

std::ostream &operator<<(std::ostream &stream, const Stored &stored) {
	return stream << stored.pts << "/" << stored.dts << "+" << stored.duration;
}

void take(std::vector<AVPacket *> packets, std::vector<Stored> *stored) {
	for(AVPacket *packet : packets) {
		stored->push_back({packet->pts, packet->dts, packet->duration});
		av_packet_free(&packet);
	}
}

} // namespace

// Each packet is stored where its frame was shown and lasts until the next
// one, a dropped frame's time included, the last as long as the one before
// it. Packets wait until the show times are known.
TEST(AviPacketRetimer, StoresPacketsWhereTheirFramesWereShown) {
	AviPacketRetimer retimer(MILLISECONDS);
	std::vector<Stored> stored;
	take(retimer.accept(packetAt(0), std::nullopt), &stored);
	take(retimer.accept(packetAt(4), std::nullopt), &stored);
	EXPECT_TRUE(stored.empty());
	take(retimer.accept(packetAt(5), SHOW_TIMES), &stored);
	take(retimer.accept(packetAt(7), SHOW_TIMES), &stored);
	take(retimer.flush(SHOW_TIMES), &stored);
	std::vector<Stored> expected = {{0, 0, 33}, {33, 33, 34}, {67, 67, 66}, {133, 133, 66}};
	EXPECT_EQ(stored, expected);
}

// A recording's only packet lasts the frame interval.
TEST(AviPacketRetimer, SinglePacketLastsTheFrameInterval) {
	AviPacketRetimer retimer(MILLISECONDS);
	std::vector<Stored> stored;
	take(retimer.accept(packetAt(0), SHOW_TIMES), &stored);
	take(retimer.flush(SHOW_TIMES), &stored);
	std::vector<Stored> expected = {{0, 0, 33}};
	EXPECT_EQ(stored, expected);
}
