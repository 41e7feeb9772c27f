/*
 * Maps each WebSocket library log channel to a name and a severity of the program's own log, and
 * writes the line there. Access channels and error channels have separate tables.
 * writeWebsocketLogLine picks the table by logger type and findChannel scans it. A channel missing
 * from its table falls back to that table's "unknown" style.
 */
#include "CustomWebsocketServerLogger.h"

#include "Logger.h"

namespace Kwimbly {

namespace {

// Created once per process and never deleted: the library may log from its
// own thread until the very end.
Logger *websocketLogger = new Logger("WebSockets");

// One row of a channel table: the library's channel value, the tag printed in brackets before the
// text, and the severity the line is logged at.
struct ChannelStyle {
	websocketpp::log::level channel;
	const char *name;
	LogSeverity severity;
};

const ChannelStyle accessChannels[] = {
	{websocketpp::log::alevel::connect, "connect", LOG_SEVERITY_INFO},
	{websocketpp::log::alevel::disconnect, "disconnect", LOG_SEVERITY_INFO},
	{websocketpp::log::alevel::control, "control", LOG_SEVERITY_DEBUG4},
	{websocketpp::log::alevel::frame_header, "frame_header", LOG_SEVERITY_DEBUG4},
	{websocketpp::log::alevel::frame_payload, "frame_payload", LOG_SEVERITY_DEBUG4},
	{websocketpp::log::alevel::message_header, "message_header", LOG_SEVERITY_DEBUG4},
	{websocketpp::log::alevel::message_payload, "message_payload", LOG_SEVERITY_DEBUG4},
	{websocketpp::log::alevel::endpoint, "endpoint", LOG_SEVERITY_DEBUG4},
	{websocketpp::log::alevel::debug_handshake, "debug_handshake", LOG_SEVERITY_DEBUG4},
	{websocketpp::log::alevel::debug_close, "debug_close", LOG_SEVERITY_DEBUG4},
	{websocketpp::log::alevel::devel, "devel", LOG_SEVERITY_DEBUG4},
	{websocketpp::log::alevel::app, "application", LOG_SEVERITY_DEBUG4},
	{websocketpp::log::alevel::http, "http", LOG_SEVERITY_INFO},
	{websocketpp::log::alevel::fail, "fail", LOG_SEVERITY_WARNING},
};
// Used for an access channel missing from the table; logged at the debug severity shared by most
// access channels.
const ChannelStyle unknownAccessChannel = {0, "unknown", LOG_SEVERITY_DEBUG4};

const ChannelStyle errorChannels[] = {
	{websocketpp::log::elevel::devel, "devel", LOG_SEVERITY_DEBUG4},
	{websocketpp::log::elevel::library, "library", LOG_SEVERITY_DEBUG1},
	{websocketpp::log::elevel::info, "info", LOG_SEVERITY_INFO},
	{websocketpp::log::elevel::warn, "warning", LOG_SEVERITY_WARNING},
	{websocketpp::log::elevel::rerror, "error", LOG_SEVERITY_ERROR},
	{websocketpp::log::elevel::fatal, "fatal", LOG_SEVERITY_CRITICAL},
};
// Used for an error channel missing from the table; logged at INFO, so it does not sink to debug
// output.
const ChannelStyle unknownErrorChannel = {0, "unknown", LOG_SEVERITY_INFO};

// Linear scan that returns the first exact match. A channel value combining several bits equals no
// row and gets the unknown style.
template <size_t count>
const ChannelStyle &findChannel(const ChannelStyle (&table)[count], websocketpp::log::level channel, const ChannelStyle &unknown) {
	for(const ChannelStyle &style : table) {
		if(style.channel == channel) {
			return style;
		}
	}
	return unknown;
}

} // namespace

void writeWebsocketLogLine(CustomWebsocketServerLoggerType loggerType, websocketpp::log::level channel, const std::string &text) {
	const ChannelStyle &style = loggerType == WEBSOCKET_LOGGER_ACCESS ? findChannel(accessChannels, channel, unknownAccessChannel) : findChannel(errorChannels, channel, unknownErrorChannel);
	// The channel's name comes first in brackets, as in "[connect] text", followed by the text
	// already trimmed by the caller.
	websocketLogger->log(style.severity, "[%s] %s", style.name, text.c_str());
}

} // namespace Kwimbly
