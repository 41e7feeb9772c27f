#include "OutputStreamCopy.h"

#include "OpusHeader.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <stdexcept>
#include <string>

namespace Kwimbly {

void OutputStreamCopy::setUp(const AVOutputFormat *format, const AVStream *input, AVStream *output) {
	if(avcodec_parameters_copy(output->codecpar, input->codecpar) < 0) {
		throw std::runtime_error("failed to copy codec context from input stream to output stream!");
	}
	AVCodecParameters *parameters = output->codecpar;
	parameters->codec_tag = chooseCodecTag(format, input->codecpar);
	// AVI stores a raw picture's bits per pixel, and its writer lays out the
	// rows by them: a NUT or Matroska input tells none.
	const AVPixFmtDescriptor *pixelFormat = av_pix_fmt_desc_get((AVPixelFormat)parameters->format);
	if(getIsAvi(format) && parameters->codec_id == AV_CODEC_ID_RAWVIDEO && parameters->bits_per_coded_sample == 0 && pixelFormat != NULL) {
		parameters->bits_per_coded_sample = av_get_bits_per_pixel(pixelFormat);
	}
	// Matroska stores the codec delay from the initial padding, which its
	// reader then takes off the times: the pre-skip that the decoder leaves
	// out, so that the sound reads back where it was.
	if(parameters->codec_id == AV_CODEC_ID_OPUS) {
		parameters->initial_padding = OpusHeader::getPreSkip(parameters);
	}
	copySideData(input, output);
	copyTiming(format, input, output);
	countAviAudioInFrames(format, parameters);
}

// AVI counts audio of whole frames (AAC, MP3, AC-3) by frames only without a
// block size; another AVI's header gives one (768 bytes per channel for AAC),
// and its writer would then count the audio in bytes, which its reader times
// at the start.
void OutputStreamCopy::countAviAudioInFrames(const AVOutputFormat *format, AVCodecParameters *parameters) {
	if(getIsAvi(format) && parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->frame_size > 0) {
		parameters->block_align = 0;
	}
}

// Matroska's writer stores the timestamps as given, and its reader takes the
// Opus codec delay off every one: a copy would read back with its audio moved
// earlier by the delay. AVI's reader here takes AAC's priming frame off, and
// its writer places the audio from its first packet on: stored that much
// later, the priming is kept without a time before the start, which would
// make the writer move every stream later, the video by whole frames of its
// own rate.
int64_t OutputStreamCopy::getDelayTheReaderTakesOff(const AVOutputFormat *format, const AVStream *stream) {
	if(getIsAvi(format)) {
		return getAacPriming(stream->codecpar, stream->time_base);
	}
	if(strcmp(format->name, "matroska") != 0 && strcmp(format->name, "webm") != 0) {
		return 0;
	}
	return getMatroskaOpusCodecDelay(stream);
}

// In the time base given; 0 for other codecs, and until the stream's frame
// size is known.
int64_t OutputStreamCopy::getAacPriming(const AVCodecParameters *parameters, AVRational timeBase) {
	if(parameters->codec_id != AV_CODEC_ID_AAC || parameters->frame_size <= 0 || parameters->sample_rate <= 0) {
		return 0;
	}
	return av_rescale_q(parameters->frame_size, AVRational{1, parameters->sample_rate}, timeBase);
}

// In the stream's time base; 0 but for Opus with a pre-skip. Matroska stores
// an Opus stream's codec delay (its initial padding, in samples at 48 kHz,
// written in nanoseconds), and its reader takes it off every timestamp of the
// stream, rounded as this rounds it.
int64_t OutputStreamCopy::getMatroskaOpusCodecDelay(const AVStream *stream) {
	if(stream->codecpar->codec_id != AV_CODEC_ID_OPUS || stream->codecpar->initial_padding <= 0) {
		return 0;
	}
	const AVRational nanoseconds = {1, 1000000000};
	int64_t storedDelay = av_rescale_q(stream->codecpar->initial_padding, AVRational{1, OpusHeader::PRE_SKIP_RATE}, nanoseconds);
	return av_rescale_q(storedDelay, nanoseconds, stream->time_base);
}

bool OutputStreamCopy::getIsExtradataAwaited(const AVOutputFormat *format, const AVCodecParameters *parameters) {
	if(parameters->extradata_size > 0 || !(format->flags & AVFMT_GLOBALHEADER)) {
		return false;
	}
	const AVBitStreamFilter *filter = av_bsf_get_by_name("extract_extradata");
	for(const enum AVCodecID *id = filter != NULL ? filter->codec_ids : NULL; id != NULL && *id != AV_CODEC_ID_NONE; id++) {
		if(*id == parameters->codec_id) {
			return true;
		}
	}
	return false;
}

bool OutputStreamCopy::getIsAvi(const AVOutputFormat *format) {
	return strcmp(format->name, "avi") == 0;
}

// Without its tag a raw stream (a capture device's pictures, say) cannot be
// told apart from other raw formats, so the pixel format's own tag is given
// where the container knows it: NUT's writer, given none, writes the first
// raw tag it knows (RGB 5:5:5), and an AVI's BI_RGB pictures come with none.
// Elsewhere the input's tag is kept where the container knows it, and the
// muxer chooses its own where not.
unsigned int OutputStreamCopy::chooseCodecTag(const AVOutputFormat *format, const AVCodecParameters *parameters) {
	const AVCodecTag *const *tags = format->codec_tag;
	if(tags != NULL && parameters->codec_id == AV_CODEC_ID_RAWVIDEO) {
		unsigned int pixelFormatTag = avcodec_pix_fmt_to_codec_tag((AVPixelFormat)parameters->format);
		if(pixelFormatTag != 0 && av_codec_get_id(tags, pixelFormatTag) == AV_CODEC_ID_RAWVIDEO) {
			return pixelFormatTag;
		}
	}
	return getIsCodecTagAccepted(format, parameters) ? parameters->codec_tag : 0;
}

bool OutputStreamCopy::getIsCodecTagAccepted(const AVOutputFormat *format, const AVCodecParameters *parameters) {
	const AVCodecTag *const *tags = format->codec_tag;
	unsigned int ownTag = 0;
	return tags == NULL || av_codec_get_id(tags, parameters->codec_tag) == parameters->codec_id || !av_codec_get_tag2(tags, parameters->codec_id, &ownTag);
}

// The display matrix among it: the recording plays turned as the input does,
// in every container whose muxer writes it.
void OutputStreamCopy::copySideData(const AVStream *input, AVStream *output) {
	for(int i = 0; i < input->nb_side_data; i++) {
		const AVPacketSideData &sideData = input->side_data[i];
		uint8_t *copy = av_stream_new_side_data(output, sideData.type, sideData.size);
		if(copy == NULL) {
			throw std::runtime_error("failed copying the side data of an input stream to the output stream!");
		}
		memcpy(copy, sideData.data, sideData.size);
	}
}

// The timing a plain copy gives the stream: the library chooses the time
// base from the input's, which the muxer then keeps where its container can
// (MP4 and MOV, NUT) or matches (AVI counts frames of its own rate, and left
// to choose picks 1/600 s). Matroska writes the frame rate as each frame's
// default duration, and codecs without timing of their own (MJPEG, VP8, VP9)
// then read back with the durations the take gave their frames.
void OutputStreamCopy::copyTiming(const AVOutputFormat *format, const AVStream *input, AVStream *output) {
	int result = avformat_transfer_internal_stream_timing_info(format, output, input, AVFMT_TBCF_AUTO);
	if(result < 0) {
		char text[128];
		av_strerror(result, text, sizeof(text));
		throw std::runtime_error(std::string("failed to copy the timing of an input stream to the output stream: ") + text);
	}
	output->time_base = av_add_q(av_stream_get_codec_timebase(output), AVRational{0, 1});
	output->avg_frame_rate = input->avg_frame_rate;
	output->r_frame_rate = input->r_frame_rate;
}

} // namespace Kwimbly
