#pragma once

#include "Utilities.h"

#include <string>
#include <websocketpp/logger/basic.hpp>
#include <websocketpp/logger/levels.hpp>

namespace Kwimbly {

enum CustomWebsocketServerLoggerType {
	WEBSOCKET_LOGGER_ERROR = 1,
	WEBSOCKET_LOGGER_ACCESS = 2
};

// Writes one line of the WebSocket library to the "WebSockets" log, at the
// severity that its channel maps to.
void writeWebsocketLogLine(CustomWebsocketServerLoggerType loggerType, websocketpp::log::level channel, const std::string &text);

// The library's logger with its channel bookkeeping, but writing through the
// program's own log instead of to standard output and error.
template <typename concurrency, typename names, CustomWebsocketServerLoggerType loggerType>
class CustomWebsocketServerLogger : public websocketpp::log::basic<concurrency, names> {
public:
	typedef websocketpp::log::basic<concurrency, names> base;

	CustomWebsocketServerLogger(websocketpp::log::channel_type_hint::value hint = websocketpp::log::channel_type_hint::access) : base(hint) {}
	CustomWebsocketServerLogger(websocketpp::log::level channels, websocketpp::log::channel_type_hint::value hint = websocketpp::log::channel_type_hint::access) : base(channels, hint) {}

	// The program's logger serialises its own lines, so the library's lock is not taken.
	void write(websocketpp::log::level channel, const std::string &text) {
		if(!this->dynamic_test(channel)) {
			return;
		}
		writeWebsocketLogLine(loggerType, channel, Utilities::stringTrim(text));
	}

	void write(websocketpp::log::level channel, const char *text) {
		write(channel, std::string(text));
	}
};

} // namespace Kwimbly
