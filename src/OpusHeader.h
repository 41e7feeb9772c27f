#pragma once

extern "C" {
#include <libavcodec/codec_par.h>
}

namespace Kwimbly {

// What an Opus stream's header (its OpusHead) tells the decoder.
class OpusHeader {
public:
	// The rate the pre-skip is counted at, whatever the encoder's input rate.
	static const int PRE_SKIP_RATE = 48000;

	// The samples at 48 kHz that the decoder leaves out at the start, as the
	// header tells them, whatever codec delay the container stores (the media
	// library's encoder sets a third of it for a 16 kHz input, which Matroska
	// then stores). 0 for other codecs.
	static int getPreSkip(const AVCodecParameters *parameters);
};

} // namespace Kwimbly
