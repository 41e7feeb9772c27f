#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <optional>

namespace Kwimbly {

// MP4's reader tells how much of an Opus track's first packet to skip in the
// track's own units, its edit list's; Opus's decoder counts it at 48 kHz. A
// track that counts at its encoder's input rate (16 kHz, say) would have the
// decoder skip only part of the pre-skip and start its first frame early by
// the rest: the voice would be heard after the encoder's lookahead, where
// the track's edit list and its recordings place it at the start.
class Mp4OpusSkip {
public:
	struct Recount {
		uint32_t trackUnits;
		uint32_t samples;
	};

	// Recounts the packet's skip at 48 kHz, before it is decoded; none where
	// there is nothing to recount.
	static std::optional<Recount> countAt48kHz(const AVFormatContext *formatContext, const AVStream *stream, AVPacket *packet);
};

} // namespace Kwimbly
