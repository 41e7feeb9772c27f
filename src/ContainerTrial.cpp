#include "ContainerTrial.h"

#include "OutputStreamCopy.h"
#include "TransportStreamReadBack.h"
#include "TrialLog.h"

#include <cstring>
#include <stdexcept>

namespace Kwimbly {

ContainerTrial::ContainerTrial(const AVOutputFormat *format, const std::vector<const AVStream *> &streams) {
	if(format == NULL) {
		return;
	}
	AVFormatContext *context = NULL;
	if(avformat_alloc_output_context2(&context, format, NULL, NULL) < 0 || context == NULL) {
		return;
	}
	try {
		taken = getIsSetUpTakingStreams(context, streams);
	} catch(...) {
		avformat_free_context(context);
		throw;
	}
	avformat_free_context(context);
}

bool ContainerTrial::getIsTaken() const {
	return taken;
}

const std::string &ContainerTrial::getReason() const {
	return reason;
}

// A writer without a codec table leaves the codecs to its set-up. AVI's
// writes a codec out of its table with the stream's tag, and without one as
// raw pictures.
bool ContainerTrial::getIsAnyCodecOutOfTable(const AVFormatContext *context) {
	for(unsigned int i = 0; i < context->nb_streams; i++) {
		const AVCodecParameters *parameters = context->streams[i]->codecpar;
		if(parameters->codec_tag == 0 && avformat_query_codec(context->oformat, parameters->codec_id, FF_COMPLIANCE_NORMAL) == 0) {
			reason = std::string("its writer knows no codec tag for ") + avcodec_get_name(parameters->codec_id) + ", and the input gives none";
			return true;
		}
	}
	return false;
}

bool ContainerTrial::getIsAnyStreamReadBackAsData(const AVOutputFormat *format, const std::vector<const AVStream *> &streams) {
	if(!TransportStreamReadBack::getIsTransportStream(format)) {
		return false;
	}
	std::vector<std::string> codecs = TransportStreamReadBack::findCodecsReadBackAsData(streams);
	if(codecs.empty()) {
		return false;
	}
	std::string names;
	for(size_t i = 0; i < codecs.size(); i++) {
		names += (i == 0 ? "" : i + 1 == codecs.size() ? " or " : ", ") + codecs[i];
	}
	reason = "its writer has no stream type for " + names + " and stores " + (codecs.size() == 1 ? "it" : "them") + " as opaque data, which its reader gives back as data";
	return true;
}

// As the recording waits for them before it writes its header.
bool ContainerTrial::getIsEveryParameterKnown(const AVOutputFormat *format, const std::vector<const AVStream *> &streams) {
	for(const AVStream *stream : streams) {
		const AVCodecParameters *parameters = stream->codecpar;
		if(parameters->codec_type == AVMEDIA_TYPE_VIDEO && (parameters->width <= 0 || parameters->height <= 0 || OutputStreamCopy::getIsExtradataAwaited(format, parameters))) {
			return false;
		}
		if(parameters->codec_type == AVMEDIA_TYPE_AUDIO && (parameters->sample_rate <= 0 || parameters->ch_layout.nb_channels <= 0)) {
			return false;
		}
	}
	return true;
}

bool ContainerTrial::getIsSetUpTakingStreams(AVFormatContext *context, const std::vector<const AVStream *> &streams) {
	for(const AVStream *input : streams) {
		AVStream *stream = avformat_new_stream(context, NULL);
		if(stream == NULL) {
			throw std::runtime_error("failed allocating a stream to try a container with!");
		}
		OutputStreamCopy::setUp(context->oformat, input, stream);
	}
	if(getIsAnyCodecOutOfTable(context) || !getIsEveryPacketTaken(context) || getIsAnyStreamReadBackAsData(context->oformat, streams)) {
		return false;
	}
	if(!getIsEveryParameterKnown(context->oformat, streams)) {
		return true;
	}
	if(avio_open_dyn_buf(&context->pb) < 0) {
		throw std::runtime_error("failed allocating a buffer to try a container with!");
	}
	bool taken = false;
	std::string libraryWords;
	{
		TrialLog log(context);
		taken = avformat_init_output(context, NULL) >= 0 && avformat_write_header(context, NULL) >= 0;
		libraryWords = log.getErrors();
	}
	taken = taken && libraryWords.empty();
	if(!libraryWords.empty()) {
		reason = "the media library's writer says \"" + libraryWords + "\"";
	}
	uint8_t *written = NULL;
	avio_close_dyn_buf(context->pb, &written);
	av_free(written);
	context->pb = NULL;
	return taken;
}

// AVI's writer takes H.264 under its own tag only with start codes (Annex B),
// and refuses the first packet of the form that MP4 and Matroska store
// (length-prefixed, with the parameter sets in a configuration record, whose
// first byte, its version, is 1 where Annex B starts with a start code's
// zero). An MP4 input's H.264 keeps its tag of that form, avc1, under which
// AVI's writer takes it as it is. Given that tag, a Matroska input's H.264
// with reordered frames replays them at other times than its take did.
bool ContainerTrial::getIsEveryPacketTaken(const AVFormatContext *context) {
	if(strcmp(context->oformat->name, "avi") != 0) {
		return true;
	}
	for(unsigned int i = 0; i < context->nb_streams; i++) {
		const AVCodecParameters *parameters = context->streams[i]->codecpar;
		unsigned int tag = parameters->codec_tag != 0 ? parameters->codec_tag : av_codec_get_tag(context->oformat->codec_tag, parameters->codec_id);
		if(parameters->codec_id == AV_CODEC_ID_H264 && tag == MKTAG('H', '2', '6', '4') && parameters->extradata_size > 0 && parameters->extradata[0] == 1) {
			reason = "AVI stores H.264 only with start codes (Annex B), and the input's H.264 is in the form that MP4 and Matroska store (length-prefixed, with its parameter sets apart)";
			return false;
		}
	}
	return true;
}

} // namespace Kwimbly
