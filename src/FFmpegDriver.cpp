#include "FFmpegDriver.h"

#include "AudioDecodingTimeBase.h"
#include "ContainerTrial.h"
#include "InputStart.h"
#include "MovieTimescale.h"
#include "Mp4OpusSkip.h"
#include "OpusHeader.h"
#include "OutputStreamCopy.h"
#include "StopSignals.h"
#include "StoppableReader.h"
#include "TrialLog.h"
#include "Utilities.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Kwimbly {

namespace {

Logger *avLogger = new Logger("AVLib");
SDL_mutex *avLoggerMutex = Utilities::createMutex();

std::string avLogLine;
std::string avLogLastLine;
int avLogLastSeverity = -1;
unsigned long avLogDuplicateCount = 0;

const int INITIAL_FRAME_BACKINGS = 60;
const double SUBSTITUTE_FRAME_DURATION = 0.001;
const Uint32 SLOW_READ_MILLISECONDS = 67;
const size_t AV_LOG_BUFFER_SIZE = 512;
const unsigned long DUPLICATE_LOG_LIMIT = 100;
const int OUTPUT_IO_BUFFER_SIZE = 65536;
// About a minute of a live input's video and audio. Its decoders tell the
// stream parameters within a few frames; an input that has not told them by
// then never will, and the header is written with what is known.
const size_t MAX_PACKETS_AWAITING_HEADER = 4096;
const int PIPE_INPUT_IO_BUFFER_SIZE = 32768;
// Containers interleave their streams by well under this; reading beyond it
// after a stop would only mean that the audio ended before the video.
const double MAX_AUDIO_CATCH_UP_SECONDS = 2.0;
// A local file is read on through whatever its demuxer cannot parse, so a
// file whose read is to be tried again this often without moving on is stuck.
const int MAX_STALLED_READ_RETRIES = 100;
// How long a live source that has nothing to give yet is left alone.
const Uint32 READ_RETRY_MILLISECONDS = 5;
// AAC-LC's frame, and what the media library's MP3 encoder primes with (its
// encoder's delay of 576 samples and its decoder's of 529).
const int AAC_FRAME_SAMPLES = 1024;
const int MP3_PRIMING_SAMPLES = 1105;
// Where the first AAC frame that an AVI recording keeps ends, against the
// video's start, to the precision of the coarsest container's times (a
// millisecond, Matroska's).
const double AAC_PRIMING_TOLERANCE_SECONDS = 0.001;
// Enough for NTSC's rates (30000/1001).
const int MAX_FRAME_RATE_DENOMINATOR = 100000;
// Enough frames of an AVI's index to tell its frame step past a few dropped.
const int MAX_INDEX_ENTRIES_FOR_THE_FRAME_STEP = 64;

// A probe that ends after the first packet, small capture fragments and
// monotonic device timestamps. Unbuffered reading ("avioflags" "direct") and
// "fflags" "nobuffer" are left out: both lose data instead of time. Without
// a read buffer a demuxer cannot go back over what it probed on a pipe
// (Matroska fails to open) and UDP datagrams are cut to the size of each
// read; "nobuffer" throws away the packets read while probing, the first key
// frame among them.
const char *const LOW_LATENCY_OPTIONS[][2] = {
	{"probesize", "32"},
	{"analyzeduration", "100000"},
	{"flush_packets", "1"},
	{"fragment_size", "512"},
	{"timestamps", "mono2abs"},
};
// In low-latency mode the longest a decoded frame waits for the capture
// thread once newer frames are decoded, and the longest the demuxer waits for
// a capture thread that takes no frame.
const Uint32 LOW_LATENCY_QUEUE_MILLISECONDS = 100;

LogSeverity severityForAVLogLevel(int level) {
	if(level < AV_LOG_FATAL) {
		return LOG_SEVERITY_ALERT;
	}
	if(level < AV_LOG_ERROR) {
		return LOG_SEVERITY_CRITICAL;
	}
	if(level < AV_LOG_WARNING) {
		return LOG_SEVERITY_ERROR;
	}
	if(level < AV_LOG_INFO) {
		return LOG_SEVERITY_WARNING;
	}
	return LOG_SEVERITY_INFO;
}

std::string formatAVLogObjectPrefix(void *object) {
	const AVClass *avClass = *(const AVClass **)object;
	const char *name = avClass->item_name != NULL ? avClass->item_name(object) : avClass->class_name;
	char buffer[AV_LOG_BUFFER_SIZE];
	snprintf(buffer, sizeof(buffer), "[%s @ %p] ", name, object);
	return buffer;
}

std::string describeAVLogObject(void *object) {
	if(object == NULL || *(const AVClass **)object == NULL) {
		return "";
	}
	const AVClass *avClass = *(const AVClass **)object;
	std::string prefix;
	if(avClass->parent_log_context_offset != 0) {
		void *parent = *(void **)((uint8_t *)object + avClass->parent_log_context_offset);
		if(parent != NULL && *(const AVClass **)parent != NULL) {
			prefix = formatAVLogObjectPrefix(parent);
		}
	}
	return prefix + formatAVLogObjectPrefix(object);
}

void writeAVLogLine(int severity, std::string text) {
	avLogger->log((LogSeverity)severity, "%s", FFmpegDriver::redactCredentials(text).c_str());
}

void reportSuppressedAVLogDuplicates() {
	avLogger->info("Suppressed duplicate log entry %lu times(s).", avLogDuplicateCount);
	avLogDuplicateCount = 0;
}

// Callers hold avLoggerMutex.
void assembleAVLogLine(void *object, LogSeverity severity, const char *format, va_list arguments) {
	if(severity != avLogLastSeverity) {
		if(!avLogLine.empty()) {
			avLogger->error("UNEXPECTED END OF AVLOG CONTENT!");
			avLogLine = Utilities::stringRightTrim(avLogLine);
			writeAVLogLine(avLogLastSeverity, avLogLine);
			avLogLastLine = avLogLine;
			avLogDuplicateCount = 0;
			avLogLine.clear();
		}
		avLogLastSeverity = severity;
	}
	if(avLogLine.empty()) {
		avLogLine = describeAVLogObject(object);
	}
	char message[AV_LOG_BUFFER_SIZE];
	vsnprintf(message, sizeof(message), format, arguments);
	avLogLine += message;
	if(avLogLine.empty()) {
		return;
	}

	if(avLogLine == avLogLastLine) {
		if(avLogDuplicateCount < DUPLICATE_LOG_LIMIT) {
			avLogDuplicateCount++;
			avLogLine.clear();
			return;
		}
		reportSuppressedAVLogDuplicates();
	} else if(avLogDuplicateCount != 0) {
		reportSuppressedAVLogDuplicates();
	}
	if(avLogLine.back() == '\n') {
		writeAVLogLine(avLogLastSeverity, Utilities::stringRightTrim(avLogLine));
		avLogLastLine = avLogLine;
		avLogDuplicateCount = 0;
		avLogLine.clear();
	}
}

void freeResampledAudioFrame(ResampledAudioFrame *resampled) {
	if(resampled->buf != NULL) {
		av_freep(&resampled->buf[0]);
	}
	av_freep(&resampled->buf);
}

std::vector<int> buildChannelMapping(InputAudioChannelMap map, int inputChannels) {
	int sourceChannel = map == CHANNELMAP_LEFT_ONLY ? 0 : 1;
	if(sourceChannel >= inputChannels) {
		throw std::invalid_argument("inputAudioChannelMap names a channel that the input audio does not have!");
	}
	return std::vector<int>(inputChannels, sourceChannel);
}

// A decoder may leave the layout unspecified; the default layout for the
// channel count is then the best guess.
AVChannelLayout resolveInputChannelLayout(const AVChannelLayout *decoded) {
	AVChannelLayout layout = {};
	if(decoded->order == AV_CHANNEL_ORDER_UNSPEC) {
		av_channel_layout_default(&layout, decoded->nb_channels);
	} else if(av_channel_layout_copy(&layout, decoded) < 0) {
		throw std::runtime_error("Unsupported number of channels and/or channel layout!");
	}
	if(layout.nb_channels < 1 || layout.order == AV_CHANNEL_ORDER_UNSPEC) {
		av_channel_layout_uninit(&layout);
		throw std::runtime_error("Unsupported number of channels and/or channel layout!");
	}
	return layout;
}

int64_t rescaleOutputTimestamp(int64_t timestamp, int64_t offset, AVRational inputTimeBase, AVRational outputTimeBase) {
	if(timestamp == AV_NOPTS_VALUE) {
		return AV_NOPTS_VALUE;
	}
	return av_rescale_q_rnd(timestamp - offset, inputTimeBase, outputTimeBase, (AVRounding)(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// The path that a name opened through the media library's "file" protocol
// ("file:path" or a plain path) stands for; false for any other protocol.
bool getLocalFilePath(const std::string &name, std::string *path) {
	const char *protocol = avio_find_protocol_name(name.c_str());
	if(protocol == NULL || strcmp(protocol, "file") != 0) {
		return false;
	}
	*path = name.compare(0, 5, "file:") == 0 ? name.substr(5) : name;
	return true;
}

} // namespace

FFmpegDriver::FFmpegDriver(Status *status, FrameServer *frameServer, bool lowLatency, bool listAllAvailableOptions) {
	logger = new Logger("FFmpegDriver");
	if((this->status = status) == NULL) {
		throw std::invalid_argument("status cannot be NULL");
	}
	if((this->frameServer = frameServer) == NULL) {
		throw std::invalid_argument("frameServer cannot be NULL");
	}
	this->lowLatency = lowLatency;

	av_log_set_callback(FFmpegDriver::avLogCallback);
	avdevice_register_all();
	avformat_network_init();

	videoFrameBufferMutex = Utilities::createMutex("Failed creating video frame buffer mutex!");
	audioFrameHandlersMutex = Utilities::createMutex();
	videoCaptureWorkerPoolMutex = Utilities::createMutex();
	videoStreamMutex = Utilities::createMutex();
	audioStreamMutex = Utilities::createMutex();
	videoInContext.demuxerMutex = Utilities::createMutex("Failed creating video demuxer mutex!");
	audioInContext.demuxerMutex = Utilities::createMutex("Failed creating audio demuxer mutex!");

	if(listAllAvailableOptions) {
		AVFormatContext *formatContext = avformat_alloc_context();
		if(formatContext == NULL) {
			throw std::runtime_error("Failed to avformat_alloc_context");
		}
		recursivelyListAllAVOptions(formatContext, "-");
		avformat_free_context(formatContext);
	}

	logger->debug1("FFmpegDriver object constructed and ready to go! Low Latency mode is %s.", lowLatency ? "ENABLED" : "DISABLED");
}

FFmpegDriver::~FFmpegDriver() noexcept(false) {
	logger->debug1("FFmpegDriver object destructing...");
	destroyDemuxerThread(&videoInContext);
	destroyDemuxerThread(&audioInContext);
	destroyMuxerThread();

	SDL_DestroyMutex(videoFrameBufferMutex);
	SDL_DestroyMutex(audioFrameHandlersMutex);
	SDL_DestroyMutex(videoCaptureWorkerPoolMutex);
	SDL_DestroyMutex(videoStreamMutex);
	SDL_DestroyMutex(audioStreamMutex);

	freeInputContext(&videoInContext);
	freeInputContext(&audioInContext);
	for(VideoFrameBacking *backing : frameBackings) {
		av_free(backing->buffer);
		delete backing;
	}
	for(AudioFrameHandler *handler : audioFrameHandlers) {
		freeAudioFrameHandler(handler);
	}
	sws_freeContext(swsContext);
	delete logger;

	logAVWrapper(AV_LOG_INFO, "libav* should be completely shut down now.\n");
}

void FFmpegDriver::recursivelyListAllAVOptions(void *object, std::string prefix) {
	if(object == NULL) {
		return;
	}
	const AVClass *avClass = *(const AVClass **)object;
	const AVOption *option = NULL;
	while((option = av_opt_next(object, option)) != NULL) {
		logger->info("%s %s AVOption: %s (%s)", prefix.c_str(), avClass->class_name, option->name, option->help != NULL ? option->help : "");
	}
	void *child = NULL;
	while((child = av_opt_child_next(object, child)) != NULL) {
		recursivelyListAllAVOptions(child, "  " + prefix);
	}
}

void FFmpegDriver::logAVErr(std::string message, int errorCode) {
	char text[128];
	av_strerror(errorCode, text, sizeof(text));
	logger->error("%s AVERROR: (%d) %s", message.c_str(), errorCode, text);
}

// A stop signal ends the wait for an input that sends nothing: that is no
// fault of the input, and the main body reports the stop.
void FFmpegDriver::logOpeningFailure(std::string message, int errorCode) {
	if(errorCode == AVERROR_EXIT && StopSignals::getIsStopRequested()) {
		return;
	}
	logAVErr(message, errorCode);
}

std::string FFmpegDriver::redactCredentials(std::string text) {
	size_t searchFrom = 0;
	size_t scheme;
	while((scheme = text.find("://", searchFrom)) != std::string::npos) {
		size_t authorityStart = scheme + 3;
		size_t authorityEnd = text.find_first_of("/?#'\" \t\r\n", authorityStart);
		if(authorityEnd == std::string::npos) {
			authorityEnd = text.size();
		}
		size_t at = text.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
		if(at != std::string::npos) {
			text.replace(authorityStart, at, "***");
			authorityEnd = authorityStart + 3 + (authorityEnd - authorityStart - at);
		}
		searchFrom = authorityEnd;
	}
	return text;
}

void FFmpegDriver::openInputMedia(std::string inFile, AVMediaType type, std::string inFormat, std::string inSize, std::string inChannels, std::string inRate, std::string inCodec, std::string inAudioChannelMap, bool tryAudio) {
	if(inFile.empty()) {
		throw std::invalid_argument("specified input video/audio file must be a valid input filename");
	}
	std::string safeName = redactCredentials(inFile);
	logger->info("Opening input media %s...", safeName.c_str());

	const AVInputFormat *inputFormat = NULL;
	if(!inFormat.empty() && (inputFormat = av_find_input_format(inFormat.c_str())) == NULL) {
		throw std::invalid_argument("specified input video/audio format could not be resolved");
	}

	MediaInputContext *context = type == AVMEDIA_TYPE_AUDIO ? &audioInContext : &videoInContext;
	if(context->initialized) {
		throw std::runtime_error("double initialization of media input context!");
	}
	context->driver = this;
	applyChannelMapOption(context, inAudioChannelMap);

	if((context->frame = av_frame_alloc()) == NULL) {
		throw std::runtime_error("failed allocating frame");
	}
	if((context->formatContext = avformat_alloc_context()) == NULL) {
		throw std::runtime_error("Failed to avformat_alloc_context");
	}
	context->formatContext->interrupt_callback.callback = FFmpegDriver::interruptCallback;
	context->formatContext->interrupt_callback.opaque = context;
	context->regularFile = getIsRegularLocalFile(inFile);
	if(inputFormat == NULL || !(inputFormat->flags & AVFMT_NOFILE)) {
		openPipeInput(context, inFile);
	}
	forceInputCodec(context->formatContext, type, inCodec);

	AVDictionary *options = buildInputOptions(type, inSize, inChannels, inRate);
	int result = avformat_open_input(&context->formatContext, inFile.c_str(), inputFormat, &options);
	if(result < 0) {
		av_dict_free(&options);
		logOpeningFailure("input file could not be opened", result);
		throw std::runtime_error("input file could not be opened");
	}
	reportRejectedOptions(&options);
	bool startToldByTheHeader = InputStart::getIsToldByTheHeader(context->formatContext);

	if((result = avformat_find_stream_info(context->formatContext, NULL)) < 0) {
		logOpeningFailure("failed finding input stream information for input video/audio", result);
		throw std::runtime_error("failed finding input stream information for input video/audio");
	}

	if(type == AVMEDIA_TYPE_AUDIO || tryAudio) {
		openAudioStream(context, safeName);
	}
	if(type != AVMEDIA_TYPE_AUDIO) {
		openVideoStream(context);
	}
	checkChannelMapAgainstInput(context);
	prepareAviTiming(context);

	av_dump_format(context->formatContext, 0, safeName.c_str(), 0);
	context->initialized = true;
	resolveStartOffsets(context, startToldByTheHeader);
}

void FFmpegDriver::applyChannelMapOption(MediaInputContext *context, std::string inAudioChannelMap) {
	if(inAudioChannelMap.empty()) {
		return;
	}
	if(inAudioChannelMap == "left") {
		context->inputAudioChannelMap = CHANNELMAP_LEFT_ONLY;
	} else if(inAudioChannelMap == "right") {
		context->inputAudioChannelMap = CHANNELMAP_RIGHT_ONLY;
	} else {
		throw std::invalid_argument("invalid inputAudioChannelMap specified!");
	}
}

bool FFmpegDriver::getIsRegularLocalFile(std::string inFile) {
	std::string path;
	struct stat info;
	return getLocalFilePath(inFile, &path) && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The media library waits for a pipe or FIFO in a plain blocking open() or
// read(): for good when the writer never comes, or stops sending but keeps
// it open, and out of reach of a stop (the demuxer threads never see a
// signal). Such an input is read through an I/O context of the driver's own
// instead, whose waits give way to a stop.
void FFmpegDriver::openPipeInput(MediaInputContext *context, std::string inFile) {
	const char *protocol = avio_find_protocol_name(inFile.c_str());
	std::string path;
	if(protocol != NULL && strcmp(protocol, "pipe") == 0) {
		// As the media library reads the name: "pipe:N", or standard input.
		std::string number = inFile.substr(inFile.find(':') + 1);
		char *end = NULL;
		long descriptor = strtol(number.c_str(), &end, 10);
		context->pipeDescriptor = (number.empty() || *end != '\0' || descriptor < 0) ? 0 : (int)descriptor;
	} else if(getLocalFilePath(inFile, &path)) {
		struct stat info;
		if(stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
			return;
		}
		if((context->pipeDescriptor = StoppableReader::openWithoutWaiting(path)) < 0) {
			logger->error("Could not open the FIFO %s: %s", redactCredentials(path).c_str(), strerror(errno));
			throw std::runtime_error("input file could not be opened");
		}
		context->pipeDescriptorOwned = true;
	} else {
		return;
	}
	unsigned char *buffer = (unsigned char *)av_malloc(PIPE_INPUT_IO_BUFFER_SIZE);
	if(buffer == NULL || (context->pipeIOContext = avio_alloc_context(buffer, PIPE_INPUT_IO_BUFFER_SIZE, 0, context, FFmpegDriver::readPipeInput, NULL, NULL)) == NULL) {
		av_free(buffer);
		throw std::runtime_error("failed allocating the I/O context for a pipe input");
	}
	context->formatContext->pb = context->pipeIOContext;
}

int FFmpegDriver::readPipeInput(void *opaque, uint8_t *buffer, int size) {
	MediaInputContext *context = (MediaInputContext *)opaque;
	FFmpegDriver *self = context->driver;
	// Also while data is waiting: a stopped input is read no further.
	if(self->getIsInputStopRequested(context)) {
		return AVERROR_EXIT;
	}
	StoppableReader reader(context->pipeDescriptor, [self, context]() { return self->getIsInputStopRequested(context); });
	size_t count = 0;
	switch(reader.read((char *)buffer, (size_t)size, &count)) {
	case STOPPABLE_READ_DATA:
		return (int)count;
	case STOPPABLE_READ_END:
		return AVERROR_EOF;
	case STOPPABLE_READ_STOPPED:
		return AVERROR_EXIT;
	case STOPPABLE_READ_FAILED:
		break;
	}
	return AVERROR(errno);
}

void FFmpegDriver::forceInputCodec(AVFormatContext *formatContext, AVMediaType type, std::string inCodec) {
	if(inCodec.empty()) {
		return;
	}
	const AVCodec *codec = avcodec_find_decoder_by_name(inCodec.c_str());
	if(codec == NULL) {
		throw std::invalid_argument("specified input video/audio codec could not be resolved");
	}
	if(type == AVMEDIA_TYPE_AUDIO) {
		formatContext->audio_codec = codec;
		formatContext->audio_codec_id = codec->id;
	} else {
		formatContext->video_codec = codec;
		formatContext->video_codec_id = codec->id;
	}
}

AVDictionary *FFmpegDriver::buildInputOptions(AVMediaType type, std::string inSize, std::string inChannels, std::string inRate) {
	AVDictionary *options = NULL;
	if(lowLatency) {
		for(const auto &option : LOW_LATENCY_OPTIONS) {
			av_dict_set(&options, option[0], option[1], 0);
		}
	}
	if(type == AVMEDIA_TYPE_AUDIO) {
		if(!inRate.empty()) {
			av_dict_set(&options, "sample_rate", inRate.c_str(), 0);
		}
		if(!inChannels.empty()) {
			av_dict_set(&options, "channels", inChannels.c_str(), 0);
		}
	} else {
		if(!inSize.empty()) {
			av_dict_set(&options, "video_size", inSize.c_str(), 0);
		}
		if(!inRate.empty()) {
			av_dict_set(&options, "framerate", inRate.c_str(), 0);
		}
	}
	return options;
}

void FFmpegDriver::reportRejectedOptions(AVDictionary **options) {
	int count = av_dict_count(*options);
	if(count > 0) {
		logger->notice("avformat_open_input() rejected %d option(s)!", count);
		char *text = NULL;
		if(av_dict_get_string(*options, &text, ',', ';') < 0) {
			logger->error("Failed generating dictionary string!");
		} else {
			logger->notice("Dictionary: %s", text);
		}
		av_freep(&text);
	}
	av_dict_free(options);
}

// The probe of low-latency mode can end before an audio stream's sample rate
// and channels are known, and the library then offers no audio stream; its
// decoder learns them from the stream's first packet, as it does anyway.
int FFmpegDriver::findStreamIndex(AVFormatContext *formatContext, AVMediaType type) {
	int index = av_find_best_stream(formatContext, type, -1, -1, NULL, 0);
	if(index >= 0 || !lowLatency) {
		return index;
	}
	for(unsigned int i = 0; i < formatContext->nb_streams; i++) {
		AVCodecParameters *parameters = formatContext->streams[i]->codecpar;
		if(parameters->codec_type == type && avcodec_find_decoder(parameters->codec_id) != NULL) {
			return (int)i;
		}
	}
	return index;
}

void FFmpegDriver::openCodecContext(int *streamIndex, AVCodecContext **decoderContext, AVFormatContext *formatContext, AVMediaType type) {
	int index = findStreamIndex(formatContext, type);
	if(index < 0) {
		logger->warning("failed to find %s stream in input file", av_get_media_type_string(type));
		logAVErr("Error was...", index);
		throw std::runtime_error("failed to openCodecContext()");
	}
	AVStream *stream = formatContext->streams[index];
	const AVCodec *forced = type == AVMEDIA_TYPE_AUDIO ? formatContext->audio_codec : formatContext->video_codec;
	const AVCodec *decoder = forced != NULL ? forced : avcodec_find_decoder(stream->codecpar->codec_id);
	if(decoder == NULL) {
		throw std::runtime_error("failed to find decoder codec");
	}
	AVCodecContext *codecContext = avcodec_alloc_context3(decoder);
	if(codecContext == NULL) {
		throw std::runtime_error("failed to allocate decoder context");
	}
	int result = avcodec_parameters_to_context(codecContext, stream->codecpar);
	if(result < 0) {
		avcodec_free_context(&codecContext);
		logAVErr("failed to copy codec parameters to decoder context", result);
		throw std::runtime_error("failed to copy codec parameters to decoder context");
	}
	// Decoders time skipped samples and frame durations in this base; an
	// audio packet goes to its decoder with its times in it.
	codecContext->pkt_timebase = type == AVMEDIA_TYPE_AUDIO ? AudioDecodingTimeBase::choose(stream) : stream->time_base;
	if((result = avcodec_open2(codecContext, decoder, NULL)) < 0) {
		avcodec_free_context(&codecContext);
		logAVErr("failed to open codec", result);
		throw std::runtime_error("failed to open codec");
	}
	*decoderContext = codecContext;
	*streamIndex = index;
}

void FFmpegDriver::openAudioStream(MediaInputContext *context, std::string inFileName) {
	if(videoInContext.audioDecoderContext != NULL || audioInContext.audioDecoderContext != NULL) {
		throw std::runtime_error("Trying to open an audio context, but one is already open?!");
	}
	try {
		openCodecContext(&context->audioStreamIndex, &context->audioDecoderContext, context->formatContext, AVMEDIA_TYPE_AUDIO);
		context->audioStream = context->formatContext->streams[context->audioStreamIndex];
		AVRational timeBase = context->audioStream->time_base;
		audioStreamTimeBase = av_q2d(timeBase);
		logger->debug2("Audio Stream open with Time Base: %.08lf (%d/%d) seconds per unit", audioStreamTimeBase, timeBase.num, timeBase.den);
	} catch(std::exception &exception) {
		logger->error("Failed to open audio stream in %s! Exception: %s", inFileName.c_str(), exception.what());
	}
}

void FFmpegDriver::openVideoStream(MediaInputContext *context) {
	if(videoInContext.videoDecoderContext != NULL || audioInContext.videoDecoderContext != NULL) {
		throw std::runtime_error("Trying to open a video context, but one is already open?!");
	}
	openCodecContext(&context->videoStreamIndex, &context->videoDecoderContext, context->formatContext, AVMEDIA_TYPE_VIDEO);
	context->videoStream = context->formatContext->streams[context->videoStreamIndex];
	AVRational timeBase = context->videoStream->time_base;
	videoStreamTimeBase = av_q2d(timeBase);
	logger->debug2("Video Stream open with Time Base: %.08lf (%d/%d) seconds per unit", videoStreamTimeBase, timeBase.num, timeBase.den);
	// In stream units, as the demuxer gives the durations it estimates itself.
	AVRational frameRate = av_guess_frame_rate(context->formatContext, context->videoStream, NULL);
	if(frameRate.num > 0 && frameRate.den > 0) {
		int64_t units = av_rescale_q(1, av_inv_q(frameRate), timeBase);
		videoFrameInterval = units > 0 ? videoStreamTimeBase * units : av_q2d(av_inv_q(frameRate));
	}

	readDisplayOrientation(context->videoStream);
	storedWidth = context->videoDecoderContext->width;
	storedHeight = context->videoDecoderContext->height;
	pixelFormat = context->videoDecoderContext->pix_fmt;
	outputPixelFormat = AV_PIX_FMT_BGR24;
	// A short probe (low-latency mode, a pipe whose index comes last) can
	// leave these unknown; the first decoded frame tells them then.
	if(storedWidth > 0 && storedHeight > 0 && pixelFormat != AV_PIX_FMT_NONE) {
		prepareVideoFrameBuffers();
	} else {
		logger->notice("The input video's frame size or pixel format is not known yet; the first decoded frame will tell them.");
	}
}

// Players turn or flip the stored pictures as the stream's display matrix
// says; the run's frames are what they show. The recording keeps the matrix.
void FFmpegDriver::readDisplayOrientation(AVStream *stream) {
	size_t size = 0;
	const uint8_t *data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
	if(data == NULL || size < 9 * sizeof(int32_t)) {
		return;
	}
	int32_t matrix[9];
	memcpy(matrix, data, sizeof(matrix));
	std::optional<DisplayOrientation> orientation = DisplayOrientation::fromDisplayMatrix(matrix);
	if(!orientation.has_value()) {
		logger->warning("The input video's display matrix (a turn of %.2f degrees counterclockwise) is not a quarter turn or a flip; its frames are taken as stored, not as a player shows them.", av_display_rotation_get(matrix));
		return;
	}
	displayOrientation = *orientation;
}

void FFmpegDriver::prepareVideoFrameBuffers() {
	if(storedWidth <= 0 || storedHeight <= 0 || av_pix_fmt_desc_get(pixelFormat) == NULL || !sws_isSupportedInput(pixelFormat)) {
		char message[256];
		snprintf(message, sizeof(message), "Unsupported video frame size or pixel format: <%dx%d> %s", storedWidth, storedHeight, av_get_pix_fmt_name(pixelFormat) != NULL ? av_get_pix_fmt_name(pixelFormat) : "unknown");
		throw std::runtime_error(message);
	}
	cv::Size displayed = displayOrientation.displayedSize(cv::Size(storedWidth, storedHeight));
	width = displayed.width;
	height = displayed.height;
	refuseFrameSizeBeyondMemory();
	SwsContext *scaler = sws_getContext(storedWidth, storedHeight, pixelFormat, storedWidth, storedHeight, outputPixelFormat, SWS_BICUBIC, NULL, NULL, NULL);
	if(scaler == NULL) {
		throw std::runtime_error("failed creating software scaling context");
	}
	if(!displayOrientation.getIsAsStored()) {
		logger->info("The input video's display matrix shows its <%dx%d> pictures %s: its frames are turned so, to <%dx%d>.", storedWidth, storedHeight, displayOrientation.describe().c_str(), width, height);
		storedImage.resize((size_t)storedWidth * (size_t)storedHeight * 3 + (size_t)SCALER_OUTPUT_PADDING_PIXELS * 3);
	}
	decodedWidth = storedWidth;
	decodedHeight = storedHeight;
	decodedPixelFormat = pixelFormat;
	SCOPED_LOCK(guard, videoFrameBufferMutex);
	swsContext = scaler;
	for(int i = 0; i < INITIAL_FRAME_BACKINGS; i++) {
		allocateNewFrameBacking();
	}
}

// The frame buffers and as many working frames in the store: a frame size
// for which they do not fit into the machine's memory is refused before any
// is allocated, instead of exhausting the machine.
void FFmpegDriver::refuseFrameSizeBeyondMemory() {
	uint64_t frameBytes = (uint64_t)width * (uint64_t)height * 3;
	uint64_t neededBytes = INITIAL_FRAME_BACKINGS * (frameBytes + frameServer->estimateWorkingFrameBytes(width, height));
	long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
	if(pages > 0 && pageSize > 0 && neededBytes > (uint64_t)pages * (uint64_t)pageSize) {
		const double bytesPerGiB = 1024.0 * 1024.0 * 1024.0;
		char message[256];
		snprintf(message, sizeof(message), "Video frames of <%dx%d> pixels need about %.1f GiB of frame buffers, more than the %.1f GiB of memory this machine has!", width, height, neededBytes / bytesPerGiB, (double)pages * (double)pageSize / bytesPerGiB);
		throw std::runtime_error(message);
	}
}

// Refused at start-up rather than when the first audio arrives.
void FFmpegDriver::checkChannelMapAgainstInput(MediaInputContext *context) {
	if(context->audioStream == NULL || context->inputAudioChannelMap == CHANNELMAP_NONE) {
		return;
	}
	int channels = context->audioDecoderContext->ch_layout.nb_channels;
	if(channels > 0) {
		buildChannelMapping(context->inputAudioChannelMap, channels);
	}
}

// Offline a frame waits for the next one to tell its end; live input holds
// nothing back.
void FFmpegDriver::prepareAviTiming(MediaInputContext *context) {
	if(strcmp(context->formatContext->iformat->name, "avi") != 0) {
		return;
	}
	context->avi = true;
	if(context->videoStream != NULL) {
		context->aviFrameTimeline.emplace(!lowLatency, getIndexedFrameStep(context->videoStream), context->videoStream->time_base, getAviAudioPriming(context));
	}
	if(context->audioStream != NULL) {
		context->audioPacketClock.timeEveryPacketBySamples();
		context->aacPrimingToSkip = context->audioStream->codecpar->codec_id == AV_CODEC_ID_AAC;
	}
}

// The most common step between the decoding times of the first frames the
// index lists, in ticks; 0 without an index (a pipe). The header's frame rate
// counts the ticks of a copy, two to a frame, and the media library's
// estimate is misled where the writer stored its first frame early.
int64_t FFmpegDriver::getIndexedFrameStep(AVStream *stream) {
	std::map<int64_t, int> stepCounts;
	int64_t previous = AV_NOPTS_VALUE;
	int entries = std::min(avformat_index_get_entries_count(stream), MAX_INDEX_ENTRIES_FOR_THE_FRAME_STEP);
	for(int i = 0; i < entries; i++) {
		const AVIndexEntry *entry = avformat_index_get_entry(stream, i);
		if(entry->size <= 0) {
			continue;
		}
		if(previous != AV_NOPTS_VALUE && entry->timestamp > previous) {
			stepCounts[entry->timestamp - previous]++;
		}
		previous = entry->timestamp;
	}
	int64_t step = 0;
	int count = 0;
	for(const auto &stepCount : stepCounts) {
		if(stepCount.second > count) {
			step = stepCount.first;
			count = stepCount.second;
		}
	}
	return step;
}

// What the encoders that write AVI files put before the first real sample.
// AAC's first frame is its encoder's priming, which MP4 marks for the decoder
// to skip and AVI cannot: the decoder's first frame is left out, and the
// input is timed that much earlier. A short probe may not have told the
// frame's length yet; AAC's frame is 1024 samples in every profile written to
// AVI. MP3's priming is heard as it is in other containers. The file's frames
// are timed alike whether its audio is decoded or not.
AviAudioPriming FFmpegDriver::getAviAudioPriming(MediaInputContext *context) {
	AviAudioPriming priming;
	int audioIndex = av_find_best_stream(context->formatContext, AVMEDIA_TYPE_AUDIO, -1, -1, NULL, 0);
	if(audioIndex < 0 || context->formatContext->streams[audioIndex]->codecpar->sample_rate <= 0) {
		return priming;
	}
	const AVCodecParameters *parameters = context->formatContext->streams[audioIndex]->codecpar;
	if(parameters->codec_id == AV_CODEC_ID_AAC) {
		priming.seconds = (double)(parameters->frame_size > 0 ? parameters->frame_size : AAC_FRAME_SAMPLES) / parameters->sample_rate;
		priming.skippedSeconds = priming.seconds;
	} else if(parameters->codec_id == AV_CODEC_ID_MP3) {
		priming.seconds = (double)MP3_PRIMING_SAMPLES / parameters->sample_rate;
	}
	return priming;
}

// A live input's brief probe tells the start of few streams, if any, but
// where its header does: its first packets tell it then (InputStartGate).
void FFmpegDriver::resolveStartOffsets(MediaInputContext *context, bool startToldByTheHeader) {
	if(lowLatency && !startToldByTheHeader) {
		context->startGate.emplace(context->formatContext);
		return;
	}
	if(context->formatContext->start_time == AV_NOPTS_VALUE) {
		logger->warning("Input format has bad start time! We're guessing the start time is zero, but that's probably wrong.");
	}
	applyInputStart(context, InputStart::findFromTheOpening(context->formatContext));
}

// To the nearest unit of each stream: the start is kept in microseconds,
// rounded from where its earliest stream starts, and a stream that starts
// with it is then timed from 0 exactly. Truncated, a stream whose units are
// longer than a microsecond could start a whole unit late.
void FFmpegDriver::applyInputStart(MediaInputContext *context, int64_t start) {
	context->inputStart = start;
	if(context->videoDecoderContext != NULL) {
		context->videoStreamPTSOffset = av_rescale_q(start, AV_TIME_BASE_Q, context->videoStream->time_base);
	}
	if(context->audioDecoderContext != NULL) {
		context->audioStreamPTSOffset = av_rescale_q(start, AV_TIME_BASE_Q, context->audioStream->time_base);
	}
}

bool FFmpegDriver::getIsStartAwaited(MediaInputContext *context) {
	return context->startGate.has_value() && !context->startGate->getIsStartKnown();
}

void FFmpegDriver::holdPacketForTheStart(MediaInputContext *context) {
	context->startGate->hold(context->packet);
	context->packet = NULL;
	if(context->startGate->getIsStartKnown()) {
		applyStartFromTheFirstPackets(context);
	}
}

void FFmpegDriver::applyStartFromTheFirstPackets(MediaInputContext *context) {
	std::optional<int64_t> start = context->startGate->getStart();
	if(!start.has_value()) {
		logger->warning("Input format has bad start time! We're guessing the start time is zero, but that's probably wrong.");
	}
	applyInputStart(context, start.value_or(0));
	logger->info("The input's first packets tell its start: %.06lf s.", getInputStartSeconds(context));
}

// One per pump, as packets are read: decoded at once, they would come faster
// than the capture thread takes them.
bool FFmpegDriver::takePacketHeldForTheStart(MediaInputContext *context) {
	if(!context->startGate.has_value() || !context->startGate->getIsStartKnown()) {
		return false;
	}
	return (context->packet = context->startGate->takeHeldPacket()) != NULL;
}

// The input ended, or was stopped, before every stream told its start: the
// start is what the packets read told, and they go through.
void FFmpegDriver::processPacketsHeldForTheStart(MediaInputContext *context) {
	if(!context->startGate.has_value()) {
		return;
	}
	if(!context->startGate->getIsStartKnown()) {
		context->startGate->finish();
		applyStartFromTheFirstPackets(context);
	}
	av_packet_free(&context->packet);
	while(takePacketHeldForTheStart(context)) {
		processReadPacket(context);
		av_packet_free(&context->packet);
	}
}

// The decoder tells the priming frame's length, live as offline: the audio is
// timed from the end of that frame, and the recording keeps the frame before
// the start.
bool FFmpegDriver::skipAacPriming(MediaInputContext *context, AVFrame *frame) {
	if(!context->aacPrimingToSkip || frame->sample_rate <= 0) {
		return false;
	}
	context->aacPrimingToSkip = false;
	context->audioStreamPTSOffset += av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, context->audioStream->time_base);
	logger->debug1("Left out the AVI file's first AAC frame (%d samples), its encoder's priming.", frame->nb_samples);
	return true;
}

void FFmpegDriver::countOpusStartSkipAt48kHz(MediaInputContext *context, AVPacket *packet) {
	std::optional<Mp4OpusSkip::Recount> recount = Mp4OpusSkip::countAt48kHz(context->formatContext, context->audioStream, packet);
	if(recount.has_value()) {
		logger->debug1("The Opus track counts in 1/%d s: its first packet's skip of %u of them is %u samples at 48 kHz.", context->audioStream->time_base.den, recount->trackUnits, recount->samples);
	}
}

bool FFmpegDriver::getIsAudioInputPresent() {
	return videoInContext.audioStream != NULL || audioInContext.audioStream != NULL;
}

void FFmpegDriver::setVideoCaptureWorkerPool(WorkerPool *pool) {
	LOCK_MUTEX(videoCaptureWorkerPoolMutex);
	videoCaptureWorkerPool = pool;
	UNLOCK_MUTEX(videoCaptureWorkerPoolMutex);
}

void FFmpegDriver::rollWorkerThreads() {
	startDemuxerThread(&videoInContext, "VidDemuxer", "rollWorkerThreads was called, but video demuxer was already set rolling!", "Failed starting video demuxer thread!");
	startDemuxerThread(&audioInContext, "AudDemuxer", "rollWorkerThreads was called, but audio demuxer was already set rolling!", "Failed starting audio demuxer thread!");
	if(outputContext.initialized) {
		startMuxerThread();
	}
}

void FFmpegDriver::startDemuxerThread(MediaInputContext *context, const char *threadName, const char *alreadyRollingMessage, const char *failureMessage) {
	if(!context->initialized) {
		return;
	}
	SCOPED_LOCK(guard, context->demuxerMutex);
	if(context->demuxerThread != NULL) {
		throw std::runtime_error(alreadyRollingMessage);
	}
	context->demuxerRunning = true;
	if((context->demuxerThread = SDL_CreateThread(FFmpegDriver::runDemuxerThread, threadName, context)) == NULL) {
		context->demuxerRunning = false;
		throw std::runtime_error(failureMessage);
	}
}

void FFmpegDriver::startMuxerThread() {
	SCOPED_LOCK(guard, outputContext.multiplexerMutex);
	if(outputContext.multiplexerThread != NULL) {
		throw std::runtime_error("rollWorkerThreads was called, but muxer was already set rolling!");
	}
	outputContext.multiplexerRunning = true;
	if((outputContext.multiplexerThread = SDL_CreateThread(FFmpegDriver::runMuxerThread, "Muxer", this)) == NULL) {
		outputContext.multiplexerRunning = false;
		throw std::runtime_error("Failed starting muxer thread!");
	}
}

void FFmpegDriver::destroyDemuxerThread(MediaInputContext *inputContext) {
	LOCK_MUTEX(audioFrameHandlersMutex);
	audioFrameCallbacksEnabled = false;
	UNLOCK_MUTEX(audioFrameHandlersMutex);

	if(inputContext->initialized) {
		setDemuxerRunning(inputContext, false);
		setDemuxerDraining(inputContext);
		if(inputContext->demuxerThread != NULL) {
			SDL_WaitThread(inputContext->demuxerThread, NULL);
			inputContext->demuxerThread = NULL;
		}
	}
	SDL_DestroyMutex(inputContext->demuxerMutex);
	inputContext->demuxerMutex = NULL;
}

void FFmpegDriver::freeInputContext(MediaInputContext *context) {
	avcodec_free_context(&context->videoDecoderContext);
	avcodec_free_context(&context->audioDecoderContext);
	avformat_close_input(&context->formatContext);
	av_frame_free(&context->frame);
	av_packet_free(&context->packet);
	if(context->pipeIOContext != NULL) {
		av_freep(&context->pipeIOContext->buffer);
		avio_context_free(&context->pipeIOContext);
	}
	if(context->pipeDescriptorOwned) {
		close(context->pipeDescriptor);
		context->pipeDescriptorOwned = false;
	}
	context->pipeDescriptor = -1;
}

// Ends blocking reads (network inputs) once the run has stopped.
int FFmpegDriver::interruptCallback(void *opaque) {
	MediaInputContext *context = (MediaInputContext *)opaque;
	return context->driver->getIsInputStopRequested(context) ? 1 : 0;
}

// Before the run has begun the run state does not show a stop signal, which
// must end the wait for an input (a network source that never answers) too.
bool FFmpegDriver::getIsInputStopRequested(MediaInputContext *context) {
	try {
		if(context->regularFile) {
			return status->getEmergency();
		}
		return StopSignals::getIsStopRequested() || !status->getIsRunning();
	} catch(...) {
		return true;
	}
}

// However the loop ends, the consumers are told that audio has drained before
// the demuxer reports that it no longer runs.
int FFmpegDriver::runDemuxerThread(void *data) {
	MediaInputContext *context = (MediaInputContext *)data;
	FFmpegDriver *self = context->driver;
	const char *label = self->getContextLabel(context);
	bool succeeded = self->runDemuxerStage(label, [&] {
		self->logger->debug1("%s Demuxer Thread alive!", label);
		if(!self->getIsAudioInputPresent()) {
			self->logger->notice("NO AUDIO STREAM IS PRESENT! We can still proceed, but mouth shapes won't be informed by audible speech.");
		}
		self->runDemuxerLoop(context, label);
	});
	if(context->audioStream != NULL) {
		succeeded = self->runDemuxerStage(label, [&] { self->notifyAudioDrained(); }) && succeeded;
	}
	succeeded = self->runDemuxerStage(label, [&] {
		self->setDemuxerRunning(context, false);
		// The capture thread ends its run once no demuxer runs; it need not
		// wait for its time-out to find out.
		self->wakeVideoCaptureWorkerPool();
		self->logger->debug1("%s Demuxer Thread quitting...", label);
	}) && succeeded;
	return succeeded ? 0 : 1;
}

// No exception may unwind into the thread library.
bool FFmpegDriver::runDemuxerStage(const char *label, const std::function<void()> &stage) {
	std::string failure;
	try {
		stage();
		return true;
	} catch(std::exception &exception) {
		failure = exception.what();
	} catch(...) {
		failure = "unknown exception";
	}
	try {
		logger->emergency("Uncaught exception in %s demuxer worker thread: %s\n", label, failure.c_str());
		status->setEmergency();
	} catch(...) {
	}
	return false;
}

const char *FFmpegDriver::getContextLabel(MediaInputContext *context) {
	return context == &videoInContext ? "VIDEO" : "AUDIO";
}

bool FFmpegDriver::getIsDemuxerRunning(MediaInputContext *context) {
	LOCK_MUTEX(context->demuxerMutex);
	bool running = context->demuxerRunning;
	UNLOCK_MUTEX(context->demuxerMutex);
	return running;
}

void FFmpegDriver::setDemuxerRunning(MediaInputContext *context, bool running) {
	LOCK_MUTEX(context->demuxerMutex);
	context->demuxerRunning = running;
	UNLOCK_MUTEX(context->demuxerMutex);
}

void FFmpegDriver::setDemuxerDraining(MediaInputContext *context) {
	SCOPED_LOCK(videoGuard, videoStreamMutex);
	SCOPED_LOCK(audioGuard, audioStreamMutex);
	context->demuxerDraining = true;
}

// The stop conditions come first in every pass, so that neither a pause nor
// a full frame buffer can keep a demuxer alive after the run has stopped. No
// lock is held across a read: a slow input must not stall the capture thread.
void FFmpegDriver::runDemuxerLoop(MediaInputContext *context, const char *label) {
	bool blockedWarningGiven = false;
	while(getIsDemuxerRunning(context)) {
		if(status->getEmergency()) {
			logger->debug1("%s Demuxer thread honoring emergency stop.", label);
			return;
		}
		if(getIsVideoDraining() && getIsAudioDraining()) {
			finishInputAtStop(context);
			// A separate audio input may have ended before the video's first
			// frame came.
			if(context->audioStream != NULL) {
				releaseAudioHeldForTheVideoStart(context);
				flushAudioHandlers(true);
			}
			logger->info("Draining of all demuxers has completed. %s Demuxer thread terminating...", label);
			return;
		}
		if(status->getIsPaused() && status->getIsRunning()) {
			SDL_Delay(100);
			continue;
		}
		if(getIsAllocatedVideoFrameBackingsFull()) {
			if(!blockedWarningGiven) {
				logger->warning("%s Demuxer Thread is BLOCKED because our internal frame buffer is full. If this happens a lot, consider some tuning.", label);
				blockedWarningGiven = true;
			}
			SDL_Delay(10);
			continue;
		}
		blockedWarningGiven = false;
		if(context->videoStream != NULL && getIsWaitingForCapture()) {
			SDL_Delay(1);
			continue;
		}
		runDemuxerSteps(context);
		SDL_Delay(0);
	}
}

// In low-latency mode input that comes faster than the capture thread takes
// frames (what piled up while the program started, a burst from the
// network) is decoded at the capture thread's pace rather than decoded ahead
// and dropped. A capture thread that has taken no frame for as long as a
// frame may wait is behind (or has not begun): then reading goes on at the
// input's pace, and frames that wait too long are dropped.
bool FFmpegDriver::getIsWaitingForCapture() {
	if(!lowLatency) {
		return false;
	}
	SCOPED_LOCK(guard, videoFrameBufferMutex);
	return !readyVideoFrameBuffer.empty() && videoFrameTaken && SDL_GetTicks() - lastVideoFrameTakenTicks <= LOW_LATENCY_QUEUE_MILLISECONDS;
}

void FFmpegDriver::runDemuxerSteps(MediaInputContext *context) {
	bool twoInputs = videoInContext.initialized && audioInContext.initialized;
	if(!twoInputs || getIsVideoDraining() || getIsAudioDraining()) {
		runVideoStep(context);
		runAudioStep(context);
	} else if(getNewestVideoFrameEstimatedEndTimestamp() >= getNewestAudioFrameEstimatedEndTimestamp()) {
		runAudioStep(context);
	} else {
		runVideoStep(context);
	}
}

void FFmpegDriver::runVideoStep(MediaInputContext *context) {
	if(context->videoStream != NULL && !getIsVideoDraining()) {
		pumpDemuxer(context, AVMEDIA_TYPE_VIDEO);
	}
}

void FFmpegDriver::runAudioStep(MediaInputContext *context) {
	if(context->audioStream == NULL) {
		return;
	}
	// Read from the video's own input, the next packet may as well be video;
	// with every frame buffer in use it would take one more, and the buffers
	// would grow with the length of the input whenever the capture lags.
	bool mayReadVideo = context->videoStream != NULL;
	if(!getIsAudioDraining() && !(mayReadVideo && getIsAllocatedVideoFrameBackingsFull())) {
		pumpDemuxer(context, AVMEDIA_TYPE_AUDIO);
	}
	releaseAudioHeldForTheVideoStart(context);
	flushAudioHandlers(getIsAudioDraining());
}

void FFmpegDriver::signalVideoCaptureWorkerPool(MediaInputContext *context) {
	if(context->videoStream == NULL || getIsVideoFrameBufferEmpty()) {
		return;
	}
	wakeVideoCaptureWorkerPool();
}

void FFmpegDriver::wakeVideoCaptureWorkerPool() {
	SCOPED_LOCK(guard, videoCaptureWorkerPoolMutex);
	if(videoCaptureWorkerPool != NULL) {
		videoCaptureWorkerPool->sendWorkerSignal();
	}
}

void FFmpegDriver::pumpDemuxer(MediaInputContext *context, AVMediaType type) {
	const char *label = type == AVMEDIA_TYPE_AUDIO ? "AUDIO" : "VIDEO";
	Uint32 pumpStart = SDL_GetTicks();
	try {
		if(takePacketHeldForTheStart(context)) {
			processReadPacket(context);
		} else {
			readNextPacket(context, label);
		}
	} catch(std::exception &exception) {
		logger->emergency("Caught Exception: %s", exception.what());
		status->setEmergency();
		setDemuxerRunning(context, false);
	}
	av_packet_free(&context->packet);
	Uint32 pumpTime = SDL_GetTicks() - pumpStart;
	if(lowLatency && pumpTime > SLOW_READ_MILLISECONDS) {
		logger->warning("Pumping %s took longer than expected! (%.04lfs) This will cause all sorts of problems.", label, pumpTime / 1000.0);
	}
}

void FFmpegDriver::readNextPacket(MediaInputContext *context, const char *label) {
	if((context->packet = av_packet_alloc()) == NULL) {
		throw std::runtime_error("failed allocating packet");
	}
	Uint32 readStart = SDL_GetTicks();
	int result = av_read_frame(context->formatContext, context->packet);
	Uint32 readTime = SDL_GetTicks() - readStart;
	if(lowLatency && readTime > SLOW_READ_MILLISECONDS) {
		logger->warning("av_read_frame() %s took longer than expected! (%.04lfs) This will cause all sorts of problems.", label, readTime / 1000.0);
	}
	// A stop signal ends the read before the main loop has stopped the
	// run: that is a stop too, not the end of the input.
	if(result == AVERROR_EXIT && getIsInputStopRequested(context)) {
		finishInputAtStop(context);
	} else if(getIsReadToBeTriedAgain(context, result, false)) {
		if(!context->regularFile && context->stalledReadRetries > 1) {
			SDL_Delay(READ_RETRY_MILLISECONDS);
		}
	} else if(result < 0) {
		// A broken connection must not pass for the end of the input.
		if(result != AVERROR_EOF && result != AVERROR_EXIT) {
			logAVErr("Demuxer thread failed reading the input!", result);
		}
		handleEndOfInput(context);
	} else if(getIsStartAwaited(context)) {
		holdPacketForTheStart(context);
	} else {
		processReadPacket(context);
	}
}

void FFmpegDriver::processReadPacket(MediaInputContext *context) {
	if(!decodeReadPacket(context)) {
		logger->error("Demuxer thread encountered a corrupted packet in the stream!");
	}
	if(outputContext.initialized) {
		copyPacketToOutput(context);
	}
}

// A demuxer answers EAGAIN when it has skipped data it could not parse
// (MPEG-TS looks for its sync byte through padding or garbage, up to 64 KiB
// at a time) or when a live source has nothing yet: that is not the end of
// the input, and its parser may still hold the last frame. The read is tried
// again, a live source's until the run stops (the demuxer loop sees the stop
// between two tries). A local file moves on with every read, and so does a
// stopped input, which gives no more data: one that is to be tried again this
// often without its read position moving would never end, and its read
// counts as failed.
bool FFmpegDriver::getIsReadToBeTriedAgain(MediaInputContext *context, int result, bool stopping) {
	if(result != AVERROR(EAGAIN)) {
		context->stalledReadRetries = 0;
		return false;
	}
	int64_t position = context->formatContext->pb != NULL ? avio_tell(context->formatContext->pb) : -1;
	if(position != context->retriedReadPosition) {
		context->retriedReadPosition = position;
		context->stalledReadRetries = 0;
	}
	context->stalledReadRetries++;
	logger->debug3("The input's read is to be tried again (%d time(s) at byte %ld).", context->stalledReadRetries, position);
	return !(context->regularFile || stopping) || context->stalledReadRetries <= MAX_STALLED_READ_RETRIES;
}

void FFmpegDriver::handleEndOfInput(MediaInputContext *context) {
	processPacketsHeldForTheStart(context);
	logger->info("Demuxer thread encountered End of Stream! Going into draining mode...");
	setDemuxerDraining(context);
	flushDecoders(context);
	if(context->videoStream != NULL && swsContext == NULL && status->getIsRunning()) {
		throw std::runtime_error("The input video ended before any frame told its frame size and pixel format!");
	}
}

void FFmpegDriver::flushDecoders(MediaInputContext *context) {
	if(context->videoStream != NULL) {
		decodePacket(context, context->videoStreamIndex, true);
		if(context->aviFrameTimeline.has_value()) {
			publishVideoFrames(context, context->aviFrameTimeline->finish());
		}
	}
	if(context->audioStream != NULL) {
		decodePacket(context, context->audioStreamIndex, true);
	}
}

// Every packet read so far is in the output video already, so the frames
// that the decoders still hold back go through as well when the run is
// stopped before the input has ended: the video and the event file then end
// together. An emergency stop keeps nothing.
void FFmpegDriver::finishInputAtStop(MediaInputContext *context) {
	if(status->getEmergency() || getIsContextDraining(context)) {
		return;
	}
	try {
		processPacketsHeldForTheStart(context);
		if(lowLatency) {
			readWhatTheStoppedInputHolds(context);
		} else {
			readAudioUpToVideo(context);
		}
		setDemuxerDraining(context);
		flushDecoders(context);
		if(context->audioStream != NULL) {
			releaseAudioHeldForTheVideoStart(context);
			flushAudioHandlers(true);
		}
	} catch(std::exception &exception) {
		logger->emergency("Caught Exception: %s", exception.what());
		status->setEmergency();
	}
	signalVideoCaptureWorkerPool(context);
}

// A live stream that stops sending still holds its last frames, whole as
// they came: MPEG-TS ends a frame's packet only where the next one begins,
// and the parser of a video stream hands a frame on only once the next one
// starts. A UDP stream has no end, so a stop is the only way its run ends,
// and these frames would be lost. A stopped input gives no more data (its
// reads give way to the stop), so reading on ends at once with what the
// demuxer holds. A local file would be read on to its end, and a device
// holds nothing: neither is read.
void FFmpegDriver::readWhatTheStoppedInputHolds(MediaInputContext *context) {
	if(context->regularFile || context->formatContext->pb == NULL) {
		return;
	}
	for(;;) {
		if((context->packet = av_packet_alloc()) == NULL) {
			throw std::runtime_error("failed allocating packet");
		}
		int result = av_read_frame(context->formatContext, context->packet);
		if(getIsReadToBeTriedAgain(context, result, true)) {
			av_packet_free(&context->packet);
			continue;
		}
		if(result < 0) {
			break;
		}
		processReadPacket(context);
		av_packet_free(&context->packet);
	}
	av_packet_free(&context->packet);
}

// A container interleaves its audio with its video, so where reading stopped
// the audio may end a moment before the video. The audio is read on until it
// covers the last frame; the video read meanwhile comes after the stop and is
// left out. Only a local file is read on: any other input might keep the
// stop waiting.
void FFmpegDriver::readAudioUpToVideo(MediaInputContext *context) {
	if(!context->regularFile || context->videoStream == NULL || context->audioStream == NULL) {
		return;
	}
	double videoEnd = context->videoReadEnd;
	av_packet_free(&context->packet);
	while(context->audioReadEnd < videoEnd && !status->getEmergency()) {
		if((context->packet = av_packet_alloc()) == NULL) {
			throw std::runtime_error("failed allocating packet");
		}
		int result = av_read_frame(context->formatContext, context->packet);
		if(getIsReadToBeTriedAgain(context, result, true)) {
			av_packet_free(&context->packet);
			continue;
		}
		if(result < 0) {
			break;
		}
		if(context->packet->stream_index == context->audioStreamIndex) {
			decodeReadPacket(context);
			if(outputContext.initialized) {
				copyPacketToOutput(context);
			}
		} else {
			noteReadEnd(context);
			if(context->packet->stream_index == context->videoStreamIndex && context->videoReadEnd > videoEnd + MAX_AUDIO_CATCH_UP_SECONDS) {
				break;
			}
		}
		av_packet_free(&context->packet);
	}
	av_packet_free(&context->packet);
	logger->debug1("The input's audio was read up to %.04lfs, its video up to %.04lfs.", context->audioReadEnd, videoEnd);
}

// An audio packet that the input left without a time gets one before it is
// decoded, so that the decoded audio (which times the mouths) and the output
// video hold the same times; the decoder tells its duration.
bool FFmpegDriver::decodeReadPacket(MediaInputContext *context) {
	AVPacket *packet = context->packet;
	bool audio = context->audioStream != NULL && packet->stream_index == context->audioStreamIndex;
	if(audio) {
		context->audioPacketClock.stampBeforeDecoding(packet);
		countOpusStartSkipAt48kHz(context, packet);
	}
	bool decoded = decodePacket(context, packet->stream_index, false);
	if(audio) {
		// A short probe leaves the stream's parameters unknown; the decoder
		// learns them from the first packet.
		AVCodecContext *decoder = context->audioDecoderContext;
		context->audioPacketClock.noteDecodedSamples(packet, av_get_audio_frame_duration(decoder, packet->size), decoder->sample_rate, context->audioStream->time_base);
	}
	noteReadEnd(context);
	return decoded;
}

void FFmpegDriver::noteReadEnd(MediaInputContext *context) {
	AVPacket *packet = context->packet;
	if(packet->pts == AV_NOPTS_VALUE) {
		return;
	}
	if(context->videoStream != NULL && packet->stream_index == context->videoStreamIndex) {
		double end = videoStreamTimeBase * (double)(packet->pts + packet->duration - context->videoStreamPTSOffset);
		context->videoReadEnd = std::max(context->videoReadEnd, end);
	} else if(context->audioStream != NULL && packet->stream_index == context->audioStreamIndex) {
		double end = audioStreamTimeBase * (double)(packet->pts + packet->duration - context->audioStreamPTSOffset);
		context->audioReadEnd = std::max(context->audioReadEnd, end);
	}
}

bool FFmpegDriver::getIsContextDraining(MediaInputContext *context) {
	SCOPED_LOCK(videoGuard, videoStreamMutex);
	SCOPED_LOCK(audioGuard, audioStreamMutex);
	return context->demuxerDraining;
}

bool FFmpegDriver::decodePacket(MediaInputContext *context, int streamIndex, bool drain) {
	if(context->videoStream != NULL && streamIndex == context->videoStreamIndex) {
		return decodeVideoPacket(context, drain);
	}
	if(context->audioStream != NULL && streamIndex == context->audioStreamIndex) {
		return decodeAudioPacket(context, drain);
	}
	return true;
}

bool FFmpegDriver::decodeVideoPacket(MediaInputContext *context, bool drain) {
	logger->debug3("Got video %s. Sending to codec...", drain ? "flush call" : "packet");
	if(avcodec_send_packet(context->videoDecoderContext, drain ? NULL : context->packet) < 0) {
		logger->error("Error decoding video frame");
		return false;
	}
	if(!drain && context->aviFrameTimeline.has_value()) {
		int reorderDelay = std::max(context->videoStream->codecpar->video_delay, context->videoDecoderContext->has_b_frames);
		context->aviFrameTimeline->noteDecodingTimestamp(context->packet->dts, reorderDelay);
	}
	while(avcodec_receive_frame(context->videoDecoderContext, context->frame) == 0) {
		handleDecodedVideoFrame(context);
	}
	return true;
}

void FFmpegDriver::handleDecodedVideoFrame(MediaInputContext *context) {
	AVFrame *frame = context->frame;
	if(swsContext == NULL) {
		storedWidth = frame->width;
		storedHeight = frame->height;
		pixelFormat = (AVPixelFormat)frame->format;
		logger->info("The first decoded frame tells the video frame size <%dx%d> and pixel format %s.", storedWidth, storedHeight, av_get_pix_fmt_name(pixelFormat) != NULL ? av_get_pix_fmt_name(pixelFormat) : "unknown");
		prepareVideoFrameBuffers();
	}
	noteDecodedFrameShape(frame);
	context->frameNumber++;

	VideoFrame videoFrame;
	videoFrame.valid = true;
	videoFrame.frameTimestamps = resolveFrameTimestamp(context, AVMEDIA_TYPE_VIDEO);
	videoFrame.frameTimestamps.frameNumber = context->frameNumber;
	videoFrame.frameBacking = getNextAvailableVideoFrameBacking();
	videoFrame.frameCV = cv::Mat(height, width, CV_8UC3, videoFrame.frameBacking->buffer);
	if(displayOrientation.getIsAsStored()) {
		convertToBGR(frame, videoFrame.frameCV);
	} else {
		cv::Mat stored(storedHeight, storedWidth, CV_8UC3, storedImage.data());
		convertToBGR(frame, stored);
		displayOrientation.turn(stored, videoFrame.frameCV);
	}
	av_frame_unref(frame);
	if(context->aviFrameTimeline.has_value()) {
		publishVideoFrames(context, context->aviFrameTimeline->place(videoFrame));
	} else {
		publishVideoFrames(context, {videoFrame});
	}
}

void FFmpegDriver::publishVideoFrames(MediaInputContext *context, const std::vector<VideoFrame> &videoFrames) {
	if(videoFrames.empty()) {
		return;
	}
	for(const VideoFrame &videoFrame : videoFrames) {
		LOCK_MUTEX(videoStreamMutex);
		newestVideoFrameEstimatedEndTimestamp = videoFrame.frameTimestamps.estimatedEndTimestamp;
		if(!firstVideoFrameStart.has_value()) {
			firstVideoFrameStart = videoFrame.frameTimestamps.startTimestamp;
		}
		UNLOCK_MUTEX(videoStreamMutex);
		logger->debug4("Inserted a VideoFrame with timestamps: %.04lf - (estimated) %.04lf", videoFrame.frameTimestamps.startTimestamp, videoFrame.frameTimestamps.estimatedEndTimestamp);
		queueVideoFrame(videoFrame);
	}
	// At once, not after the loop's other read: on a live input that read
	// waits for the next packet.
	signalVideoCaptureWorkerPool(context);
}

// Into an image of the stored size the run began with, followed by room for
// the scaler's excess (SCALER_OUTPUT_PADDING_PIXELS). A frame of another size
// or pixel format is scaled into it with its aspect ratio kept, before it is
// turned, so that it is turned as the frames around it.
void FFmpegDriver::convertToBGR(AVFrame *frame, cv::Mat target) {
	if(frame->width == storedWidth && frame->height == storedHeight && frame->format == pixelFormat) {
		uint8_t *planes[4] = {target.data, NULL, NULL, NULL};
		int strides[4] = {(int)target.step, 0, 0, 0};
		sws_scale(swsContext, frame->data, frame->linesize, 0, storedHeight, planes, strides);
	} else {
		changedFrameScaler.scale(frame, target);
	}
}

// Every frame of the input gets through, whatever size it comes in; each
// change is reported once.
void FFmpegDriver::noteDecodedFrameShape(AVFrame *frame) {
	if(frame->width == decodedWidth && frame->height == decodedHeight && frame->format == decodedPixelFormat) {
		return;
	}
	logger->warning("The width, height or pixel format of the input video has changed: old [ width = %d, height = %d, format = %s ], new [ width = %d, height = %d, format = %s ]. Its frames go on at <%dx%d>, the size the run began with, scaled with their aspect ratio kept.", decodedWidth, decodedHeight, av_get_pix_fmt_name(decodedPixelFormat), frame->width, frame->height, av_get_pix_fmt_name((AVPixelFormat)frame->format), width, height);
	decodedWidth = frame->width;
	decodedHeight = frame->height;
	decodedPixelFormat = (AVPixelFormat)frame->format;
}

// In low-latency mode a frame that has waited for the capture thread longer
// than LOW_LATENCY_QUEUE_MILLISECONDS when a newer one comes is dropped. Frames
// decoded in one go (a burst of input, the decoder's last frames at the end)
// all wait their turn while the capture thread keeps up with them.
void FFmpegDriver::queueVideoFrame(VideoFrame videoFrame) {
	SCOPED_LOCK(guard, videoFrameBufferMutex);
	Uint32 now = SDL_GetTicks();
	if(lowLatency) {
		int dropped = 0;
		while(!readyVideoFrameBuffer.empty() && now - readyVideoFrameBuffer.back().queuedTicks > LOW_LATENCY_QUEUE_MILLISECONDS) {
			releaseVideoFrame(readyVideoFrameBuffer.back().videoFrame);
			readyVideoFrameBuffer.pop_back();
			dropped++;
		}
		if(dropped > 0) {
			logger->info("Dropped %d frame(s)!", dropped);
		}
	}
	readyVideoFrameBuffer.push_front(ReadyVideoFrame{videoFrame, now});
}

// A frame without a timestamp (raw streams have none) starts where the
// previous frame of its medium was expected to end.
FrameTimestamps FFmpegDriver::resolveFrameTimestamp(MediaInputContext *context, AVMediaType type) {
	bool audio = type == AVMEDIA_TYPE_AUDIO;
	const char *label = audio ? "AUDIO" : "VIDEO";
	double timeBase = videoStreamTimeBase;
	int64_t offset = context->videoStreamPTSOffset;
	if(audio) {
		AVRational decodingTimeBase = context->audioDecoderContext->pkt_timebase;
		timeBase = av_q2d(decodingTimeBase);
		offset = av_rescale_q(context->audioStreamPTSOffset, context->audioStream->time_base, decodingTimeBase);
	}
	AVFrame *frame = context->frame;

	FrameTimestamps timestamps = {};
	int64_t correctedPTS = 0;
	if(frame->pts == AV_NOPTS_VALUE) {
		timestamps.startTimestamp = audio ? getNewestAudioFrameEstimatedEndTimestamp() : getNewestVideoFrameEstimatedEndTimestamp();
	} else {
		correctedPTS = frame->pts - offset;
		if(correctedPTS < 0) {
			logger->notice("PTS/DTS correction resulted in a negative PTS/DTS!");
			correctedPTS = 0;
		}
		timestamps.startTimestamp = timeBase * correctedPTS;
	}

	double duration = timeBase * frame->pkt_duration;
	// Audio packets whose stream was not fully probed carry no duration;
	// the decoded samples tell it exactly.
	if(duration <= 0.0 && audio && frame->nb_samples > 0 && frame->sample_rate > 0) {
		duration = (double)frame->nb_samples / frame->sample_rate;
	}
	// Codecs without timing of their own (MJPEG, VP8, VP9) take their
	// durations from the container, which may not tell them for every frame
	// (Matroska without a default duration, before the demuxer has estimated
	// the rate): such a frame lasts the stream's frame interval, as a player
	// shows it. The trackers scale their thresholds by the duration.
	if(duration <= 0.0 && !audio) {
		duration = videoFrameInterval;
	}
	if(duration <= 0.0) {
		logger->warning("We're getting bad frame durations within the %s stream. If this happens a lot it will be a problem!", label);
		duration = SUBSTITUTE_FRAME_DURATION;
	}
	timestamps.estimatedEndTimestamp = timestamps.startTimestamp + duration;
	logger->debug3("%s Frame Timestamps: startTimestamp %.04lf, estimatedEndTimestamp: %.04lf (original pts: %ld, ptsOffset: %ld, correctedPTS: %ld)", label, timestamps.startTimestamp, timestamps.estimatedEndTimestamp, frame->pts, offset, correctedPTS);
	return timestamps;
}

bool FFmpegDriver::getIsVideoDraining() {
	if(!status->getIsRunning()) {
		return true;
	}
	LOCK_MUTEX(videoStreamMutex);
	bool draining = videoInContext.demuxerDraining;
	UNLOCK_MUTEX(videoStreamMutex);
	return draining;
}

bool FFmpegDriver::getIsAudioDraining() {
	if(!status->getIsRunning() || !getIsAudioInputPresent()) {
		return true;
	}
	SCOPED_LOCK(videoGuard, videoStreamMutex);
	SCOPED_LOCK(audioGuard, audioStreamMutex);
	return audioInContext.audioStream != NULL ? audioInContext.demuxerDraining : videoInContext.demuxerDraining;
}

double FFmpegDriver::getNewestVideoFrameEstimatedEndTimestamp() {
	LOCK_MUTEX(videoStreamMutex);
	double timestamp = newestVideoFrameEstimatedEndTimestamp;
	UNLOCK_MUTEX(videoStreamMutex);
	return timestamp;
}

std::optional<double> FFmpegDriver::getFirstVideoFrameStart() {
	SCOPED_LOCK(guard, videoStreamMutex);
	return firstVideoFrameStart;
}

double FFmpegDriver::getNewestAudioFrameEstimatedEndTimestamp() {
	LOCK_MUTEX(audioStreamMutex);
	double timestamp = newestAudioFrameEstimatedEndTimestamp;
	UNLOCK_MUTEX(audioStreamMutex);
	return timestamp;
}

bool FFmpegDriver::pollForNextVideoFrame(VideoFrame *videoFrame) {
	bool videoRunning = getIsDemuxerRunning(&videoInContext);
	bool audioRunning = getIsDemuxerRunning(&audioInContext);
	LOCK_MUTEX(videoFrameBufferMutex);
	if(getIsVideoFrameBufferEmpty()) {
		videoFrame->valid = false;
		videoFrame->frameTimestamps = FrameTimestamps{};
		videoFrame->frameBacking = NULL;
		videoFrame->frameCV = cv::Mat();
	} else {
		*videoFrame = getNextVideoFrame();
		videoFrameTaken = true;
		lastVideoFrameTakenTicks = SDL_GetTicks();
	}
	UNLOCK_MUTEX(videoFrameBufferMutex);
	return videoRunning || audioRunning;
}

void FFmpegDriver::releaseVideoFrame(VideoFrame videoFrame) {
	LOCK_MUTEX(videoFrameBufferMutex);
	if(videoFrame.frameBacking != NULL) {
		videoFrame.frameBacking->inUse = false;
	}
	UNLOCK_MUTEX(videoFrameBufferMutex);
}

bool FFmpegDriver::getIsVideoFrameBufferEmpty() {
	LOCK_MUTEX(videoFrameBufferMutex);
	bool empty = readyVideoFrameBuffer.empty();
	UNLOCK_MUTEX(videoFrameBufferMutex);
	return empty;
}

VideoFrame FFmpegDriver::getNextVideoFrame() {
	SCOPED_LOCK(guard, videoFrameBufferMutex);
	logger->debug4("getNextVideoFrame() current readyVideoFrameBuffer.size() is %lu", readyVideoFrameBuffer.size());
	if(readyVideoFrameBuffer.empty()) {
		throw std::runtime_error("getNextVideoFrame() was called, but no video frames are pending");
	}
	VideoFrame videoFrame = readyVideoFrameBuffer.back().videoFrame;
	readyVideoFrameBuffer.pop_back();
	return videoFrame;
}

bool FFmpegDriver::getIsAllocatedVideoFrameBackingsFull() {
	LOCK_MUTEX(videoFrameBufferMutex);
	// Before the first frame has told the frame size there are no buffers, and none is needed.
	bool full = swsContext != NULL;
	for(VideoFrameBacking *backing : frameBackings) {
		if(!backing->inUse) {
			full = false;
			break;
		}
	}
	UNLOCK_MUTEX(videoFrameBufferMutex);
	return full;
}

VideoFrameBacking *FFmpegDriver::getNextAvailableVideoFrameBacking() {
	SCOPED_LOCK(guard, videoFrameBufferMutex);
	VideoFrameBacking *chosen = NULL;
	unsigned int available = 0;
	for(VideoFrameBacking *backing : frameBackings) {
		if(!backing->inUse) {
			available++;
			if(chosen == NULL) {
				chosen = backing;
				chosen->inUse = true;
			}
		}
	}
	logger->debug4("getNextAvailableVideoFrameBacking() total backings: %lu, available backings: %u", frameBackings.size(), available);
	if(chosen == NULL) {
		logger->notice("Out of spare frames in the video frame buffer! Allocating a new one.");
		chosen = allocateNewFrameBacking();
		chosen->inUse = true;
	}
	return chosen;
}

VideoFrameBacking *FFmpegDriver::allocateNewFrameBacking() {
	VideoFrameBacking *backing = new VideoFrameBacking{NULL, false};
	int size = av_image_get_buffer_size(outputPixelFormat, width, height, 1);
	int padding = av_image_get_buffer_size(outputPixelFormat, SCALER_OUTPUT_PADDING_PIXELS, 1, 1);
	if(size < 0 || padding < 0 || (backing->buffer = (uint8_t *)av_malloc((size_t)size + (size_t)padding)) == NULL) {
		delete backing;
		throw std::runtime_error("failed allocating buffer for backing video frame");
	}
	frameBackings.push_front(backing);
	return backing;
}

void FFmpegDriver::registerAudioFrameCallback(AudioFrameCallback audioFrameCallback) {
	AudioFrameHandler *handler = new AudioFrameHandler();
	handler->callback = audioFrameCallback;
	LOCK_MUTEX(audioFrameHandlersMutex);
	audioFrameHandlers.push_back(handler);
	UNLOCK_MUTEX(audioFrameHandlersMutex);
}

void FFmpegDriver::stopAudioCallbacksNow() {
	LOCK_MUTEX(audioFrameHandlersMutex);
	audioFrameCallbacksEnabled = false;
	UNLOCK_MUTEX(audioFrameHandlersMutex);
	setVideoCaptureWorkerPool(NULL);
}

bool FFmpegDriver::decodeAudioPacket(MediaInputContext *context, bool drain) {
	logger->debug3("Got audio %s. Sending to codec...", drain ? "flush call" : "packet");
	AVRational streamTimeBase = context->audioStream->time_base, decodingTimeBase = context->audioDecoderContext->pkt_timebase;
	if(!drain) {
		av_packet_rescale_ts(context->packet, streamTimeBase, decodingTimeBase);
	}
	int result = avcodec_send_packet(context->audioDecoderContext, drain ? NULL : context->packet);
	if(!drain) {
		av_packet_rescale_ts(context->packet, decodingTimeBase, streamTimeBase);
	}
	if(result < 0) {
		logAVErr("Sending packet to audio codec.", result);
		return false;
	}
	while(avcodec_receive_frame(context->audioDecoderContext, context->frame) == 0) {
		if(skipAacPriming(context, context->frame)) {
			av_frame_unref(context->frame);
			continue;
		}
		FrameTimestamps timestamps = resolveFrameTimestamp(context, AVMEDIA_TYPE_AUDIO);
		LOCK_MUTEX(audioStreamMutex);
		newestAudioFrameEstimatedEndTimestamp = timestamps.estimatedEndTimestamp;
		UNLOCK_MUTEX(audioStreamMutex);
		context->audioStartTrimmer.accept(context->frame, timestamps.startTimestamp, getFirstVideoFrameStart(), [&](AVFrame *frame, double timestamp) {
			resampleForEveryHandler(context, frame, timestamp);
		});
		av_frame_unref(context->frame);
	}
	return true;
}

void FFmpegDriver::resampleForEveryHandler(MediaInputContext *context, AVFrame *frame, double timestamp) {
	SCOPED_LOCK(guard, audioFrameHandlersMutex);
	for(AudioFrameHandler *handler : audioFrameHandlers) {
		prepareResampler(handler, context, frame);
		resampleFrame(handler, frame, timestamp);
	}
}

// With a separate audio input, the video's first frame comes from the other
// demuxer thread, after this one's audio. Called at every audio step: the
// video's start is looked up only while audio waits for it.
void FFmpegDriver::releaseAudioHeldForTheVideoStart(MediaInputContext *context) {
	if(!context->audioStartTrimmer.getIsHolding()) {
		return;
	}
	std::optional<double> videoStart = getFirstVideoFrameStart();
	if(!videoStart.has_value()) {
		return;
	}
	context->audioStartTrimmer.release(*videoStart, [&](AVFrame *frame, double timestamp) {
		resampleForEveryHandler(context, frame, timestamp);
	});
}

// Builds the resampler at the first frame, and again whenever a frame's
// format, rate or layout differs from what it was built for.
void FFmpegDriver::prepareResampler(AudioFrameHandler *handler, MediaInputContext *context, AVFrame *frame) {
	if(handler->swrContext != NULL && handler->inputSampleFormat == frame->format && handler->inputSampleRate == frame->sample_rate && av_channel_layout_compare(&handler->inputChannelLayout, &frame->ch_layout) == 0) {
		return;
	}
	swr_free(&handler->swrContext);
	av_channel_layout_uninit(&handler->inputChannelLayout);
	handler->channelMapping.clear();

	AVChannelLayout outputLayout = {};
	if(av_channel_layout_from_mask(&outputLayout, handler->callback.channelLayout) < 0 || outputLayout.nb_channels > 2) {
		throw std::runtime_error("Somebody asked us to generate an unsupported number of audio channels.");
	}
	if(handler->callback.sampleRate <= 0 || av_get_sample_fmt_name(handler->callback.sampleFormat) == NULL) {
		throw std::runtime_error("Somebody asked us to generate an unsupported audio sample format or sample rate.");
	}
	if(frame->sample_rate <= 0 || av_get_sample_fmt_name((AVSampleFormat)frame->format) == NULL) {
		throw std::runtime_error("Unsupported audio sample format and/or sample rate!");
	}
	AVChannelLayout inputLayout = resolveInputChannelLayout(&frame->ch_layout);
	int result = swr_alloc_set_opts2(&handler->swrContext, &outputLayout, handler->callback.sampleFormat, handler->callback.sampleRate, &inputLayout, (AVSampleFormat)frame->format, frame->sample_rate, 0, NULL);
	int inputChannels = inputLayout.nb_channels;
	av_channel_layout_uninit(&inputLayout);
	if(result < 0 || handler->swrContext == NULL) {
		throw std::runtime_error("Failed generating a swr context!");
	}
	handler->outputChannels = outputLayout.nb_channels;

	if(context->inputAudioChannelMap != CHANNELMAP_NONE) {
		handler->channelMapping = buildChannelMapping(context->inputAudioChannelMap, inputChannels);
		if((result = swr_set_channel_mapping(handler->swrContext, handler->channelMapping.data())) < 0) {
			logAVErr("Failed setting channel mapping.", result);
			throw std::runtime_error("Failed setting channel mapping!");
		}
	}
	if(swr_init(handler->swrContext) < 0) {
		throw std::runtime_error("Failed initializing swr context!");
	}
	handler->inputSampleFormat = (AVSampleFormat)frame->format;
	handler->inputSampleRate = frame->sample_rate;
	if(av_channel_layout_copy(&handler->inputChannelLayout, &frame->ch_layout) < 0) {
		throw std::runtime_error("Unsupported number of channels and/or channel layout!");
	}
}

void FFmpegDriver::resampleFrame(AudioFrameHandler *handler, AVFrame *frame, double timestamp) {
	AVSampleFormat sampleFormat = handler->callback.sampleFormat;
	// The resampler gives the samples it held back from the frame before
	// first: the output starts that much before the frame.
	int64_t delay = swr_get_delay(handler->swrContext, frame->sample_rate);
	ResampledAudioFrame resampled = {timestamp - (double)delay / frame->sample_rate, NULL, 0, 0, 0};
	resampled.bufferSamples = (int)av_rescale_rnd(delay + frame->nb_samples, handler->callback.sampleRate, frame->sample_rate, AV_ROUND_UP);
	int lineSize = 0;
	if(av_samples_alloc_array_and_samples(&resampled.buf, &lineSize, handler->outputChannels, resampled.bufferSamples, sampleFormat, 1) < 0) {
		throw std::runtime_error("Failed allocating audio buffer!");
	}
	resampled.audioSamples = swr_convert(handler->swrContext, resampled.buf, resampled.bufferSamples, (const uint8_t **)frame->extended_data, frame->nb_samples);
	if(resampled.audioSamples < 0) {
		freeResampledAudioFrame(&resampled);
		throw std::runtime_error("Failed running swr_convert() for audio resampling");
	}
	resampled.audioBytes = resampled.audioSamples * handler->outputChannels * av_get_bytes_per_sample(sampleFormat);
	handler->resampledAudioFrameQueue.push_front(resampled);
	logger->debug3("Pushed a resampled audio frame for handler. Frame queue depth is %lu", handler->resampledAudioFrameQueue.size());
}

void FFmpegDriver::flushAudioHandlers(bool draining) {
	SCOPED_LOCK(guard, audioFrameHandlersMutex);
	for(AudioFrameHandler *handler : audioFrameHandlers) {
		deliverQueuedAudio(handler, draining);
	}
}

// Offline, audio waits until the decoded video has got past it.
void FFmpegDriver::deliverQueuedAudio(AudioFrameHandler *handler, bool draining) {
	std::list<ResampledAudioFrame> &queue = handler->resampledAudioFrameQueue;
	while(!queue.empty()) {
		double newestVideoEnd = getNewestVideoFrameEstimatedEndTimestamp();
		ResampledAudioFrame &oldest = queue.back();
		if(!(newestVideoEnd > oldest.timestamp || draining || lowLatency)) {
			logger->debug3("======== HOLDING AUDIO FRAME FOR LATER");
			return;
		}
		if(audioFrameCallbacksEnabled) {
			handler->callback.audioFrameCallback(handler->callback.userdata, oldest.buf[0], oldest.audioSamples, oldest.audioBytes, oldest.timestamp);
		}
		freeResampledAudioFrame(&oldest);
		queue.pop_back();
	}
}

void FFmpegDriver::notifyAudioDrained() {
	SCOPED_LOCK(guard, audioFrameHandlersMutex);
	for(AudioFrameHandler *handler : audioFrameHandlers) {
		if(handler->drained) {
			throw std::runtime_error("Audio handler drained more than once?!");
		}
		if(audioFrameCallbacksEnabled && handler->callback.isDrainedCallback) {
			handler->callback.isDrainedCallback(handler->callback.userdata);
		}
		handler->drained = true;
	}
}

void FFmpegDriver::freeAudioFrameHandler(AudioFrameHandler *handler) {
	for(ResampledAudioFrame &resampled : handler->resampledAudioFrameQueue) {
		freeResampledAudioFrame(&resampled);
	}
	swr_free(&handler->swrContext);
	av_channel_layout_uninit(&handler->inputChannelLayout);
	delete handler;
}

void FFmpegDriver::openOutputMedia(std::string outFile) {
	if(outFile.empty()) {
		throw std::invalid_argument("specified output video/audio file must be a valid input filename");
	}
	std::string safeName = redactCredentials(outFile);
	logger->info("Opening output media %s...", safeName.c_str());
	if(outputContext.initialized) {
		throw std::runtime_error("double initialization of media output context!");
	}
	outputContext.multiplexerMutex = Utilities::createMutex("Failed creating multiplexer mutex!");
	if((outputContext.multiplexerCond = SDL_CreateCond()) == NULL) {
		SDL_DestroyMutex(outputContext.multiplexerMutex);
		outputContext.multiplexerMutex = NULL;
		throw std::runtime_error("Failed creating multiplexer condition!");
	}
	outputContext.fileName = safeName;
	try {
		createOutputContainer(outFile, safeName);
	} catch(...) {
		abandonOutputMedia();
		throw;
	}
	outputContext.initialized = true;
}

void FFmpegDriver::refuseUnfitOutput(std::string outFile) {
	const AVOutputFormat *format = av_guess_format(NULL, outFile.c_str(), NULL);
	if(format == NULL) {
		return;
	}
	refuseOutputTheContainerCannotHold(format);
	std::vector<std::string> remedies;
	std::string difference = findReplayDifference(format, &remedies);
	if(!difference.empty()) {
		throw std::invalid_argument(difference + " " + adviseContainers(remedies));
	}
}

// Each stream the container cannot hold is named: each is tried alone.
void FFmpegDriver::refuseOutputTheContainerCannotHold(const AVOutputFormat *format) {
	std::vector<const AVStream *> streams = getRecordedInputStreams();
	ContainerTrial trial(format, streams);
	if(streams.empty() || trial.getIsTaken()) {
		return;
	}
	std::string refused;
	for(const AVStream *stream : streams) {
		if(!ContainerTrial(format, {stream}).getIsTaken()) {
			refused += (refused.empty() ? "" : " and its ") + describeStream(stream);
		}
	}
	std::string container = describeContainer(format);
	std::string message = container + " files cannot hold the input's " + (refused.empty() ? "streams together" : refused);
	if(!trial.getReason().empty()) {
		message += ": " + trial.getReason();
	}
	throw std::invalid_argument(message + ". " + adviseContainers({".mkv", ".mp4", ".mov", ".webm", ".nut", ".avi"}));
}

std::vector<const AVStream *> FFmpegDriver::getRecordedInputStreams() {
	std::vector<const AVStream *> streams;
	for(const AVStream *stream : {videoInContext.videoStream, videoInContext.audioStream, audioInContext.videoStream, audioInContext.audioStream}) {
		if(stream != NULL) {
			streams.push_back(stream);
		}
	}
	return streams;
}

// "video stream (rawvideo, bgr24)", "audio stream (opus)".
std::string FFmpegDriver::describeStream(const AVStream *stream) {
	const AVCodecParameters *parameters = stream->codecpar;
	std::string codec = avcodec_get_name(parameters->codec_id);
	const char *pixelFormat = av_get_pix_fmt_name((AVPixelFormat)parameters->format);
	if(parameters->codec_id == AV_CODEC_ID_RAWVIDEO && pixelFormat != NULL) {
		codec += std::string(", ") + pixelFormat;
	}
	const char *type = av_get_media_type_string(parameters->codec_type);
	return std::string(type != NULL ? type : "unknown") + " stream (" + codec + ")";
}

// A recording is made to be replayed with its event file, and the replay must
// be tracked on the pictures its take was, and hear its sound where the take
// did. Empty when it would; else why not, and the containers that would.
std::string FFmpegDriver::findReplayDifference(const AVOutputFormat *format, std::vector<std::string> *remedies) {
	std::string difference = findPictureDifference(format, remedies);
	if(difference.empty()) {
		difference = findAacPrimingDifference(format, remedies);
	}
	return difference.empty() ? findOpusPreSkipDifference(format, remedies) : difference;
}

// Opus's encoder starts the sound with a pre-skip that the container tells
// the decoder to leave out (Matroska and WebM with their codec delay). NUT
// has no field for it: read back, the pre-skip is played as sound, and every
// sample after it comes that much later.
std::string FFmpegDriver::findOpusPreSkipDifference(const AVOutputFormat *format, std::vector<std::string> *remedies) {
	const AVStream *audio = videoInContext.audioStream != NULL ? videoInContext.audioStream : audioInContext.audioStream;
	if(strcmp(format->name, "nut") != 0 || audio == NULL || audio->codecpar->codec_id != AV_CODEC_ID_OPUS || audio->codecpar->initial_padding <= 0) {
		return "";
	}
	double lateMilliseconds = audio->codecpar->initial_padding * 1000.0 / OpusHeader::PRE_SKIP_RATE;
	char message[512];
	snprintf(message, sizeof(message), "The input's Opus audio starts with %.1f ms of its encoder's pre-skip, which its decoder is told to leave out, and %s files cannot tell it: the recording would replay with its sound %.1f ms late.", lateMilliseconds, describeContainer(format).c_str(), lateMilliseconds);
	*remedies = {".mkv", ".webm"};
	return message;
}

// AVI cannot tell how much of AAC's first frame is its encoder's priming, nor
// where its video starts: its reader here takes the whole first frame for
// priming, and puts the first picture where that frame ends, at the start of
// the input's times, as encoders write AVI files and as copies of MP4 files
// that hide the priming with an edit list have it. A recording to AVI keeps
// the input's audio from its first packet that starts at most a frame before
// the input's start (storeLaterBy): it replays as its take only where that
// packet ends where the video starts, at the input's start. Elsewhere its
// sound would replay moved against the pictures: audio that starts after the
// video (its first packet partly priming), an MP4 without an edit list (which
// plays its priming as sound), a recording to Matroska (which left the
// priming out); or its frames would replay earlier than in the take: MPEG-TS
// and Matroska play the priming before the video. AVI input is read with the
// same rule as its recording.
std::string FFmpegDriver::findAacPrimingDifference(const AVOutputFormat *format, std::vector<std::string> *remedies) {
	MediaInputContext *audioContext = videoInContext.audioStream != NULL ? &videoInContext : &audioInContext;
	AVStream *audio = audioContext->audioStream, *video = videoInContext.videoStream;
	if(!OutputStreamCopy::getIsAvi(format) || audio == NULL || video == NULL || audio->codecpar->codec_id != AV_CODEC_ID_AAC || videoInContext.avi || audioContext->avi) {
		return "";
	}
	std::optional<double> firstFrameEnd = findFirstRecordedAacFrameEnd(audioContext);
	std::string container = describeContainer(format);
	char message[768];
	if(!firstFrameEnd.has_value()) {
		// A live input's brief probe may leave the audio's rate and start to
		// its decoder: whether the recording would replay as its take
		// cannot be checked, and the same stream from a file may be refused.
		snprintf(message, sizeof(message), "The input's AAC audio has not told where its first frame ends yet (a live input is probed only briefly), and %s files cannot tell how much of that frame is its encoder's priming: read back, all of it is taken for priming and the pictures start where it ends, so whether the recording would replay with its sound where the take heard it cannot be told.", container.c_str());
		*remedies = {".mkv", ".mp4", ".mov", ".nut"};
		return message;
	}
	if(video->start_time == AV_NOPTS_VALUE) {
		return "";
	}
	double videoStart = video->start_time * av_q2d(video->time_base) - getInputStartSeconds(&videoInContext);
	double offset = *firstFrameEnd - videoStart;
	if(std::fabs(offset) > AAC_PRIMING_TOLERANCE_SECONDS) {
		snprintf(message, sizeof(message), "The input's first AAC frame ends %.1f ms %s its video starts, and %s files cannot tell how much of that frame is its encoder's priming: read back, all of it is taken for priming and the pictures start where it ends, so the recording would replay with its sound %.1f ms %s.", std::fabs(offset) * 1000.0, offset > 0 ? "after" : "before", container.c_str(), std::fabs(offset) * 1000.0, offset > 0 ? "early" : "late");
	} else if(std::fabs(videoStart) > AAC_PRIMING_TOLERANCE_SECONDS) {
		snprintf(message, sizeof(message), "The input's video starts %.1f ms after its start, where its AAC encoder's priming ends, and %s files cannot tell where the video starts: read back, the pictures start at the start, so the recording would replay with every frame %.1f ms early.", videoStart * 1000.0, container.c_str(), videoStart * 1000.0);
	} else {
		return "";
	}
	*remedies = {".mkv", ".mp4", ".mov", ".nut"};
	return message;
}

// In seconds from the input's start; none where the input does not tell.
std::optional<double> FFmpegDriver::findFirstRecordedAacFrameEnd(MediaInputContext *context) {
	AVStream *audio = context->audioStream;
	int sampleRate = audio->codecpar->sample_rate;
	if(sampleRate <= 0 || getIsStartAwaited(context)) {
		return std::nullopt;
	}
	int64_t frame = av_rescale_q(audio->codecpar->frame_size > 0 ? audio->codecpar->frame_size : AAC_FRAME_SAMPLES, AVRational{1, sampleRate}, audio->time_base);
	int64_t inputStart = av_rescale_q(context->inputStart, AV_TIME_BASE_Q, audio->time_base);
	// The index of a file that has one lists the packets before the start
	// too, which the stream's start time leaves out.
	int64_t first = audio->start_time;
	for(int i = 0; i < avformat_index_get_entries_count(audio); i++) {
		const AVIndexEntry *entry = avformat_index_get_entry(audio, i);
		if(entry->timestamp >= inputStart - frame) {
			first = entry->timestamp;
			break;
		}
	}
	if(first == AV_NOPTS_VALUE) {
		return std::nullopt;
	}
	return (first + frame - inputStart) * av_q2d(audio->time_base);
}

double FFmpegDriver::getInputStartSeconds(MediaInputContext *context) {
	return context->inputStart / (double)AV_TIME_BASE;
}

// Two things the input may hold for players only the QuickTime family of
// containers keeps in this version of the media library (in each track's
// header): an edit list that hides frames before the start, and a display
// matrix that turns the pictures. Any other container shows the hidden
// frames, and the pictures as stored. An AVI's reordered frames come without
// presentation times, which only AVI does without.
std::string FFmpegDriver::findPictureDifference(const AVOutputFormat *format, std::vector<std::string> *remedies) {
	if(videoInContext.videoStream == NULL) {
		return "";
	}
	std::string container = describeContainer(format);
	char message[768];
	if(getIsAviWithReorderedFrames() && strcmp(format->name, "avi") != 0) {
		snprintf(message, sizeof(message), "The input is an AVI file whose video frames are reordered for decoding (B-frames), and AVI stores no presentation times for them, which %s files need: its recording would replay its pictures out of order.", container.c_str());
		*remedies = {".avi"};
		return message;
	}
	if(getIsQuickTimeFamily(format)) {
		return "";
	}
	int hidden = countVideoFramesHiddenBeforeTheStart();
	if(hidden > 0) {
		snprintf(message, sizeof(message), "The input hides %d video frames before its start (with an edit list, as a trim without re-encoding does), and %s files cannot hide them: its recording would replay with every picture %d frames early.", hidden, container.c_str(), hidden);
		*remedies = {".mp4", ".mov"};
		return message;
	}
	if(!displayOrientation.getIsAsStored()) {
		snprintf(message, sizeof(message), "The input's display matrix shows its pictures %s, and %s files cannot hold the matrix: its recording would replay with the pictures as stored, not as its take saw them.", displayOrientation.describe().c_str(), container.c_str());
		*remedies = {".mp4", ".mov"};
		return message;
	}
	return "";
}

bool FFmpegDriver::getIsAviWithReorderedFrames() {
	return videoInContext.avi && videoInContext.videoStream->codecpar->video_delay > 0;
}

// As its own name is written: "AVI (Audio Video Interleaved)" gives "AVI".
std::string FFmpegDriver::describeContainer(const AVOutputFormat *format) {
	std::string name = format->long_name != NULL ? format->long_name : format->name;
	return name.substr(0, name.find(" ("));
}

// Names those of the containers, by extension, that a recording of the input
// would be made to: their muxer takes the streams, and the pictures replay
// as the input shows them.
std::string FFmpegDriver::adviseContainers(const std::vector<std::string> &extensions) {
	std::vector<const AVStream *> streams = getRecordedInputStreams();
	std::string taking, all;
	for(const std::string &extension : extensions) {
		all += (all.empty() ? "" : ", ") + extension;
		const AVOutputFormat *format = av_guess_format(NULL, ("trial" + extension).c_str(), NULL);
		std::vector<std::string> remedies;
		if(format != NULL && ContainerTrial(format, streams).getIsTaken() && findReplayDifference(format, &remedies).empty()) {
			taking += (taking.empty() ? "" : " or ") + extension;
		}
	}
	if(taking.empty()) {
		return "No container that could (" + all + ") takes the input's codecs: it cannot be recorded as it is.";
	}
	return "Record to " + taking + " instead.";
}

// A trim without re-encoding starts at the key frame before the cut (the
// decoder needs the frames before it to build the first frames shown), and a
// trim of the end keeps the frames after it: the index marks both hidden. It
// keeps decoding order, in which B-frames mix hidden frames with shown ones at
// either end, so their decoding times tell them apart: a frame shown before
// the start is decoded before it too, while one hidden after the end is
// decoded at most a few frames before the end.
int FFmpegDriver::countVideoFramesHiddenBeforeTheStart() {
	AVStream *video = videoInContext.videoStream;
	int64_t start = video->start_time != AV_NOPTS_VALUE ? video->start_time : 0;
	int hidden = 0;
	for(int i = 0; i < avformat_index_get_entries_count(video); i++) {
		const AVIndexEntry *entry = avformat_index_get_entry(video, i);
		hidden += (entry->flags & AVINDEX_DISCARD_FRAME) && entry->timestamp < start;
	}
	return hidden;
}

// Its muxers alone take the edit list option.
bool FFmpegDriver::getIsQuickTimeFamily(const AVOutputFormat *format) {
	return format->priv_class != NULL && av_opt_find((void *)&format->priv_class, "use_editlist", NULL, 0, AV_OPT_SEARCH_FAKE_OBJ) != NULL;
}

void FFmpegDriver::createOutputContainer(std::string outFile, std::string safeName) {
	refuseUnfitOutput(outFile);
	avformat_alloc_output_context2(&outputContext.formatContext, NULL, NULL, outFile.c_str());
	if(outputContext.formatContext == NULL) {
		throw std::runtime_error("failed initializing format context for output media!");
	}
	outputContext.outputFormat = outputContext.formatContext->oformat;
	for(MediaInputContext *context : {&videoInContext, &audioInContext}) {
		if(outputContext.outputFormat->flags & AVFMT_TS_NONSTRICT) {
			context->videoOutputTimeline.allowEqualDecodingTimestamps();
			context->audioOutputTimeline.allowEqualDecodingTimestamps();
		}
	}

	addOutputStream(videoInContext.videoStream, AVMEDIA_TYPE_VIDEO);
	addOutputStream(videoInContext.audioStream, AVMEDIA_TYPE_AUDIO);
	addOutputStream(audioInContext.videoStream, AVMEDIA_TYPE_VIDEO);
	addOutputStream(audioInContext.audioStream, AVMEDIA_TYPE_AUDIO);
	if(outputContext.videoStream == NULL) {
		throw std::runtime_error("Tried to open an output video file, but we couldn't copy a video stream from the input!");
	}
	if(outputContext.audioStream == NULL) {
		logger->warning("NO AUDIO STREAM IS BEING COPIED TO THE OUTPUT!");
	}

	av_dump_format(outputContext.formatContext, 0, safeName.c_str(), 1);
	if(!(outputContext.outputFormat->flags & AVFMT_NOFILE)) {
		openOutputFile(outFile);
	}
	prepareVideoExtradataFilter(videoInContext.videoStream != NULL ? videoInContext.videoStream : audioInContext.videoStream);
	if(getIsOutputStreamParametersKnown()) {
		writeOutputHeader();
	} else {
		logger->notice("The input has not told every stream's parameters yet; the output media header is written once its decoders have.");
	}
}

void FFmpegDriver::prepareVideoExtradataFilter(AVStream *inputStream) {
	AVCodecParameters *parameters = outputContext.videoStream->codecpar;
	if(!OutputStreamCopy::getIsExtradataAwaited(outputContext.outputFormat, parameters)) {
		return;
	}
	const AVBitStreamFilter *filter = av_bsf_get_by_name("extract_extradata");
	AVBSFContext *context = NULL;
	if(av_bsf_alloc(filter, &context) < 0 || avcodec_parameters_copy(context->par_in, parameters) < 0) {
		av_bsf_free(&context);
		throw std::runtime_error("failed preparing to find the output video's parameter sets!");
	}
	context->time_base_in = inputStream->time_base;
	if(av_bsf_init(context) < 0) {
		av_bsf_free(&context);
		throw std::runtime_error("failed preparing to find the output video's parameter sets!");
	}
	outputContext.videoExtradataFilter = context;
}

// The filter leaves the packet's data as it is and hands the parameter sets
// it finds in it on as side data.
void FFmpegDriver::takeVideoExtradataFrom(AVPacket *packet) {
	AVPacket *probe = av_packet_clone(packet);
	if(probe == NULL) {
		throw std::runtime_error("failed allocating packet");
	}
	AVCodecParameters *parameters = outputContext.videoStream->codecpar;
	if(av_bsf_send_packet(outputContext.videoExtradataFilter, probe) >= 0) {
		while(av_bsf_receive_packet(outputContext.videoExtradataFilter, probe) == 0) {
			size_t size = 0;
			uint8_t *extradata = av_packet_get_side_data(probe, AV_PKT_DATA_NEW_EXTRADATA, &size);
			if(extradata != NULL && size > 0 && parameters->extradata_size == 0) {
				if((parameters->extradata = (uint8_t *)av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE)) == NULL) {
					throw std::runtime_error("failed allocating the output video's parameter sets");
				}
				memcpy(parameters->extradata, extradata, size);
				parameters->extradata_size = (int)size;
			}
			av_packet_unref(probe);
		}
	}
	av_packet_free(&probe);
}

// Taken from the decoders of the context's own streams: only the thread that
// reads a context touches its decoders.
void FFmpegDriver::completeOutputStreamParameters(MediaInputContext *context) {
	if(context->aviFrameTimeline.has_value() && !context->aviShowTimes.has_value()) {
		context->aviShowTimes = context->aviFrameTimeline->getShowTimes();
	}
	if(context->videoDecoderContext != NULL && outputContext.videoStream != NULL) {
		AVCodecParameters *parameters = outputContext.videoStream->codecpar;
		AVCodecContext *decoder = context->videoDecoderContext;
		if((parameters->width <= 0 || parameters->height <= 0) && decoder->width > 0 && decoder->height > 0) {
			parameters->width = decoder->width;
			parameters->height = decoder->height;
			if(parameters->format < 0) {
				parameters->format = decoder->pix_fmt;
			}
			if(parameters->sample_aspect_ratio.num == 0) {
				parameters->sample_aspect_ratio = decoder->sample_aspect_ratio;
			}
		}
	}
	if(context->audioDecoderContext != NULL && outputContext.audioStream != NULL) {
		AVCodecParameters *parameters = outputContext.audioStream->codecpar;
		AVCodecContext *decoder = context->audioDecoderContext;
		if(parameters->sample_rate <= 0) {
			parameters->sample_rate = decoder->sample_rate;
		}
		if(parameters->ch_layout.nb_channels <= 0 && decoder->ch_layout.nb_channels > 0 && av_channel_layout_copy(&parameters->ch_layout, &decoder->ch_layout) < 0) {
			throw std::runtime_error("Unsupported number of channels and/or channel layout!");
		}
		if(parameters->format < 0) {
			parameters->format = decoder->sample_fmt;
		}
		if(parameters->frame_size <= 0) {
			parameters->frame_size = decoder->frame_size;
		}
	}
}

// AVI's writer counts compressed audio in frames of the codec's size, which
// a short probe leaves to the decoder; so does the frame rate of an AVI's
// video that a recording into another container tells.
bool FFmpegDriver::getIsOutputStreamParametersKnown() {
	AVCodecParameters *video = outputContext.videoStream->codecpar;
	if(video->width <= 0 || video->height <= 0) {
		return false;
	}
	if(outputContext.videoExtradataFilter != NULL && video->extradata_size <= 0) {
		return false;
	}
	if(videoInContext.avi && !getIsAviOutput() && !videoInContext.aviShowTimes.has_value()) {
		return false;
	}
	if(outputContext.audioStream != NULL) {
		AVCodecParameters *audio = outputContext.audioStream->codecpar;
		bool compressed = av_get_exact_bits_per_sample(audio->codec_id) == 0;
		if(getIsAviOutput() && compressed && audio->frame_size <= 0) {
			return false;
		}
		return audio->sample_rate > 0 && audio->ch_layout.nb_channels > 0;
	}
	return true;
}

// A live input's decoder may only now have told the audio's frame size, by
// which AVI counts it. An AVI's video recorded into a container that keeps
// presentation times is stored where its frames were shown (AviPacketRetimer;
// every such container counts a millisecond or finer, as for a plain copy),
// and tells its real frame rate: a copy's header tells its ticks, two to a
// frame, and Matroska would make every frame that short.
void FFmpegDriver::setOutputStreamTimingFromTheFrames() {
	if(outputContext.audioStream != NULL) {
		OutputStreamCopy::countAviAudioInFrames(outputContext.outputFormat, outputContext.audioStream->codecpar);
	}
	if(getIsAviOutput() || !videoInContext.aviShowTimes.has_value()) {
		return;
	}
	AVStream *video = outputContext.videoStream;
	video->avg_frame_rate = av_d2q(1.0 / videoInContext.aviShowTimes->frameInterval, MAX_FRAME_RATE_DENOMINATOR);
	video->r_frame_rate = video->avg_frame_rate;
}

// Tried once: the library fixes each output stream's time base here.
void FFmpegDriver::writeOutputHeader() {
	outputContext.headerAttempted = true;
	av_bsf_free(&outputContext.videoExtradataFilter);
	setOutputStreamTimingFromTheFrames();
	int result = avformat_init_output(outputContext.formatContext, NULL);
	if(result >= 0 && getIsQuickTimeFamily(outputContext.outputFormat)) {
		MovieTimescale::countEveryTrackExactly(outputContext.formatContext);
	}
	if(result >= 0) {
		result = avformat_write_header(outputContext.formatContext, NULL);
	}
	if(result < 0) {
		logAVErr("The output media header could not be written.", result);
		throw std::runtime_error("failed writing output media header to file!");
	}
	outputContext.headerWritten = true;
	prepareRecordingStartShift();
	if(videoInContext.aviShowTimes.has_value() && !getIsAviOutput()) {
		videoInContext.aviPacketRetimer.emplace(outputContext.videoStream->time_base);
	}
	int64_t readerDelay = outputContext.audioStream != NULL ? OutputStreamCopy::getDelayTheReaderTakesOff(outputContext.outputFormat, outputContext.audioStream) : 0;
	bool holdsTimesBeforeTheStart = outputContext.outputFormat->flags & AVFMT_TS_NEGATIVE;
	// What the reader takes off is kept: AVI's AAC priming frame, and the
	// Opus packet that holds Matroska's codec delay, which starts before the
	// input does and is stored from 0 on.
	for(MediaInputContext *context : {&videoInContext, &audioInContext}) {
		context->audioOutputTimeline.storeLaterBy(readerDelay);
		if(!holdsTimesBeforeTheStart) {
			context->audioOutputTimeline.leaveOutPacketsBefore(-readerDelay);
		}
	}
}

// AVI stores no times, and containers that hold times before the start
// need no shift.
void FFmpegDriver::prepareRecordingStartShift() {
	if(getIsAviOutput() || (outputContext.outputFormat->flags & AVFMT_TS_NEGATIVE)) {
		return;
	}
	std::vector<AVRational> timeBases;
	for(unsigned int i = 0; i < outputContext.formatContext->nb_streams; i++) {
		timeBases.push_back(outputContext.formatContext->streams[i]->time_base);
	}
	outputContext.recordingStartShift.prepare(timeBases, outputContext.videoStreamIndex);
}

bool FFmpegDriver::getIsAviOutput() {
	return OutputStreamCopy::getIsAvi(outputContext.outputFormat);
}

void FFmpegDriver::addOutputStream(AVStream *inputStream, AVMediaType type) {
	if(inputStream == NULL) {
		return;
	}
	AVStream **slot = type == AVMEDIA_TYPE_VIDEO ? &outputContext.videoStream : &outputContext.audioStream;
	int *index = type == AVMEDIA_TYPE_VIDEO ? &outputContext.videoStreamIndex : &outputContext.audioStreamIndex;
	if(*slot != NULL) {
		throw std::runtime_error("trying to output two media streams of the same type?");
	}
	AVStream *stream = avformat_new_stream(outputContext.formatContext, NULL);
	if(stream == NULL) {
		throw std::runtime_error("failed allocating output stream!");
	}
	OutputStreamCopy::setUp(outputContext.outputFormat, inputStream, stream);
	*index = stream->index;
	*slot = stream;
}

// A local file is created with O_EXCL, so that the check for an existing
// entry (a dangling symbolic link included) and the creation are one step.
void FFmpegDriver::openOutputFile(std::string outFile) {
	std::string path;
	if(!getLocalFilePath(outFile, &path)) {
		if(avio_open(&outputContext.formatContext->pb, outFile.c_str(), AVIO_FLAG_WRITE) < 0) {
			throw std::runtime_error("failed opening output file for output media!");
		}
		return;
	}
	int fileDescriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if(fileDescriptor < 0) {
		int error = errno;
		logger->error("Could not create output file %s: %s", path.c_str(), strerror(error));
		if(error == EEXIST) {
			throw std::invalid_argument("Refusing to overwrite outVideo. Specified file already exists!");
		}
		throw std::runtime_error("failed opening output file for output media!");
	}
	outputContext.fileDescriptor = fileDescriptor;
	outputContext.createdFilePath = path;

	unsigned char *buffer = (unsigned char *)av_malloc(OUTPUT_IO_BUFFER_SIZE);
	AVIOContext *io = buffer == NULL ? NULL : avio_alloc_context(buffer, OUTPUT_IO_BUFFER_SIZE, 1, &outputContext, NULL, FFmpegDriver::writeOutputFile, FFmpegDriver::seekOutputFile);
	if(io == NULL) {
		av_free(buffer);
		throw std::runtime_error("failed opening output file for output media!");
	}
	outputContext.formatContext->pb = io;
	outputContext.formatContext->flags |= AVFMT_FLAG_CUSTOM_IO;
}

int FFmpegDriver::writeOutputFile(void *opaque, uint8_t *buf, int size) {
	int fileDescriptor = ((MediaOutputContext *)opaque)->fileDescriptor;
	int written = 0;
	while(written < size) {
		ssize_t result = write(fileDescriptor, buf + written, size - written);
		if(result < 0) {
			if(errno == EINTR) {
				continue;
			}
			return AVERROR(errno);
		}
		written += (int)result;
	}
	return written;
}

int64_t FFmpegDriver::seekOutputFile(void *opaque, int64_t offset, int whence) {
	int fileDescriptor = ((MediaOutputContext *)opaque)->fileDescriptor;
	if(whence == AVSEEK_SIZE) {
		struct stat info;
		return fstat(fileDescriptor, &info) < 0 ? AVERROR(errno) : (int64_t)info.st_size;
	}
	off_t position = lseek(fileDescriptor, offset, whence & ~AVSEEK_FORCE);
	return position < 0 ? AVERROR(errno) : (int64_t)position;
}

// Returns whether everything written reached the file.
bool FFmpegDriver::closeOutputFile() {
	bool closed = true;
	AVFormatContext *formatContext = outputContext.formatContext;
	if(formatContext->flags & AVFMT_FLAG_CUSTOM_IO) {
		if(formatContext->pb != NULL) {
			avio_flush(formatContext->pb);
			if(formatContext->pb->error < 0) {
				logAVErr("Failed writing the output video file.", formatContext->pb->error);
				closed = false;
			}
			av_freep(&formatContext->pb->buffer);
			avio_context_free(&formatContext->pb);
		}
	} else if(!(outputContext.outputFormat->flags & AVFMT_NOFILE)) {
		closed = avio_closep(&formatContext->pb) >= 0;
	}
	if(outputContext.fileDescriptor >= 0) {
		if(close(outputContext.fileDescriptor) != 0) {
			logger->error("Failed closing output video file: %s", strerror(errno));
			closed = false;
		}
		outputContext.fileDescriptor = -1;
	}
	return closed;
}

// Undoes a failed open; the file it created (and only that) is removed.
void FFmpegDriver::abandonOutputMedia() {
	if(outputContext.formatContext != NULL) {
		closeOutputFile();
		avformat_free_context(outputContext.formatContext);
		outputContext.formatContext = NULL;
	}
	if(!outputContext.createdFilePath.empty()) {
		unlink(outputContext.createdFilePath.c_str());
		outputContext.createdFilePath.clear();
	}
	av_bsf_free(&outputContext.videoExtradataFilter);
	outputContext.videoStream = NULL;
	outputContext.audioStream = NULL;
	SDL_DestroyMutex(outputContext.multiplexerMutex);
	outputContext.multiplexerMutex = NULL;
	SDL_DestroyCond(outputContext.multiplexerCond);
	outputContext.multiplexerCond = NULL;
}

bool FFmpegDriver::resolvePacketRoute(MediaInputContext *context, int streamIndex, PacketRoute *route) {
	if(context->videoStream != NULL && outputContext.videoStream != NULL && streamIndex == context->videoStreamIndex) {
		*route = {context->videoStream, outputContext.videoStream, outputContext.videoStreamIndex, context->videoStreamPTSOffset, &context->videoOutputTimeline, "VIDEO"};
		return true;
	}
	if(context->audioStream != NULL && outputContext.audioStream != NULL && streamIndex == context->audioStreamIndex) {
		*route = {context->audioStream, outputContext.audioStream, outputContext.audioStreamIndex, context->audioStreamPTSOffset, &context->audioOutputTimeline, "AUDIO"};
		return true;
	}
	return false;
}

// Until the header is written a packet waits as it was read, since its
// output time base is not fixed before.
void FFmpegDriver::copyPacketToOutput(MediaInputContext *context) {
	SCOPED_LOCK(guard, outputContext.multiplexerMutex);
	PacketRoute route;
	if(!resolvePacketRoute(context, context->packet->stream_index, &route)) {
		return;
	}
	AVPacket *packet = context->packet;
	context->packet = NULL;
	if(outputContext.headerWritten) {
		routePacketToMuxer(context, packet);
		return;
	}
	if(outputContext.headerAttempted) {
		outputContext.lostPackets++;
		av_packet_free(&packet);
		return;
	}
	outputContext.packetsAwaitingHeader.push_back({context, packet});
	if(outputContext.videoExtradataFilter != NULL && route.outputStream == outputContext.videoStream) {
		takeVideoExtradataFrom(packet);
	}
	completeOutputStreamParameters(context);
	if(getIsOutputStreamParametersKnown() || outputContext.packetsAwaitingHeader.size() >= MAX_PACKETS_AWAITING_HEADER) {
		writeOutputHeader();
		routePacketsAwaitingHeader();
	}
}

void FFmpegDriver::routePacketsAwaitingHeader() {
	std::list<std::pair<MediaInputContext *, AVPacket *>> awaiting;
	awaiting.swap(outputContext.packetsAwaitingHeader);
	for(auto &held : awaiting) {
		routePacketToMuxer(held.first, held.second);
	}
}

// Timestamps are kept as they are apart from the start offset: negative ones
// (decoding ahead of the first picture in streams with reordered frames) are
// legitimate, and the muxer shifts them where its container needs it.
void FFmpegDriver::routePacketToMuxer(MediaInputContext *context, AVPacket *packet) {
	PacketRoute route;
	if(!resolvePacketRoute(context, packet->stream_index, &route)) {
		av_packet_free(&packet);
		throw std::logic_error("Trying to multiplex output media, but a packet reached the muxer from a stream that is not copied!");
	}
	AVRational inputTimeBase = route.inputStream->time_base;
	AVRational outputTimeBase = route.outputStream->time_base;
	packet->stream_index = route.outputIndex;
	logger->debug4("INPUT %s PACKET: [ time_base: %d / %d, pts: %ld, dts: %ld, duration: %ld ]", route.label, inputTimeBase.num, inputTimeBase.den, packet->pts, packet->dts, packet->duration);
	if(route.outputStream == outputContext.videoStream && context->aviPacketRetimer.has_value()) {
		packet->pos = -1;
		for(AVPacket *retimed : context->aviPacketRetimer->accept(packet, context->aviShowTimes)) {
			queueForMuxer(route.label, route.timeline->accept(retimed));
		}
		return;
	}
	packet->pts = rescaleOutputTimestamp(packet->pts, route.ptsOffset, inputTimeBase, outputTimeBase);
	packet->dts = rescaleOutputTimestamp(packet->dts, route.ptsOffset, inputTimeBase, outputTimeBase);
	packet->duration = av_rescale_q(packet->duration, inputTimeBase, outputTimeBase);
	packet->pos = -1;
	logger->debug4("OUTPUT %s PACKET: [ time_base: %d / %d, pts: %ld, dts: %ld, duration: %ld ]", route.label, outputTimeBase.num, outputTimeBase.den, packet->pts, packet->dts, packet->duration);
	queueForMuxer(route.label, route.timeline->accept(packet));
}

void FFmpegDriver::queueForMuxer(const char *label, OutputPacketTimeline::Result result) {
	queuePacketsForMuxer(outputContext.recordingStartShift.accept(result.ready));
	for(uint64_t i = 0; i < result.lost; i++) {
		logger->critical("Trying to multiplex output media, but %s packet appeared out of order or with bad timestamps! PACKET LOST!", label);
	}
	outputContext.lostPackets += result.lost;
	for(uint64_t i = 0; i < result.leftOut; i++) {
		logger->info("Not copying an %s packet that starts before the input does: the output container would move the whole recording later for it.", label);
	}
}

void FFmpegDriver::queuePacketsForMuxer(const std::vector<AVPacket *> &packets) {
	for(AVPacket *packet : packets) {
		outputContext.outputPackets.push_front(packet);
	}
	if(!packets.empty()) {
		SDL_CondBroadcast(outputContext.multiplexerCond);
	}
}

// Runs after the demuxers have ended and before the Muxer stops, which then
// writes what this hands it: the packets that wait for a decoding timestamp
// the input never gave, and, when the input ended before its decoders told
// every stream's parameters, those that wait for the header, which then has
// to do with what is known.
void FFmpegDriver::finishOutputPackets() {
	SCOPED_LOCK(guard, outputContext.multiplexerMutex);
	if(status->getEmergency()) {
		outputContext.lostPackets += outputContext.packetsAwaitingHeader.size();
	} else {
		if(!outputContext.headerAttempted && !outputContext.packetsAwaitingHeader.empty()) {
			completeOutputStreamParameters(&videoInContext);
			completeOutputStreamParameters(&audioInContext);
			try {
				writeOutputHeader();
				routePacketsAwaitingHeader();
			} catch(std::exception &exception) {
				logger->error("%s", exception.what());
			}
		}
		outputContext.lostPackets += outputContext.packetsAwaitingHeader.size();
		if(outputContext.headerWritten) {
			for(MediaInputContext *context : {&videoInContext, &audioInContext}) {
				if(context->aviPacketRetimer.has_value()) {
					for(AVPacket *retimed : context->aviPacketRetimer->flush(context->aviShowTimes)) {
						queueForMuxer("VIDEO", context->videoOutputTimeline.accept(retimed));
					}
				}
				queueForMuxer("VIDEO", context->videoOutputTimeline.flush());
				queueForMuxer("AUDIO", context->audioOutputTimeline.flush());
			}
			queuePacketsForMuxer(outputContext.recordingStartShift.finish());
		}
	}
	for(auto &held : outputContext.packetsAwaitingHeader) {
		av_packet_free(&held.second);
	}
	outputContext.packetsAwaitingHeader.clear();
}

int FFmpegDriver::runMuxerThread(void *data) {
	FFmpegDriver *self = (FFmpegDriver *)data;
	try {
		self->logger->debug1("Media Muxer Thread alive!");
		if(!self->outputContext.initialized) {
			throw std::logic_error("Trying to kick off a muxer thread, but muxer initialization did not occur!");
		}
		self->runMultiplexerLoop();
		self->logger->debug1("Media Muxer Thread quitting...");
		return 0;
	} catch(std::exception &exception) {
		try {
			self->logger->emergency("Uncaught exception in muxer worker thread: %s\n", exception.what());
			self->status->setEmergency();
		} catch(...) {
		}
	} catch(...) {
	}
	return 1;
}

// Runs until told to stop and, but for an emergency, until every queued
// packet is written, so that the file holds the whole input.
void FFmpegDriver::runMultiplexerLoop() {
	for(;;) {
		AVPacket *packet = NULL;
		int waitResult = 0;
		LOCK_MUTEX(outputContext.multiplexerMutex);
		bool keepGoing = outputContext.multiplexerRunning || !outputContext.outputPackets.empty();
		if(keepGoing && !outputContext.outputPackets.empty()) {
			packet = outputContext.outputPackets.back();
			outputContext.outputPackets.pop_back();
		} else if(keepGoing) {
			waitResult = Utilities::waitForCondition(outputContext.multiplexerCond, outputContext.multiplexerMutex, 100);
		}
		UNLOCK_MUTEX(outputContext.multiplexerMutex);
		if(!keepGoing) {
			return;
		}

		if(packet != NULL) {
			writeOutputPacket(packet);
		} else if(waitResult < 0) {
			throw std::runtime_error("CondWaitTimeout() failed!");
		} else if(waitResult == SDL_MUTEX_TIMEDOUT && !status->getIsPaused()) {
			logger->debug1("Multiplexer thread timed out waiting for Condition signal!");
		}

		if(status->getEmergency()) {
			logger->debug1("Multiplexer thread honoring emergency stop.");
			LOCK_MUTEX(outputContext.multiplexerMutex);
			outputContext.multiplexerRunning = false;
			UNLOCK_MUTEX(outputContext.multiplexerMutex);
			return;
		}
	}
}

// A file that could not take a packet (a full disk, the file size limit)
// takes no further one: it keeps what it holds, and every packet from there
// on is lost. The run itself goes on, since the other outputs are not at
// fault.
void FFmpegDriver::writeOutputPacket(AVPacket *packet) {
	if(!outputContext.writeFailed) {
		int result = av_interleaved_write_frame(outputContext.formatContext, packet);
		if(result >= 0) {
			av_packet_free(&packet);
			outputContext.packetsWritten++;
			return;
		}
		outputContext.writeFailed = true;
		char text[128];
		av_strerror(result, text, sizeof(text));
		logger->error("Could not write to the output video file %s: %s. No further packets are written to it; the run goes on.", outputContext.fileName.c_str(), text);
		status->setOutputLost();
	}
	av_packet_free(&packet);
	SCOPED_LOCK(guard, outputContext.multiplexerMutex);
	outputContext.lostPackets++;
}

void FFmpegDriver::destroyMuxerThread() {
	if(!outputContext.initialized) {
		return;
	}
	finishOutputPackets();
	LOCK_MUTEX(outputContext.multiplexerMutex);
	outputContext.multiplexerRunning = false;
	SDL_CondBroadcast(outputContext.multiplexerCond);
	UNLOCK_MUTEX(outputContext.multiplexerMutex);
	if(outputContext.multiplexerThread != NULL) {
		SDL_WaitThread(outputContext.multiplexerThread, NULL);
		outputContext.multiplexerThread = NULL;
	}

	logger->info("Closing output video file...");
	bool finished = true;
	if(outputContext.headerWritten) {
		int result = av_write_trailer(outputContext.formatContext);
		if(result < 0) {
			logAVErr("Failed writing the output video file's trailer.", result);
			finished = false;
		}
	}
	finished = closeOutputFile() && finished;
	av_bsf_free(&outputContext.videoExtradataFilter);
	avformat_free_context(outputContext.formatContext);
	outputContext.formatContext = NULL;
	logger->info("All done closing output video file.");
	if(outputContext.lostPackets > 0) {
		logger->error("%lu packet(s) of the input could not be copied to the output video!", outputContext.lostPackets);
	}
	if(!finished || outputContext.lostPackets > 0) {
		status->setOutputLost();
	}
	if(!outputContext.createdFilePath.empty()) {
		removeOutputFileThatHoldsNothing();
		outputContext.createdFilePath.clear();
	}

	if(!outputContext.outputPackets.empty()) {
		logger->error("Multiplexer thread failed to multiplex all of the output packets!");
		for(AVPacket *packet : outputContext.outputPackets) {
			av_packet_free(&packet);
		}
		outputContext.outputPackets.clear();
	}
	SDL_DestroyMutex(outputContext.multiplexerMutex);
	SDL_DestroyCond(outputContext.multiplexerCond);
}

// A run that failed or was stopped before it copied anything leaves no stub
// behind (a header that no player opens) to block the next run, nor does one
// whose file never got a header, nor one whose disk took not a byte of it
// (packets are written through a buffer, so the first failed write can come
// after several packets). The file was created exclusively, so it is this
// run's own.
void FFmpegDriver::removeOutputFileThatHoldsNothing() {
	const char *path = outputContext.createdFilePath.c_str();
	struct stat info;
	bool empty = stat(path, &info) == 0 && info.st_size == 0;
	if((outputContext.packetsWritten > 0 && !empty) || unlink(path) != 0) {
		return;
	}
	if(outputContext.packetsWritten == 0) {
		logger->notice("Removed the output video file %s: the run %s before anything was written to it.", path, status->getEmergency() ? "failed" : "ended");
	} else {
		logger->notice("Removed the output video file %s: not a single byte could be written to it.", path);
	}
}

void FFmpegDriver::avLogCallback(void *object, int level, const char *format, va_list arguments) {
	if(level < AV_LOG_PANIC || level > AV_LOG_INFO) {
		return;
	}
	// Nothing may unwind into the media library.
	try {
		SCOPED_LOCK(guard, avLoggerMutex);
		bool trial = TrialLog::getIsTrialLogObject(object);
		if(trial) {
			va_list copy;
			va_copy(copy, arguments);
			char message[AV_LOG_BUFFER_SIZE];
			vsnprintf(message, sizeof(message), format, copy);
			va_end(copy);
			TrialLog::noteTrialLog(level, message);
		}
		assembleAVLogLine(object, trial ? LOG_SEVERITY_DEBUG1 : severityForAVLogLevel(level), format, arguments);
	} catch(...) {
	}
}

void FFmpegDriver::logAVWrapper(int level, const char *format, ...) {
	va_list arguments;
	va_start(arguments, format);
	avLogCallback(NULL, level, format, arguments);
	va_end(arguments);
}

} // namespace Kwimbly
