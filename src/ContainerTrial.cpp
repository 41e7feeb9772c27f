#include "ContainerTrial.h"

#include <atomic>

namespace Kwimbly {

namespace {

// Trials run on the main thread while the program starts, one at a time.
std::atomic<const void *> trialFormatContext{NULL};

// A writer without a codec table leaves the codecs to its set-up.
bool getIsAnyCodecOutOfTable(const AVOutputFormat *format, const std::vector<const AVStream *> &streams) {
	for(const AVStream *stream : streams) {
		if(avformat_query_codec(format, stream->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 0) {
			return true;
		}
	}
	return false;
}

bool getIsSetUpTakingStreams(AVFormatContext *context, const std::vector<const AVStream *> &streams) {
	for(const AVStream *input : streams) {
		AVStream *stream = avformat_new_stream(context, NULL);
		if(stream == NULL || avcodec_parameters_copy(stream->codecpar, input->codecpar) < 0) {
			return false;
		}
		stream->codecpar->codec_tag = 0;
		stream->time_base = input->time_base;
	}
	if(avio_open_dyn_buf(&context->pb) < 0) {
		return false;
	}
	trialFormatContext = context;
	bool taken = avformat_init_output(context, NULL) >= 0;
	trialFormatContext = NULL;
	uint8_t *written = NULL;
	avio_close_dyn_buf(context->pb, &written);
	av_free(written);
	context->pb = NULL;
	return taken;
}

} // namespace

bool ContainerTrial::getIsTakingStreams(const std::string &extension, const std::vector<const AVStream *> &streams) {
	const AVOutputFormat *format = av_guess_format(NULL, ("trial" + extension).c_str(), NULL);
	if(format == NULL || getIsAnyCodecOutOfTable(format, streams)) {
		return false;
	}
	AVFormatContext *context = NULL;
	if(avformat_alloc_output_context2(&context, format, NULL, NULL) < 0 || context == NULL) {
		return false;
	}
	bool taken = getIsSetUpTakingStreams(context, streams);
	avformat_free_context(context);
	return taken;
}

bool ContainerTrial::getIsTrialLogObject(const void *object) {
	return object != NULL && object == trialFormatContext.load();
}

} // namespace Kwimbly
