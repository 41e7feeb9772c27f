/*
 * Finds where an input's pictures and sound start from what its opening read, timing Matroska Opus
 * tracks later by their pre-skip. The helpers pick out picture and sound streams and convert the
 * pre-skip into each stream's time base.
 */
#include "InputStart.h"

#include "OpusHeader.h"

#include <algorithm>
#include <cstring>

namespace Kwimbly {

int64_t InputStart::findFromTheOpening(const AVFormatContext *formatContext) {
	if(formatContext->start_time == AV_NOPTS_VALUE) {
		return 0;
	}
	bool soundDelayed = false;
	int64_t start = INT64_MAX;
	for(unsigned int i = 0; i < formatContext->nb_streams; i++) {
		const AVStream *stream = formatContext->streams[i];
		if(stream->start_time == AV_NOPTS_VALUE || !getIsPicturesOrSound(stream)) {
			continue;
		}
		int64_t delay = getSoundDelay(formatContext, stream);
		soundDelayed = soundDelayed || delay > 0;
		start = std::min(start, av_rescale_q(stream->start_time + delay, stream->time_base, AV_TIME_BASE_Q));
	}
	// With no delayed stream the demuxer's own start stands; with one, the earliest start of
	// pictures or sound after its delay replaces it.
	return soundDelayed ? start : formatContext->start_time;
}

int64_t InputStart::getSoundDelay(const AVFormatContext *formatContext, const AVStream *stream) {
	// Only the first eight characters are compared, so a format name that lists Matroska first
	// with others after it still matches.
	if(strncmp(formatContext->iformat->name, "matroska", 8) != 0) {
		return 0;
	}
	int samples = OpusHeader::getPreSkip(stream->codecpar);
	return samples > 0 ? av_rescale_q(samples, AVRational{1, OpusHeader::PRE_SKIP_RATE}, stream->time_base) : 0;
}

bool InputStart::getIsToldByTheHeader(const AVFormatContext *formatContext) {
	for(unsigned int i = 0; i < formatContext->nb_streams; i++) {
		const AVStream *stream = formatContext->streams[i];
		if(getIsPicturesOrSound(stream) && stream->start_time == AV_NOPTS_VALUE) {
			return false;
		}
	}
	return true;
}

bool InputStart::getIsPicturesOrSound(const AVStream *stream) {
	AVMediaType type = stream->codecpar->codec_type;
	return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
}

} // namespace Kwimbly
