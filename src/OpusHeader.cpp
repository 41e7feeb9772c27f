#include "OpusHeader.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include <cstring>

namespace Kwimbly {

namespace {

// "OpusHead", the version and the channel count come before the pre-skip,
// two bytes little-endian.
const int OPUS_HEAD_SIZE = 19;
const int PRE_SKIP_OFFSET = 10;

} // namespace

int OpusHeader::getPreSkip(const AVCodecParameters *parameters) {
	if(parameters->codec_id != AV_CODEC_ID_OPUS) {
		return 0;
	}
	if(parameters->extradata_size >= OPUS_HEAD_SIZE && memcmp(parameters->extradata, "OpusHead", 8) == 0) {
		return AV_RL16(parameters->extradata + PRE_SKIP_OFFSET);
	}
	return parameters->initial_padding;
}

} // namespace Kwimbly
