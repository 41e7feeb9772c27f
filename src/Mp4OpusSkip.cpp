/*
 * For an Opus stream read by the mov/mp4 demuxer whose time base is not 1/48000, it rescales the
 * packet's start skip from track units to 48 kHz samples in place and returns both counts.
 */
#include "Mp4OpusSkip.h"

#include "OpusHeader.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include <cstring>

namespace Kwimbly {

std::optional<Mp4OpusSkip::Recount> Mp4OpusSkip::countAt48kHz(const AVFormatContext *formatContext, const AVStream *stream, AVPacket *packet) {
	AVRational timeBase = stream->time_base;
	const AVRational opusSample = {1, OpusHeader::PRE_SKIP_RATE};
	// The mov demuxer's name list starts with "mov,". A track already counted at 1/48000 needs no
	// recount.
	if(stream->codecpar->codec_id != AV_CODEC_ID_OPUS || strncmp(formatContext->iformat->name, "mov,", 4) != 0 || av_cmp_q(timeBase, opusSample) == 0) {
		return std::nullopt;
	}
	size_t size = 0;
	uint8_t *skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
	// The first four bytes, little-endian, are the start skip; without them the packet is left
	// untouched.
	if(skip == NULL || size < 4) {
		return std::nullopt;
	}
	Recount recount;
	recount.trackUnits = AV_RL32(skip);
	// Example: on a 1/16000 time base, 104 track units become 312 samples.
	recount.samples = (uint32_t)av_rescale_q(recount.trackUnits, timeBase, opusSample);
	// The recording's writers read only the end's discard from it.
	AV_WL32(skip, recount.samples);
	return recount;
}

} // namespace Kwimbly
