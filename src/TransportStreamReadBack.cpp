/*
 * Finds the streams that an MPEG transport stream output would not carry as their own media type.
 * It writes a throwaway transport stream with the same codecs into memory, plus one data packet,
 * then reads its program table back through the mpegts demuxer. It lists the codec name of each
 * stream whose type changed or that went missing. writeProgramTable builds the bytes using
 * setUpStream, and readStreamTypesBack parses them through MemoryReader and readMemory.
 */
#include "TransportStreamReadBack.h"

#include "OutputStreamCopy.h"
#include "TrialLog.h"

#include <cstring>
#include <memory>
#include <stdexcept>

namespace Kwimbly {

namespace {

const int READ_BUFFER_SIZE = 4096;

struct MemoryReader {
	const std::vector<uint8_t> *bytes;
	size_t position;
};

// AVIO read callback that copies at most size bytes from the current position and reports
// AVERROR_EOF once all bytes are consumed, never 0. With 10000 bytes and the 4096 buffer, it
// returns 4096, 4096, 1808, then EOF.
int readMemory(void *opaque, uint8_t *buffer, int size) {
	MemoryReader *reader = (MemoryReader *)opaque;
	size_t left = reader->bytes->size() - reader->position;
	if(left == 0) {
		return AVERROR_EOF;
	}
	size_t count = std::min(left, (size_t)size);
	memcpy(buffer, reader->bytes->data() + reader->position, count);
	reader->position += count;
	return (int)count;
}

// Lets unique_ptr free the output context when setUpStream or a later step throws.
struct FormatContextFree {
	void operator()(AVFormatContext *context) const {
		avformat_free_context(context);
	}
};

} // namespace

bool TransportStreamReadBack::getIsTransportStream(const AVOutputFormat *format) {
	return strcmp(format->name, "mpegts") == 0;
}

std::vector<std::string> TransportStreamReadBack::findCodecsReadBackAsData(const std::vector<const AVStream *> &streams) {
	std::vector<uint8_t> written = writeProgramTable(streams);
	std::vector<AVMediaType> readBack = readStreamTypesBack(written);
	std::vector<std::string> codecs;
	// Indices line up because both the writer and the reader keep the streams in order. For video
	// then audio read back as only video, the audio codec's name is listed.
	for(size_t i = 0; i < streams.size(); i++) {
		AVMediaType type = streams[i]->codecpar->codec_type;
		if(i >= readBack.size() || readBack[i] != type) {
			codecs.push_back(avcodec_get_name(streams[i]->codecpar->codec_id));
		}
	}
	return codecs;
}

// The writer writes its program table before the first packet of any
// stream: a stream of data of its own is given the one packet, so that no
// check of a codec's packets comes into it.
std::vector<uint8_t> TransportStreamReadBack::writeProgramTable(const std::vector<const AVStream *> &streams) {
	AVFormatContext *allocated = NULL;
	// No file name is given; the bytes go to the dynamic buffer opened below.
	if(avformat_alloc_output_context2(&allocated, NULL, "mpegts", NULL) < 0 || allocated == NULL) {
		throw std::runtime_error("failed allocating a transport stream to read back!");
	}
	std::unique_ptr<AVFormatContext, FormatContextFree> context(allocated);
	for(const AVStream *input : streams) {
		setUpStream(context.get(), input);
	}
	// The data stream is added after the inputs so that their indices stay 0 to n-1 in the
	// read-back.
	AVStream *data = avformat_new_stream(context.get(), NULL);
	AVPacket *packet = av_packet_alloc();
	if(data == NULL || packet == NULL || av_new_packet(packet, 1) < 0 || avio_open_dyn_buf(&context->pb) < 0) {
		av_packet_free(&packet);
		throw std::runtime_error("failed allocating a transport stream to read back!");
	}
	data->codecpar->codec_type = AVMEDIA_TYPE_DATA;
	data->codecpar->codec_id = AV_CODEC_ID_SMPTE_KLV;
	packet->stream_index = data->index;
	packet->pts = packet->dts = 0;
	packet->data[0] = 0;
	{
		TrialLog log(context.get());
		// Failures here are not thrown. Whatever was written, even nothing, is read back, and
		// empty bytes make the demuxer open fail, so every stream is then listed.
		if(avformat_write_header(context.get(), NULL) >= 0 && av_write_frame(context.get(), packet) >= 0) {
			av_write_trailer(context.get());
		}
	}
	av_packet_free(&packet);
	uint8_t *bytes = NULL;
	// avio_close_dyn_buf frees pb and hands over its bytes, hence pb is cleared and the bytes are
	// freed after copying.
	int size = avio_close_dyn_buf(context->pb, &bytes);
	context->pb = NULL;
	// A negative size from a failed buffer becomes an empty vector.
	std::vector<uint8_t> written(bytes, bytes + std::max(size, 0));
	av_free(bytes);
	return written;
}

// Only the codec matters to the table: what a live input's short probe has
// not told yet, and the writer's set-up wants, is made up.
void TransportStreamReadBack::setUpStream(AVFormatContext *context, const AVStream *input) {
	AVStream *stream = avformat_new_stream(context, NULL);
	if(stream == NULL) {
		throw std::runtime_error("failed allocating a transport stream to read back!");
	}
	OutputStreamCopy::setUp(context->oformat, input, stream);
	AVCodecParameters *parameters = stream->codecpar;
	// Audio without a known rate or channel count gets 48000 Hz and mono, so the writer's setup
	// accepts it.
	if(parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->sample_rate <= 0) {
		parameters->sample_rate = 48000;
	}
	if(parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->ch_layout.nb_channels <= 0) {
		av_channel_layout_default(&parameters->ch_layout, 1);
	}
}

// In the order the streams were written; a stream the reader found no table
// entry for is missing at the end.
std::vector<AVMediaType> TransportStreamReadBack::readStreamTypesBack(std::vector<uint8_t> &written) {
	MemoryReader reader = {&written, 0};
	uint8_t *buffer = (uint8_t *)av_malloc(READ_BUFFER_SIZE);
	// A read-only context with no seek callback.
	AVIOContext *io = buffer == NULL ? NULL : avio_alloc_context(buffer, READ_BUFFER_SIZE, 0, &reader, readMemory, NULL, NULL);
	AVFormatContext *context = avformat_alloc_context();
	if(io == NULL || context == NULL) {
		av_free(buffer);
		avio_context_free(&io);
		avformat_free_context(context);
		throw std::runtime_error("failed allocating a transport stream to read back!");
	}
	context->pb = io;
	// With custom I/O, avformat_close_input leaves io to be freed here. avio may have replaced the
	// original buffer, so io->buffer is freed rather than buffer.
	context->flags |= AVFMT_FLAG_CUSTOM_IO;
	std::vector<AVMediaType> types;
	bool opened = false;
	{
		TrialLog log(context);
		opened = avformat_open_input(&context, NULL, av_find_input_format("mpegts"), NULL) >= 0;
	}
	if(opened) {
		// nb_streams includes the extra data stream; the caller ignores indices past its own
		// streams.
		for(unsigned int i = 0; i < context->nb_streams; i++) {
			types.push_back(context->streams[i]->codecpar->codec_type);
		}
		avformat_close_input(&context);
	}
	av_freep(&io->buffer);
	avio_context_free(&io);
	return types;
}

} // namespace Kwimbly
