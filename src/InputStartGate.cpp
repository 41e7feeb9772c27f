/*
 * Holds an input's first packets until its start is known. For each stream of pictures or sound it
 * notes whether a packet with a time came, and it keeps the earliest and latest such times in
 * microseconds. hold decides, finish forces the decision, and the held packets are then handed
 * back oldest first.
 */
#include "InputStartGate.h"

#include "InputStart.h"

#include <algorithm>

namespace Kwimbly {

namespace {

const int64_t MAX_INTERLEAVING_MICROSECONDS = 2 * AV_TIME_BASE;
// Packets that tell no time (raw streams) would be held for ever.
const size_t MAX_HELD_PACKETS = 1024;

} // namespace

InputStartGate::InputStartGate(const AVFormatContext *formatContext) {
	for(unsigned int i = 0; i < formatContext->nb_streams; i++) {
		const AVStream *stream = formatContext->streams[i];
		AVMediaType type = stream->codecpar->codec_type;
		if(type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) {
			streams.push_back({(int)i, stream->time_base, InputStart::getSoundDelay(formatContext, stream), false});
		}
	}
	// With no stream of pictures or sound there is nothing to wait for, so the start is known at
	// once and stays empty.
	known = streams.empty();
}

InputStartGate::~InputStartGate() {
	for(AVPacket *packet : held) {
		av_packet_free(&packet);
	}
}

void InputStartGate::hold(AVPacket *packet) {
	held.push_back(packet);
	noteTime(packet);
	bool everyStreamTold = std::all_of(streams.begin(), streams.end(), [](const AwaitedStream &stream) { return stream.told; });
	// Compared after the sound delay: an earliest time of 1.0 s and a latest of 3.1 s differ by
	// more than two seconds, so the start is known.
	bool readFarEnough = earliest.has_value() && latest - *earliest > MAX_INTERLEAVING_MICROSECONDS;
	known = known || everyStreamTold || readFarEnough || held.size() >= MAX_HELD_PACKETS;
}

void InputStartGate::noteTime(const AVPacket *packet) {
	// A packet without a presentation time falls back to its decoding time. One with neither, or
	// one from a stream not awaited, changes nothing.
	int64_t timestamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
	auto stream = std::find_if(streams.begin(), streams.end(), [&](const AwaitedStream &awaited) { return awaited.index == packet->stream_index; });
	if(timestamp == AV_NOPTS_VALUE || stream == streams.end()) {
		return;
	}
	stream->told = true;
	int64_t start = av_rescale_q(timestamp + stream->soundDelay, stream->timeBase, AV_TIME_BASE_Q);
	earliest = std::min(earliest.value_or(start), start);
	latest = std::max(latest, start);
}

void InputStartGate::finish() {
	known = true;
}

bool InputStartGate::getIsStartKnown() const {
	return known;
}

std::optional<int64_t> InputStartGate::getStart() const {
	return earliest;
}

AVPacket *InputStartGate::takeHeldPacket() {
	if(held.empty()) {
		return NULL;
	}
	AVPacket *packet = held.front();
	held.pop_front();
	return packet;
}

} // namespace Kwimbly
