#include "AudioDecodingTimeBase.h"

#include "OpusHeader.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <climits>
#include <cstdint>

namespace Kwimbly {

AVRational AudioDecodingTimeBase::choose(const AVStream *stream) {
	AVRational streamBase = stream->time_base;
	if(stream->codecpar->codec_id != AV_CODEC_ID_OPUS || streamBase.num <= 0 || streamBase.den <= 0) {
		return streamBase;
	}
	// A base of 1/n counts num/den exactly where den divides n (den reduced),
	// and a sample at 48 kHz where 48000 does.
	int64_t denominator = streamBase.den / av_gcd(streamBase.num, streamBase.den);
	int64_t common = denominator / av_gcd(denominator, OpusHeader::PRE_SKIP_RATE) * OpusHeader::PRE_SKIP_RATE;
	if(common > INT_MAX) {
		return streamBase;
	}
	return AVRational{1, (int)common};
}

} // namespace Kwimbly
